// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

/**
 * What a tower window shows, computed from one raw block map of a tower
 * without any widget: counts, measurements, the cell table layout and fill,
 * the alarm and system fault texts, and the raw data table of the export.
 *
 * Blocks "2".."10", "64" are full answer frames (data byte k at hex
 * characters 16+2k); "15", "67", "68" and "sf_132" hold data bytes only;
 * "128".. are 7-byte records. A missing block reads as an empty text and
 * every field taken from it as 0.
 */
namespace CellTable {

/// Cells per module (a), temperature sensors per module (b), modules (c) of block "3".
struct Counts
{
    int cellsPerModule = 0;
    int sensorsPerModule = 0;
    int modules = 0;
};

/// The measurements of the window's summary group.
struct Summary
{
    double batteryVoltage = 0;  ///< record "131" bytes 4-5 x 0.1, V
    double packVoltage = 0;     ///< record "133" bytes 4-5 x 0.1, V
    int maxCellVoltage = 0;     ///< record "133" bytes 0-1, mV
    int minCellVoltage = 0;     ///< record "133" bytes 2-3, mV
    int maxCellTemperature = 0; ///< record "130" byte 4, signed, degC
    int minCellTemperature = 0; ///< record "130" byte 5, signed, degC
    double soc = 0;             ///< record "132" bytes 0-1 x 0.1, %
    double current = 0;         ///< record "132" bytes 4-5 signed x 0.1, A
};

enum class LayoutKind {
    Narrow, ///< fewer than 30 cells per module: two voltage rows of a/2 cells
    Keep,   ///< exactly 30 cells per module: the table stays as it was
    Wide    ///< more than 30 cells: three voltage rows of 11 cells
};

/// One table cell with its text; rowSpan > 1 spans rows downward.
struct Cell
{
    int row = 0;
    int column = 0;
    QString text;
    int rowSpan = 1;
    bool operator==(const Cell &o) const
    {
        return row == o.row && column == o.column && text == o.text && rowSpan == o.rowSpan;
    }
};

/// The shape of the cell table and its fixed cells (module names, unit texts).
struct Layout
{
    LayoutKind kind = LayoutKind::Keep;
    int columns = 0;
    int rows = 0;
    QStringList headers;
    QList<Cell> fixedCells;
};

Counts counts(const QMap<QString, QVariant> &map);
Summary summary(const QMap<QString, QVariant> &map);

LayoutKind layoutKind(int cellsPerModule);
/// Layout for the counts; kind Keep carries no shape (the table is left alone).
Layout layout(const Counts &counts);

/// Cell voltages in mV: 16-bit little-endian values, four hex digits each.
QList<int> decodeCellVoltages(const QString &block68);
/// Temperatures in degC: one signed byte per two hex digits.
QList<int> decodeTemperatures(const QString &block67);

/// The value cells of the table; entries beyond the lists or the columns are left out.
QList<Cell> fill(const Counts &counts, const QList<int> &cellVoltages, const QList<int> &temperatures);

/// Table position of a value; row -1 when the table does not show it.
struct Position
{
    int row = -1;
    int column = -1;
};
/// Where fill() puts cell voltage `index` (list index m*a + j) for the counts.
Position cellVoltagePosition(const Counts &counts, int index);
/// Where fill() puts temperature `index` (list index m*b + k) for the counts.
Position temperaturePosition(const Counts &counts, int index);

/// The 48 names of the tower alarm table (row = alarm code).
const QStringList &bmsAlarmNames();
/// The 48 names of the tower system fault table (row = bit).
const QStringList &systemFaultNames();

/// "\r\n" and the text of each 6-byte alarm record of block "15", in order.
/// Records of six FF bytes are unused slots of the device's alarm list and
/// are skipped (they would give only a blank line each).
QString alarmText(const QString &block15);
/// Name of every set bit 0..31 of the first four bytes (little-endian), each followed by "\n".
QString systemFaultText(const QString &sf132);
/// What the message box of the window shows: alarm text, "\r\n", system fault text.
QString messageText(const QMap<QString, QVariant> &map);

/// The two-column raw data table of one map for the export; index 0 is the BMU map.
QList<QStringList> rawDataTable(int index, const QMap<QString, QVariant> &map);

} // namespace CellTable
