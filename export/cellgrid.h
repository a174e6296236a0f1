// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

/**
 * The grid of a worksheet: its size, the names of its columns and cells
 * ("A".."Z", "AA".., "E3") and the number of cells this program reads or
 * hands out at once. Every part of the workbook component names and
 * parses cells through these functions.
 */
namespace Xlsx {

/// The largest row and column a worksheet has.
constexpr int MaxRow = 1048576;
constexpr int MaxColumn = 16384;

/// The most cells of one sheet that are read, or handed out as one range.
constexpr qint64 MaxCells = 20LL * 1000 * 1000;

/// True when a range of rows x columns holds more cells than MaxCells (only a damaged or hostile file claims that).
inline bool exceedsCellLimit(qint64 rows, qint64 columns)
{
    return rows * columns > MaxCells;
}

/// A cell's place as one ordered number: by row, then column.
inline qint64 key(int row, int column) { return (qint64(row) << 15) | qint64(column); }
inline int keyRow(qint64 k) { return int(k >> 15); }
inline int keyColumn(qint64 k) { return int(k & 0x7fff); }

/**
 * "A".."Z", "AA".. for column 1..: the bijective base-26 name (27 is "AA",
 * 52 "AZ", 703 "AAA"); empty below 1.
 */
QString columnName(int column);
/// Appends columnName(column) to out as Latin-1 bytes.
void appendColumnName(QByteArray &out, int column);
/// "E3" for row 3, column 5.
QString cellName(int row, int column);

/// Parses "E3" (either case, optional "$", blanks around); false when it is not a cell inside the grid.
bool parseCell(const QString &text, int *row, int *column);
/// Parses the bytes [begin, end) as a cell reference "E3" (either case, nothing else); false outside the grid.
bool parseCellRef(const char *begin, const char *end, int *row, int *column);
/// Parses the bytes [begin, end) as a row attribute: at most nine decimal digits, blanks around; false otherwise.
bool parseRowNumber(const char *begin, const char *end, int *row);
/// Parses a column name ("E"); 0 when it is not one inside the grid.
int parseColumn(const QString &letters);

} // namespace Xlsx
