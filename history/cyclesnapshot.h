// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>
#include <QVector>

#include "history/historytypes.h"
#include "model/systemtypes.h"

#include <optional>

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

/**
 * The snapshot of a poll cycle the system model completed, at laptop time
 * `time`: its BMU map and the maps of the towers that answered in it.
 */
Snapshot snapshotFromCycle(const CycleSnapshot &cycle, TimeMs time);

/**
 * A service action the system model ended, as the history keeps it (its
 * time, serial number and role as the model knows them; the caller may set
 * its own); nullopt while it is pending. The values before and after become
 * one text per kind:
 * - firmware: the versions ("3.16", "3.17"), the detail names the image sent;
 * - settings: "Inverter=NAME (code), Port=.., Ip=.., Mask=.., Gateway=.."
 *   (the network fields only for an inverter with a name);
 * - SOC: "SOC 50 %, SOH 97 %" (the values read are in tenths, as the device
 *   answers; the values written in percent, as entered);
 * - clock and serial number: the clock text and the serial number.
 * A target left empty is "inverter link" (settings), "BMU" (clock, serial
 * number) or "All" (log clearing).
 */
std::optional<Action> actionFromService(const ServiceAction &action);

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
