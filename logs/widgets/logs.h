// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

namespace Ui {
class Logs;
}

/**
 * Widget face of the event log decoder. The main window keeps one instance
 * (never shown) and uses it only to turn log records into table rows; the
 * decoding itself is LogDecoder's.
 *
 * It also carries a small stand-alone form: a source selector, two dates, a
 * read button that emits Logs_Read_clicked() with the dates written
 * "ddMMyyyy", an export button, one tab per log and a four-column table.
 */
class Logs : public QWidget
{
    Q_OBJECT

public:
    explicit Logs(QWidget *parent = nullptr);
    ~Logs() override;

    /// The four row texts of one 64-digit record (LogDecoder::decodeLogRecord).
    QStringList decodeLogRecord(int logIndex, const QString &record) const;
    /// Detail texts of a BMU record (LogDecoder::decodeBmuDetail).
    QStringList decodeBmuDetail(int code, const QString &dataText) const;
    /// Detail texts of a BMS record (LogDecoder::decodeBmsDetail).
    QStringList decodeBmsDetail(int code, const QString &dataText) const;

signals:
    void Logs_Read_clicked(int index_BMS, QString str_date_Start, QString str_date_End);

public slots:
    void logs_receive_From_TCP(QStringList list);

private slots:
    void on_Btn_Logs_Read_clicked();

private:
    Ui::Logs *ui;
};
