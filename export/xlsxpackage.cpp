#include "export/xlsxpackage.h"

#include <QBuffer>
#include <QDebug>
#include <QRegularExpression>
#include <QXmlStreamReader>


#include <cmath>

namespace Xlsx {

namespace {

QString attribute(const QXmlStreamReader &r, QLatin1String localName)
{
    for (const QXmlStreamAttribute &a : r.attributes()) {
        if (a.name() == localName)
            return a.value().toString();
    }
    return QString();
}

/// The relationship id attribute (r:id) in whatever prefix and namespace flavour the file uses.
QString relationshipId(const QXmlStreamReader &r)
{
    for (const QXmlStreamAttribute &a : r.attributes()) {
        if (a.name() == QLatin1String("id") && a.namespaceUri().contains(QLatin1String("relationships")))
            return a.value().toString();
    }
    return QString();
}

struct Relationship
{
    QString id;
    QString type;
    QString target;
    bool external = false;
};

QList<Relationship> parseRels(const QByteArray &xml)
{
    QList<Relationship> rels;
    QXmlStreamReader r(xml);
    while (!r.atEnd()) {
        if (r.readNext() != QXmlStreamReader::StartElement || r.name() != QLatin1String("Relationship"))
            continue;
        Relationship rel;
        rel.id = attribute(r, QLatin1String("Id"));
        rel.type = attribute(r, QLatin1String("Type"));
        rel.target = attribute(r, QLatin1String("Target"));
        rel.external = attribute(r, QLatin1String("TargetMode")).compare(QLatin1String("External"), Qt::CaseInsensitive) == 0;
        rels.append(rel);
    }
    return rels;
}

/// The rels part that belongs to a part: "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels".
QString relsPartOf(const QString &part)
{
    const int slash = part.lastIndexOf(QLatin1Char('/'));
    return part.left(slash + 1) + QLatin1String("_rels/") + part.mid(slash + 1) + QLatin1String(".rels");
}

/// Resolves a relationship target against the folder of the source part;
/// a target starting with "/" is taken from the package root.
QString resolveTarget(const QString &sourcePart, const QString &target)
{
    QString path;
    if (target.startsWith(QLatin1Char('/')))
        path = target.mid(1);
    else
        path = sourcePart.left(sourcePart.lastIndexOf(QLatin1Char('/')) + 1) + target;
    QStringList out;
    for (const QString &seg : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (seg == QLatin1String("."))
            continue;
        if (seg == QLatin1String("..")) {
            if (!out.isEmpty())
                out.removeLast();
            continue;
        }
        out.append(seg);
    }
    return out.join(QLatin1Char('/'));
}

/// Text of an <si> or <is> element: the plain <t>, or the <t> of every rich-text run; phonetic runs are skipped.
QString readStringItem(QXmlStreamReader &r)
{
    QString text;
    int depth = 1;
    int skipDepth = 0; // inside <rPh>
    while (depth > 0 && !r.atEnd()) {
        const QXmlStreamReader::TokenType t = r.readNext();
        if (t == QXmlStreamReader::StartElement) {
            ++depth;
            if (r.name() == QLatin1String("rPh") && skipDepth == 0)
                skipDepth = depth;
            else if (r.name() == QLatin1String("t") && skipDepth == 0) {
                text += r.readElementText(QXmlStreamReader::SkipChildElements);
                --depth; // readElementText consumed the end element
            }
        } else if (t == QXmlStreamReader::EndElement) {
            if (depth == skipDepth)
                skipDepth = 0;
            --depth;
        }
    }
    return text;
}

} // namespace

QString Value::toText() const
{
    switch (kind) {
    case Empty:
        return QString();
    case Number:
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    case Bool:
        return number != 0 ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    case DateTime:
        return dateTimeFromSerial(number).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
    case Text:
    case Error:
        return text;
    }
    return QString();
}

QString columnName(int column)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QString name;
    while (column > 0) {
        int r = column % 26;
        int q = column / 26;
        if (r == 0) {
            r = 26;
            --q;
        }
        name.prepend(QLatin1Char(letters[r - 1]));
        column = q;
    }
    return name;
}

