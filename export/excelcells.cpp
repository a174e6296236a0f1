// SPDX-License-Identifier: GPL-3.0-or-later
// Reading and writing cell values, and the edits of an opened workbook.
#include "export/excel.h"

#include <QDebug>
#include <QLocale>

#include <algorithm>

#include "export/excelsheet.h"

using ExcelParts::now;
using Xlsx::Value;

namespace ExcelParts {

/// Edits ordered by cell, each cell once with its last value.
Xlsx::CellList sortedEdits(const Xlsx::CellList &edits)
{
    // Keys with their place in the list: sorting these small pairs keeps the order of set calls per cell.
    QVector<QPair<qint64, int>> order(edits.size());
    // A list whose keys strictly increase has no repeats and is already in order, so it is
    // returned without sorting.
    bool sorted = true;
    for (int i = 0; i < edits.size(); ++i) {
        order[i] = {edits.at(i).first, i};
        sorted &= i == 0 || edits.at(i - 1).first < edits.at(i).first;
    }
    if (sorted)
        return edits;
    // Pairs compare by key, then by position, so edits of one cell stay in call order and the last
    // of each run is the latest. Example: keys [5,3,5] sort to (3,1),(5,0),(5,2); (5,0) is skipped
    // and edit 2 is kept.
    std::sort(order.begin(), order.end());
    Xlsx::CellList result;
    result.reserve(order.size());
    for (int i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order.at(i + 1).first == order.at(i).first)
            continue; // a later edit of the same cell wins
        result.append(edits.at(order.at(i).second));
    }
    return result;
}

/// A range text ("A1", "A1:C3", "A:A", "3:3") as rows and columns; false when it is none.
bool parseRange(const QString &range, int *top, int *left, int *bottom, int *right)
{
    // Removing '$' lets absolute references such as "$A$1" parse; more than one ':' is rejected
    // below.
    const QStringList ends = range.trimmed().remove(QLatin1Char('$')).split(QLatin1Char(':'));
    if (ends.isEmpty() || ends.size() > 2)
        return false;
    int r[2] = {0, 0}, c[2] = {0, 0};
    for (int i = 0; i < ends.size(); ++i) {
        const QString &e = ends.at(i);
        // Each end is tried as a cell, then as a column name, then as a row number.
        if (Xlsx::parseCell(e, &r[i], &c[i]))
            continue;
        if (const int col = Xlsx::parseColumn(e)) { // whole column
            c[i] = col;
            // A column on the left end starts at row 1 and on the right end reaches MaxRow, so
            // "A:C" covers every row of columns 1..3.
            r[i] = i == 0 ? 1 : Xlsx::MaxRow;
            continue;
        }
        bool ok = false;
        const int row = e.toInt(&ok); // whole row
        if (!ok || row < 1 || row > Xlsx::MaxRow)
            return false;
        r[i] = row;
        c[i] = i == 0 ? 1 : Xlsx::MaxColumn;
    }
    if (ends.size() == 1) {
        r[1] = r[0];
        c[1] = c[0];
        // A lone column name such as "A" covers that column from row 1 down to MaxRow.
        if (Xlsx::parseColumn(ends.at(0)))
            r[1] = Xlsx::MaxRow;
    }
    *top = qMin(r[0], r[1]);
    *bottom = qMax(r[0], r[1]);
    *left = qMin(c[0], c[1]);
    *right = qMax(c[0], c[1]);
    return true;
}

} // namespace ExcelParts

using ExcelParts::parseRange;
using ExcelParts::sortedEdits;

void Excel::applyEdits(Sheet *s)
{
    // applied is the index of the first edit not yet in the cell map, so each call replays only
    // newer edits; an empty value removes the cell.
    for (; s->applied < s->edits.size(); ++s->applied) {
        const auto &edit = s->edits.at(s->applied);
        if (edit.second.isEmpty())
            s->cells.remove(edit.first);
        else
            s->cells.insert(edit.first, edit.second);
    }
}

