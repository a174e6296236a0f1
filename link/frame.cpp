// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/frame.h"

#include "link/function.h"
#include "link/hexdigits.h"

#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Frame {

QByteArray fromHexText(const QString &text)
{
    // One pass for the usual text of an even number of hex digits (a
    // firmware packet is sent from its text): QByteArray::fromHex first
    // converts to Latin-1 and then skips what is not a digit, which takes
    // four times as long.
    static const auto values = [] {
        std::array<qint8, 128> v{};
        for (ushort c = 0; c < 128; ++c)
            v[c] = qint8(Hex::digitValue(c));
        return v;
    }();
    const int n = text.size();
    if (n % 2 == 0) {
        QByteArray out(n / 2, Qt::Uninitialized);
        const ushort *in = text.utf16();
        char *o = out.data();
        int bad = 0;
        for (int i = 0; i < n; i += 2) {
            const ushort a = in[i];
            const ushort b = in[i + 1];
            const int hi = a < 128 ? values[a] : -1;
            const int lo = b < 128 ? values[b] : -1;
            bad |= hi | lo; // negative once any is not a digit
            *o++ = char((uint(hi) << 4) | (uint(lo) & 0xFu)); // garbage when a digit is bad; then not used
        }
        if (bad >= 0)
            return out;
    }
    // Anything else as ever: characters that are not digits are skipped.
    return QByteArray::fromHex(text.toLatin1());
}

QString toHexText(const QByteArray &bytes)
{
    return toHexText(bytes.constData(), bytes.size());
}

namespace {

// Two upper-case hex digits per byte into out.
void writeHex(ushort *out, const uchar *in, int n)
{
    static const auto table = [] {
        std::array<std::array<ushort, 2>, 256> t{};
        for (int b = 0; b < 256; ++b)
            Hex::putByte(t[size_t(b)].data(), quint8(b));
        return t;
    }();
    int i = 0;
#ifdef __SSE2__
    // Sixteen bytes at a time: split into nibbles, each nibble to its digit
    // ('0' + n, 7 more above 9), the digits interleaved high first and
    // widened to 16-bit characters.
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i letters = _mm_set1_epi8('A' - '0' - 10);
    const __m128i none = _mm_setzero_si128();
    auto digits = [&](__m128i nibbles) {
        const __m128i above9 = _mm_cmpgt_epi8(nibbles, nine);
        return _mm_add_epi8(_mm_add_epi8(nibbles, zero), _mm_and_si128(above9, letters));
    };
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), low4));
        const __m128i low = digits(_mm_and_si128(bytes, low4));
        const __m128i first = _mm_unpacklo_epi8(high, low);
        const __m128i second = _mm_unpackhi_epi8(high, low);
        __m128i *o = reinterpret_cast<__m128i *>(out + 2 * i);
        _mm_storeu_si128(o, _mm_unpacklo_epi8(first, none));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(first, none));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi8(second, none));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi8(second, none));
    }
#endif
    // The rest byte by byte, both digits from one table entry.
    for (; i < n; ++i) {
        out[2 * i] = table[in[i]][0];
        out[2 * i + 1] = table[in[i]][1];
    }
}

} // namespace

QString toHexText(const char *data, int size)
{
    // One pass into the result: most received bytes become text.
    const int n = qMax(size, 0);
    QString text(n * 2, Qt::Uninitialized);
    writeHex(reinterpret_cast<ushort *>(text.data()), reinterpret_cast<const uchar *>(data), n);
    return text;
}

void setHexText(QString &text, const char *data, int size)
{
    const int n = qMax(size, 0);
    if (text.size() != 2 * n || !text.isDetached())
        text = QString(2 * n, Qt::Uninitialized);
    writeHex(reinterpret_cast<ushort *>(text.data()), reinterpret_cast<const uchar *>(data), n);
}

QByteArray withCrc(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve(bytes.size() + 2);
    out.append(bytes);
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
    // Built in place: the poll sends one of these per block.
    QByteArray f(kShortFrameSize, Qt::Uninitialized);
    char *p = f.data();
    p[0] = static_cast<char>(kAddress);
    p[1] = static_cast<char>(kRead);
    p[2] = static_cast<char>(high);
    p[3] = static_cast<char>(low);
    p[4] = static_cast<char>(sequence >> 8);
    p[5] = static_cast<char>(sequence & 0xFF);
    p[6] = static_cast<char>(length >> 8);
    p[7] = static_cast<char>(length & 0xFF);
    const quint16 crc = Crc::modbus(p, kHeaderSize);
    p[8] = static_cast<char>(crc & 0xFF);
    p[9] = static_cast<char>(crc >> 8);
    return f;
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
    m_resyncing = false;
}

