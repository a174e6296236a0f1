#include "link/frame.h"

#include "link/function.h"

namespace Frame {

QByteArray fromHexText(const QString &text)
{
    return QByteArray::fromHex(text.toLatin1());
}

QString toHexText(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}

QByteArray withCrc(const QByteArray &bytes)
{
    QByteArray out = bytes;
    const quint16 crc = Crc::modbus(bytes);
    out.append(static_cast<char>(crc & 0xFF));
    out.append(static_cast<char>(crc >> 8));
    return out;
}

QByteArray requestWithCrc(const QString &text)
{
    return withCrc(fromHexText(text));
}

QString textWithCrc(const QString &text)
{
    return text + Function().crc16Modbus(fromHexText(text));
}

QByteArray readRequest(quint8 high, quint8 low, quint16 sequence, quint16 length)
{
    QByteArray f;
    f.reserve(kShortFrameSize);
    f.append(static_cast<char>(kAddress));
    f.append(static_cast<char>(kRead));
    f.append(static_cast<char>(high));
    f.append(static_cast<char>(low));
    f.append(static_cast<char>(sequence >> 8));
    f.append(static_cast<char>(sequence & 0xFF));
    f.append(static_cast<char>(length >> 8));
    f.append(static_cast<char>(length & 0xFF));
    return withCrc(f);
}

QByteArray writeRequest(quint8 high, quint8 low, quint16 sequence, const QByteArray &data)
{
    QByteArray f;
    f.reserve(kHeaderSize + data.size() + 2);
    f.append(static_cast<char>(kAddress));
    f.append(static_cast<char>(kWrite));
    f.append(static_cast<char>(high));
    f.append(static_cast<char>(low));
    f.append(static_cast<char>(sequence >> 8));
    f.append(static_cast<char>(sequence & 0xFF));
    f.append(static_cast<char>((data.size() >> 8) & 0xFF));
    f.append(static_cast<char>(data.size() & 0xFF));
    f.append(data);
    return withCrc(f);
}

bool crcValid(const QByteArray &frame)
{
    if (frame.size() < 3)
        return false;
    const quint16 crc = Crc::modbus(frame.constData(), frame.size() - 2);
    return static_cast<quint8>(frame.at(frame.size() - 2)) == (crc & 0xFF)
        && static_cast<quint8>(frame.at(frame.size() - 1)) == (crc >> 8);
}

void renewCrc(QByteArray &frame)
{
    if (frame.size() < 2)
        return;
    const quint16 crc = Crc::modbus(frame.constData(), frame.size() - 2);
    frame[frame.size() - 2] = static_cast<char>(crc & 0xFF);
    frame[frame.size() - 1] = static_cast<char>(crc >> 8);
}

void xorData(QByteArray &frame, quint8 key)
{
    for (int i = kHeaderSize; i < frame.size() - 2; ++i)
        frame[i] = static_cast<char>(static_cast<quint8>(frame.at(i)) ^ key);
}

QByteArray scrambleForSend(const QByteArray &frame)
{
    if (frame.size() < 2 || static_cast<quint8>(frame.at(1)) != kWrite)
        return frame;
    QByteArray out = frame;
    xorData(out, kTransmitKey);
    renewCrc(out);
    return out;
}

QByteArray unscrambleAnswer(const QByteArray &frame)
{
    if (frame.size() <= kShortFrameSize || static_cast<quint8>(frame.at(1)) != kRead)
        return frame;
    QByteArray out = frame;
    xorData(out, kReceiveKey);
    return out;
}

Checked validateAnswer(const QByteArray &received)
{
    Checked c;
    c.frame = received;
    if (received.size() > kShortFrameSize && static_cast<quint8>(received.at(1)) == kWrite)
        c.frame = received.left(kShortFrameSize);
    c.crcOk = crcValid(c.frame);
    return c;
}

void StreamDecoder::append(const QByteArray &bytes)
{
    if (m_start > 0) {
        m_buffer.remove(0, m_start);
        m_start = 0;
    }
    m_buffer.append(bytes);
}

void StreamDecoder::clear()
{
    m_buffer.clear();
    m_start = 0;
}

QByteArray StreamDecoder::takePending()
{
    const QByteArray out = m_buffer.mid(m_start);
    clear();
    return out;
}

StreamDecoder::Result StreamDecoder::next(QByteArray *frame)
{
    for (;;) {
        const int available = m_buffer.size() - m_start;
        const char *head = m_buffer.constData() + m_start;
        if (available < 2)
            return Result::NeedMore;
        const quint8 function = static_cast<quint8>(head[1]);
        if (static_cast<quint8>(head[0]) != kAddress
            || (function != kRead && function != kWrite && function != kRefused)) {
            // Not the start of a frame: resynchronise on the next address
            // byte, or keep only the last byte when there is none.
            const int next = m_buffer.indexOf(static_cast<char>(kAddress), m_start + 1);
            m_start = next < 0 ? m_buffer.size() - 1 : next;
            continue;
        }
        int size = 0;
        if (function == kWrite || function == kRefused) {
            if (available < kShortFrameSize)
                return Result::NeedMore;
            size = kShortFrameSize;
        } else {
            if (available < kHeaderSize)
                return Result::NeedMore;
            const int length = (static_cast<quint8>(head[6]) << 8) | static_cast<quint8>(head[7]);
            size = kHeaderSize + length + 2;
            if (available < size) {
                // A short answer under a bigger length field: take the buffered
                // bytes when their own CRC holds (an empty last page is the bare
                // header and CRC).
                const quint16 crc = Crc::modbus(head, available - 2);
                if (available < kShortFrameSize
                    || static_cast<quint8>(head[available - 2]) != (crc & 0xFF)
                    || static_cast<quint8>(head[available - 1]) != (crc >> 8))
                    return Result::NeedMore;
                size = available;
            }
        }
        *frame = m_buffer.mid(m_start, size);
        m_start += size;
        if (m_start == m_buffer.size())
            clear();
        return Result::Frame;
    }
}

} // namespace Frame
