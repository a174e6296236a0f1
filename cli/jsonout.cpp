#include "cli/jsonout.h"

#include <QJsonDocument>

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

QJsonObject rawToJson(const QMap<QString, QVariant> &raw)
{
    QJsonObject o;
    for (auto it = raw.cbegin(); it != raw.cend(); ++it)
        o.insert(it.key(), it.value().toString());
    return o;
}

QJsonObject valuesToJson(const QMap<QString, QVariant> &values)
{
    QJsonObject o;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (it.key() == QLatin1String("BMS_parallel_number") || it.key() == QLatin1String("inverter_Type"))
            o.insert(it.key(), it.value().toInt());
        else
            o.insert(it.key(), it.value().toString());
    }
    return o;
}

QMap<QString, QVariant> rawFromJson(const QJsonObject &object)
{
    QMap<QString, QVariant> raw;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        raw.insert(it.key(), it.value().toString());
    return raw;
}

QByteArray jsonLine(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void appendJsonString(QByteArray &out, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    const int n = text.size();
    const int start = out.size();
    // Room for the worst case (six bytes per character); cut to size at the end.
    out.resize(start + 2 + 6 * n);
    char *d = out.data() + start;
    *d++ = '"';
    const ushort *s = text.utf16();
    int i = 0;
#ifdef __SSE2__
    // Most texts (hex digits, numbers, names) need no escape: eight
    // characters at a time while none does.
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)), _mm_cmpgt_epi16(v, _mm_set1_epi16(0x7F))),
            _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')), _mm_cmpeq_epi16(v, _mm_set1_epi16('\\'))));
        if (_mm_movemask_epi8(special))
            break;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(v, v));
        d += 8;
    }
#endif
    for (; i < n; ++i) {
        const ushort u = s[i];
        if (u >= 0x20 && u < 0x80 && u != '"' && u != '\\') {
            *d++ = char(u);
        } else if (u < 0x80) {
            *d++ = '\\';
            switch (u) {
            case '"':
                *d++ = '"';
                break;
            case '\\':
                *d++ = '\\';
                break;
            case '\b':
                *d++ = 'b';
                break;
            case '\f':
                *d++ = 'f';
                break;
            case '\n':
                *d++ = 'n';
                break;
            case '\r':
                *d++ = 'r';
                break;
            case '\t':
                *d++ = 't';
                break;
            default:
                *d++ = 'u';
                *d++ = '0';
                *d++ = '0';
                *d++ = hex[u >> 4];
                *d++ = hex[u & 0xF];
                break;
            }
        } else {
            // Outside ASCII: UTF-8 of this character (a surrogate pair as one).
            const int len = QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(s[i + 1]) ? 2 : 1;
            const QByteArray utf8 = QString::fromRawData(reinterpret_cast<const QChar *>(s + i), len).toUtf8();
            std::memcpy(d, utf8.constData(), size_t(utf8.size()));
            d += utf8.size();
            i += len - 1;
        }
    }
    *d++ = '"';
    out.resize(int(d - out.constData()));
}

void appendJsonStrings(QByteArray &out, const QStringList &texts)
{
    out += '[';
    for (int i = 0; i < texts.size(); ++i) {
        if (i)
            out += ',';
        appendJsonString(out, texts.at(i));
    }
    out += ']';
}

void appendMapJson(QByteArray &out, const QMap<QString, QVariant> &map, bool values)
{
    out += '{';
    bool first = true;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (!first)
            out += ',';
        first = false;
        appendJsonString(out, it.key());
        out += ':';
        if (values
            && (it.key() == QLatin1String("BMS_parallel_number") || it.key() == QLatin1String("inverter_Type")))
            out += QByteArray::number(it.value().toInt());
        else
            appendJsonString(out, it.value().toString());
    }
    out += '}';
}
