/*
 * Reads and edits .xlsx workbooks held in memory. load() follows the relationship parts from the
 * package root to the workbook, its worksheets and its shared strings, and records them once, so
 * that readCells() can turn one worksheet's cells into Values. Worksheet parts are handled as raw
 * UTF-8 bytes by a small tokenizer that reports byte offsets, which lets patchSheetXml() splice
 * edited cells into the text while copying everything around them as it was. write() patches each
 * edited sheet, drops the calculation chain when a formula cell was overwritten, and copies the
 * other zip entries as stored. Every part read goes through readPart(), which counts bytes against
 * the limits given to load(); rebase() swaps in new bytes for the same sheet layout and restarts
 * that count.
 */
#include "export/xlsxpackage.h"

#include <QBuffer>
#include <QDebug>
#include <QRegularExpression>
#include <QVarLengthArray>
#include <QVector>
#include <QXmlStreamReader>


#include <cmath>
#include <cstring>

namespace Xlsx {

namespace {

// Matches on the local name only, ignoring prefix and namespace, and the first match wins. Both a
// missing attribute and an empty one give an empty string.
QString attribute(const QXmlStreamReader &r, QLatin1String localName)
{
    // A const copy shares the reader's vector; iterating a temporary would copy every attribute.
    const QXmlStreamAttributes attributes = r.attributes();
    for (const QXmlStreamAttribute &a : attributes) {
        if (a.name() == localName)
            return a.value().toString();
    }
    return QString();
}

/// The relationship id attribute (r:id) in whatever prefix and namespace flavour the file uses.
QString relationshipId(const QXmlStreamReader &r)
{
    const QXmlStreamAttributes attributes = r.attributes();
    for (const QXmlStreamAttribute &a : attributes) {
        // An "id" with no namespace is not taken, because its namespaceUri is empty and so cannot
        // contain "relationships".
        if (a.name() == QLatin1String("id") && a.namespaceUri().contains(QLatin1String("relationships")))
            return a.value().toString();
    }
    return QString();
}

// One <Relationship> entry of a rels part. Absent attributes leave empty strings, and external
// marks a target outside the package, which load() never resolves into a part.
struct Relationship
{
    QString id;
    QString type;
    QString target;
    bool external = false;
};

// Collects every element named Relationship in document order, whatever element holds it.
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
        // The comparison ignores case, so "external" counts too; any other mode, or none, means an
        // internal target.
        rel.external = attribute(r, QLatin1String("TargetMode")).compare(QLatin1String("External"), Qt::CaseInsensitive) == 0;
        rels.append(rel);
    }
    return rels;
}

/// The rels part that belongs to a part: "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels".
QString relsPartOf(const QString &part)
{
    const int slash = part.lastIndexOf(QLatin1Char('/'));
    // A part with no folder, "workbook.xml", gives slash -1 and "_rels/workbook.xml.rels". An
    // empty part gives "_rels/.rels", the package's own rels part.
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
    // Example: "../media/a.png" against "xl/worksheets/sheet1.xml" gives the segments xl,
    // worksheets, .., media, a.png, which resolve to "xl/media/a.png". Empty segments from doubled
    // slashes are dropped.
    for (const QString &seg : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (seg == QLatin1String("."))
            continue;
        if (seg == QLatin1String("..")) {
            // A ".." above the root is ignored: "../../x" from "xl/workbook.xml" ends as "x".
            if (!out.isEmpty())
                out.removeLast();
            continue;
        }
        out.append(seg);
    }
    return out.join(QLatin1Char('/'));
}

} // namespace

QString Value::toText() const
{
    switch (kind) {
    case Empty:
        return QString();
    case Number:
        // Shortest text that reads back to the same double, e.g. 0.1 gives "0.1" and 3.0 gives
        // "3".
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    case Bool:
        // Any nonzero number counts as TRUE.
        return number != 0 ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    case DateTime:
        // The serial goes through dateTimeFromSerial, e.g. 1.5 gives "1899/12/31 12:00:00".
        return dateTimeFromSerial(number).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
    case Text:
    case Error:
        // Error values keep the error text as read from the cell.
        return text;
    }
    return QString();
}

// Bijective base 26 with 1 = A: a remainder of 0 means Z and borrows one from the quotient.
// Example 28 gives r=2 (B), then 1 gives A, so "AB"; 52 gives r=0, hence Z with q=1, then A, so
// "AZ". Zero or negative columns give an empty name.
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
    // Example: row 3, column 5 gives "E3". No range check is made here.
    return columnName(column) + QString::number(row);
}

int parseColumn(const QString &letters)
{
    // More than three letters is refused before any arithmetic, so the sum stays small.
    if (letters.isEmpty() || letters.size() > 3)
        return 0;
    int column = 0;
    for (const QChar c : letters) {
        const char l = c.toUpper().toLatin1();
        if (l < 'A' || l > 'Z')
            return 0;
        // Case is ignored: "ab" gives 1*26+2 = 28. A non-ASCII letter, or a result past MaxColumn,
        // gives 0, which callers read as invalid.
        column = column * 26 + (l - 'A' + 1);
    }
    return column <= MaxColumn ? column : 0;
}

