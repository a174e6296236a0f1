// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/linkdebug.h"
#include "link/function.h"

#include <QDebug>

#include <array>

namespace {

// Slicing by eight: table k gives the CRC of a byte followed by k zero
// bytes, so eight bytes are folded in with eight look-ups and no shifts
// between them. Table 0 is the classic byte-wise table.
using CrcTables = std::array<std::array<quint16, 256>, 8>;

// Computed at compile time. Table 0 runs each byte value through eight reflected shift steps. Each
// later table takes the entry of the table before it one zero byte further, using the same step as
// the byte-wise loop of Crc::modbus.
constexpr CrcTables makeCrcTables()
{
    CrcTables t{};
    for (int i = 0; i < 256; ++i) {
        quint16 crc = static_cast<quint16>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<quint16>((crc >> 1) ^ 0xA001u) : static_cast<quint16>(crc >> 1);
        t[0][static_cast<size_t>(i)] = crc;
    }
    for (size_t k = 1; k < 8; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            const quint16 prev = t[k - 1][i];
            t[k][i] = static_cast<quint16>((prev >> 8) ^ t[0][prev & 0xFFu]);
        }
    }
    return t;
}

constexpr CrcTables kCrc = makeCrcTables();

// Four upper-case digits of the value with the two byte pairs swapped, so the
// low byte comes first as it does on the wire.
QString crcText(quint16 crc)
{
    // Example: 0x19AB pads to "19AB" and comes out as "AB19"; 0x0A05 keeps its leading zero and
    // gives "050A".
    const QString hex = QStringLiteral("%1").arg(crc, 4, 16, QLatin1Char('0')).toUpper();
    return hex.mid(2, 2) + hex.left(2);
}

// Eight characters, most significant bit first: 5 gives "00000101".
QString byteBits(quint8 b)
{
    QString bits(8, Qt::Uninitialized);
    QChar *out = bits.data();
    for (int i = 7; i >= 0; --i)
        *out++ = QLatin1Char((b >> i) & 1 ? '1' : '0');
    return bits;
}

} // namespace