QString cellName(int row, int column)
{
    return columnName(column) + QString::number(row);
}

int parseColumn(const QString &letters)
{
    if (letters.isEmpty() || letters.size() > 3)
        return 0;
    int column = 0;
    for (const QChar c : letters) {
        const char l = c.toUpper().toLatin1();
        if (l < 'A' || l > 'Z')
            return 0;
        column = column * 26 + (l - 'A' + 1);
    }
    return column <= MaxColumn ? column : 0;
}

bool parseCell(const QString &text, int *row, int *column)
{
    QString t = text.trimmed();
    t.remove(QLatin1Char('$'));
    int i = 0;
    while (i < t.size() && t.at(i).isLetter())
        ++i;
    const int c = parseColumn(t.left(i));
    if (c == 0 || i == t.size() || i > 3)
        return false;
    bool ok = false;
    const QString digits = t.mid(i);
    if (digits.size() > 7)
        return false;
    for (const QChar d : digits) {
        if (d < QLatin1Char('0') || d > QLatin1Char('9'))
            return false;
    }
    const int r = digits.toInt(&ok);
    if (!ok || r < 1 || r > MaxRow)
        return false;
    *row = r;
    *column = c;
    return true;
}

double serialFromDateTime(const QDateTime &dt)
{
    static const QDate epoch(1899, 12, 30);
    const qint64 days = epoch.daysTo(dt.date());
    return double(days) + double(dt.time().msecsSinceStartOfDay()) / 86400000.0;
}

