// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

/**
 * The tables of one log workbook: what Excel::exportLogs writes. The caller
 * takes them from one device's data (the system model's log rows and
 * realtime tables), so a workbook never mixes two devices.
 */
struct LogWorkbook
{
    /// Sheets "BMS1".."BMS<towerCount>" follow "Basic" and "BMU".
    int towerCount = 0;
    /// Index k: the rows of log k (0 the BMU), header row first, then the rows top to bottom.
    /// Its length bounds the sheets written.
    QList<QList<QStringList>> logTables;
    /// Index k: the two-column raw data table of device k (0 the BMU). A sheet
    /// without one stays empty.
    QMap<int, QList<QStringList>> realtimeTables;
    /// The product serial number of the device the tables belong to; empty when not known.
    QString serialNumber;

    /// The header row of a log table.
    static QStringList logHeader()
    {
        return {QStringLiteral("Date&Time"), QStringLiteral("Code"), QStringLiteral("Description"),
                QStringLiteral("Data")};
    }
};
