// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/fieldreader.h"

#include "link/hexdigits.h"

namespace {

using Hex::digitValue;

// Bytes of the hex digits at text[0, n): non-hex characters are skipped; a
// final odd digit is dropped, and its value given in *half when asked for
// (-1 when there is none).
QByteArray hexBytes(const QChar *text, int n, int *half = nullptr)
{
    if (half)
        *half = -1;
    // The texts the link makes are hex digits only: one pass straight into
    // the result. Anything else takes the careful way below.
    QByteArray out(n / 2, Qt::Uninitialized);
    char *o = out.data();
    int i = 0;
    for (; i + 1 < n; i += 2) {
        const int high = digitValue(text[i]);
        const int low = digitValue(text[i + 1]);
        if (high < 0 || low < 0)
            break;
        *o++ = static_cast<char>((high << 4) | low);
    }
    if (i + 1 >= n) {
        if (half && i < n)
            *half = digitValue(text[i]);
        return out;
    }

    out.resize(int(o - out.constData()));
    int high = -1;
    for (; i < n; ++i) {
        const int v = digitValue(text[i]);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.append(static_cast<char>((high << 4) | v));
            high = -1;
        }
    }
    if (half)
        *half = high;
    return out;
}

} // namespace

FieldReader FieldReader::fromHex(const QString &text)
{
    return FieldReader(hexBytes(text.constData(), text.size()));
}

FieldReader FieldReader::fromBlock(const QString &text)
{
    int half = -1;
    QByteArray bytes = hexBytes(text.constData(), text.size(), &half);
    return FieldReader(std::move(bytes), half);
}

FieldReader FieldReader::frameData(const QString &frameText)
{
    if (frameText.size() <= kDataOffsetDigits)
        return FieldReader();
    int half = -1;
    QByteArray bytes
        = hexBytes(frameText.constData() + kDataOffsetDigits, frameText.size() - kDataOffsetDigits, &half);
    return FieldReader(std::move(bytes), half);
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

QString FieldReader::digits(int k, int n) const
{
    QString text = hex(k, n);
    if (halfIn(k, n))
        text += QLatin1Char(Hex::kUpperDigits[m_half]);
    return text;
}