// Accepts surrounding blanks and absolute marks anywhere: " $E$3 " gives row 3, column 5. It needs
// letters followed only by ASCII digits, and row and column are written only on success.
bool parseCell(const QString &text, int *row, int *column)
{
    QString t = text.trimmed();
    t.remove(QLatin1Char('$'));
    int i = 0;
    // isLetter() also takes non-ASCII letters, but parseColumn() then returns 0 for them.
    while (i < t.size() && t.at(i).isLetter())
        ++i;
    const int c = parseColumn(t.left(i));
    if (c == 0 || i == t.size() || i > 3)
        return false;
    bool ok = false;
    const QString digits = t.mid(i);
    // At most seven digits keeps toInt() far from overflow before the range check against MaxRow.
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

// Spreadsheet serial: whole days since 1899-12-30 plus the fraction of the day. Example:
// 2000-01-01 12:00 is 36526 days on, plus 0.5, giving 36526.5. The date and time fields are used
// as they stand, with no time-zone conversion.
double serialFromDateTime(const QDateTime &dt)
{
    static const QDate epoch(1899, 12, 30);
    const qint64 days = epoch.daysTo(dt.date());
    return double(days) + double(dt.time().msecsSinceStartOfDay()) / 86400000.0;
}

QDateTime dateTimeFromSerial(double serial)
{
    static const QDate epoch(1899, 12, 30);
    // Non-finite serials, and serials beyond plus or minus ten million days, give an invalid
    // QDateTime rather than an overflowing day count.
    if (!std::isfinite(serial) || serial < -1e7 || serial > 1e7)
        return QDateTime();
    // floor() keeps the time of day positive for negative serials: -0.25 becomes day -1 with
    // fraction 0.75, that is 1899-12-29 18:00.
    const double whole = std::floor(serial);
    qint64 ms = qRound64((serial - whole) * 86400000.0);
    qint64 days = qint64(whole);
    // Rounding to milliseconds can reach a full day (a fraction of 0.9999999999 rounds to 86400000
    // ms). That day is carried over, so QTime always gets a valid time.
    if (ms >= 86400000) {
        ms -= 86400000;
        ++days;
    }
    return QDateTime(epoch.addDays(days), QTime::fromMSecsSinceStartOfDay(int(ms)));
}

// ---------------------------------------------------------------------------
// A tokenizer for worksheet parts
// ---------------------------------------------------------------------------

namespace {

/**
 * Worksheet parts are the large parts of a workbook and are read and spliced
 * as UTF-8 bytes: this tokenizer gives start tags, end tags and text with
 * their byte offsets. It checks what the reading relies on (tags closed in
 * order, quoted attribute values, comments, processing instructions and
 * CDATA ended) and stops with an error on anything else; a document type
 * declaration (which could define entities) is refused.
 */
class Scanner
{
public:
    // Eof comes only when the data ends with every opened element closed; otherwise the end of the
    // data is an Error.
    enum Kind { Start, End, Text, Eof, Error };

    Scanner(const char *data, int size)
        : d(data)
        , n(size)
    {
        // A leading UTF-8 byte-order mark is skipped, so the first token starts after it.
        if (n >= 3 && std::memcmp(d, "\xEF\xBB\xBF", 3) == 0)
            pos = 3;
    }

    Kind next();

    /// The current tag's local name is local (the part after any prefix).
    bool is(const char *local) const
    {
        // Compares only the local part, so "x:row" and "row" both match "row". It reads the name
        // of the last tag scanned, so it is meaningful after Start and after End, including the
        // synthetic End of a self-closing element.
        const int len = int(std::strlen(local));
        return nameLength - localOffset == len && std::memcmp(name + localOffset, local, size_t(len)) == 0;
    }
    // The prefix without its colon, e.g. "x" for "x:sheetData"; empty when the tag is unprefixed.
    QByteArray prefix() const { return localOffset > 0 ? QByteArray(name, localOffset - 1) : QByteArray(); }
    /// Raw (still escaped) value of the current start tag's attribute with this local name.
    bool rawAttribute(const char *local, const char **begin, const char **end) const;
    QString attribute(const char *local) const;
    /// Decoded text of the current text token.
    QString text() const;

    // start and end are byte offsets into the data that patchSheetXml() uses to copy or skip
    // spans. For the synthetic End of an element written as <a/>, both equal the position just
    // after that tag.
    int start = 0;          ///< first byte of the token
    int end = 0;            ///< just after the token
    // True both for the Start of an element written as <a/> and for the End that follows it.
    bool selfClosing = false;
    // The reason for the first failure; empty while there is none.
    QString error;

private:
    // Moving pos to the end makes later calls return Error again while elements are still open,
    // and Eof otherwise, so a caller's loop cannot scan on past the failure.
    Kind fail(const char *why)
    {
        error = QString::fromLatin1(why);
        pos = n;
        return Error;
    }
    // Jumps with memchr to each occurrence of the needle's first byte and compares the rest there.
    // Returns the offset of the first match at or after from, or -1.
    int find(const char *needle, int from) const
    {
        const int len = int(std::strlen(needle));
        for (int at = from; at + len <= n;) {
            const void *hit = std::memchr(d + at, needle[0], size_t(n - at));
            if (!hit)
                return -1;
            at = int(static_cast<const char *>(hit) - d);
            if (at + len <= n && std::memcmp(d + at, needle, size_t(len)) == 0)
                return at;
            ++at;
        }
        return -1;
    }
    bool startsWith(const char *s) const
    {
        const int len = int(std::strlen(s));
        return pos + len <= n && std::memcmp(d + pos, s, size_t(len)) == 0;
    }
    // The four whitespace characters of XML.
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    const char *d;
    int n;
    // pos is the next unread byte. name, nameLength and localOffset describe the qualified name of
    // the last tag, where localOffset is the length of the prefix plus its colon.
    int pos = 0;
    const char *name = nullptr;
    int nameLength = 0;
    int localOffset = 0;
    // The attribute region of the last start tag, from just after its name to its '>' or "/>",
    // already checked by next().
    int attrBegin = 0;
    int attrEnd = 0;
    int textBegin = 0;
    int textEnd = 0;
    // Set after a self-closing start tag, so the next call yields its End without reading any
    // bytes.
    bool pendingEnd = false;
    QVarLengthArray<QPair<int, int>, 16> open; ///< names of the open elements (offset, length)
};

// Skips comments and processing instructions and returns one Start, End or Text token per call.
// Start and End keep the element stack in open, so every End handed out matches its Start.
Scanner::Kind Scanner::next()
{
    // A self-closing element gives Start and then this synthetic End, so callers count depth the
    // same way for <a/> and <a></a>.
    if (pendingEnd) { // the end of a self-closing element
        pendingEnd = false;
        start = end = pos;
        selfClosing = true;
        return End;
    }
    selfClosing = false;
    for (;;) {
        if (pos >= n)
            return open.isEmpty() ? Eof : fail("the part ends inside an element");
        start = pos;
        // A text token runs to the next '<' or to the end. Its bytes stay raw until text() decodes
        // them.
        if (d[pos] != '<') {
            const void *lt = std::memchr(d + pos, '<', size_t(n - pos));
            textBegin = pos;
            pos = lt ? int(static_cast<const char *>(lt) - d) : n;
            textEnd = end = pos;
            return Text;
        }
        // Comments are skipped together with their contents.
        if (startsWith("<!--")) {
            const int close = find("-->", pos + 4);
            if (close < 0)
                return fail("a comment is not closed");
            pos = close + 3;
            continue;
        }
        // CDATA comes out as Text, with bounds inside its markers.
        if (startsWith("<![CDATA[")) {
            const int close = find("]]>", pos + 9);
            if (close < 0)
                return fail("a CDATA section is not closed");
            textBegin = pos + 9;
            textEnd = close;
            pos = end = close + 3;
            return Text;
        }
        // Processing instructions, including an XML declaration, are skipped.
        if (startsWith("<?")) {
            const int close = find("?>", pos + 2);
            if (close < 0)
                return fail("a processing instruction is not closed");
            pos = close + 2;
            continue;
        }
        // Any other "<!", such as a document type declaration, is refused.
        if (startsWith("<!"))
            return fail("declarations are not read");
        break;
    }
    // When '<' is the last byte, the index falls back to '<' itself, so it is not taken for an end
    // tag and then fails as a nameless tag.
    const bool closing = d[pos + 1 == n ? pos : pos + 1] == '/';
    int p = pos + (closing ? 2 : 1);
    const int nameBegin = p;
    localOffset = 0;
    // The name stops at whitespace, '>', '/' and other characters that cannot be part of it; each
    // colon moves localOffset, so the last one marks the local part.
    while (p < n && !space(d[p]) && d[p] != '>' && d[p] != '/' && d[p] != '<' && d[p] != '=' && d[p] != '"'
           && d[p] != '\'') {
        if (d[p] == ':')
            localOffset = p + 1 - nameBegin;
        ++p;
    }
    name = d + nameBegin;
    nameLength = p - nameBegin;
    // "<>" and a name ending in a colon, as in "<x:>", both count as nameless.
    if (nameLength == 0 || localOffset == nameLength)
        return fail("a tag has no name");
    if (closing) {
        while (p < n && space(d[p]))
            ++p;
        if (p >= n || d[p] != '>')
            return fail("an end tag is not closed");
        // An end tag must match the innermost open element byte for byte, prefix included:
        // "<a><b></a>" fails.
        if (open.isEmpty() || open.last().second != nameLength
            || std::memcmp(d + open.last().first, name, size_t(nameLength)) != 0)
            return fail("an end tag does not match its start tag");
        open.removeLast();
        pos = end = p + 1;
        return End;
    }
    // The attributes are checked here once; rawAttribute() later scans the same region again
    // without repeating these checks.
    attrBegin = p;
    for (;;) {
        while (p < n && space(d[p]))
            ++p;
        if (p >= n)
            return fail("a start tag is not closed");
        if (d[p] == '>') {
            attrEnd = p;
            ++p;
            break;
        }
        if (d[p] == '/') {
            if (p + 1 >= n || d[p + 1] != '>')
                return fail("a start tag is damaged");
            attrEnd = p;
            p += 2;
            selfClosing = true;
            break;
        }
        const int attrName = p;
        while (p < n && !space(d[p]) && d[p] != '=' && d[p] != '>' && d[p] != '<' && d[p] != '/')
            ++p;
        if (p == attrName)
            return fail("an attribute has no name");
        while (p < n && space(d[p]))
            ++p;
        if (p >= n || d[p] != '=')
            return fail("an attribute has no value");
        ++p;
        while (p < n && space(d[p]))
            ++p;
        // Either quote type is allowed, and the value runs to the next quote of the same type.
        if (p >= n || (d[p] != '"' && d[p] != '\''))
            return fail("an attribute value is not quoted");
        const void *close = std::memchr(d + p + 1, d[p], size_t(n - p - 1));
        if (!close)
            return fail("an attribute value is not closed");
        const int closeAt = int(static_cast<const char *>(close) - d);
        // A '<' inside a value is refused, as XML forbids it there.
        if (std::memchr(d + p + 1, '<', size_t(closeAt - p - 1)))
            return fail("an attribute value holds '<'");
        p = closeAt + 1;
        // Something other than whitespace, '>' or '/' right after a closing quote, as in
        // a="1"b="2", fails.
        if (p < n && !space(d[p]) && d[p] != '>' && d[p] != '/')
            return fail("attributes are not separated");
    }
    // Self-closing elements are never pushed; their End comes from pendingEnd.
    if (selfClosing)
        pendingEnd = true;
    else
        open.append({nameBegin, nameLength});
    pos = end = p;
    return Start;
}

// Relies on the region that next() validated. The first matching attribute wins, and the bounds
// point into the scanned data, so they are valid only while that data lives.
bool Scanner::rawAttribute(const char *local, const char **begin, const char **end) const
{
    const int len = int(std::strlen(local));
    int p = attrBegin;
    while (p < attrEnd) {
        while (p < attrEnd && space(d[p]))
            ++p;
        const int nameBegin = p;
        int localBegin = p;
        while (p < attrEnd && !space(d[p]) && d[p] != '=') {
            // The local name begins after the last colon, so looking up "id" also finds "r:id".
            if (d[p] == ':')
                localBegin = p + 1;
            ++p;
        }
        const int nameEnd = p;
        // Skips the '=' and any blanks to the opening quote.
        while (p < attrEnd && d[p] != '"' && d[p] != '\'')
            ++p;
        if (p >= attrEnd)
            return false;
        const char quote = d[p];
        const int valueBegin = p + 1;
        const void *close = std::memchr(d + valueBegin, quote, size_t(attrEnd - valueBegin));
        if (!close)
            return false;
        const int valueEnd = int(static_cast<const char *>(close) - d);
        p = valueEnd + 1;
        // Namespace declarations are no attributes.
        const bool declaration = nameEnd - nameBegin >= 5 && std::memcmp(d + nameBegin, "xmlns", 5) == 0
                                 && (nameEnd - nameBegin == 5 || d[nameBegin + 5] == ':');
        if (!declaration && nameEnd - localBegin == len && std::memcmp(d + localBegin, local, size_t(len)) == 0) {
            *begin = d + valueBegin;
            *end = d + valueEnd;
            return true;
        }
    }
    return false;
}

/// XML text with its entity and character references replaced and line ends made "\n".
QString decodeXml(const char *b, const char *e)
{
    const int len = int(e - b);
    // Fast path: with no reference and no carriage return, the bytes are already the text.
    if (!std::memchr(b, '&', size_t(len)) && !std::memchr(b, '\r', size_t(len)))
        return QString::fromUtf8(b, len);
    QByteArray out;
    out.reserve(len);
    for (const char *p = b; p < e; ++p) {
        // Both CR LF and a lone CR become LF.
        if (*p == '\r') {
            out += '\n';
            if (p + 1 < e && p[1] == '\n')
                ++p;
            continue;
        }
        if (*p != '&') {
            out += *p;
            continue;
        }
        // The ';' is searched for within 12 bytes of the '&', which is room for the longest
        // reference read here ("&#x10FFFF;" has 10). A '&' with no ';' in that range is copied as
        // it is.
        const char *semi = static_cast<const char *>(std::memchr(p, ';', size_t(qMin<qint64>(e - p, 12))));
        if (!semi) {
            out += *p;
            continue;
        }
        const QByteArray entity(p + 1, int(semi - p - 1));
        uint code = 0;
        bool ok = true;
        if (entity == "lt")
            code = '<';
        else if (entity == "gt")
            code = '>';
        else if (entity == "amp")
            code = '&';
        else if (entity == "quot")
            code = '"';
        else if (entity == "apos")
            code = '\'';
        else if (entity.startsWith("#x") || entity.startsWith("#X"))
            code = entity.mid(2).toUInt(&ok, 16);
        else if (entity.startsWith('#'))
            code = entity.mid(1).toUInt(&ok, 10);
        else
            ok = false;
        // Code 0, values beyond Unicode and surrogate halves are kept: only the '&' is copied
        // here, and the rest of the reference follows as ordinary bytes.
        if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out += *p; // not a reference this reader knows: kept as written
            continue;
        }
        // Encoded back to UTF-8 so the whole buffer is decoded once at the end.
        out += QString::fromUcs4(&code, 1).toUtf8();
        p = semi;
    }
    return QString::fromUtf8(out);
}

QString Scanner::attribute(const char *local) const
{
    const char *b = nullptr, *e = nullptr;
    // Decoded value, or an empty string when the attribute is absent.
    return rawAttribute(local, &b, &e) ? decodeXml(b, e) : QString();
}

QString Scanner::text() const
{
    return decodeXml(d + textBegin, d + textEnd);
}

/// Skips the rest of the element whose start tag was just read.
bool skipElement(Scanner &sc)
{
    // Self-closing children give both Start and End, so the depth balances. The result is false
    // when the data ends or fails before the element's own End.
    for (int depth = 1; depth > 0;) {
        const Scanner::Kind k = sc.next();
        if (k == Scanner::Start)
            ++depth;
        else if (k == Scanner::End)
            --depth;
        else if (k == Scanner::Eof || k == Scanner::Error)
            return false;
    }
    return true;
}

/// The text of the element whose start tag was just read (child elements skipped).
bool elementText(Scanner &sc, QString *text)
{
    // Text inside child elements is skipped: <v>1<x>2</x>3</v> gives "13".
    text->clear();
    for (;;) {
        const Scanner::Kind k = sc.next();
        if (k == Scanner::Text)
            *text += sc.text();
        else if (k == Scanner::Start) {
            if (!skipElement(sc))
                return false;
        } else if (k == Scanner::End)
            return true;
        else
            return false;
    }
}

/// Text of an <is> element: the plain <t>, or the <t> of every rich-text run; phonetic runs are skipped.
bool stringItem(Scanner &sc, QString *text)
{
    // Called right after the Start of <si> or <is> and returns after its End. Example:
    // <si><r><t>Ab</t></r><rPh><t>x</t></rPh><r><t>c</t></r></si> gives "Abc".
    text->clear();
    int depth = 1;
    int skipDepth = 0; // inside <rPh>
    while (depth > 0) {
        const Scanner::Kind k = sc.next();
        if (k == Scanner::Start) {
            ++depth;
            if (sc.is("rPh") && skipDepth == 0) {
                // skipDepth remembers the depth of the <rPh>, so its matching End clears it; a <t>
                // inside it is only counted, never read.
                skipDepth = depth;
            } else if (sc.is("t") && skipDepth == 0) {
                QString t;
                if (!elementText(sc, &t))
                    return false;
                *text += t;
                // elementText() has consumed </t>, which this loop therefore never sees.
                --depth; // the end tag was read
            }
        } else if (k == Scanner::End) {
            if (depth == skipDepth)
                skipDepth = 0;
            --depth;
        } else if (k != Scanner::Text) {
            // Eof or Error inside the item is a failure; the text read so far stays in *text.
            return false;
        }
    }
    return true;
}

/// A decimal number of at most nine digits; false for anything else.
bool parseRowNumber(const char *b, const char *e, int *row)
{
    // Spaces and tabs around the number are trimmed. Nine digits keep the int below 1,000,000,000,
    // so it cannot overflow; there is no range check against MaxRow here.
    while (b < e && (*b == ' ' || *b == '\t'))
        ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
        --e;
    if (b == e || e - b > 9)
        return false;
    int v = 0;
    for (; b < e; ++b) {
        if (*b < '0' || *b > '9')
            return false;
        v = v * 10 + (*b - '0');
    }
    *row = v;
    return true;
}

/// A cell reference "E3" (either case) inside the grid; false otherwise.
bool parseRef(const char *b, const char *e, int *row, int *column)
{
    int c = 0;
    const char *p = b;
    // The loop may take a fourth letter only so that the check below can reject it. & ~0x20 folds
    // lower case onto upper, so "e3" gives row 3, column 5.
    while (p < e && p - b < 4 && ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))) {
        c = c * 26 + ((*p & ~0x20) - 'A' + 1);
        ++p;
    }
    // Letters must be followed by one to seven digits. Unlike parseCell(), no blanks or '$' are
    // accepted.
    if (p == b || p - b > 3 || c > MaxColumn || p == e || e - p > 7)
        return false;
    int r = 0;
    for (; p < e; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        r = r * 10 + (*p - '0');
    }
    if (r < 1 || r > MaxRow)
        return false;
    *row = r;
    *column = c;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool Package::readPart(const QString &name, QByteArray *data, QString *error) const
{
    const int i = m_zip.find(name);
    // The name goes to the zip reader as given; the lower-cased m_entries are only used for
    // existence checks.
    if (i < 0) {
        *error = QStringLiteral("the part %1 is missing").arg(name);
        return false;
    }
    // The allowance is the smaller of the per-part limit and what is left of the total.
    // m_readTotal grows with every read since load() or rebase(), so reading the same sheet again
    // spends the budget again.
    if (!m_zip.read(i, data, qMin(m_limits.maxPartBytes, m_limits.maxTotalBytes - m_readTotal), error))
        return false;
    m_readTotal += data->size();
    return true;
}

