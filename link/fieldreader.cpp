#include "link/fieldreader.h"

namespace {

int hexValue(ushort c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

FieldReader FieldReader::fromHex(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() / 2);
    int high = -1;
    for (const QChar ch : text) {
        const int v = hexValue(ch.unicode());
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.append(static_cast<char>((high << 4) | v));
            high = -1;
        }
    }
    return FieldReader(out);
}

FieldReader FieldReader::frameData(const QString &frameText)
{
    return fromHex(frameText.mid(kDataOffsetDigits));
}

FieldReader FieldReader::frameData(const QByteArray &frame)
{
    if (frame.size() <= kDataOffset + kCrcSize)
        return FieldReader();
    return FieldReader(frame.mid(kDataOffset, frame.size() - kDataOffset - kCrcSize));
}

QString FieldReader::hex(int k, int n) const
{
    return QString::fromLatin1(bytes(k, n).toHex().toUpper());
}