void Excel::compactEdits(Sheet *s)
{
    // All edits are applied first so the map is current; the list is then cut to one edit per
    // cell, and applied and compacted restart at its new size, which is where setValue measures
    // growth from.
    applyEdits(s);
    s->edits = sortedEdits(s->edits);
    s->applied = s->compacted = s->edits.size();
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

QVariant Excel::variantOf(const Value &v) const
{
    switch (v.kind) {
    case Value::Empty:
        return QVariant();
    case Value::Number:
        return v.number;
    case Value::Bool:
        return v.number != 0;
    case Value::DateTime:
        return Xlsx::dateTimeFromSerial(v.number);
    case Value::Text:
    case Value::Error:
        return v.text;
    }
    return QVariant();
}

void Excel::usedRange(int *row, int *column, int *rows, int *columns) const
{
    *row = *column = *rows = *columns = 0;
    const Sheet *s = sheet();
    // No current sheet or no cells leaves all four outputs at 0.
    if (!s || s->cells.isEmpty())
        return;
    // The map is ordered by row, so the first and last keys give the row span; columns vary from
    // row to row and need the full scan.
    int minColumn = Xlsx::MaxColumn, maxColumn = 0;
    for (auto it = s->cells.cbegin(); it != s->cells.cend(); ++it) {
        minColumn = qMin(minColumn, Xlsx::keyColumn(it.key()));
        maxColumn = qMax(maxColumn, Xlsx::keyColumn(it.key()));
    }
    *row = Xlsx::keyRow(s->cells.firstKey());
    *rows = Xlsx::keyRow(s->cells.lastKey()) - *row + 1;
    *column = minColumn;
    *columns = maxColumn - minColumn + 1;
}

void Excel::usedRowSpan(int *firstRow, int *rows) const
{
    int c = 0, cs = 0;
    usedRange(firstRow, &c, rows, &cs);
}

void Excel::usedColumnSpan(int *firstColumn, int *columns) const
{
    int r = 0, rs = 0;
    usedRange(&r, firstColumn, &rs, columns);
}

QVariant Excel::readSheet(int index)
{
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << "sheet_count=" << m_sheets.size();
    if (!selectSheet(index))
        return QVariant();
    int row = 0, column = 0, rows = 0, columns = 0;
    usedRange(&row, &column, &rows, &columns);
    if (rows == 0)
        return QVariantList();
    // The whole rectangle is handed out: refuse one that only a damaged or hostile file would claim.
    if (Xlsx::exceedsCellLimit(rows, columns)) {
        fail(QStringLiteral("The used range of sheet %1 is too large to read.").arg(sheet()->name));
        return QVariant();
    }
    QVariantList result;
    result.reserve(rows);
    const Sheet *s = sheet();
    auto it = s->cells.cbegin();
    // One iterator walks the ordered map once, each row taking its own keys; rows without cells
    // become lines of invalid QVariants. Example: cells at B2 and D4 give a 3×3 block for rows
    // 2..4 and columns 2..4.
    for (int r = row; r < row + rows; ++r) {
        QVariantList line;
        line.reserve(columns);
        for (int c = column; c < column + columns; ++c)
            line.append(QVariant());
        for (; it != s->cells.cend() && Xlsx::keyRow(it.key()) == r; ++it)
            line[Xlsx::keyColumn(it.key()) - column] = variantOf(it.value());
        result.append(QVariant(line));
    }
    return result;
}

QList<QStringList> Excel::rowsAsTexts(const QVariant &usedRange)
{
    QList<QStringList> rows;
    const QVariantList list = usedRange.toList();
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << "rowCount =" << list.size();
    for (const QVariant &row : list) {
        const QVariantList cells = row.toList();
        QStringList texts;
        // Only the first four cells of each row are taken; QList::value gives an invalid QVariant
        // for short rows, which becomes "".
        for (int c = 0; c < 4; ++c) {
            const QVariant v = cells.value(c);
            if (v.type() == QVariant::Double)
                texts << QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
            else if (v.type() == QVariant::DateTime)
                texts << v.toDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
            else
                texts << v.toString();
        }
        rows << texts;
    }
    return rows;
}

// ---------------------------------------------------------------------------
// Cells
// ---------------------------------------------------------------------------

QString Excel::columnName(int column)
{
    return Xlsx::columnName(column);
}

QString Excel::rowRangeName(int row, int firstColumn, int lastColumn)
{
    return columnName(firstColumn) + QString::number(row) + QLatin1Char(':') + columnName(lastColumn)
           + QString::number(row);
}

Value Excel::valueFromVariant(const QVariant &v) const
{
    // The switch is on int because QMetaType::Float is not a QVariant::Type enumerator.
    switch (int(v.type())) {
    case QVariant::Invalid:
        return Value();
    case QVariant::Bool: {
        Value b;
        b.kind = Value::Bool;
        b.number = v.toBool() ? 1 : 0;
        return b;
    }
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::LongLong:
    case QVariant::ULongLong:
    case QVariant::Double:
    case QMetaType::Float:
        return Value::ofNumber(v.toDouble());
    case QVariant::DateTime:
    case QVariant::Date:
        // An opened workbook gets date-times as text; a created one stores a serial that the
        // column's number format shows as a date.
        if (m_package)
            return Value::ofText(v.toDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")));
        else {
            Value d;
            d.kind = Value::DateTime;
            d.number = Xlsx::serialFromDateTime(v.toDateTime());
            return d;
        }
    default:
        break;
    }
    // Strings and every other type go through their text, which the rules of valueFromText turn
    // into a number, a date-time or a text.
    return valueFromText(v.toString());
}

Value Excel::valueFromText(const QString &text) const
{
    if (text.isEmpty())
        return Value();
    // A text that reads back as the same number is a number, as when it is typed in.
    const QChar first = text.at(0);
    // Quick rejection: texts over 24 characters, or ones not starting with a digit or '-', stay
    // texts, so "+5" and ".5" are never numbers.
    if (text.size() > 24 || !(first.isDigit() || first == QLatin1Char('-')))
        return Value::ofText(text);
    // Whole numbers without leading zeros (the usual case) need no round trip through a double's text.
    {
        const int n = text.size();
        const int sign = first == QLatin1Char('-') ? 1 : 0;
        // Fast path: 1 to 15 digits with no leading zero (a lone "0" allowed); 15 digits fit a
        // double exactly. "-0" and "007" fall through.
        if (n - sign >= 1 && n - sign <= 15 && (text.at(sign) != QLatin1Char('0') || (n == 1 && sign == 0))) {
            qint64 whole = 0;
            int i = sign;
            for (; i < n; ++i) {
                const ushort u = text.at(i).unicode();
                if (u < '0' || u > '9')
                    break;
                whole = whole * 10 + (u - '0');
            }
            // Only where the number's own shortest text has these digits: "1000000" reads back as
            // "1e+06" and stays a text, as on the general path below.
            int trailingZeros = 0;
            // Counts trailing zeros but keeps at least one digit, so "0" counts none.
            while (trailingZeros < n - sign - 1 && text.at(n - 1 - trailingZeros) == QLatin1Char('0'))
                ++trailingZeros;
            // Every character must be a digit, and the digit count may not exceed max(significant
            // digits, 6). "120000": 6 <= 6, so a number. "1000000": 7 > max(1, 6), so it falls to
            // the general path and stays a text.
            if (i == n && n - sign <= qMax(n - sign - trailingZeros, 6))
                return Value::ofNumber(double(sign ? -whole : whole));
        }
    }
    bool numeric = true;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || u == '.' || u == '-' || u == '+' || u == 'e' || u == 'E')) {
            numeric = false;
            break;
        }
    }
    if (numeric) {
        bool ok = false;
        const double d = text.toDouble(&ok);
        // Only an exact round trip makes a number: "-3.5" passes; "1.50" and "1e3" (shortest text
        // "1000") stay texts.
        if (ok && QString::number(d, 'g', QLocale::FloatingPointShortest) == text)
            return Value::ofNumber(d);
        return Value::ofText(text);
    }
    // "yyyy-MM-dd HH:mm:ss" (or with "/") is a date-time in a workbook made here.
    if (!m_package && text.size() == 19) {
        static const char shape[] = "dddd-dd-dd dd:dd:dd";
        bool dateShape = true;
        for (int i = 0; i < 19 && dateShape; ++i) {
            const ushort u = text.at(i).unicode();
            // Each separator is checked on its own, so '-' and '/' are both accepted in the date
            // part, even mixed.
            dateShape = shape[i] == 'd' ? (u >= '0' && u <= '9')
                                        : (u == ushort(shape[i]) || (shape[i] == '-' && u == '/'));
        }
        if (dateShape) {
            const QDate date(text.midRef(0, 4).toInt(), text.midRef(5, 2).toInt(), text.midRef(8, 2).toInt());
            const QTime time(text.midRef(11, 2).toInt(), text.midRef(14, 2).toInt(), text.midRef(17, 2).toInt());
            // Shapes with impossible parts, such as month 13 or hour 25, stay texts.
            if (date.isValid() && time.isValid()) {
                Value d;
                d.kind = Value::DateTime;
                d.number = Xlsx::serialFromDateTime(date, time);
                return d;
            }
        }
    }
    return Value::ofText(text);
}