bool Package::load(const QByteArray &bytes, QString *error, const Limits &limits)
{
    // Everything is reset first, so a failed load leaves no sheets or strings from an earlier one.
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
    // Entry names are lower-cased, so the existence checks below ignore case.
    for (const Zip::Entry &e : m_zip.entries())
        m_entries.insert(e.name.toLower());

    // The workbook part, named by the package relationships.
    QByteArray xml;
    // Used when there is no package rels part, or when it names no internal officeDocument
    // relation.
    m_workbookPart = QStringLiteral("xl/workbook.xml");
    if (m_entries.contains(QStringLiteral("_rels/.rels"))) {
        if (!readPart(QStringLiteral("_rels/.rels"), &xml, error))
            return false;
        for (const Relationship &rel : parseRels(xml)) {
            // The first internal officeDocument relation decides.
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

    // The workbook's relations by id, for the r:id of each <sheet>. A duplicate id replaces the
    // earlier entry, since QMap::insert overwrites.
    QMap<QString, Relationship> rels;
    QString sharedStringsPart;
    const QString relsPart = relsPartOf(m_workbookPart);
    if (m_entries.contains(relsPart.toLower())) {
        if (!readPart(relsPart, &xml, error))
            return false;
        for (const Relationship &rel : parseRels(xml)) {
            rels.insert(rel.id, rel);
            // When several sharedStrings relations exist, the last one wins.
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
            // An unknown id gives a default Relationship with an empty type, which the check below
            // skips.
            const Relationship rel = rels.value(relationshipId(r));
            // Chart sheets and dialog sheets hold no cells: only worksheets count.
            if (rel.external || !rel.type.endsWith(QLatin1String("/worksheet")))
                continue;
            const QString part = resolveTarget(m_workbookPart, rel.target);
            // A sheet whose part is absent from the package is left out. Sheet indexes therefore
            // count only the sheets kept here, in workbook order.
            if (!m_entries.contains(part.toLower()))
                continue;
            m_sheets.append({attribute(r, QLatin1String("name")), part});
        }
        // A parse error after some sheets were found keeps them; only a workbook part that yields
        // none fails.
        if (r.hasError() && m_sheets.isEmpty()) {
            *error = QStringLiteral("its workbook part is damaged (%1)").arg(r.errorString());
            return false;
        }
    }

    // Without a shared strings part the list stays empty, and cells of type "s" then read as
    // empty.
    if (!sharedStringsPart.isEmpty() && m_entries.contains(sharedStringsPart.toLower())) {
        if (!readPart(sharedStringsPart, &xml, error))
            return false;
        // A damaged table keeps the strings read before the damage.
        Scanner sc(xml.constData(), xml.size());
        // Items are appended in order, so index i matches shared string number i. A damaged item
        // is kept with the text read so far and ends the reading; higher indexes are then out of
        // range and those cells are dropped by readCells().
        for (Scanner::Kind k = sc.next(); k != Scanner::Eof && k != Scanner::Error; k = sc.next()) {
            if (k != Scanner::Start || !sc.is("si"))
                continue;
            QString text;
            const bool whole = stringItem(sc, &text);
            m_sharedStrings.append(text);
            if (!whole)
                break;
        }
    }
    return true;
}

// The new bytes are checked first, and the package's state is replaced only when every known sheet
// part is present in them. On failure the old bytes stay in use. The sheet list, the workbook part
// and the shared strings are kept from load() and are not read again.
bool Package::rebase(const QByteArray &bytes, QString *error)
{
    Zip::Reader zip;
    if (!zip.open(bytes, error))
        return false;
    QSet<QString> entries;
    for (const Zip::Entry &e : zip.entries())
        entries.insert(e.name.toLower());
    for (const SheetPart &sheet : qAsConst(m_sheets)) {
        if (!entries.contains(sheet.part.toLower())) {
            *error = QStringLiteral("the part %1 is missing").arg(sheet.part);
            return false;
        }
    }
    m_bytes = bytes;
    m_zip = zip;
    m_entries = entries;
    // The read budget starts again for the new bytes.
    m_readTotal = 0;
    return true;
}

// Walks the worksheet once, tracking the current row and column so that cells without an r
// attribute take their place from their position. Each cell's <v> or <is> text is read and turned
// into a Value by its t attribute.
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

    // What a damaged part holds up to the damage is kept.
    Scanner sc(xml.constData(), xml.size());
    int row = 0;
    int column = 0;
    bool inSheetData = false;
    bool damaged = false;
    QString v;
    QString inlineText;
    // Damage ends the walk, but the cells read so far are kept and true is returned; the damage is
    // only logged.
    while (!damaged) {
        const Scanner::Kind t = sc.next();
        if (t == Scanner::Eof || t == Scanner::Error)
            break;
        // Checked before the Start filter so that the flag is cleared by the end tag.
        if (t == Scanner::End && sc.is("sheetData"))
            inSheetData = false;
        if (t != Scanner::Start)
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
            // A missing or unreadable r gives the previous row plus one; each row starts again
            // before column 1.
            row = sc.rawAttribute("r", &b, &e) && parseRowNumber(b, e, &n) ? n : row + 1;
            column = 0;
            continue;
        }
        if (!sc.is("c"))
            continue;
        int cellRow = row;
        // Without a reference the cell follows the previous one: in <row r="4"><c
        // r="B4"/><c/></row> the second cell is C4.
        int cellColumn = column + 1;
        // An empty r also counts as no reference.
        if (sc.rawAttribute("r", &b, &e) && b != e && !parseRef(b, e, &cellRow, &cellColumn))
            cellRow = 0; // a reference outside the grid: the cell is skipped
        // The column advances even for a skipped cell, so the next unreferenced cell keeps its
        // place.
        column = cellColumn;
        QByteArray type;
        if (sc.rawAttribute("t", &b, &e))
            type = QByteArray::fromRawData(b, int(e - b));
        v.clear();
        bool hasInline = false;
        // Depth 1 is the <c> itself. Each child's helper consumes that child's End, so only </c>
        // (or the synthetic End of <c/>) brings the depth to 0.
        for (int depth = 1; depth > 0 && !damaged;) {
            const Scanner::Kind ct = sc.next();
            if (ct == Scanner::Start) {
                if (sc.is("v")) {
                    damaged = !elementText(sc, &v);
                } else if (sc.is("is")) {
                    damaged = !stringItem(sc, &inlineText);
                    // For "inlineStr" the <is> text is used when present; otherwise the <v> text
                    // is taken.
                    hasInline = true;
                } else {
                    damaged = !skipElement(sc);
                }
            } else if (ct == Scanner::End) {
                --depth;
            } else if (ct != Scanner::Text) {
                damaged = true;
            }
        }
        // Covers cellRow = 0 from a reference outside the grid, and cells met before any <row>.
        if (damaged || cellRow < 1 || cellRow > MaxRow || cellColumn < 1 || cellColumn > MaxColumn)
            continue;
        Value value;
        if (type == "s") {
            bool ok = false;
            const int i = v.trimmed().toInt(&ok);
            // A non-numeric or out-of-range index leaves the value Empty, so the cell is skipped.
            if (ok && i >= 0 && i < m_sharedStrings.size())
                value = Value::ofText(m_sharedStrings.at(i));
        } else if (type == "inlineStr") {
            value = Value::ofText(hasInline ? inlineText : v);
        } else if (type == "str") {
            value = Value::ofText(v);
        } else if (type == "b") {
            value.kind = Value::Bool;
            // Only "1" reads as true; any other text gives false.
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
        // The limit counts stored values. When another one arrives at the limit, everything is
        // cleared, so the caller never gets a partial sheet from this case.
        if (cells->size() >= m_limits.maxCells) {
            *error = QStringLiteral("the sheet %1 holds more cells than this program reads").arg(m_sheets.at(sheet).name);
            cells->clear();
            return false;
        }
        cells->insert(key(cellRow, cellColumn), value);
    }
    if (!sc.error.isEmpty())
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "sheet" << m_sheets.at(sheet).part << sc.error;
    return true;
}

// ---------------------------------------------------------------------------
// Patching a worksheet part
// ---------------------------------------------------------------------------

namespace {

// The byte span of one <c> element in the sheet XML, from its '<' to just after its end.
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
    // firstCell and cellCount select this row's entries in the list of cell spans.
    int firstCell = 0;  ///< index of its first cell in the cell list
    int cellCount = 0;
};

/// Appends text XML-escaped as UTF-8; characters XML 1.0 does not allow are left out.
void appendEscaped(QByteArray &out, const QString &text)
{
    // Example: "a<b & c" gives "a&lt;b &amp; c". ASCII is appended byte by byte.
    const QChar *c = text.constData();
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const ushort u = c[i].unicode();
        // The first character at or above 0x80 sends the rest of the string through QString, whose
        // UTF-8 encoding keeps surrogate pairs together.
        if (u >= 0x80) {
            // Wide characters: the rest goes through the general path (surrogate pairs stay together).
            QString rest;
            rest.reserve(n - i);
            for (int j = i; j < n; ++j) {
                const ushort w = c[j].unicode();
                // Here U+FFFE and U+FFFF are dropped as well as control characters; the ASCII loop
                // below can only meet control characters.
                if ((w < 0x20 && w != '\t' && w != '\n' && w != '\r') || w == 0xFFFE || w == 0xFFFF)
                    continue;
                if (w == '&')
                    rest += QLatin1String("&amp;");
                else if (w == '<')
                    rest += QLatin1String("&lt;");
                else if (w == '>')
                    rest += QLatin1String("&gt;");
                else if (w == '"')
                    rest += QLatin1String("&quot;");
                else
                    rest += c[j];
            }
            out += rest.toUtf8();
            return;
        }
        if (u == '&')
            out += "&amp;";
        else if (u == '<')
            out += "&lt;";
        else if (u == '>')
            out += "&gt;";
        else if (u == '"')
            out += "&quot;";
        else if (u < 0x20 && u != '\t' && u != '\n' && u != '\r')
            continue; // not allowed in XML 1.0
        else
            out += char(u);
    }
}

