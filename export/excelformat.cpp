// SPDX-License-Identifier: GPL-3.0-or-later
// Formatting of created workbooks: fonts, colours, merges, widths and heights, kept until the workbook is saved.
#include "export/excel.h"

#include "export/excelsheet.h"

using ExcelParts::parseRange;
using Xlsx::Value;

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

void Excel::styleCell(int row, int column, const std::function<void(Style &)> &change, const char *operation)
{
    // Rows and columns count from 1, and out-of-range cells are ignored without notice; the
    // operation text is what needCreated is given when no created workbook is open.
    if (!needCreated(operation) || !sheet() || row < 1 || column < 1 || row > Xlsx::MaxRow || column > Xlsx::MaxColumn)
        return;
    change(sheet()->styles[Xlsx::key(row, column)]);
}

void Excel::styleRange(const QString &range, const std::function<void(Style &)> &change, const char *operation)
{
    int t, l, b, r;
    if (!needCreated(operation) || !sheet() || !parseRange(range, &t, &l, &b, &r))
        return;
    // A range covering rows 1 through MaxRow is taken as whole columns, and the change goes to one
    // columnStyles entry per column instead of to every cell. writeCreated applies these entries
    // with worksheet_set_column.
    if (t == 1 && b == Xlsx::MaxRow) { // whole columns
        for (int c = l; c <= r; ++c)
            change(sheet()->columnStyles[c]);
        return;
    }
    // Ranges of more than a million cells are ignored entirely; for example, A1:Z50000 is 26 ×
    // 50000 = 1,300,000 cells. The product is taken in qint64 so it cannot overflow int.
    if (qint64(b - t + 1) * (r - l + 1) > 1000000)
        return;
    for (int row = t; row <= b; ++row)
        for (int c = l; c <= r; ++c)
            change(sheet()->styles[Xlsx::key(row, c)]);
}

void Excel::mergeCells(int topRow, int leftColumn, int bottomRow, int rightColumn)
{
    // Builds A1-style text, for example "B3:D5" for rows 3–5 and columns 2–4, so both overloads
    // share the parsing in the range overload.
    mergeCells(columnName(leftColumn) + QString::number(topRow) + QLatin1Char(':') + columnName(rightColumn)
               + QString::number(bottomRow));
}

void Excel::mergeCells(const QString &range)
{
    int t, l, b, r;
    // A range of one cell is not a merge and is left alone.
    if (!needCreated("Merging cells") || !sheet() || !parseRange(range, &t, &l, &b, &r) || (t == b && l == r))
        return;
    styleRange(range, [](Style &s) { s.verticalCenter = true, s.wrap = true; }, "Merging cells");
    Sheet *s = sheet();
    // A merged cell shows its top-left value only; overlapping merges are replaced.
    for (int i = s->merges.size() - 1; i >= 0; --i) {
        const Sheet::Merge &m = s->merges.at(i);
        if (!(m.bottom < t || m.top > b || m.right < l || m.left > r))
            s->merges.removeAt(i);
    }
    // The top-left value is read before clearContents empties the range, then written back, so it
    // is the only value left under the merge.
    const Value first = s->cells.value(Xlsx::key(t, l));
    clearContents(range);
    setValue(t, l, first);
    s->merges.append({t, l, b, r});
}