void Excel::setValue(int row, int column, const Value &value)
{
    // The sheet is looked up directly rather than through sheet(), so writing does not replay
    // pending edits each time.
    Sheet *s = m_current >= 0 && m_current < m_sheets.size() ? m_sheets.at(m_current) : nullptr;
    // Cells outside 1..MaxRow and 1..MaxColumn are ignored without an error.
    if (!s || row < 1 || row > Xlsx::MaxRow || column < 1 || column > Xlsx::MaxColumn)
        return;
    const qint64 k = Xlsx::key(row, column);
    if (m_package) {
        // Only noted here; the cell map catches up when the sheet is read (sheet()).
        s->edits.append({k, value});
        // The list is compacted when it reaches twice its last compacted size plus 2^20. Example:
        // starting from 0, compaction runs at 1048576 edits; if they touched 1000 cells, the next
        // one runs at 1050576.
        if (s->edits.size() >= 2 * s->compacted + (1 << 20))
            compactEdits(s); // bounds the list when the same cells are written again and again
        return;
    }
    // A created sheet is changed at once; empty values are removed so that cleared cells drop out
    // of the used range.
    if (value.isEmpty())
        s->cells.remove(k);
    else
        s->cells.insert(k, value);
}

void Excel::writeRow(int row, int firstColumn, int lastColumn, const QVariant &values)
{
    // A list is used as is and a string list is turned into one; any other value fills only the
    // first column.
    const QVariantList list = values.type() == QVariant::List ? values.toList()
                              : values.type() == QVariant::StringList
                                  ? [&] {
                                        QVariantList l;
                                        for (const QString &t : values.toStringList())
                                            l << t;
                                        return l;
                                    }()
                                  : QVariantList{values};
    // Columns past the end of the list get an invalid QVariant, which clears them: writeRow(3, 5,
    // 8, {"a","b"}) sets E3 and F3 and clears G3 and H3.
    for (int c = firstColumn; c <= lastColumn; ++c)
        setValue(row, c, valueFromVariant(list.value(c - firstColumn)));
}