// The same letters as columnName(), written straight into bytes; the buffer holds at most four
// letters.
void appendColumnName(QByteArray &out, int column)
{
    char letters[4];
    int n = 0;
    while (column > 0 && n < 4) {
        int r = column % 26;
        int q = column / 26;
        if (r == 0) {
            r = 26;
            --q;
        }
        letters[n++] = char('A' + r - 1);
        column = q;
    }
    while (n > 0)
        out += letters[--n];
}

/// One cell element; p is the namespace prefix with its colon (or empty), rowText the row number.
void appendCellXml(QByteArray &out, const QByteArray &p, const QByteArray &rowText, int column, const Value &v,
                   const QByteArray &style)
{
    // An Empty value writes nothing; patchSheetXml() relies on this to delete an existing cell.
    if (v.kind == Value::Empty)
        return;
    out += '<';
    out += p;
    out += "c r=\"";
    appendColumnName(out, column);
    out += rowText;
    out += '"';
    // The style index is copied as found in the old cell.
    if (!style.isEmpty()) {
        out += " s=\"";
        out += style;
        out += '"';
    }
    switch (v.kind) {
    case Value::Number:
    case Value::DateTime:
    case Value::Bool:
        // Number and DateTime get no t attribute: a DateTime is written as its serial number, and
        // how it looks is left to the cell's style.
        out += v.kind == Value::Bool ? " t=\"b\"><" : "><";
        out += p;
        out += "v>";
        // Integral values below 1e15 are written as integers, so 42.0 gives "42"; other values use
        // the shortest round-trip text, e.g. "0.1".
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
        // Text and Error values are both written as inline strings.
        out += " t=\"inlineStr\"><";
        out += p;
        out += "is><";
        out += p;
        out += 't';
        // Leading or trailing blanks and line breaks survive only when marked.
        const QString &t = v.text;
        const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'); };
        // Marked when the text starts or ends with a blank, or holds a line break: " a" or "a\nb"
        // get xml:space="preserve", "a b" does not.
        if (!t.isEmpty() && (blank(t.at(0)) || blank(t.at(t.size() - 1)) || t.contains(QLatin1Char('\n'))))
            out += " xml:space=\"preserve\"";
        out += '>';
        appendEscaped(out, t);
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

// Copies the entries in the map's order; the list overload needs them ordered by row, then by
// column.
bool patchSheetXml(const QByteArray &xml, const CellMap &edits, QByteArray *out, bool *formulaReplaced, QString *error)
{
    CellList list;
    list.reserve(edits.size());
    for (auto it = edits.cbegin(); it != edits.cend(); ++it)
        list.append({it.key(), it.value()});
    return patchSheetXml(xml, list, out, formulaReplaced, error);
}

// The first pass records byte spans: the dimension, sheetData, every row and each of its direct
// <c> children. The second pass copies the input up to each span and writes new or replaced cells
// and rows there. Edits are merged with the existing rows and cells in ascending order, so both
// must be sorted by row and column.
bool patchSheetXml(const QByteArray &xml, const CellList &edits, QByteArray *out, bool *formulaReplaced, QString *error)
{
    *formulaReplaced = false;
    const char *const d = xml.constData();
    Scanner sc(d, xml.size());
    QVector<RowSpan> rows;
    QVector<CellSpan> cellSpans;
    int sheetDataStart = -1, sheetDataTagEnd = -1, sheetDataEndTag = -1;
    bool sheetDataSelfClosing = false;
    // Taken from sheetData and used for every element written, so new rows and cells share the
    // sheet's prefix.
    QByteArray p; // the namespace prefix of the sheet's elements with its colon, or empty
    int dimStart = -1, dimEnd = -1;
    QString dimRef;
    int depthInRow = 0; // element depth inside the current row
    int depthInCell = 0;
    int lastRow = 0;
    int lastColumn = 0;
    Scanner::Kind t;
    while ((t = sc.next()) != Scanner::Eof && t != Scanner::Error) {
        const int startOff = sc.start;
        const int endOff = sc.end;
        if (t == Scanner::Start) {
            // Inside a cell only the depth is counted.
            if (depthInCell > 0) {
                ++depthInCell;
                continue;
            }
            if (depthInRow > 0) {
                ++depthInRow;
                // Direct children of a row are at depth 2. A <c> opens a cell span whose contents
                // are tracked by depthInCell, while depthInRow returns to 1.
                if (depthInRow == 2 && sc.is("c")) {
                    CellSpan c;
                    int cr = 0, cc = 0;
                    const char *b = nullptr, *e = nullptr;
                    // The same positional fallback as readCells(): an unreadable or missing
                    // reference takes the previous column plus one.
                    c.column = (sc.rawAttribute("r", &b, &e) && b != e && parseRef(b, e, &cr, &cc)) ? cc : lastColumn + 1;
                    lastColumn = c.column;
                    c.start = startOff;
                    cellSpans.append(c);
                    ++rows.last().cellCount;
                    depthInCell = 1;
                    depthInRow = 1;
                } else if (depthInRow == 2 && rows.last().cellsEnd < 0) {
                    // Only the first non-cell child counts, so cells added at the end land before
                    // any trailing elements of the row.
                    rows.last().cellsEnd = startOff; // extLst: new cells go before it
                }
                continue;
            }
            // dimension and sheetData are recognized only outside rows. A self-closing dimension
            // still gets its End, which sets dimEnd.
            if (sc.is("dimension")) {
                dimStart = startOff;
                dimRef = sc.attribute("ref");
            } else if (sc.is("sheetData")) {
                sheetDataStart = startOff;
                sheetDataTagEnd = endOff;
                p = sc.prefix();
                if (!p.isEmpty())
                    p += ':';
            } else if (sc.is("row") && sheetDataStart >= 0 && sheetDataEndTag < 0) {
                RowSpan row;
                int n = 0;
                const char *b = nullptr, *e = nullptr;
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
        } else if (t == Scanner::End) {
            if (depthInCell > 0) {
                if (--depthInCell == 0)
                    cellSpans.last().end = endOff;
                continue;
            }
            if (depthInRow > 0) {
                if (--depthInRow == 0) {
                    RowSpan &row = rows.last();
                    // The End's selfClosing flag tells a <row/> apart.
                    row.selfClosing = sc.selfClosing;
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
                // Where rows added after the last one go; for a self-closing sheetData, right
                // after its tag.
                sheetDataEndTag = sheetDataSelfClosing ? sheetDataTagEnd : startOff;
            }
        }
    }
    // A sheet without a complete sheetData cannot take cells and is refused.
    if (t == Scanner::Error || sheetDataStart < 0 || sheetDataEndTag < 0) {
        *error = QStringLiteral("a worksheet part cannot be read (%1)")
                     .arg(t == Scanner::Error ? sc.error : QStringLiteral("no sheet data"));
        return false;
    }

    // The edits are ordered by row, then column: one walk takes them row by row.
    auto pending = edits.cbegin();
    const auto editsEnd = edits.cend();
    QVarLengthArray<QPair<int, const Value *>, 64> rowEdits;
    // Moves all edits of the next row into rowEdits and advances pending; it is only called while
    // edits remain.
    auto takeRow = [&] {
        rowEdits.clear();
        const int row = keyRow(pending->first);
        for (; pending != editsEnd && keyRow(pending->first) == row; ++pending)
            rowEdits.append({keyColumn(pending->first), &pending->second});
        return row;
    };

    QByteArray result;
    result.reserve(int(qMin<qint64>(qint64(xml.size()) + qint64(edits.size()) * 64, 1LL << 30)));
    int pos = 0;
    // Copies the input from pos up to an offset and never moves backwards; replaced spans are
    // skipped by setting pos past them.
    auto copyTo = [&](int to) {
        if (to > pos)
            result.append(d + pos, to - pos);
        pos = qMax(pos, to);
    };
    // A row whose edits are all Empty, that is deletions of cells that do not exist, writes
    // nothing.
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
        // With no readable ref and only Empty edits, r2 stays 0 and the old dimension is copied
        // unchanged.
        if (r2 > 0) {
            copyTo(dimStart);
            result += '<' + p + "dimension ref=\"" + (cellName(r1, c1) + QLatin1Char(':') + cellName(r2, c2)).toLatin1()
                      + "\"/>";
            pos = dimEnd;
        }
    }

    // A self-closing sheetData is written open, so rows can go inside; its end tag is added after
    // the last new row.
    if (sheetDataSelfClosing) {
        copyTo(sheetDataStart);
        result += '<' + p + "sheetData>";
        pos = sheetDataTagEnd;
    } else {
        copyTo(sheetDataTagEnd);
    }

    for (const RowSpan &row : qAsConst(rows)) {
        // Edits for rows that precede this one become new rows, inserted just before it.
        while (pending != editsEnd && keyRow(pending->first) < row.row) {
            copyTo(row.start);
            newRow(takeRow());
        }
        // Rows without edits are copied later as part of the surrounding bytes.
        if (pending == editsEnd || keyRow(pending->first) != row.row)
            continue;
        takeRow();
        // This row has edits: rewrite its start tag (without the spans hint) and merge the cells.
        copyTo(row.start);
        QByteArray tag(d + row.start, row.tagEnd - row.start);
        // Only a spans attribute preceded by whitespace is removed, together with that whitespace:
        // `<row r="3" spans="1:4">` becomes `<row r="3">`, so the hint cannot disagree with the
        // merged cells.
        for (int at = tag.indexOf("spans=\""); at > 0; at = tag.indexOf("spans=\"", at + 1)) {
            const int close = tag.indexOf('"', at + 7);
            const char before = tag.at(at - 1);
            if (!(before == ' ' || before == '\t' || before == '\n' || before == '\r') || close < 0)
                continue;
            tag.remove(at - 1, close + 1 - (at - 1));
            break;
        }
        // A self-closing row is opened: `<row r="5"/>` becomes `<row r="5">` and is closed after
        // its new cells.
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
        // Existing cells and this row's edits are both ascending by column and merged in one walk.
        for (int i = row.firstCell; i < row.firstCell + row.cellCount; ++i) {
            const CellSpan &c = cellSpans.at(i);
            // Edits for columns before this cell are inserted in front of it.
            while (e < rowEdits.size() && rowEdits.at(e).first < c.column) {
                copyTo(c.start);
                appendCellXml(result, p, rowText, rowEdits.at(e).first, *rowEdits.at(e).second, QByteArray());
                ++e;
            }
            if (e < rowEdits.size() && rowEdits.at(e).first == c.column) {
                copyTo(c.start);
                const QByteArray old = QByteArray::fromRawData(d + c.start, c.end - c.start);
                // A textual look for a formula element; it makes write() drop the calculation
                // chain.
                if (old.contains("<f") || old.contains(":f"))
                    *formulaReplaced = true;
                // The cell keeps its style.
                Scanner cell(old.constData(), old.size());
                const char *sb = nullptr, *se = nullptr;
                QByteArray style;
                // The first token of the old span is the <c> start tag, whose s attribute gives
                // the style to keep.
                if (cell.next() == Scanner::Start && cell.rawAttribute("s", &sb, &se))
                    style = QByteArray(sb, int(se - sb));
                appendCellXml(result, p, rowText, c.column, *rowEdits.at(e).second, style);
                // pos jumps past the old cell, so its bytes are not copied; with an Empty value
                // the cell simply disappears.
                pos = c.end;
                ++e;
            }
        }
        // Edits past the last existing cell go before any trailing element, or before </row>.
        copyTo(row.cellsEnd);
        for (; e < rowEdits.size(); ++e)
            appendCellXml(result, p, rowText, rowEdits.at(e).first, *rowEdits.at(e).second, QByteArray());
        if (row.selfClosing) {
            result += "</" + p + "row>";
            pos = row.end;
        }
    }
    // Edits for rows after the last existing one become new rows at the end of sheetData.
    copyTo(sheetDataEndTag);
    while (pending != editsEnd)
        newRow(takeRow());
    if (sheetDataSelfClosing)
        result += "</" + p + "sheetData>";
    // Everything after the last span, including the sheetData end tag, is copied as it was.
    result.append(d + pos, xml.size() - pos);
    *out = result;
    return true;
}

// ---------------------------------------------------------------------------
// Writing the package
// ---------------------------------------------------------------------------

bool Package::write(QIODevice *out, const QMap<int, CellMap> &edits, QString *error) const
{
    QMap<int, CellList> lists;
    for (auto it = edits.cbegin(); it != edits.cend(); ++it) {
        // Each sheet's map is turned into a list in the map's order, for the list overload.
        CellList &list = lists[it.key()];
        list.reserve(it.value().size());
        for (auto cell = it.value().cbegin(); cell != it.value().cend(); ++cell)
            list.append({cell.key(), cell.value()});
    }
    return write(out, lists, error);
}

// Parts are read first, one after the other; then each job is patched and packed, possibly on
// several threads; then the package is written entry by entry with the patched parts put in place.
bool Package::write(QIODevice *out, const QMap<int, CellList> &edits, QString *error) const
{
    // Each edited worksheet is patched and packed on its own; with more than
    // one core, the sheets are shared among a few threads.
    struct Job
    {
        QString part;
        const CellList *edits = nullptr;
        QByteArray xml;
        Zip::Packed packed;
        bool formula = false;
        QString error;
    };
    QVector<Job> jobs;
    for (auto it = edits.cbegin(); it != edits.cend(); ++it) {
        // Empty edit lists and indexes outside the sheet list are skipped without an error.
        if (it.value().isEmpty() || it.key() < 0 || it.key() >= m_sheets.size())
            continue;
        Job job;
        job.part = m_sheets.at(it.key()).part;
        job.edits = &it.value();
        // One failed read stops the whole write before anything is patched.
        if (!readPart(job.part, &job.xml, error))
            return false;
        jobs.append(job);
    }
    // Each call touches only its own Job. job.edits points into the caller's map, which outlives
    // this call.
    Zip::forEachIndex(jobs.size(), true, [&jobs](int i) {
        Job &job = jobs[i];
        QByteArray patched;
        if (patchSheetXml(job.xml, *job.edits, &patched, &job.formula, &job.error)) {
            job.xml.clear();
            job.packed = Zip::Writer::pack(patched);
            if (!job.packed.ok)
                job.error = QStringLiteral("the sheet cannot be packed");
        }
        // The source XML is freed once patched, so only the packed result stays in memory.
        job.xml.clear();
    });
    QMap<QString, QByteArray> replaced; // lower-case part name -> new content
    QMap<QString, int> packedParts;     // lower-case part name -> its job
    bool dropCalcChain = false;
    for (int i = 0; i < jobs.size(); ++i) {
        // The first failing job, in sheet order, gives the error.
        if (!jobs.at(i).error.isEmpty()) {
            *error = jobs.at(i).error;
            return false;
        }
        dropCalcChain |= jobs.at(i).formula;
        packedParts.insert(jobs.at(i).part.toLower(), i);
    }

    // A calculation chain that names a cell whose formula was replaced makes
    // spreadsheet programs report a damaged file; it is rebuilt when missing.
    QString calcChainPart;
    if (dropCalcChain) {
        const QString relsPart = relsPartOf(m_workbookPart);
        QByteArray rels;
        if (readPart(relsPart, &rels, error)) {
            QString text = QString::fromUtf8(rels);
            // Finds the first self-closing Relationship element whose attributes contain a value
            // ending in "/calcChain"; its Target is resolved and lower-cased, to be compared with
            // entry names.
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
                    // The content type override of that part is removed as well; case is ignored,
                    // since the part name was lower-cased.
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
        // The calculation chain is left out, and a name met a second time, ignoring case, is
        // written only once.
        if (lower == calcChainPart || written.contains(lower))
            continue;
        written.insert(lower);
        // Parts not changed are copied as stored: no unpacking and packing again.
        const auto packed = packedParts.constFind(lower);
        // The order of choice is: a patched sheet, then a rewritten rels or content types part,
        // then the raw copy.
        const bool ok = packed != packedParts.cend() ? zip.addPacked(e.name, jobs.at(packed.value()).packed)
                        : replaced.contains(lower)   ? zip.add(e.name, replaced.value(lower))
                                                     : zip.addRaw(e, m_zip.raw(i));
        if (!ok) {
            *error = QStringLiteral("the file cannot be written (%1)").arg(out->errorString());
            return false;
        }
    }
    // Failing to finish the archive is reported with the device's error, like a failed entry.
    if (!zip.finish()) {
        *error = QStringLiteral("the file cannot be written (%1)").arg(out->errorString());
        return false;
    }
    return true;
}

} // namespace Xlsx
