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
 * the reader holds; a field that lies (partly) past the end reads as 0, so a
 * missing or short block shows as zero instead of failing.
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
    explicit FieldReader(QByteArray bytes)
        : m_bytes(std::move(bytes))
    {
    }

    /// The bytes of a hex text; characters that are not hex digits are
    /// skipped and a final odd digit is dropped.
    static FieldReader fromHex(const QString &text);
    /// The data bytes of a whole frame given as hex text (header skipped;
    /// the CRC stays at the end and is simply never asked for).
    static FieldReader frameData(const QString &frameText);
    /// The data bytes of a whole frame (header and CRC removed).
    static FieldReader frameData(const QByteArray &frame);

    int size() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    /// True when bytes k .. k+n-1 are all there.
    bool has(int k, int n = 1) const { return k >= 0 && n >= 0 && k + n <= m_bytes.size(); }

    // Values come as int or uint, never as a character type: a byte handed
    // to QString::arg() must print as a number.

    /// Byte k, 0 beyond the end.
    uint u8(int k) const
    {
        return k >= 0 && k < m_bytes.size() ? static_cast<quint8>(m_bytes.at(k)) : 0u;
    }
    int s8(int k) const { return static_cast<qint8>(u8(k)); }
    /// Bytes k, k+1 little-endian (the device's number order in data).
    uint u16le(int k) const { return u8(k) | (u8(k + 1) << 8); }
    int s16le(int k) const { return static_cast<qint16>(u16le(k)); }
    /// Bytes k, k+1 big-endian (the frame header's order).
    uint u16be(int k) const { return (u8(k) << 8) | u8(k + 1); }
    quint32 u32le(int k) const { return quint32(u16le(k)) | (quint32(u16le(k + 2)) << 16); }
    /// Bytes k .. k+n-1 as one big-endian number (n at most 4).
    quint32 be(int k, int n) const
    {
        quint32 v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | u8(k + i);
        return v;
    }

    /// Bytes k .. k+n-1 (fewer at the end).
    QByteArray bytes(int k, int n) const { return k >= 0 && k < m_bytes.size() ? m_bytes.mid(k, n) : QByteArray(); }
    /// Bytes k .. k+n-1 as upper-case hex without blanks.
    QString hex(int k, int n) const;
    const QByteArray &all() const { return m_bytes; }

private:
    QByteArray m_bytes;
};