// Starts from 0xFFFF with no final XOR, so no bytes give 0xFFFF. Eight bytes per step: the first
// two are XORed into the 16-bit register, whose low and high bytes then stand seven and six bytes
// from the end of the step and go through tables 7 and 6, while bytes 2 to 7 go through tables 5
// down to 0. Up to seven remaining bytes go one at a time through table 0.
quint16 Crc::modbus(const char *data, int size)
{
    const auto *p = reinterpret_cast<const quint8 *>(data);
    quint32 crc = 0xFFFF;
    for (; size >= 8; size -= 8, p += 8) {
        crc ^= quint32(p[0]) | (quint32(p[1]) << 8);
        crc = kCrc[7][crc & 0xFF] ^ kCrc[6][crc >> 8] ^ kCrc[5][p[2]] ^ kCrc[4][p[3]] ^ kCrc[3][p[4]]
            ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    }
    for (; size > 0; --size, ++p)
        crc = kCrc[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return static_cast<quint16>(crc);
}

quint16 Crc::modbus(const QByteArray &data)
{
    return modbus(data.constData(), data.size());
}

QString Function::crc16Modbus(const QByteArray &data) const
{
    return crcText(Crc::modbus(data));
}

QString Function::crc16Usb(const QByteArray &data) const
{
    // Cast back because ~ works on the value widened to int.
    return crcText(static_cast<quint16>(~Crc::modbus(data)));
}

QString Function::hexToBits(const QString &hex) const
{
    const int len = hex.size();
    // Texts of 13 digits or more give an empty text.
    if (len >= 13) {
        DECODE_DEBUG << "数据大小错误";
        return QString();
    }
    if (len == 2)
        return byteBits(static_cast<quint8>(hex.toUInt(nullptr, 16)));
    if (len == 4) {
        // Low byte first on the link: the high byte's bits lead.
        const uint value = (hex.mid(2, 2) + hex.left(2)).toUInt(nullptr, 16);
        return byteBits(quint8(value >> 8)) + byteBits(quint8(value & 0xFF));
    }
    // Other lengths: the bytes are written last first, so "010203" gives the bits of 03, then 02,
    // then 01; no digits give an empty text.
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    QString bits;
    bits.reserve(bytes.size() * 8);
    for (int i = bytes.size() - 1; i >= 0; --i)
        bits += byteBits(static_cast<quint8>(bytes.at(i)));
    return bits;
}

int Function::hexToUInt(const QString &hex) const
{
    const int len = hex.size();
    if (len == 1 || len == 2)
        return static_cast<int>(hex.toUInt(nullptr, 16));
    // Example: "F601" is read as 01F6, that is 502; digits that do not parse give 0 as well.
    if (len == 4)
        return static_cast<int>((hex.mid(2, 2) + hex.left(2)).toUInt(nullptr, 16));
    DECODE_DEBUG << "数据错误";
    return 0;
}

int Function::hexToInt(const QString &hex) const
{
    const int len = hex.size();
    if (len == 2) {
        // Digits that do not parse read as 0, so the sign comes from the value.
        const int v = static_cast<int>(hex.toUInt(nullptr, 16));
        // Example: "FF" reads 255 and gives -1.
        return v < 0x80 ? v : v - 256;
    }
    if (len == 4) {
        const QString swapped = hex.mid(2, 2) + hex.left(2);
        const int v = static_cast<int>(swapped.toUInt(nullptr, 16));
        // Example: "FEFF" is swapped to FFFE, 65534, and gives -2.
        return v < 0x8000 ? v : v - 65536;
    }
    DECODE_DEBUG << "数据错误";
    return 0;
}

QString Function::intToHex(int value, int width) const
{
    // The width pads but never cuts: a negative value is taken as its 32-bit unsigned pattern, so
    // -1 with width 2 gives "ffffffff".
    return QStringLiteral("%1").arg(static_cast<uint>(value), width, 16, QLatin1Char('0'));
}

QString Function::u16ToHexLE(quint16 value, int width) const
{
    // The swap stays within 16 bits: 256 becomes 1, which width 4 prints as "0001".
    const quint16 swapped = static_cast<quint16>((value >> 8) | (value << 8));
    return QStringLiteral("%1").arg(swapped, width, 16, QLatin1Char('0'));
}

QString Function::hexToIp(const QString &hex) const
{
    const QByteArray bytes = QByteArray::fromHex(hex.left(8).toLatin1());
    int parts[4] = {0, 0, 0, 0};
    for (int i = 0; i < bytes.size() && i < 4; ++i)
        parts[i] = static_cast<quint8>(bytes.at(i));
    const QString ip = QStringLiteral("%1.%2.%3.%4").arg(parts[0]).arg(parts[1]).arg(parts[2]).arg(parts[3]);
    DECODE_DEBUG << ip;
    return ip;
}

QString Function::ipToHex(const QStringList &parts) const
{
    if (parts.size() != 4)
        return QStringLiteral("00000000");
    QString out;
    for (const QString &p : parts)
        out += intToHex(p.toInt() & 0xFF, 2);
    return out;
}

QString Function::spacedHex(const QString &hex) const
{
    // Three characters per pair, so the last pair is followed by a blank too: "0103" gives "01 03
    // ".
    const int pairs = hex.size() / 2;
    QString out(pairs * 3, Qt::Uninitialized);
    const QChar *in = hex.constData();
    QChar *o = out.data();
    for (int i = 0; i < pairs; ++i) {
        *o++ = in[2 * i];
        *o++ = in[2 * i + 1];
        *o++ = QLatin1Char(' ');
    }
    return out;
}

QList<int> Function::setBitIndexes(const QString &hex) const
{
    const QString bits = hexToBits(hex);
    QList<int> out;
    const int n = bits.size();
    for (int i = 0; i < n; ++i) {
        // bits holds the most significant bit first, so index i is read from the end: "0100"
        // (value 1, low byte first) gives [0].
        if (bits.at(n - 1 - i) == QLatin1Char('1'))
            out.append(i);
    }
    return out;
}

QString Function::setBitPositions(const QString &a, const QString &b) const
{
    const QString bitsA = hexToBits(a);
    const QString bitsB = hexToBits(b);
    const int n = qMin(bitsA.size(), bitsB.size());
    QString out;
    for (int p = 1; p <= n; ++p) {
        // Both bit texts are read from their last character, so they line up at the least
        // significant bit; "01" and "02" give "1, 2, ", with the separator after the last position
        // too.
        if (bitsA.at(n - p) == QLatin1Char('1') || bitsB.at(n - p) == QLatin1Char('1'))
            out += QString::number(p) + QStringLiteral(", ");
    }
    return out;
}
