// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a workbook package: its parts, its sheets and shared strings, and the cells of a worksheet.
#include "export/xlsxpackage.h"

#include <QDebug>
#include <QXmlStreamReader>

#include "export/packagerels.h"
#include "export/xmltokenizer.h"

namespace Xlsx {

namespace {

/// Text of an <is> element: the plain <t>, or the <t> of every rich-text run; phonetic runs are skipped.
bool stringItem(Xml::Tokenizer &sc, QString *text)
{
    // This is called just after the <is> or <si> start tag; depth counts open elements from that
    // tag. Tokens other than Start and End (such as Eof or Error) before the closing tag return
    // false, and the text gathered so far is kept.
    text->clear();
    int depth = 1;
    int skipDepth = 0; // inside <rPh>
    while (depth > 0) {
        const Xml::Tokenizer::Kind k = sc.next();
        if (k == Xml::Tokenizer::Start) {
            ++depth;
            // skipDepth holds the depth of the <rPh>. Any <t> inside it is ignored until the
            // <rPh>'s own end tag brings depth back to that value.
            if (sc.is("rPh") && skipDepth == 0) {
                skipDepth = depth;
            } else if (sc.is("t") && skipDepth == 0) {
                QString t;
                if (!Xml::elementText(sc, &t))
                    return false;
                *text += t;
                // elementText consumes the end tag, so no End token will arrive for this element.
                --depth; // the end tag was read
            }
        } else if (k == Xml::Tokenizer::End) {
            if (depth == skipDepth)
                skipDepth = 0;
            --depth;
        } else if (k != Xml::Tokenizer::Text) {
            return false;
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool Package::readPart(const QString &name, QByteArray *data, QString *error) const
{
    const int i = m_zip->find(name);
    if (i < 0) {
        *error = QStringLiteral("the part %1 is missing").arg(name);
        return false;
    }
    // The read is capped by the smaller of the per-part limit and what is left of the total
    // budget. For example, with a 100 MB total of which 90 MB has been read, the next part gets at
    // most 10 MB. The budget resets only in load and rebase.
    if (!m_zip->read(i, data, qMin(m_limits.maxPartBytes, m_limits.maxTotalBytes - m_readTotal), error))
        return false;
    m_readTotal += data->size();
    return true;
}

bool Package::load(const QByteArray &bytes, QString *error, const Limits &limits)
{
    // All state is reset first, so a failed load keeps no sheets or strings from an earlier one.
    m_limits = limits;
    m_readTotal = 0;
    m_entries.clear();
    m_sheets.clear();
    m_sharedStrings.clear();

    QString zipError;
    if (!m_zip->open(bytes, &zipError)) {
        *error = QStringLiteral("it is not a workbook (.xlsx) file: %1").arg(zipError);
        return false;
    }
    for (const QString &name : m_zip->names())
        m_entries.insert(name.toLower());

    // The workbook part, named by the package relationships.
    QByteArray xml;
    // This default is used when there are no package relationships or none of them names the
    // document. Otherwise the first non-external officeDocument target wins.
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
            const Relationship rel = rels.value(relationshipIdOf(r));
            // Chart sheets and dialog sheets hold no cells: only worksheets count.
            if (rel.external || !rel.type.endsWith(QLatin1String("/worksheet")))
                continue;
            const QString part = resolveTarget(m_workbookPart, rel.target);
            // A sheet whose part is absent is dropped rather than failing the load. The sheet
            // indices used by readCells count only the worksheets that were kept.
            if (!m_entries.contains(part.toLower()))
                continue;
            m_sheets.append({attributeOf(r, QLatin1String("name")), part});
        }
        // An XML error after at least one sheet keeps those sheets. A workbook without any sheet
        // elements and without an error still loads.
        if (r.hasError() && m_sheets.isEmpty()) {
            *error = QStringLiteral("its workbook part is damaged (%1)").arg(r.errorString());
            return false;
        }
    }

    if (!sharedStringsPart.isEmpty() && m_entries.contains(sharedStringsPart.toLower())) {
        if (!readPart(sharedStringsPart, &xml, error))
            return false;
        // A damaged table keeps the strings read before the damage.
        Xml::Tokenizer sc(xml.constData(), xml.size());
        for (Xml::Tokenizer::Kind k = sc.next(); k != Xml::Tokenizer::Eof && k != Xml::Tokenizer::Error; k = sc.next()) {
            if (k != Xml::Tokenizer::Start || !sc.is("si"))
                continue;
            QString text;
            const bool whole = stringItem(sc, &text);
            // readCells looks up shared strings by position. Each item is appended in order,
            // including a partially read one, so that indices before the damage stay right.
            m_sharedStrings.append(text);
            if (!whole)
                break;
        }
    }
    return true;
}

// This swaps in a new archive while keeping the sheet list and shared strings already parsed. When
// any known sheet part is missing, it fails and the current archive stays in place.
bool Package::rebase(const QByteArray &bytes, QString *error)
{
    auto zip = std::make_unique<Zip::Reader>();
    if (!zip->open(bytes, error))
        return false;
    QSet<QString> entries;
    for (const QString &name : zip->names())
        entries.insert(name.toLower());
    for (const SheetPart &sheet : qAsConst(m_sheets)) {
        if (!entries.contains(sheet.part.toLower())) {
            *error = QStringLiteral("the part %1 is missing").arg(sheet.part);
            return false;
        }
    }
    m_zip = std::move(zip);
    m_entries = entries;
    m_readTotal = 0;
    return true;
}

bool Package::readCells(int sheet, CellMap *cells, QString *error) const
{
    // cells is cleared up front, so a false return always leaves it empty.
    cells->clear();
    if (sheet < 0 || sheet >= m_sheets.size()) {
        *error = QStringLiteral("no such sheet");
        return false;
    }
    QByteArray xml;
    if (!readPart(m_sheets.at(sheet).part, &xml, error))
        return false;

    // What a damaged part holds up to the damage is kept.
    Xml::Tokenizer sc(xml.constData(), xml.size());
    // Positions are tracked for elements without an r attribute. A row without one is the row
    // after the previous one, and a cell without one is one column right of the previous cell. For
    // example, <row r="5"> followed by two bare <c> elements gives A5 and B5.
    int row = 0;
    int column = 0;
    bool inSheetData = false;
    bool damaged = false;
    QString v;
    QString inlineText;
    while (!damaged) {
        const Xml::Tokenizer::Kind t = sc.next();
        if (t == Xml::Tokenizer::Eof || t == Xml::Tokenizer::Error)
            break;
        if (t == Xml::Tokenizer::End && sc.is("sheetData"))
            inSheetData = false;
        if (t != Xml::Tokenizer::Start)
            continue;
        if (sc.is("sheetData")) {
            inSheetData = true;
            continue;
        }
        if (!inSheetData)
            continue;
        const char *b = nullptr, *e = nullptr;
        if (sc.is("row")) {
            int n = 0;
            row = sc.rawAttribute("r", &b, &e) && parseRowNumber(b, e, &n) ? n : row + 1;
            column = 0;
            continue;
        }
        if (!sc.is("c"))
            continue;
        int cellRow = row;
        int cellColumn = column + 1;
        // An empty r counts as absent. A non-empty r that does not parse sets cellRow to 0.
        // parseCellRef writes nothing on failure, so column still advances to column + 1.
        if (sc.rawAttribute("r", &b, &e) && b != e && !parseCellRef(b, e, &cellRow, &cellColumn))
            cellRow = 0; // a reference outside the grid: the cell is skipped
        column = cellColumn;
        QByteArray type;
        if (sc.rawAttribute("t", &b, &e))
            type = QByteArray::fromRawData(b, int(e - b));
        v.clear();
        bool hasInline = false;
        // Children of the cell are consumed whole by the helpers, so depth only drops at the
        // cell's own end tag.
        for (int depth = 1; depth > 0 && !damaged;) {
            const Xml::Tokenizer::Kind ct = sc.next();
            if (ct == Xml::Tokenizer::Start) {
                if (sc.is("v")) {
                    damaged = !Xml::elementText(sc, &v);
                } else if (sc.is("is")) {
                    damaged = !stringItem(sc, &inlineText);
                    hasInline = true;
                } else {
                    damaged = !Xml::skipElement(sc);
                }
            } else if (ct == Xml::Tokenizer::End) {
                --depth;
            } else if (ct != Xml::Tokenizer::Text) {
                damaged = true;
            }
        }
        // A damaged cell is dropped, and the outer loop then ends, returning true with the cells
        // read before it.
        if (damaged || cellRow < 1 || cellRow > MaxRow || cellColumn < 1 || cellColumn > MaxColumn)
            continue;
        Value value;
        // For "s", a non-numeric or out-of-range index leaves the value empty, and the cell is
        // skipped. "b" is true only for exactly "1". Any other type is a number when v parses as
        // one, and text otherwise.
        if (type == "s") {
            bool ok = false;
            const int i = v.trimmed().toInt(&ok);
            if (ok && i >= 0 && i < m_sharedStrings.size())
                value = Value::ofText(m_sharedStrings.at(i));
        } else if (type == "inlineStr") {
            // Without an <is> element, the <v> text is used; hasInline keeps inlineText from an
            // earlier cell from leaking in.
            value = Value::ofText(hasInline ? inlineText : v);
        } else if (type == "str") {
            value = Value::ofText(v);
        } else if (type == "b") {
            value.kind = Value::Bool;
            value.number = v.trimmed() == QLatin1String("1") ? 1 : 0;
        } else if (type == "e") {
            value.kind = Value::Error;
            value.text = v;
        } else if (!v.isEmpty()) {
            bool ok = false;
            const double d = v.trimmed().toDouble(&ok);
            value = ok ? Value::ofNumber(d) : Value::ofText(v);
        }
        if (value.isEmpty())
            continue;
        // The limit is checked before inserting, so reaching it discards the whole sheet instead
        // of keeping part of it.
        if (cells->size() >= m_limits.maxCells) {
            *error = QStringLiteral("the sheet %1 holds more cells than this program reads").arg(m_sheets.at(sheet).name);
            cells->clear();
            return false;
        }
        cells->insert(key(cellRow, cellColumn), value);
    }
    // Tokenizer damage is only logged; the cells read before it are returned as a success.
    if (!sc.error.isEmpty())
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "sheet" << m_sheets.at(sheet).part << sc.error;
    return true;
}

} // namespace Xlsx