QDateTime dateTimeFromSerial(double serial)
{
    static const QDate epoch(1899, 12, 30);
    if (!std::isfinite(serial) || serial < -1e7 || serial > 1e7)
        return QDateTime();
    const double whole = std::floor(serial);
    qint64 ms = qRound64((serial - whole) * 86400000.0);
    qint64 days = qint64(whole);
    if (ms >= 86400000) {
        ms -= 86400000;
        ++days;
    }
    return QDateTime(epoch.addDays(days), QTime::fromMSecsSinceStartOfDay(int(ms)));
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool Package::readPart(const QString &name, QByteArray *data, QString *error) const
{
    const int i = m_zip.find(name);
    if (i < 0) {
        *error = QStringLiteral("the part %1 is missing").arg(name);
        return false;
    }
    if (!m_zip.read(i, data, qMin(m_limits.maxPartBytes, m_limits.maxTotalBytes - m_readTotal), error))
        return false;
    m_readTotal += data->size();
    return true;
}

bool Package::load(const QByteArray &bytes, QString *error, const Limits &limits)
{
    m_bytes = bytes;
    m_limits = limits;
    m_readTotal = 0;
    m_entries.clear();
    m_sheets.clear();
    m_sharedStrings.clear();

    QString zipError;
    if (!m_zip.open(m_bytes, &zipError)) {
        *error = QStringLiteral("it is not a workbook (.xlsx) file: %1").arg(zipError);
        return false;
    }
    for (const Zip::Entry &e : m_zip.entries())
        m_entries.insert(e.name.toLower());

    // The workbook part, named by the package relationships.
    QByteArray xml;
    m_workbookPart = QStringLiteral("xl/workbook.xml");
    if (m_entries.contains(QStringLiteral("_rels/.rels"))) {
        if (!readPart(QStringLiteral("_rels/.rels"), &xml, error))
            return false;
        for (const Relationship &rel : parseRels(xml)) {
            if (rel.type.endsWith(QLatin1String("/officeDocument")) && !rel.external) {
                m_workbookPart = resolveTarget(QString(), rel.target);
                break;
            }
        }
    }
    if (!m_entries.contains(m_workbookPart.toLower())) {
        *error = QStringLiteral("it is not a workbook (.xlsx) file: no workbook part");
        return false;
    }

    QMap<QString, Relationship> rels;
    QString sharedStringsPart;
    const QString relsPart = relsPartOf(m_workbookPart);
    if (m_entries.contains(relsPart.toLower())) {
        if (!readPart(relsPart, &xml, error))
            return false;
        for (const Relationship &rel : parseRels(xml)) {
            rels.insert(rel.id, rel);
            if (rel.type.endsWith(QLatin1String("/sharedStrings")) && !rel.external)
                sharedStringsPart = resolveTarget(m_workbookPart, rel.target);
        }
    }

    if (!readPart(m_workbookPart, &xml, error))
        return false;
    {
        QXmlStreamReader r(xml);
        while (!r.atEnd()) {
            if (r.readNext() != QXmlStreamReader::StartElement || r.name() != QLatin1String("sheet"))
                continue;
            const Relationship rel = rels.value(relationshipId(r));
            // Chart sheets and dialog sheets hold no cells: only worksheets count.
            if (rel.external || !rel.type.endsWith(QLatin1String("/worksheet")))
                continue;
            const QString part = resolveTarget(m_workbookPart, rel.target);
            if (!m_entries.contains(part.toLower()))
                continue;
            m_sheets.append({attribute(r, QLatin1String("name")), part});
        }
        if (r.hasError() && m_sheets.isEmpty()) {
            *error = QStringLiteral("its workbook part is damaged (%1)").arg(r.errorString());
            return false;
        }
    }

    if (!sharedStringsPart.isEmpty() && m_entries.contains(sharedStringsPart.toLower())) {
        if (!readPart(sharedStringsPart, &xml, error))
            return false;
        QXmlStreamReader r(xml);
        while (!r.atEnd()) {
            if (r.readNext() == QXmlStreamReader::StartElement && r.name() == QLatin1String("si"))
                m_sharedStrings.append(readStringItem(r));
        }
    }
    return true;
}

bool Package::readCells(int sheet, CellMap *cells, QString *error) const
{
    cells->clear();
    if (sheet < 0 || sheet >= m_sheets.size()) {
        *error = QStringLiteral("no such sheet");
        return false;
    }
    QByteArray xml;
    if (!readPart(m_sheets.at(sheet).part, &xml, error))
        return false;

    QXmlStreamReader r(xml);
    int row = 0;
    int column = 0;
    bool inSheetData = false;
    while (!r.atEnd()) {
        const QXmlStreamReader::TokenType t = r.readNext();
        if (t == QXmlStreamReader::EndElement && r.name() == QLatin1String("sheetData"))
            inSheetData = false;
        if (t != QXmlStreamReader::StartElement)
            continue;
        if (r.name() == QLatin1String("sheetData")) {
            inSheetData = true;
            continue;
        }
        if (!inSheetData)
            continue;
        if (r.name() == QLatin1String("row")) {
            bool ok = false;
            const int n = attribute(r, QLatin1String("r")).toInt(&ok);
            row = ok ? n : row + 1;
            column = 0;
            continue;
        }
        if (r.name() != QLatin1String("c"))
            continue;
        const QString ref = attribute(r, QLatin1String("r"));
        int cellRow = row;
        int cellColumn = column + 1;
        if (!ref.isEmpty() && !parseCell(ref, &cellRow, &cellColumn))
            cellRow = 0; // a reference outside the grid: the cell is skipped
        column = cellColumn;
        const QString type = attribute(r, QLatin1String("t"));
        QString v;
        QString inlineText;
        bool hasInline = false;
        int depth = 1;
        while (depth > 0 && !r.atEnd()) {
            const QXmlStreamReader::TokenType ct = r.readNext();
            if (ct == QXmlStreamReader::StartElement) {
                if (r.name() == QLatin1String("v")) {
                    v = r.readElementText(QXmlStreamReader::SkipChildElements);
                } else if (r.name() == QLatin1String("is")) {
                    inlineText = readStringItem(r);
                    hasInline = true;
                } else {
                    r.skipCurrentElement();
                }
            } else if (ct == QXmlStreamReader::EndElement) {
                --depth;
            }
        }
        if (cellRow < 1 || cellRow > MaxRow || cellColumn < 1 || cellColumn > MaxColumn)
            continue;
        Value value;
        if (type == QLatin1String("s")) {
            bool ok = false;
            const int i = v.trimmed().toInt(&ok);
            if (ok && i >= 0 && i < m_sharedStrings.size())
                value = Value::ofText(m_sharedStrings.at(i));
        } else if (type == QLatin1String("inlineStr")) {
            value = Value::ofText(hasInline ? inlineText : v);
        } else if (type == QLatin1String("str")) {
            value = Value::ofText(v);
        } else if (type == QLatin1String("b")) {
            value.kind = Value::Bool;
            value.number = v.trimmed() == QLatin1String("1") ? 1 : 0;
        } else if (type == QLatin1String("e")) {
            value.kind = Value::Error;
            value.text = v;
        } else if (!v.isEmpty()) {
            bool ok = false;
            const double d = v.trimmed().toDouble(&ok);
            value = ok ? Value::ofNumber(d) : Value::ofText(v);
        }
        if (value.isEmpty())
            continue;
        if (cells->size() >= m_limits.maxCells) {
            *error = QStringLiteral("the sheet %1 holds more cells than this program reads").arg(m_sheets.at(sheet).name);
            cells->clear();
            return false;
        }
        cells->insert(key(cellRow, cellColumn), value);
    }
    if (r.hasError())
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "sheet" << m_sheets.at(sheet).part << r.errorString();
    return true;
}

// ---------------------------------------------------------------------------
// Patching a worksheet part
// ---------------------------------------------------------------------------

namespace {

struct CellSpan
{
    int column = 0;
    int start = 0;
    int end = 0;
};

struct RowSpan
{
    int row = 0;
    int start = 0;      ///< '<' of the start tag
    int tagEnd = 0;     ///< just after the start tag
    int cellsEnd = 0;   ///< where new cells after the last one go
    int end = 0;        ///< just after the end tag
    bool selfClosing = false;
    QList<CellSpan> cells;
};

QString escapeXml(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '&')
            out += QLatin1String("&amp;");
        else if (u == '<')
            out += QLatin1String("&lt;");
        else if (u == '>')
            out += QLatin1String("&gt;");
        else if (u == '"')
            out += QLatin1String("&quot;");
        else if (u < 0x20 && u != '\t' && u != '\n' && u != '\r')
            continue; // not allowed in XML 1.0
        else if (u == 0xFFFE || u == 0xFFFF)
            continue;
        else
            out += c;
    }
    return out;
}

