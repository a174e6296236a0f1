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

// Bytes of the hex digits at text[0, n): non-hex characters are skipped and a
// final odd digit is dropped.
QByteArray hexBytes(const QChar *text, int n)
{
    // The texts the link makes are hex digits only: one pass straight into
    // the result. Anything else takes the careful way below.
    QByteArray out(n / 2, Qt::Uninitialized);
    char *o = out.data();
    int i = 0;
    for (; i + 1 < n; i += 2) {
        const int high = hexValue(text[i].unicode());
        const int low = hexValue(text[i + 1].unicode());
        if (high < 0 || low < 0)
            break;
        *o++ = static_cast<char>((high << 4) | low);
    }
    if (i + 1 >= n)
        return out;

    out.resize(int(o - out.constData()));
    int high = -1;
    for (; i < n; ++i) {
        const int v = hexValue(text[i].unicode());
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.append(static_cast<char>((high << 4) | v));
            high = -1;
        }
    }
    return out;
}

} // namespace

FieldReader FieldReader::fromHex(const QString &text)
{
    return FieldReader(hexBytes(text.constData(), text.size()));
}

FieldReader FieldReader::frameData(const QString &frameText)
{
    if (frameText.size() <= kDataOffsetDigits)
        return FieldReader();
    return FieldReader(hexBytes(frameText.constData() + kDataOffsetDigits, frameText.size() - kDataOffsetDigits));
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