QByteArray StreamDecoder::takePending()
{
    const QByteArray out = m_buffer.mid(m_start);
    clear();
    return out;
}

namespace {

bool crcHolds(const char *head, int size)
{
    const quint16 crc = Crc::modbus(head, size - 2);
    return static_cast<quint8>(head[size - 2]) == (crc & 0xFF) && static_cast<quint8>(head[size - 1]) == (crc >> 8);
}

} // namespace

int StreamDecoder::candidateSize(const char *head, int available) const
{
    if (available < 2 || static_cast<quint8>(head[0]) != kAddress)
        return 0;
    const quint8 function = static_cast<quint8>(head[1]);
    if (function == kWrite || function == kRefused)
        return kShortFrameSize;
    if (function != kRead)
        return 0;
    if (available < kHeaderSize)
        return -1; // cannot tell yet
    const int length = (static_cast<quint8>(head[6]) << 8) | static_cast<quint8>(head[7]);
    if (length > kMaxLength)
        return 0;
    return kHeaderSize + length + 2;
}

int StreamDecoder::shortLogPage(const char *head, int available, bool quiet) const
{
    if (static_cast<quint8>(head[1]) != kRead)
        return 0;
    int record = 0;
    if (static_cast<quint8>(head[3]) == kLogPageRegister)
        record = kLogRecordSize;
    else if (static_cast<quint8>(head[3]) == kCellPageRegister && static_cast<quint8>(head[2]) < Registers::kSecondaryBase)
        record = 2;
    else
        return 0;
    for (int size = kShortFrameSize; size <= available; size += record) {
        const bool ends = size == available ? quiet
                                            : (available - size >= kHeaderSize
                                               && candidateSize(head + size, available - size) > 0
                                               && isPlausible(head + size));
        if (ends && crcHolds(head, size))
            return size;
    }
    return 0;
}

StreamDecoder::Result StreamDecoder::next(QByteArray *frame)
{
    for (;;) {
        const int available = m_buffer.size() - m_start;
        const char *head = m_buffer.constData() + m_start;
        if (available < 2)
            return Result::NeedMore;
        int size = candidateSize(head, available);
        if (size < 0)
            return Result::NeedMore;
        if (size > 0 && available >= kHeaderSize && !isPlausible(head))
            size = 0;
        if (size == 0) {
            // Not the start of an expected frame: resynchronise on the next
            // address byte, or keep only the last byte when there is none.
            const int next = m_buffer.indexOf(static_cast<char>(kAddress), m_start + 1);
            m_start = next < 0 ? m_buffer.size() - 1 : next;
            continue;
        }
        if (available < size) {
            const int page = shortLogPage(head, available, false);
            if (page == 0)
                return Result::NeedMore;
            size = page;
        }
        // A frame of its own: never a view into the read buffer, which may be
        // many times its size. A read that holds exactly one frame (the usual
        // case) is handed on as it is.
        if (m_start == 0 && size == m_buffer.size())
            *frame = m_buffer;
        else
            *frame = QByteArray(head, size);
        if (!crcHolds(head, size)) {
            // With the expected headers known, the search goes on inside the
            // damaged frame; without, the whole candidate is passed over.
            m_start += m_plausible ? 1 : size;
            if (m_resyncing)
                continue;
            m_resyncing = true;
            return Result::BadFrame;
        }
        m_resyncing = false;
        m_start += size;
        if (m_start == m_buffer.size())
            clear();
        return Result::Frame;
    }
}

StreamDecoder::Result StreamDecoder::takeOnQuiet(QByteArray *frame, QByteArray *dropped)
{
    dropped->clear();
    const int available = m_buffer.size() - m_start;
    if (available <= 0)
        return Result::NeedMore;
    const char *head = m_buffer.constData() + m_start;
    if (available >= kShortFrameSize && candidateSize(head, available) > 0 && isPlausible(head)) {
        const int page = shortLogPage(head, available, true);
        if (page == available) {
            *frame = QByteArray(head, page);
            clear();
            return Result::Frame;
        }
    }
    // Drop up to the next place where an expected frame could start.
    int next = m_start + 1;
    for (; next < m_buffer.size(); ++next) {
        const char *h = m_buffer.constData() + next;
        const int left = m_buffer.size() - next;
        const int size = candidateSize(h, left);
        if (size < 0 || (size > 0 && (left < kHeaderSize || isPlausible(h))))
            break;
    }
    *dropped = m_buffer.mid(m_start, next - m_start);
    m_start = next;
    if (m_start >= m_buffer.size())
        clear();
    return Result::NeedMore;
}

} // namespace Frame
