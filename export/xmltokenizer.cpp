// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/xmltokenizer.h"

#include <cstring>

namespace Xml {

namespace {
// Only the four whitespace characters XML allows count as space; other control bytes count as name
// or value characters in the scans below.
bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
} // namespace

Tokenizer::Tokenizer(const char *data, int size)
    : d(data)
    , n(size)
{
    // A UTF-8 byte order mark is skipped by starting at offset 3. The bytes are never copied: d
    // must stay valid while tokens are read.
    if (n >= 3 && std::memcmp(d, "\xEF\xBB\xBF", 3) == 0)
        pos = 3;
}

bool Tokenizer::is(const char *local) const
{
    const int len = int(std::strlen(local));
    // Only the part after the last colon is compared, so "x:row" (nameLength 5, localOffset 2)
    // matches "row" because 5 - 2 = 3 and the bytes are equal.
    return nameLength - localOffset == len && std::memcmp(name + localOffset, local, size_t(len)) == 0;
}

QByteArray Tokenizer::prefix() const
{
    // localOffset - 1 leaves out the colon: "x:row" gives "x", and an unprefixed name gives an
    // empty array.
    return localOffset > 0 ? QByteArray(name, localOffset - 1) : QByteArray();
}

Tokenizer::Kind Tokenizer::fail(const char *why)
{
    error = QString::fromLatin1(why);
    // Moving pos to the end keeps later calls to next() from reading on after the damage.
    pos = n;
    return Error;
}

int Tokenizer::find(const char *needle, int from) const
{
    const int len = int(std::strlen(needle));
    for (int at = from; at + len <= n;) {
        // memchr jumps to the next byte equal to the needle's first byte; only there is the whole
        // needle compared.
        const void *hit = std::memchr(d + at, needle[0], size_t(n - at));
        if (!hit)
            return -1;
        at = int(static_cast<const char *>(hit) - d);
        if (at + len <= n && std::memcmp(d + at, needle, size_t(len)) == 0)
            return at;
        // A first-byte hit that is not the whole needle is stepped over, so the search always
        // moves forward.
        ++at;
    }
    return -1;
}

bool Tokenizer::startsWith(const char *s) const
{
    const int len = int(std::strlen(s));
    return pos + len <= n && std::memcmp(d + pos, s, size_t(len)) == 0;
}

Tokenizer::Kind Tokenizer::next()
{
    // A self-closing tag was given as Start on the previous call; this call gives its End as an
    // empty token at the current offset.
    if (pendingEnd) { // the end of a self-closing element
        pendingEnd = false;
        start = end = pos;
        selfClosing = true;
        return End;
    }
    selfClosing = false;
    for (;;) {
        // Running out of bytes is a clean end only when every start tag has been closed.
        if (pos >= n)
            return open.isEmpty() ? Eof : fail("the part ends inside an element");
        start = pos;
        if (d[pos] != '<') {
            // Text runs up to the next '<' or the end of the bytes; it is not decoded here, only
            // its range is kept.
            const void *lt = std::memchr(d + pos, '<', size_t(n - pos));
            textBegin = pos;
            pos = lt ? int(static_cast<const char *>(lt) - d) : n;
            textEnd = end = pos;
            return Text;
        }
        if (startsWith("<!--")) {
            const int close = find("-->", pos + 4);
            if (close < 0)
                return fail("a comment is not closed");
            pos = close + 3;
            // Comments and processing instructions give no token, so the loop looks again after
            // them.
            continue;
        }
        if (startsWith("<![CDATA[")) {
            const int close = find("]]>", pos + 9);
            if (close < 0)
                return fail("a CDATA section is not closed");
            // CDATA gives a Text token whose range lies inside the nine-byte "<![CDATA[" opener
            // and the "]]>" closer.
            textBegin = pos + 9;
            textEnd = close;
            pos = end = close + 3;
            return Text;
        }
        if (startsWith("<?")) {
            const int close = find("?>", pos + 2);
            if (close < 0)
                return fail("a processing instruction is not closed");
            pos = close + 2;
            continue;
        }
        // Any other "<!" form, such as a document type declaration, stops the reading.
        if (startsWith("<!"))
            return fail("declarations are not read");
        break;
    }
    // When '<' is the last byte, d[pos] itself is read instead of the byte past the end; the empty
    // name then fails below.
    const bool closing = d[pos + 1 == n ? pos : pos + 1] == '/';
    int p = pos + (closing ? 2 : 1);
    const int nameBegin = p;
    localOffset = 0;
    // The name ends at the first space or markup byte; each colon moves localOffset, so the last
    // colon splits prefix from local name.
    while (p < n && !space(d[p]) && d[p] != '>' && d[p] != '/' && d[p] != '<' && d[p] != '=' && d[p] != '"'
           && d[p] != '\'') {
        if (d[p] == ':')
            localOffset = p + 1 - nameBegin;
        ++p;
    }
    name = d + nameBegin;
    nameLength = p - nameBegin;
    // "<>" and a name ending in a colon, such as "<x:>", both fail here.
    if (nameLength == 0 || localOffset == nameLength)
        return fail("a tag has no name");
    if (closing) {
        while (p < n && space(d[p]))
            ++p;
        if (p >= n || d[p] != '>')
            return fail("an end tag is not closed");
        // The end tag must repeat the innermost open name byte for byte, prefix included.
        if (open.isEmpty() || open.last().second != nameLength
            || std::memcmp(d + open.last().first, name, size_t(nameLength)) != 0)
            return fail("an end tag does not match its start tag");
        open.removeLast();
        pos = end = p + 1;
        return End;
    }
    // attrBegin and attrEnd bound the attribute text; rawAttribute() rescans this range later
    // without checking it again.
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
        if (p >= n || (d[p] != '"' && d[p] != '\''))
            return fail("an attribute value is not quoted");
        // The value ends at the next byte equal to the opening quote, so the other quote kind may
        // appear inside it.
        const void *close = std::memchr(d + p + 1, d[p], size_t(n - p - 1));
        if (!close)
            return fail("an attribute value is not closed");
        const int closeAt = int(static_cast<const char *>(close) - d);
        if (std::memchr(d + p + 1, '<', size_t(closeAt - p - 1)))
            return fail("an attribute value holds '<'");
        p = closeAt + 1;
        // A value must be followed by space, '>' or '/', so a run such as a="1"b="2" is refused.
        if (p < n && !space(d[p]) && d[p] != '>' && d[p] != '/')
            return fail("attributes are not separated");
    }
    // A self-closing element is never pushed on the open stack; its End comes from pendingEnd on
    // the next call.
    if (selfClosing)
        pendingEnd = true;
    else
        open.append({nameBegin, nameLength});
    pos = end = p;
    return Start;
}