void Excel::writeRowTexts(int row, int firstColumn, const QStringList &texts)
{
    // An empty text gives an Empty value, which clears that cell.
    for (int i = 0; i < texts.size(); ++i)
        setValue(row, firstColumn + i, valueFromText(texts.at(i)));
}

void Excel::writeRange(int row, int column, const QVariant &rows)
{
    const QVariantList list = rows.toList();
    for (int r = 0; r < list.size(); ++r) {
        const QVariantList cells = list.at(r).toList();
        // Rows may differ in length; cells past a row's end are left untouched, unlike writeRow.
        for (int c = 0; c < cells.size(); ++c)
            setValue(row + r, column + c, valueFromVariant(cells.at(c)));
    }
}

void Excel::setCellText(int row, int column, const QString &text)
{
    setValue(row, column, valueFromVariant(text));
}

void Excel::setCellValue(int row, int column, const QVariant &value)
{
    setValue(row, column, valueFromVariant(value));
}

void Excel::setCellText(const QString &range, const QString &text)
{
    int t, l, b, r;
    // The row and column counts are multiplied in qint64 so large ranges cannot overflow; ranges
    // over 1000000 cells are ignored.
    if (!parseRange(range, &t, &l, &b, &r) || qint64(b - t + 1) * (r - l + 1) > 1000000)
        return;
    const Value v = valueFromVariant(text);
    for (int row = t; row <= b; ++row)
        for (int c = l; c <= r; ++c)
            setValue(row, c, v);
}

QVariant Excel::cellValue(int row, int column) const
{
    const Sheet *s = sheet();
    return s ? variantOf(s->cells.value(Xlsx::key(row, column))) : QVariant();
}

QVariant Excel::cellValue(const QString &range) const
{
    int t, l, b, r;
    if (!parseRange(range, &t, &l, &b, &r))
        return QVariant();
    // Only the top-left cell of the range is read.
    return cellValue(t, l);
}

QString Excel::cellText(int row, int column) const
{
    const Sheet *s = sheet();
    // A missing key yields a default Value of kind Empty, whose text is empty.
    return s ? s->cells.value(Xlsx::key(row, column)).toText() : QString();
}

void Excel::clearContents(int row, int column)
{
    // Only cells that hold a value are cleared, so an opened workbook gets no edits for cells that
    // are already empty.
    if (sheet() && sheet()->cells.contains(Xlsx::key(row, column)))
        setValue(row, column, Value());
}

void Excel::clearContents(const QString &range)
{
    int t, l, b, r;
    // sheet() applies pending edits first, so the scan sees the current values.
    Sheet *s = sheet();
    if (!s || !parseRange(range, &t, &l, &b, &r))
        return;
    QList<qint64> keys;
    // lowerBound at column 0 of row t lands on the first cell of that row, and the walk stops
    // after row b; keys are gathered first because setValue on a created sheet removes entries
    // from this same map.
    for (auto it = s->cells.lowerBound(Xlsx::key(t, 0)); it != s->cells.cend() && Xlsx::keyRow(it.key()) <= b; ++it) {
        const int c = Xlsx::keyColumn(it.key());
        if (c >= l && c <= r)
            keys << it.key();
    }
    for (qint64 k : qAsConst(keys))
        setValue(Xlsx::keyRow(k), Xlsx::keyColumn(k), Value());
}
