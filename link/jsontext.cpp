// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/jsontext.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>

#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

void appendJsonString(QByteArray &out, QStringView text)
{
    static const char hex[] = "0123456789abcdef";
    const qsizetype n = text.size();
    const int start = out.size();
    // Room for the worst case (six bytes per UTF-16 unit); cut to size at the end.
    out.resize(start + 2 + 6 * int(n));
    char *d = out.data() + start;
    *d++ = '"';
    const char16_t *s = text.utf16();
    qsizetype i = 0;
    const auto escapeUnit = [&d](ushort u) {
        *d++ = '\\';
        *d++ = 'u';
        *d++ = hex[u >> 12];
        *d++ = hex[(u >> 8) & 0xF];
        *d++ = hex[(u >> 4) & 0xF];
        *d++ = hex[u & 0xF];
    };
#ifdef __SSE2__
    // Most texts (hex digits, numbers, names) need no escape: eight
    // characters at a time while none does. The comparisons are signed, so
    // units from 0x8000 on count as below 0x20.
    for (; i + 8 <= n; i += 8) {
        // Loads eight UTF-16 units; a set lane in special marks a unit below 0x20, above 0x7F, a
        // quote or a backslash.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)), _mm_cmpgt_epi16(v, _mm_set1_epi16(0x7F))),
            _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')), _mm_cmpeq_epi16(v, _mm_set1_epi16('\\'))));
        // On any such unit the loop stops without advancing i, so the scalar loop below redoes the
        // whole group of eight from its first unit.
        if (_mm_movemask_epi8(special))
            break;
        // All eight units are in 0x20..0x7F here, so packing with unsigned saturation keeps each
        // one exactly as a byte; only the low eight bytes are stored.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(v, v));
        d += 8;
    }
#endif
    for (; i < n; ++i) {
        const ushort u = s[i];
        // DEL (0x7F) falls in this range and is copied unchanged.
        if (u >= 0x20 && u < 0x80 && u != '"' && u != '\\') {
            *d++ = char(u);
        } else if (u < 0x80) {
            char e = 0;
            switch (u) {
            case '"': e = '"'; break;
            case '\\': e = '\\'; break;
            case '\b': e = 'b'; break;
            case '\f': e = 'f'; break;
            case '\n': e = 'n'; break;
            case '\r': e = 'r'; break;
            case '\t': e = 't'; break;
            default: break;
            }
            if (e) {
                *d++ = '\\';
                *d++ = e;
            } else {
                escapeUnit(u);
            }
        } else if (u < 0x800) {
            *d++ = char(0xC0 | (u >> 6));
            *d++ = char(0x80 | (u & 0x3F));
        } else if (!QChar::isSurrogate(u)) {
            *d++ = char(0xE0 | (u >> 12));
            *d++ = char(0x80 | ((u >> 6) & 0x3F));
            *d++ = char(0x80 | (u & 0x3F));
        } else if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(s[i + 1])) {
            // A high surrogate followed by a low one is one code point: both units are consumed
            // and four UTF-8 bytes are written.
            const uint c = QChar::surrogateToUcs4(u, s[++i]);
            *d++ = char(0xF0 | (c >> 18));
            *d++ = char(0x80 | ((c >> 12) & 0x3F));
            *d++ = char(0x80 | ((c >> 6) & 0x3F));
            *d++ = char(0x80 | (c & 0x3F));
        } else {
            escapeUnit(u); // a lone surrogate has no UTF-8 form
        }
    }
    *d++ = '"';
    // Cuts the worst-case buffer back to the bytes actually written.
    out.resize(int(d - out.constData()));
}

QByteArray jsonString(QStringView text)
{
    QByteArray out;
    appendJsonString(out, text);
    return out;
}

void appendJsonStrings(QByteArray &out, const QStringList &texts)
{
    // An empty list gives [].
    out += '[';
    for (int i = 0; i < texts.size(); ++i) {
        if (i)
            out += ',';
        appendJsonString(out, texts.at(i));
    }
    out += ']';
}

void appendJsonValue(QByteArray &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        break;
    case QJsonValue::Double: {
        const double v = value.toDouble();
        // NaN and the infinities have no JSON form.
        if (!std::isfinite(v)) {
            out += "null";
            break;
        }
        const double a = std::fabs(v);
        // A whole value smaller than 2^64 is printed in fixed notation, without exponent or point,
        // so 3.0 gives "3"; any other finite value takes the shortest 'g' form, so 0.1 gives
        // "0.1".
        const bool whole = a < 18446744073709551616.0 && a == std::floor(a);
        // Negative zero counts as whole and is replaced by 0.0, so it prints "0", not "-0".
        out += QByteArray::number(whole && v == 0 ? 0.0 : v, whole ? 'f' : 'g', QLocale::FloatingPointShortest);
        break;
    }
    case QJsonValue::String:
        appendJsonString(out, value.toString());
        break;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        out += '[';
        for (int i = 0; i < array.size(); ++i) {
            if (i)
                out += ',';
            // Recurses, so the call depth follows the nesting depth of the value.
            appendJsonValue(out, array.at(i));
        }
        out += ']';
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        out += '{';
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (it != object.constBegin())
                out += ',';
            appendJsonString(out, it.key());
            out += ':';
            appendJsonValue(out, it.value());
        }
        out += '}';
        break;
    }
    default: // Null, Undefined
        out += "null";
        break;
    }
}

QByteArray jsonText(const QJsonValue &value)
{
    QByteArray out;
    appendJsonValue(out, value);
    return out;
}