bool Tokenizer::rawAttribute(const char *local, const char **begin, const char **end) const
{
    const int len = int(std::strlen(local));
    int p = attrBegin;
    // The range was already checked by next(), so each step finds a name, an '=' and a quoted
    // value in order.
    while (p < attrEnd) {
        while (p < attrEnd && space(d[p]))
            ++p;
        const int nameBegin = p;
        int localBegin = p;
        while (p < attrEnd && !space(d[p]) && d[p] != '=') {
            if (d[p] == ':')
                localBegin = p + 1;
            ++p;
        }
        const int nameEnd = p;
        // Skips the '=' and any spaces up to the opening quote.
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
        // Matching uses the local name, so "id" finds "r:id"; the first match in tag order wins.
        if (!declaration && nameEnd - localBegin == len && std::memcmp(d + localBegin, local, size_t(len)) == 0) {
            *begin = d + valueBegin;
            *end = d + valueEnd;
            return true;
        }
    }
    return false;
}

QString decodeText(const char *b, const char *e)
{
    const int len = int(e - b);
    // With no reference and no carriage return, the bytes are decoded as they are.
    if (!std::memchr(b, '&', size_t(len)) && !std::memchr(b, '\r', size_t(len)))
        return QString::fromUtf8(b, len);
    QByteArray out;
    out.reserve(len);
    for (const char *p = b; p < e; ++p) {
        // Both CR LF and a lone CR become a single LF.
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
        // The ';' is searched within 12 bytes of the '&'; "&#x1F600;" spans 9 of them. A longer
        // run is copied as plain text.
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
        // Empty or unparsable numbers, zero, values past U+10FFFF and surrogate code points are
        // not turned into characters.
        if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            // Only the '&' is copied here; the loop then copies the rest of the reference byte by
            // byte.
            out += *p; // not a reference this reader knows: kept as written
            continue;
        }
        out += QString::fromUcs4(&code, 1).toUtf8();
        // p moves to the ';' and the loop's ++p steps past it.
        p = semi;
    }
    return QString::fromUtf8(out);
}