QString cellXml(const QString &prefix, int row, int column, const Value &v, const QString &style)
{
    const QString p = prefix.isEmpty() ? QString() : prefix + QLatin1Char(':');
    const QString s = style.isEmpty() ? QString() : QStringLiteral(" s=\"%1\"").arg(escapeXml(style));
    const QString r = cellName(row, column);
    switch (v.kind) {
    case Value::Number:
    case Value::DateTime:
        return QStringLiteral("<%1c r=\"%2\"%3><%1v>%4</%1v></%1c>")
            .arg(p, r, s, QString::number(v.number, 'g', QLocale::FloatingPointShortest));
    case Value::Bool:
        return QStringLiteral("<%1c r=\"%2\"%3 t=\"b\"><%1v>%4</%1v></%1c>").arg(p, r, s, v.number != 0 ? "1" : "0");
    case Value::Text:
    case Value::Error:
        return QStringLiteral("<%1c r=\"%2\"%3 t=\"inlineStr\"><%1is><%1t xml:space=\"preserve\">%4</%1t></%1is></%1c>")
            .arg(p, r, s, escapeXml(v.text));
    case Value::Empty:
        break;
    }
    return QString();
}

QString styleOf(const QString &cellText)
{
    static const QRegularExpression re(QStringLiteral("^<[^>]*\\ss=\"([^\"]*)\""));
    const QRegularExpressionMatch m = re.match(cellText);
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace

bool patchSheetXml(const QByteArray &xml, const CellMap &edits, QByteArray *out, bool *formulaReplaced, QString *error)
{
    *formulaReplaced = false;
    QString s = QString::fromUtf8(xml);
    QString bom;
    if (s.startsWith(QChar(0xFEFF))) {
        bom = s.left(1);
        s.remove(0, 1);
    }

    QXmlStreamReader r(s);
    QList<RowSpan> rows;
    int sheetDataStart = -1, sheetDataTagEnd = -1, sheetDataEndTag = -1;
    bool sheetDataSelfClosing = false;
    QString prefix;
    int dimStart = -1, dimEnd = -1;
    QString dimRef;
    int depthInRow = 0; // element depth inside the current row
    int depthInCell = 0;
    int lastRow = 0;
    int lastColumn = 0;
    qint64 prev = 0;
    while (!r.atEnd()) {
        const QXmlStreamReader::TokenType t = r.readNext();
        const int endOff = int(r.characterOffset());
        const int startOff = qMax(0, s.indexOf(QLatin1Char('<'), qMax<qint64>(0, prev - 1)));
        prev = endOff;
        if (t == QXmlStreamReader::StartElement) {
            if (depthInCell > 0) {
                ++depthInCell;
                continue;
            }
            if (depthInRow > 0) {
                ++depthInRow;
                if (depthInRow == 2 && r.name() == QLatin1String("c")) {
                    CellSpan c;
                    int cr = 0, cc = 0;
                    const QString ref = attribute(r, QLatin1String("r"));
                    c.column = (!ref.isEmpty() && parseCell(ref, &cr, &cc)) ? cc : lastColumn + 1;
                    lastColumn = c.column;
                    c.start = startOff;
                    rows.last().cells.append(c);
                    depthInCell = 1;
                    depthInRow = 1;
                } else if (depthInRow == 2 && rows.last().cellsEnd < 0) {
                    rows.last().cellsEnd = startOff; // extLst: new cells go before it
                }
                continue;
            }
            if (r.name() == QLatin1String("dimension")) {
                dimStart = startOff;
                dimRef = attribute(r, QLatin1String("ref"));
            } else if (r.name() == QLatin1String("sheetData")) {
                sheetDataStart = startOff;
                sheetDataTagEnd = endOff;
                prefix = r.prefix().toString();
            } else if (r.name() == QLatin1String("row") && sheetDataStart >= 0 && sheetDataEndTag < 0) {
                RowSpan row;
                bool ok = false;
                const int n = attribute(r, QLatin1String("r")).toInt(&ok);
                row.row = ok ? n : lastRow + 1;
                lastRow = row.row;
                lastColumn = 0;
                row.start = startOff;
                row.tagEnd = endOff;
                row.cellsEnd = -1;
                rows.append(row);
                depthInRow = 1;
            }
        } else if (t == QXmlStreamReader::EndElement) {
            if (depthInCell > 0) {
                if (--depthInCell == 0)
                    rows.last().cells.last().end = endOff;
                continue;
            }
            if (depthInRow > 0) {
                if (--depthInRow == 0) {
                    RowSpan &row = rows.last();
                    row.selfClosing = endOff == row.tagEnd;
                    if (row.cellsEnd < 0)
                        row.cellsEnd = row.selfClosing ? row.tagEnd : startOff;
                    row.end = endOff;
                }
                continue;
            }
            if (r.name() == QLatin1String("dimension") && dimStart >= 0 && dimEnd < 0) {
                dimEnd = endOff;
            } else if (r.name() == QLatin1String("sheetData")) {
                sheetDataSelfClosing = endOff == sheetDataTagEnd;
                sheetDataEndTag = sheetDataSelfClosing ? sheetDataTagEnd : startOff;
            }
        }
    }
    if (r.hasError() || sheetDataStart < 0 || sheetDataEndTag < 0) {
        *error = QStringLiteral("a worksheet part cannot be read (%1)")
                     .arg(r.hasError() ? r.errorString() : QStringLiteral("no sheet data"));
        return false;
    }

    // Edits grouped by row, in row order (the map is ordered by row, then column).
    QMap<int, QList<QPair<int, Value>>> byRow;
    for (auto it = edits.cbegin(); it != edits.cend(); ++it)
        byRow[keyRow(it.key())].append({keyColumn(it.key()), it.value()});

    const QString p = prefix.isEmpty() ? QString() : prefix + QLatin1Char(':');
    auto newRow = [&](int rowNumber, const QList<QPair<int, Value>> &cells) {
        QString text;
        for (const auto &c : cells) {
            if (!c.second.isEmpty())
                text += cellXml(prefix, rowNumber, c.first, c.second, QString());
        }
        if (text.isEmpty())
            return QString();
        return QStringLiteral("<%1row r=\"%2\">").arg(p).arg(rowNumber) + text + QStringLiteral("</%1row>").arg(p);
    };

    QString result;
    result.reserve(s.size() + edits.size() * 64);
    result += bom;
    int pos = 0;
    auto copyTo = [&](int to) {
        result += s.midRef(pos, to - pos);
        pos = to;
    };

    // Widen the dimension to cover the new cells.
    if (dimStart >= 0 && dimEnd > dimStart && !edits.isEmpty()) {
        int r1 = MaxRow, c1 = MaxColumn, r2 = 0, c2 = 0;
        const QStringList ends = dimRef.split(QLatin1Char(':'));
        for (const QString &e : ends) {
            int rr = 0, cc = 0;
            if (parseCell(e, &rr, &cc)) {
                r1 = qMin(r1, rr), c1 = qMin(c1, cc), r2 = qMax(r2, rr), c2 = qMax(c2, cc);
            }
        }
        for (auto it = edits.cbegin(); it != edits.cend(); ++it) {
            if (it.value().isEmpty())
                continue;
            r1 = qMin(r1, keyRow(it.key())), c1 = qMin(c1, keyColumn(it.key()));
            r2 = qMax(r2, keyRow(it.key())), c2 = qMax(c2, keyColumn(it.key()));
        }
        if (r2 > 0) {
            copyTo(dimStart);
            result += QStringLiteral("<%1dimension ref=\"%2\"/>").arg(p, cellName(r1, c1) + QLatin1Char(':') + cellName(r2, c2));
            pos = dimEnd;
        }
    }

    if (sheetDataSelfClosing) {
        copyTo(sheetDataStart);
        result += QStringLiteral("<%1sheetData>").arg(p);
        pos = sheetDataTagEnd;
    } else {
        copyTo(sheetDataTagEnd);
    }

    auto pending = byRow.cbegin();
    static const QRegularExpression spans(QStringLiteral("\\sspans=\"[^\"]*\""));
    for (const RowSpan &row : rows) {
        while (pending != byRow.cend() && pending.key() < row.row) {
            copyTo(row.start);
            result += newRow(pending.key(), pending.value());
            ++pending;
        }
        if (pending == byRow.cend() || pending.key() != row.row)
            continue;
        // This row has edits: rewrite its start tag (without the spans hint) and merge the cells.
        copyTo(row.start);
        QString tag = s.mid(row.start, row.tagEnd - row.start);
        tag.remove(spans);
        if (row.selfClosing) {
            tag.chop(2);
            while (tag.endsWith(QLatin1Char(' ')))
                tag.chop(1);
            tag += QLatin1Char('>');
        }
        result += tag;
        pos = row.tagEnd;
        const QList<QPair<int, Value>> &cells = pending.value();
        int e = 0;
        for (const CellSpan &c : row.cells) {
            while (e < cells.size() && cells.at(e).first < c.column) {
                copyTo(c.start);
                result += cellXml(prefix, row.row, cells.at(e).first, cells.at(e).second, QString());
                ++e;
            }
            if (e < cells.size() && cells.at(e).first == c.column) {
                copyTo(c.start);
                const QString old = s.mid(c.start, c.end - c.start);
                if (old.contains(QLatin1String("<f")) || old.contains(QStringLiteral(":f")))
                    *formulaReplaced = true;
                result += cellXml(prefix, row.row, c.column, cells.at(e).second, styleOf(old));
                pos = c.end;
                ++e;
            }
        }
        copyTo(row.cellsEnd);
        for (; e < cells.size(); ++e)
            result += cellXml(prefix, row.row, cells.at(e).first, cells.at(e).second, QString());
        if (row.selfClosing) {
            result += QStringLiteral("</%1row>").arg(p);
            pos = row.end;
        }
        ++pending;
    }
    copyTo(sheetDataEndTag);
    for (; pending != byRow.cend(); ++pending)
        result += newRow(pending.key(), pending.value());
    if (sheetDataSelfClosing)
        result += QStringLiteral("</%1sheetData>").arg(p);
    result += s.midRef(pos);
    *out = result.toUtf8();
    return true;
}

// ---------------------------------------------------------------------------
// Writing the package
// ---------------------------------------------------------------------------

bool Package::write(QIODevice *out, const QMap<int, CellMap> &edits, QString *error) const
{
    QMap<QString, QByteArray> replaced; // lower-case part name -> new content
    bool dropCalcChain = false;
    for (auto it = edits.cbegin(); it != edits.cend(); ++it) {
        if (it.value().isEmpty() || it.key() < 0 || it.key() >= m_sheets.size())
            continue;
        const QString part = m_sheets.at(it.key()).part;
        QByteArray xml;
        if (!readPart(part, &xml, error))
            return false;
        QByteArray patched;
        bool formula = false;
        if (!patchSheetXml(xml, it.value(), &patched, &formula, error))
            return false;
        dropCalcChain |= formula;
        replaced.insert(part.toLower(), patched);
    }

    // A calculation chain that names a cell whose formula was replaced makes
    // spreadsheet programs report a damaged file; it is rebuilt when missing.
    QString calcChainPart;
    if (dropCalcChain) {
        const QString relsPart = relsPartOf(m_workbookPart);
        QByteArray rels;
        if (readPart(relsPart, &rels, error)) {
            QString text = QString::fromUtf8(rels);
            static const QRegularExpression rel(QStringLiteral("<Relationship\\b[^>]*/calcChain\"[^>]*/>"));
            const QRegularExpressionMatch m = rel.match(text);
            if (m.hasMatch()) {
                static const QRegularExpression target(QStringLiteral("Target=\"([^\"]*)\""));
                calcChainPart = resolveTarget(m_workbookPart, target.match(m.captured(0)).captured(1)).toLower();
                text.remove(m.capturedStart(), m.capturedLength());
                replaced.insert(relsPart.toLower(), text.toUtf8());
                QByteArray types;
                if (readPart(QStringLiteral("[Content_Types].xml"), &types, error)) {
                    QString t = QString::fromUtf8(types);
                    t.remove(QRegularExpression(QStringLiteral("<Override\\b[^>]*PartName=\"/%1\"[^>]*/>")
                                                    .arg(QRegularExpression::escape(calcChainPart)),
                                                QRegularExpression::CaseInsensitiveOption));
                    replaced.insert(QStringLiteral("[content_types].xml"), t.toUtf8());
                }
            }
        }
    }

    Zip::Writer zip(out);
    QSet<QString> written;
    for (int i = 0; i < m_zip.entries().size(); ++i) {
        const Zip::Entry &e = m_zip.entries().at(i);
        const QString lower = e.name.toLower();
        if (lower == calcChainPart || written.contains(lower))
            continue;
        written.insert(lower);
        // Parts not changed are copied as stored: no unpacking and packing again.
        const bool ok = replaced.contains(lower) ? zip.add(e.name, replaced.value(lower))
                                                 : zip.addRaw(e, m_zip.raw(i));
        if (!ok) {
            *error = QStringLiteral("the file cannot be written (%1)").arg(out->errorString());
            return false;
        }
    }
    if (!zip.finish()) {
        *error = QStringLiteral("the file cannot be written (%1)").arg(out->errorString());
        return false;
    }
    return true;
}

} // namespace Xlsx
