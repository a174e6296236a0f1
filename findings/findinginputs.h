// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

/**
 * What the findings look at, as plain values: the current poll cycle, the
 * towers' presence in recent cycles, the link's counters, the device clock,
 * the firmware running and on the laptop, earlier visits of the site and the
 * event log rows. Nothing here knows the link, the history file or a widget;
 * an adapter fills it from whatever owns the data (the site history and a
 * polled cycle in bmuctl, the system model in the program).
 *
 * Device times (event rows) are wall-clock fields without a time zone, kept
 * as UTC like the site history keeps them.
 */
namespace Findings {

/// The cells and temperatures of one tower in one cycle.
struct TowerCells
{
    int number = 0;            ///< 1..6
    int cellsPerModule = 0;    ///< a of block "3"
    int sensorsPerModule = 0;  ///< b of block "3"
    QVector<int> cellsMv;      ///< cell j of module m at m * cellsPerModule + j
    QVector<int> temperaturesC;///< sensor k of module m at m * sensorsPerModule + k
    std::optional<double> socPercent;
    std::optional<double> sohPercent;
};

/// Whether a tower answered in the recent poll cycles.
struct TowerPresence
{
    int number = 0;
    int cycles = 0;            ///< recent cycles the BMU counted this tower in
    int answered = 0;          ///< of those, the cycles its map came in
};

/// The link's counters over the visit (LinkEngine::Health).
struct LinkCounters
{
    int crcErrors = 0;
    int timeouts = 0;
    int resends = 0;
    int completeCycles = 0;
};

/// One earlier visit of the site: its last recorded cycle.
struct PastVisit
{
    qint64 laptopTimeMs = 0;   ///< when that cycle was recorded
    QList<TowerCells> towers;
};

/// One event log row.
struct EventRow
{
    int source = 0;            ///< 0 the BMU, 1..6 a tower
    QDateTime time;            ///< device time (UTC fields); invalid when the record's date is not a date
    int code = 0;
    QString description;       ///< the event name of the code
};

struct FindingInputs
{
    /// Laptop time of the report (ms since 1970 UTC).
    qint64 nowMs = 0;
    /// The device clock's offset from the laptop's, ms; nullopt when not read.
    std::optional<qint64> clockOffsetMs;

    /// Towers of the current cycle (those that answered, with their cells).
    QList<TowerCells> towers;
    /// Tower presence over recent cycles (towers the BMU counts).
    QList<TowerPresence> presence;
    /// Towers the BMU reports offline in its masks (1..6).
    QList<int> offlineTowers;
    std::optional<LinkCounters> link;

    /// Running firmware: "BMU" -> "3.16A", "BMS1" -> "1.21A", "PT1" -> "12.0".
    QMap<QString, QString> runningFirmware;
    /// Product code of the system ("D71", "D72"; empty: any).
    QString productCode;
    /// Base names of the image files in the firmware folder.
    QStringList firmwareFiles;
    /// The folder they came from (for the words).
    QString firmwareFolder;

    /// Earlier visits, oldest first (the current one not among them).
    QList<PastVisit> pastVisits;

    /// Event rows known for the site (stored and just read), any order.
    QList<EventRow> events;
    /// Device time up to which events were known at the last visit; invalid without one.
    QDateTime lastVisitDeviceTime;
    /// Device time now (the window of recurring codes ends here); invalid: the newest event.
    QDateTime deviceNow;
};

} // namespace Findings
