// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>

struct Scenario;

/**
 * Event logs of the simulated BMU and towers.
 *
 * A record is 32 bytes: year - 2000, month, day, hour, minute, second, the
 * event code and 25 data bytes (multi-byte fields big-endian). The logs are
 * generated from the scenario seed, so the same scenario and end time always
 * give the same records; they cover the scenario's log days up to the end
 * time and hold every event code the BMU and BMS logs know, each with data
 * that decodes to sensible values.
 */
namespace SimLog {

constexpr int kRecordSize = 32;
constexpr int kDataSize = 25;

/// One record; data is padded with zeros (or cut) to 25 bytes.
QByteArray makeRecord(const QDateTime &time, int code, const QByteArray &data);
/// The time stamp stored in a record's first six bytes.
QDateTime recordTime(const QByteArray &record);

/// The BMU log, oldest record first.
QList<QByteArray> generateBmuLog(const Scenario &scenario, const QDateTime &end);
/// The log of tower index t (0..5), oldest record first.
QList<QByteArray> generateBmsLog(const Scenario &scenario, int tower, const QDateTime &end);

/// The BMU event codes (all of them appear in a generated BMU log).
QList<int> bmuEventCodes();
/// The BMS event codes (all of them appear in a generated tower log).
QList<int> bmsEventCodes();

} // namespace SimLog
