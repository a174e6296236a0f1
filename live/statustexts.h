// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

/**
 * Fixed English texts with which the live data of the BMU is shown: the
 * system state, the 48 BMU fault names, the inverter names and the version
 * and summary formats.
 *
 * Every function is pure and safe for any input: unknown codes give the
 * fallback named at each function, never an error.
 */
namespace StatusTexts {

/// System state text of the BMU state byte (0 "Initializing..." .. 6 "Fault.");
/// empty text for any other code.
QString systemState(int code);

/// The 48 BMU fault names in bit order (index k = bit k of the fault field).
const QStringList &bmuFaultTable();

/// Names of the set bits of the BMU fault field, ascending bit order, each
/// followed by "\n". The field is the hex text of its bytes (normally 12
/// digits, 6 bytes) read as one little-endian number: bit 0 is the least
/// significant bit of the first byte. Other lengths are read the same way
/// (a shorter text covers fewer bits; 13 digits or more give no bit).
QString bmuFaultNames(const QString &fieldHex);
/// The same for the field given as its bytes (at most six; more give no bit).
QString bmuFaultNamesOfBytes(const QByteArray &field);

/// An integer field times 0.1 as the live page shows it: the value in single
/// precision, in the shortest form with at most six significant digits
/// (523 -> "52.3", 500 -> "50", -5 -> "-0.5").
QString tenths(int raw);

/// Tower numbers of the "Offline No: " list of a BMU fault text (empty without one).
QSet<int> offlineTowers(const QString &eventText);

/// The line the information page adds under the fault text for tower n when
/// it is in the offline list but answered the poll of the same cycle.
QString offlineButAnswering(int tower);

/// A number as the pages show it: always with `decimals` decimals, so that a
/// value keeps its width from one cycle to the next ("211" -> "211.0",
/// "110.5" stays). A text that is not a number is returned as it stands.
QString fixedDecimals(const QString &number, int decimals = 1);

/// The BMS and SF update figures of the BMU map as the information page shows
/// them beside "BMS / SF update": one text "50 / 0", a figure the map lacks
/// as "-"; empty when both are missing.
QString updateProgressText(const QString &bms, const QString &sf);

/// The inverter name table of the live page and the settings page
/// (0 "UNKNOWN" .. 6 "Megarevo").
const QHash<int, QString> &inverterTable();

/// The seven inverter names in code order, as the items of the inverter selector.
QStringList inverterNames();

/// The inverter name of a code; "UNKNOWN" when the code has no row or an empty name.
QString inverterName(int code);

/// True when the table holds a non-empty name for the code.
bool hasInverterName(int code);

/// The code under which the table holds exactly this name (case-sensitive);
/// 0 when no row has that name.
int inverterCode(const QString &name);

/// Running image version text: "%1.%2A" (selector 1) or "%1.%2B" (selector 2)
/// with major and minor in decimal; empty text for any other selector.
QString imageVersion(int selector, int major, int minor);

/// "HW:V%1" with the hardware version byte.
QString hardwareVersion(int value);

/// "%1.0" with the parameter-table version number.
QString ptVersion(int value);

/// "FW: %1-%2 PT: %3" with the BMU version, the first tower's version and its PT version.
QString firmwareSummary(const QString &bmuVersion, const QString &bmsVersion, const QString &ptVersion);

/// A fault text as the information page shows it: the tower lists "Fault No: 1, 3, "
/// lose the separator after their last number ("Fault No: 1, 3"); the rest stays.
QString displayFaultText(const QString &eventText);

} // namespace StatusTexts
