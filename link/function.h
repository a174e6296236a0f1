// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

/**
 * Hex-text routines used everywhere a frame text is read or built.
 *
 * The class holds no data; each owner creates one instance and keeps it.
 * Number readers never fail: a text of a length they do not handle gives 0
 * (or an empty text) and one debug line, so a missing field shows as zero.
 */
class Function
{
public:
    /// CRC-16/MODBUS as four upper-case digits, low byte first ("FFFF" for no bytes).
    QString crc16Modbus(const QByteArray &data) const;
    /// CRC-16/USB (MODBUS with the final value inverted), low byte first.
    QString crc16Usb(const QByteArray &data) const;

    /// Bits, most significant first; 4 digits are read low byte first,
    /// other lengths below 13 as one little-endian number.
    QString hexToBits(const QString &hex) const;
    /// 1 or 2 digits: the value; 4 digits: low byte first.
    int hexToUInt(const QString &hex) const;
    /// Two's complement of 2 digits, or of 4 digits low byte first.
    int hexToInt(const QString &hex) const;
    /// Lower-case hex, zero-padded to width.
    QString intToHex(int value, int width) const;
    /// The two bytes swapped, lower-case, zero-padded (502 -> "f601").
    QString u16ToHexLE(quint16 value, int width) const;
    /// Eight digits in text order as a dotted address ("C0A80C83" -> "192.168.12.131").
    QString hexToIp(const QString &hex) const;
    /// Four decimal parts as eight lower-case digits; "00000000" unless exactly 4 parts.
    QString ipToHex(const QStringList &parts) const;
    /// Each digit pair followed by one blank; a final odd digit is dropped.
    QString spacedHex(const QString &hex) const;
    /// Indexes (0 = least significant) of the set bits of hexToBits(hex), ascending.
    QList<int> setBitIndexes(const QString &hex) const;
    /// "p, " for every position p (1-based from the least significant bit)
    /// set in a or b, over the shorter of the two bit texts.
    QString setBitPositions(const QString &a, const QString &b) const;
};

namespace Crc {
/// The 16-bit CRC-16/MODBUS value of the bytes.
quint16 modbus(const QByteArray &data);
/// The same as modbus() over a raw buffer.
quint16 modbus(const char *data, int size);
}
