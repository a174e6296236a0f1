// SPDX-License-Identifier: GPL-3.0-or-later
#include "logs/widgets/logs.h"
#include "common/appdebug.h"

#include "ui_logs.h"

#include "logs/logdecoder.h"

#include <QDebug>

Logs::Logs(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::Logs)
{
    // setupUi creates the date edits and the selector read by the slot below. It also connects
    // on_Btn_Logs_Read_clicked() to the button by its object name.
    ui->setupUi(this);
}

Logs::~Logs()
{
    // The form's child widgets belong to this QWidget and are freed by it; only the generated Ui
    // object is deleted here.
    delete ui;
}

// The decoders simply forward to LogDecoder and use no widget state.
QStringList Logs::decodeLogRecord(int logIndex, const QString &record) const
{
    return LogDecoder::decodeLogRecord(logIndex, record);
}

QStringList Logs::decodeBmuDetail(int code, const QString &dataText) const
{
    return LogDecoder::decodeBmuDetail(code, dataText);
}

QStringList Logs::decodeBmsDetail(int code, const QString &dataText) const
{
    return LogDecoder::decodeBmsDetail(code, dataText);
}

void Logs::on_Btn_Logs_Read_clicked()
{
    // For example, 5 March 2024 becomes "05032024".
    const QString start = ui->dateEdit_Start->date().toString(QStringLiteral("ddMMyyyy"));
    const QString end = ui->dateEdit_End->date().toString(QStringLiteral("ddMMyyyy"));
    APP_DEBUG << start;
    APP_DEBUG << end;
    // The selector's current index is sent unchanged, and QComboBox gives -1 when the selector has
    // no current item.
    emit Logs_Read_clicked(ui->comBox_index_BMS->currentIndex(), start, end);
}

void Logs::logs_receive_From_TCP(QStringList list)
{
    APP_DEBUG << "接收到信号:" << list;
}