void Excel::setBold(int row, int column, bool bold)
{
    styleCell(row, column, [bold](Style &s) { s.bold = bold; }, "Bold");
}
void Excel::setBold(const QString &range, bool bold)
{
    styleRange(range, [bold](Style &s) { s.bold = bold; }, "Bold");
}
void Excel::setFontSize(int row, int column, int size)
{
    styleCell(row, column, [size](Style &s) { s.fontSize = size; }, "Font size");
}
void Excel::setFontSize(const QString &range, int size)
{
    styleRange(range, [size](Style &s) { s.fontSize = size; }, "Font size");
}
void Excel::setCenter(int row, int column)
{
    styleCell(row, column, [](Style &s) { s.center = true; }, "Centring");
}
void Excel::setCenter(const QString &range)
{
    styleRange(range, [](Style &s) { s.center = true; }, "Centring");
}
void Excel::setWrapText(int row, int column, bool wrap)
{
    styleCell(row, column, [wrap](Style &s) { s.wrap = wrap; }, "Wrapping text");
}
void Excel::setWrapText(const QString &range, bool wrap)
{
    styleRange(range, [wrap](Style &s) { s.wrap = wrap; }, "Wrapping text");
}
void Excel::setBackgroundColor(int row, int column, quint32 rgb)
{
    // Keeps the low 24 bits, so 0xFF336699 becomes 0x336699. writeCreated treats a negative colour
    // as unset.
    styleCell(row, column, [rgb](Style &s) { s.background = rgb & 0xffffff; }, "A background colour");
}
void Excel::setBackgroundColor(const QString &range, quint32 rgb)
{
    styleRange(range, [rgb](Style &s) { s.background = rgb & 0xffffff; }, "A background colour");
}
void Excel::setFontColor(int row, int column, quint32 rgb)
{
    styleCell(row, column, [rgb](Style &s) { s.fontColor = rgb & 0xffffff; }, "A font colour");
}
void Excel::setFontColor(const QString &range, quint32 rgb)
{
    styleRange(range, [rgb](Style &s) { s.fontColor = rgb & 0xffffff; }, "A font colour");
}
void Excel::setBorderColor(const QString &range, quint32 rgb)
{
    styleRange(range, [rgb](Style &s) { s.border = rgb & 0xffffff; }, "A border colour");
}
void Excel::setNumberFormat(const QString &range, const QString &format)
{
    styleRange(range, [format](Style &s) { s.numberFormat = format; }, "A number format");
}

void Excel::setColumnWidth(int column, double width)
{
    // Widths are clamped to 0–255, and heights below to 0–409; values outside these bounds are not
    // rejected.
    if (needCreated("A column width") && sheet() && column >= 1 && column <= Xlsx::MaxColumn)
        sheet()->widths.insert(column, qBound(0.0, width, 255.0));
}

void Excel::setRowHeight(int row, double height)
{
    if (needCreated("A row height") && sheet() && row >= 1 && row <= Xlsx::MaxRow)
        sheet()->heights.insert(row, qBound(0.0, height, 409.0));
}

void Excel::autoFitRow(int row)
{
    if (!needCreated("Fitting a row") || !sheet())
        return;
    int lines = 1;
    const Sheet *s = sheet();
    // Starts at the key for column 0 of the row and stops when the row changes. This relies on
    // cells being ordered by row, then column.
    for (auto it = s->cells.lowerBound(Xlsx::key(row, 0)); it != s->cells.cend() && Xlsx::keyRow(it.key()) == row; ++it)
        lines = qMax(lines, it.value().toText().count(QLatin1Char('\n')) + 1);
    // Gives 15 points per text line: a cell holding two newlines has 3 lines, so the row height is
    // 45.
    setRowHeight(row, 15.0 * lines);
}

void Excel::autoFitColumns()
{
    // Only sets a flag; columnWidths measures the texts when the workbook is saved.
    if (needCreated("Fitting columns") && sheet())
        sheet()->autoFit = true;
}

void Excel::mergeEqualNeighbours(int column, int firstRow)
{
    if (!needCreated("Merging cells") || !sheet())
        return;
    int row = 0, rows = 0;
    usedRowSpan(&row, &rows);
    // Runs one row past the last used row so that the final run is also closed. For example, with
    // column texts A, A, A, B in rows 2–5 and firstRow 2: at row 5 the text differs, so rows 2–4
    // are merged and the run restarts at 5. At row 6 the run is a single row, so it is not merged.
    const int last = row + rows - 1;
    int runStart = firstRow;
    for (int r = firstRow + 1; r <= last + 1; ++r) {
        if (r <= last && cellText(r, column) == cellText(runStart, column))
            continue;
        if (r - 1 > runStart)
            mergeCells(runStart, column, r - 1, column);
        runStart = r;
    }
}
