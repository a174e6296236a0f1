// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/widgets/information.h"

#include "ui_information.h"

#include <QDateTime>

Information::Information(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::Information)
{
    ui->setupUi(this);
    ui->Btn_Info_Renew->setStyleSheet(QStringLiteral("image:url(:/icons/OFF.png);"));
    connectGaugeSliders(ui);
    // The date label shows the time the widget was built; it is never updated afterwards.
    ui->label_Info_DateTime->setText(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

Information::~Information()
{
    delete ui;
}

void Information::receive_data_from_TCP(int index_data, QMap<QString, QVariant> myMap_running_Data)
{
    bool dropped = false;
    const QMap<QString, QVariant> values = m_decoder.decode(index_data, myMap_running_Data, &dropped);
    // The decoder reports through the flag whether it dropped this map; only maps it keeps are
    // emitted.
    if (!dropped)
        emit signal_send_transData(index_data, values);
}
