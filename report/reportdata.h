// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include "findings/findings.h"

/**
 * Everything a service report shows, as plain values. A collector fills it
 * (from a polled cycle and the site history in bmuctl, from the system model
 * in the program); the writer turns it into HTML or PDF.
 */
namespace Report {

using Pairs = QList<QPair<QString, QString>>;

/// One series of a trend chart: laptop time (ms) and value.
struct Trend
{
    QString title;             ///< "SOC", "BMS1 cell spread", ...
    QString unit;              ///< "%", "mV", ...
    QVector<QPair<qint64, double>> points;
};

struct TowerSection
{
    int number = 0;
    Pairs values;              ///< label, value ("SOC", "61.2 %")
};

struct ReportData
{
    QString siteLabel;
    QString serial;
    QStringList towerSerials;  ///< "BMS1: ..." where known
    QDateTime visitStart;      ///< laptop local time
    QDateTime createdAt;       ///< laptop local time the report was made
    QString role;
    QString program;           ///< "bmuctl 2.1.1"

    /// Firmware running at the start of the visit and, when updated in it, after.
    QMap<QString, QString> firmwareBefore;
    QMap<QString, QString> firmwareAfter;

    Pairs systemValues;
    QList<TowerSection> towers;
    /// The cells of the cycle for the cell overview picture.
    QList<Findings::TowerCells> cells;

    QList<Trend> trendsThisVisit;
    QList<Trend> trendsSinceLast;
    QDateTime lastVisit;       ///< invalid without one

    QList<Findings::Finding> findings;

    /// Events since the last visit, decoded: source, date-time, code, description, data.
    QList<QStringList> events;
    /// Actions of this visit: time, what, target, before, after, outcome.
    QList<QStringList> actions;
    /// What the user should know about the report itself (settings fallbacks, history messages).
    QStringList notes;
};

} // namespace Report
