// SPDX-License-Identifier: GPL-3.0-or-later
// Splicing cells into the XML of a worksheet part: only the rows and cells that change are rewritten.
#include "export/xlsxpackage.h"

#include <QLocale>
#include <QVarLengthArray>

#include <cmath>

#include "export/xmltokenizer.h"

namespace Xlsx {

namespace {

// One cell element of the sheet data: its column number, the offset of its '<', and the offset
// just after its end.
struct CellSpan
{
    int column = 0;
    int start = 0;
    int end = 0;
};

// One row element of the sheet data, with byte offsets into the part. Its cells are the cellCount
// entries of the cell list starting at firstCell.
struct RowSpan
{
    int row = 0;
    int start = 0;      ///< '<' of the start tag
    int tagEnd = 0;     ///< just after the start tag
    int cellsEnd = 0;   ///< where new cells after the last one go
    int end = 0;        ///< just after the end tag
    bool selfClosing = false;
    int firstCell = 0;  ///< index of its first cell in the cell list
    int cellCount = 0;
};

/// One cell element; p is the namespace prefix with its colon (or empty), rowText the row number.
void appendCellXml(QByteArray &out, const QByteArray &p, const QByteArray &rowText, int column, const Value &v,
                   const QByteArray &style)
{
    // An empty value writes nothing. An edited cell with an empty value is therefore dropped from
    // its row, and a new cell with no value is never added.
    if (v.kind == Value::Empty)
        return;
    out += '<';
    out += p;
    out += "c r=\"";
    appendColumnName(out, column);
    out += rowText;
    out += '"';
    if (!style.isEmpty()) {
        out += " s=\"";
        out += style;
        out += '"';
    }
    switch (v.kind) {
    case Value::Number:
    case Value::DateTime:
    case Value::Bool:
        // Date-times are written as plain numbers, like other numbers. Only booleans carry t="b",
        // written as 1 or 0.
        out += v.kind == Value::Bool ? " t=\"b\"><" : "><";
        out += p;
        out += "v>";
        // Whole numbers below 1e15 in magnitude are written as integers, so 3.0 becomes "3". Other
        // values use the shortest form that reads back the same, so 0.1 gives "0.1".
        if (v.kind == Value::Bool)
            out += v.number != 0 ? '1' : '0';
        else if (v.number == std::floor(v.number) && std::fabs(v.number) < 1e15)
            out += QByteArray::number(qint64(v.number));
        else
            out += QString::number(v.number, 'g', QLocale::FloatingPointShortest).toLatin1();
        out += "</";
        out += p;
        out += "v></";
        break;
    case Value::Text:
    case Value::Error: {
        // Text and error values are both written as inline strings.
        out += " t=\"inlineStr\"><";
        out += p;
        out += "is><";
        out += p;
        out += 't';
        // Leading or trailing blanks and line breaks survive only when marked.
        const QString &t = v.text;
        const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'); };
        // For example, " a" and "a\nb" get xml:space="preserve", while "a b" does not.
        if (!t.isEmpty() && (blank(t.at(0)) || blank(t.at(t.size() - 1)) || t.contains(QLatin1Char('\n'))))
            out += " xml:space=\"preserve\"";
        out += '>';
        Xml::appendEscaped(out, t);
        out += "</";
        out += p;
        out += "t></";
        out += p;
        out += "is></";
        break;
    }
    case Value::Empty:
        break;
    }
    out += p;
    out += "c>";
}

} // namespace

// Flattens the map into a list in the map's key order and hands it to the list overload.
bool patchSheetXml(const QByteArray &xml, const CellMap &edits, QByteArray *out, bool *formulaReplaced, QString *error)
{
    CellList list;
    list.reserve(edits.size());
    for (auto it = edits.cbegin(); it != edits.cend(); ++it)
        list.append({it.key(), it.value()});
    return patchSheetXml(xml, list, out, formulaReplaced, error);
}

// Works in two passes. A tokenizer pass records the offsets of the dimension, the sheetData
// element, each row and each cell. A second pass copies the original bytes between those offsets
// and rewrites only the rows and cells named in the edits. Each cell must appear once among the
// edits: a second edit for the same column would be inserted as a separate cell. formulaReplaced
// turns true when an edited cell held a formula.
bool patchSheetXml(const QByteArray &xml, const CellList &edits, QByteArray *out, bool *formulaReplaced, QString *error)
{
    *formulaReplaced = false;
    const char *const d = xml.constData();
    Xml::Tokenizer sc(d, xml.size());
    QVector<RowSpan> rows;
    QVector<CellSpan> cellSpans;
    int sheetDataStart = -1, sheetDataTagEnd = -1, sheetDataEndTag = -1;
    bool sheetDataSelfClosing = false;
    QByteArray p; // the namespace prefix of the sheet's elements with its colon, or empty
    int dimStart = -1, dimEnd = -1;
    QString dimRef;
    int depthInRow = 0; // element depth inside the current row
    int depthInCell = 0;
    int lastRow = 0;
    int lastColumn = 0;
    Xml::Tokenizer::Kind t;
    // The loop stops at the end of the data or at the first tokenizer error, which is reported
    // after the loop.
    while ((t = sc.next()) != Xml::Tokenizer::Eof && t != Xml::Tokenizer::Error) {
        const int startOff = sc.start;
        const int endOff = sc.end;
        if (t == Xml::Tokenizer::Start) {
            // Inside a cell only the depth is counted, so nested v, f or is elements are never
            // taken as rows or cells.
            if (depthInCell > 0) {
                ++depthInCell;
                continue;
            }
            if (depthInRow > 0) {
                ++depthInRow;
                // Depth 2 is a direct child of the row. Once a cell starts, the row depth returns
                // to 1 and the cell's own depth takes over until its end tag.
                if (depthInRow == 2 && sc.is("c")) {
                    CellSpan c;
                    int cr = 0, cc = 0;
                    const char *b = nullptr, *e = nullptr;
                    // A cell without a readable r attribute takes the column after the previous
                    // cell; the first such cell in a row is column 1.
                    c.column = (sc.rawAttribute("r", &b, &e) && b != e && parseCellRef(b, e, &cr, &cc)) ? cc : lastColumn + 1;
                    lastColumn = c.column;
                    c.start = startOff;
                    cellSpans.append(c);
                    ++rows.last().cellCount;
                    depthInCell = 1;
                    depthInRow = 1;
                } else if (depthInRow == 2 && rows.last().cellsEnd < 0) {
                    // Only the first non-cell child of a row sets this mark.
                    rows.last().cellsEnd = startOff; // extLst: new cells go before it
                }
                continue;
            }
            if (sc.is("dimension")) {
                dimStart = startOff;
                dimRef = sc.attribute("ref");
            } else if (sc.is("sheetData")) {
                sheetDataStart = startOff;
                sheetDataTagEnd = endOff;
                // The prefix comes from sheetData and is reused for every row and cell written, so
                // a part using "x:" gets "x:row" and "x:c".
                p = sc.prefix();
                if (!p.isEmpty())
                    p += ':';
            } else if (sc.is("row") && sheetDataStart >= 0 && sheetDataEndTag < 0) {
                RowSpan row;
                int n = 0;
                const char *b = nullptr, *e = nullptr;
                // A row without a readable r is numbered one past the previous row. Each row
                // restarts the column count at 0.
                row.row = sc.rawAttribute("r", &b, &e) && parseRowNumber(b, e, &n) ? n : lastRow + 1;
                lastRow = row.row;
                lastColumn = 0;
                row.start = startOff;
                row.tagEnd = endOff;
                row.cellsEnd = -1;
                row.firstCell = cellSpans.size();
                rows.append(row);
                depthInRow = 1;
            }
        } else if (t == Xml::Tokenizer::End) {
            // The cell's end offset is recorded when its depth returns to zero, at its own end
            // tag.
            if (depthInCell > 0) {
                if (--depthInCell == 0)
                    cellSpans.last().end = endOff;
                continue;
            }
            if (depthInRow > 0) {
                if (--depthInRow == 0) {
                    RowSpan &row = rows.last();
                    row.selfClosing = sc.selfClosing;
                    // When a row has no non-cell child, new cells go before its end tag. For a
                    // self-closing row, they go right after its start tag.
                    if (row.cellsEnd < 0)
                        row.cellsEnd = row.selfClosing ? row.tagEnd : startOff;
                    row.end = endOff;
                }
                continue;
            }
            if (sc.is("dimension") && dimStart >= 0 && dimEnd < 0) {
                dimEnd = endOff;
            } else if (sc.is("sheetData") && sheetDataStart >= 0 && sheetDataEndTag < 0) {
                sheetDataSelfClosing = sc.selfClosing;
                // For a self-closing sheetData, the end point is the end of its tag, so the splice
                // can reopen and close it around new rows.
                sheetDataEndTag = sheetDataSelfClosing ? sheetDataTagEnd : startOff;
            }
        }
    }
    // Fails without touching out when the XML cannot be tokenized or has no complete sheetData
    // element.
    if (t == Xml::Tokenizer::Error || sheetDataStart < 0 || sheetDataEndTag < 0) {
        *error = QStringLiteral("a worksheet part cannot be read (%1)")
                     .arg(t == Xml::Tokenizer::Error ? sc.error : QStringLiteral("no sheet data"));
        return false;
    }

    // The edits are ordered by row, then column: one walk takes them row by row.
    auto pending = edits.cbegin();
    const auto editsEnd = edits.cend();
    QVarLengthArray<QPair<int, const Value *>, 64> rowEdits;
    // Collects all edits of the next pending row into rowEdits as (column, value) pairs and
    // returns that row number. pending must not be at the end when this is called.
    auto takeRow = [&] {
        rowEdits.clear();
        const int row = keyRow(pending->first);
        for (; pending != editsEnd && keyRow(pending->first) == row; ++pending)
            rowEdits.append({keyColumn(pending->first), &pending->second});
        return row;
    };

    QByteArray result;
    // Reserves room for the part plus about 64 bytes per edit, capped at 1 GiB so the int size
    // cannot overflow.
    result.reserve(int(qMin<qint64>(qint64(xml.size()) + qint64(edits.size()) * 64, 1LL << 30)));
    int pos = 0;
    // Appends the original bytes from pos up to the given offset. pos never moves back, so an
    // offset already passed copies nothing.
    auto copyTo = [&](int to) {
        if (to > pos)
            result.append(d + pos, to - pos);
        pos = qMax(pos, to);
    };
    // Writes a whole row for edits on a row the part lacks. When all of that row's edits are empty
    // it writes nothing, so clearing a cell that never existed adds nothing.
    auto newRow = [&](int rowNumber) {
        bool any = false;
        for (const auto &c : rowEdits)
            any |= !c.second->isEmpty();
        if (!any)
            return;
        const QByteArray rowText = QByteArray::number(rowNumber);
        result += '<' + p + "row r=\"" + rowText + "\">";
        for (const auto &c : rowEdits)
            appendCellXml(result, p, rowText, c.first, *c.second, QByteArray());
        result += "</" + p + "row>";
    };

    // Widen the dimension to cover the new cells.
    if (dimStart >= 0 && dimEnd > dimStart && !edits.isEmpty()) {
        // Starts from an empty box and widens it with every cell of the old ref and every
        // non-empty edit. For example, ref "A1:C5" plus an edit at E8 gives "A1:E8".
        int r1 = MaxRow, c1 = MaxColumn, r2 = 0, c2 = 0;
        const QStringList ends = dimRef.split(QLatin1Char(':'));
        for (const QString &e : ends) {
            int rr = 0, cc = 0;
            if (parseCell(e, &rr, &cc)) {
                r1 = qMin(r1, rr), c1 = qMin(c1, cc), r2 = qMax(r2, rr), c2 = qMax(c2, cc);
            }
        }
        for (const auto &edit : edits) {
            if (edit.second.isEmpty())
                continue;
            r1 = qMin(r1, keyRow(edit.first)), c1 = qMin(c1, keyColumn(edit.first));
            r2 = qMax(r2, keyRow(edit.first)), c2 = qMax(c2, keyColumn(edit.first));
        }
        // r2 stays 0 only when neither the old ref nor any edit gives a cell; in that case the old
        // dimension is kept.
        if (r2 > 0) {
            copyTo(dimStart);
            result += '<' + p + "dimension ref=\"" + (cellName(r1, c1) + QLatin1Char(':') + cellName(r2, c2)).toLatin1()
                      + "\"/>";
            // Moving pos past the old element means its bytes are never copied, so only the
            // rewritten dimension remains.
            pos = dimEnd;
        }
    }

    // A self-closing sheetData is reopened here and closed after the last new row.
    if (sheetDataSelfClosing) {
        copyTo(sheetDataStart);
        result += '<' + p + "sheetData>";
        pos = sheetDataTagEnd;
    } else {
        copyTo(sheetDataTagEnd);
    }

    // Before each existing row, pending edits for lower row numbers are written as new rows, so
    // new rows fall in order among rows that ascend.
    for (const RowSpan &row : qAsConst(rows)) {
        while (pending != editsEnd && keyRow(pending->first) < row.row) {
            copyTo(row.start);
            newRow(takeRow());
        }
        // A row without edits is skipped here; the next copyTo copies it unchanged.
        if (pending == editsEnd || keyRow(pending->first) != row.row)
            continue;
        takeRow();
        // This row has edits: rewrite its start tag (without the spans hint) and merge the cells.
        copyTo(row.start);
        QByteArray tag(d + row.start, row.tagEnd - row.start);
        // Drops the first spans attribute that follows whitespace, together with that whitespace,
        // so ' r="3" spans="1:4"' becomes ' r="3"'. A match preceded by any other character is
        // passed over.
        for (int at = tag.indexOf("spans=\""); at > 0; at = tag.indexOf("spans=\"", at + 1)) {
            const int close = tag.indexOf('"', at + 7);
            const char before = tag.at(at - 1);
            if (!(before == ' ' || before == '\t' || before == '\n' || before == '\r') || close < 0)
                continue;
            tag.remove(at - 1, close + 1 - (at - 1));
            break;
        }
        // A self-closing tag such as <row r="3"/> becomes <row r="3"> and gets its end tag after
        // the new cells.
        if (row.selfClosing) {
            tag.chop(2);
            while (tag.endsWith(' '))
                tag.chop(1);
            tag += '>';
        }
        result += tag;
        pos = row.tagEnd;
        const QByteArray rowText = QByteArray::number(row.row);
        int e = 0;
        // Merges the row's cells with its edits, both ordered by column. Edits for earlier columns
        // are inserted before a cell, an edit for the cell's own column replaces it, and the
        // remaining edits go at cellsEnd.
        for (int i = row.firstCell; i < row.firstCell + row.cellCount; ++i) {
            const CellSpan &c = cellSpans.at(i);
            while (e < rowEdits.size() && rowEdits.at(e).first < c.column) {
                copyTo(c.start);
                appendCellXml(result, p, rowText, rowEdits.at(e).first, *rowEdits.at(e).second, QByteArray());
                ++e;
            }
            if (e < rowEdits.size() && rowEdits.at(e).first == c.column) {
                copyTo(c.start);
                const QByteArray old = QByteArray::fromRawData(d + c.start, c.end - c.start);
                if (old.contains("<f") || old.contains(":f"))
                    *formulaReplaced = true;
                // The cell keeps its style.
                Xml::Tokenizer cell(old.constData(), old.size());
                const char *sb = nullptr, *se = nullptr;
                QByteArray style;
                // Only the old cell's start tag is read for its s attribute. The replacement keeps
                // that style index, while inserted cells are written without one.
                if (cell.next() == Xml::Tokenizer::Start && cell.rawAttribute("s", &sb, &se))
                    style = QByteArray(sb, int(se - sb));
                appendCellXml(result, p, rowText, c.column, *rowEdits.at(e).second, style);
                pos = c.end;
                ++e;
            }
        }
        // Copies the rest of the row's original content up to cellsEnd, which is the first
        // non-cell child or the row's end tag.
        copyTo(row.cellsEnd);
        for (; e < rowEdits.size(); ++e)
            appendCellXml(result, p, rowText, rowEdits.at(e).first, *rowEdits.at(e).second, QByteArray());
        // A self-closing row has no end tag to copy, so one is written and pos moves past the old
        // tag.
        if (row.selfClosing) {
            result += "</" + p + "row>";
            pos = row.end;
        }
    }
    copyTo(sheetDataEndTag);
    // Edits for rows after the last existing row become new rows just before the sheetData end
    // tag.
    while (pending != editsEnd)
        newRow(takeRow());
    if (sheetDataSelfClosing)
        result += "</" + p + "sheetData>";
    // Everything after the last copied offset is copied unchanged, including the sheetData end tag
    // when it was not self-closing.
    result.append(d + pos, xml.size() - pos);
    *out = result;
    return true;
}

} // namespace Xlsx
