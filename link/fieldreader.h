// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

/**
 * Reads numbered fields out of device bytes: a frame, the data of a frame, a
 * 7-byte record of the poll cycle or a 32-byte log record.
 *
 * The one reader of fields in the program. It holds bytes, never hex text:
 * a text (a block of the raw block map, a log record) is turned into bytes
 * once, when the reader is made. Offsets count bytes from the start of what
 * the reader holds; a field that lies past the end reads as 0, so a missing
 * or short block shows as zero instead of failing.
 *
 * A field that lies partly past the end reads as the hex routines read the
 * digits that are there (Function::hexToUInt, hexToInt): u8() and u16le() of
 * one digit or of one byte give that value, s16le() of one byte gives it as
 * a signed byte, and one byte and a half (three digits) or a signed field of
 * one digit gives 0. The one digit is the final digit of a block text of odd
 * length, kept by fromBlock() and frameData(QString); the other readers hold
 * whole bytes only.
 */
class FieldReader
{
public:
    /// Byte offset of the data in a frame: address, function, register (2),
    /// sequence (2), length (2).
    static constexpr int kDataOffset = 8;
    /// The same offset in a frame's hex text (two digits per byte).
    static constexpr int kDataOffsetDigits = 2 * kDataOffset;
    /// Size of the CRC at the end of a frame.
    static constexpr int kCrcSize = 2;

    FieldReader() = default;
    explicit FieldReader(QByteArray bytes, int halfDigit = -1)
        : m_bytes(std::move(bytes))
        , m_half(halfDigit)
    {
    }

    /// The bytes of a hex text; characters that are not hex digits are
    /// skipped and a final odd digit is dropped.
    static FieldReader fromHex(const QString &text);
    /// A block of the raw block map (a record, a data-only block): its bytes,
    /// and a final odd digit kept as the half byte after them.
    static FieldReader fromBlock(const QString &text);
    /// The data bytes of a whole frame given as hex text (header skipped;
    /// the CRC stays at the end and is simply never asked for); a final odd
    /// digit is kept as with fromBlock().
    static FieldReader frameData(const QString &frameText);
    /// The data bytes of a whole frame (header and CRC removed).
    static FieldReader frameData(const QByteArray &frame);

    int size() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    /// True when bytes k .. k+n-1 are all there.
    bool has(int k, int n = 1) const { return k >= 0 && n >= 0 && k + n <= m_bytes.size(); }

    // Values come as int or uint, never as a character type: a byte handed
    // to QString::arg() must print as a number.

    /// Hex digits of byte k the reader holds: 2, 1 for the final digit of
    /// an odd block text, 0 past the end.
    int digitsAt(int k) const
    {
        return k >= 0 && k < m_bytes.size() ? 2 : k == m_bytes.size() && m_half >= 0 ? 1 : 0;
    }

    /// Byte k; the value of the one digit there; 0 beyond the end.
    uint u8(int k) const
    {
        return k >= 0 && k < m_bytes.size() ? byte(k) : k == m_bytes.size() && m_half >= 0 ? uint(m_half) : 0u;
    }
    /// Byte k as a signed byte; 0 unless the whole byte is there.
    int s8(int k) const { return static_cast<qint8>(byte(k)); }
    /// Bytes k, k+1 little-endian (the device's number order in data); byte
    /// k alone (or its one digit) when that is all there is, 0 for a byte and a half.
    uint u16le(int k) const
    {
        if (k >= 0 && k + 1 < m_bytes.size())
            return byte(k) | (byte(k + 1) << 8);
        return k + 1 == m_bytes.size() && m_half >= 0 ? 0u : u8(k);
    }
    /// The same as a signed number; byte k alone reads as a signed byte.
    int s16le(int k) const
    {
        if (k >= 0 && k + 1 < m_bytes.size())
            return static_cast<qint16>(byte(k) | (byte(k + 1) << 8));
        return k + 1 == m_bytes.size() && m_half >= 0 ? 0 : s8(k);
    }
    /// Bytes k, k+1 big-endian (the frame header's order); missing bytes read as 0.
    uint u16be(int k) const { return (byte(k) << 8) | byte(k + 1); }
    /// Bytes k .. k+3 little-endian; missing bytes read as 0.
    quint32 u32le(int k) const
    {
        return quint32(byte(k)) | (quint32(byte(k + 1)) << 8) | (quint32(byte(k + 2)) << 16)
            | (quint32(byte(k + 3)) << 24);
    }
    /// Bytes k .. k+n-1 as one big-endian number (n at most 4); missing bytes read as 0.
    quint32 be(int k, int n) const
    {
        quint32 v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | byte(k + i);
        return v;
    }

    /// Bytes k .. k+n-1 (fewer at the end).
    QByteArray bytes(int k, int n) const { return k >= 0 && k < m_bytes.size() ? m_bytes.mid(k, n) : QByteArray(); }
    /// Bytes k .. k+n-1 as upper-case hex without blanks.
    QString hex(int k, int n) const;
    /// True when the final odd digit lies among bytes k .. k+n-1: the field
    /// has an odd number of digits.
    bool halfIn(int k, int n) const { return m_half >= 0 && k <= m_bytes.size() && m_bytes.size() < k + n; }
    /// The digits of bytes k .. k+n-1 as the block text held them (upper
    /// case, the final odd digit included): the text the hex routines read.
    QString digits(int k, int n) const;
    const QByteArray &all() const { return m_bytes; }

private:
    /// Byte k, 0 unless the whole byte is there.
    uint byte(int k) const { return k >= 0 && k < m_bytes.size() ? static_cast<quint8>(m_bytes.at(k)) : 0u; }

    QByteArray m_bytes;
    int m_half = -1; ///< value of a final odd digit after the bytes, -1 for none
};
