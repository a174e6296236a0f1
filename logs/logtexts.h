// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMap>
#include <QString>

/**
 * The fixed text tables of the event logs. Each table maps an integer key to
 * an exact text; the detail texts carry their own trailing ";" so that several
 * can be concatenated. Tables are built on first use and never change.
 *
 * Lookups (LogTexts::text) return an empty text for a missing key, never an error.
 */
namespace LogTexts {

/// Event names of a BMS log (key: record byte 6).
const QMap<int, QString> &bmsEventNames();
/// Event names of the BMU log (key: record byte 6).
const QMap<int, QString> &bmuEventNames();
/// Texts of a BMU "Event" record (key: data byte 1), keys 0..47.
const QMap<int, QString> &eventTexts();
/// Inverter names of a BMU "Inv Info" record (key: data byte 0); keys are not contiguous.
const QMap<int, QString> &inverterNames();
/// System state names ("SYS_Init" .. "SYS_Shoutdown"), keys 0..7.
const QMap<int, QString> &systemStates();
/// "FS info_1" fault texts; key = position in the 32-digit base-2 text, 0 = top bit.
const QMap<int, QString> &fsInfoFaultTexts();
/// Firmware object names of the firmware-transfer records; key 5 is the parameter table.
const QMap<int, QString> &firmwareObjects();
/// "SOP Info" warning-2 texts; key = position in the 16-digit base-2 text, 0 = top bit.
const QMap<int, QString> &bmsWarning2Texts();
/// Reasons of a BMU "Power OFF" record (key: data byte 0), keys 0..11.
const QMap<int, QString> &powerOffReasons();

/// The text of a key, or an empty text when the table has no such key.
QString text(const QMap<int, QString> &table, int key);

/// Event name of a code: BMU names for log index 0, BMS names for any other index.
QString eventName(int logIndex, int code);

/// The power-off reason of a key, "N/A" when the key has no reason.
QString powerOffReason(int key);

/// Key of the parameter-table object in firmwareObjects().
constexpr int ParameterTableObject = 5;

} // namespace LogTexts
