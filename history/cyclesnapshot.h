// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>
#include <QVector>

#include "history/historytypes.h"

/**
 * From what the link delivers to what the site history keeps: the raw block
 * maps of one poll cycle to a Snapshot, a log page to its records. Pure
 * functions; the field offsets are those the live page and the tower
 * windows read.
 */
namespace History {

/// The raw block maps of one complete poll cycle.
struct CycleMaps
{
    QMap<QString, QVariant> bmu;                ///< index 0
    QMap<int, QMap<QString, QVariant>> towers;  ///< tower number 1..6 -> its map
};

/**
 * The snapshot of one cycle at laptop time `time`: the BMU's system values,
 * serial number (block "64") and clock (block "5"); per tower its values,
 * cell voltages (block "68", cut to cells per module x modules) and
 * temperatures (block "67", sensors per module x modules); the running
 * firmware ("BMU", "BMS<n>", "PT<n>"). Missing blocks read as 0.
 */
Snapshot snapshotFromMaps(const CycleMaps &maps, TimeMs time);

/// The serial number of BMU block "64": data bytes 0..18 as UTF-8, cut at the first zero byte.
QString serialFromBmuMap(const QMap<QString, QVariant> &bmu);

/// The records of a log page (64 hex digits each; a trailing part record is dropped).
QVector<EventRecord> eventsFromPage(int source, const QString &page);

/**
 * The device clock's offset from the laptop, ms: the device shows wall-clock
 * time (the program sets it from the laptop's local time), so 0 means it
 * shows the laptop's local time.
 */
qint64 clockOffsetMs(const QDateTime &deviceClock, TimeMs laptop);

} // namespace History