QString Tokenizer::attribute(const char *local) const
{
    const char *b = nullptr, *e = nullptr;
    return rawAttribute(local, &b, &e) ? decodeText(b, e) : QString();
}

QString Tokenizer::text() const
{
    return decodeText(d + textBegin, d + textEnd);
}

bool skipElement(Tokenizer &sc)
{
    // depth starts at 1 for the start tag already read; a self-closing child gives Start then End
    // and leaves depth unchanged.
    for (int depth = 1; depth > 0;) {
        const Tokenizer::Kind k = sc.next();
        if (k == Tokenizer::Start)
            ++depth;
        else if (k == Tokenizer::End)
            --depth;
        else if (k == Tokenizer::Eof || k == Tokenizer::Error)
            return false;
    }
    return true;
}

bool elementText(Tokenizer &sc, QString *text)
{
    text->clear();
    for (;;) {
        const Tokenizer::Kind k = sc.next();
        // Text tokens directly inside the element are joined; the text inside child elements is
        // not included.
        if (k == Tokenizer::Text)
            *text += sc.text();
        else if (k == Tokenizer::Start) {
            // The child's whole subtree is consumed, so the next End belongs to this element.
            if (!skipElement(sc))
                return false;
        } else if (k == Tokenizer::End)
            return true;
        else
            return false;
    }
}

void appendEscaped(QByteArray &out, const QString &text)
{
    // Written through a pointer into room for the longest form ("&quot;", six bytes a character).
    const QChar *c = text.constData();
    const int n = text.size();
    const int start = out.size();
    // Six bytes per UTF-16 unit is the most any unit can need: a surrogate pair uses two units and
    // writes four bytes.
    out.resize(start + 6 * n);
    char *w = out.data() + start;
    const auto put = [&w](const char *s, int len) {
        std::memcpy(w, s, size_t(len));
        w += len;
    };
    for (int i = 0; i < n; ++i) {
        uint u = c[i].unicode();
        if (u < 0x80) {
            if (u == '&')
                put("&amp;", 5);
            else if (u == '<')
                put("&lt;", 4);
            else if (u == '>')
                put("&gt;", 4);
            else if (u == '"')
                put("&quot;", 6);
            else if (u >= 0x20 || u == '\t' || u == '\n' || u == '\r')
                *w++ = char(u);
            // ASCII is finished here, whether it was written, escaped or dropped.
            continue; // other control characters are not allowed in XML 1.0
        }
        // U+FFFE and U+FFFF are dropped like the control characters.
        if (u == 0xFFFE || u == 0xFFFF)
            continue;
        if (QChar::isSurrogate(u)) {
            // A pair is one character; a lone half is none and becomes '?', as QString::toUtf8 makes it.
            if (!QChar::isHighSurrogate(u) || i + 1 == n || !c[i + 1].isLowSurrogate()) {
                *w++ = '?';
                continue;
            }
            // ++i consumes the low half, so the pair is written once as a four-byte sequence.
            u = QChar::surrogateToUcs4(ushort(u), c[++i].unicode());
        }
        // The lead byte carries the high bits and each continuation byte six more: U+00E9 gives
        // 0xC3 0xA9.
        if (u < 0x800) {
            *w++ = char(0xC0 | (u >> 6));
        } else if (u < 0x10000) {
            *w++ = char(0xE0 | (u >> 12));
            *w++ = char(0x80 | ((u >> 6) & 0x3F));
        } else {
            *w++ = char(0xF0 | (u >> 18));
            *w++ = char(0x80 | ((u >> 12) & 0x3F));
            *w++ = char(0x80 | ((u >> 6) & 0x3F));
        }
        *w++ = char(0x80 | (u & 0x3F));
    }
    // The array is cut back from the worst-case size to the bytes actually written.
    out.resize(int(w - out.constData()));
}

} // namespace Xml
