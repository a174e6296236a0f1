// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry point for the stream decoder: the first byte chooses how
// the rest is cut into reads (one byte at a time, fixed sizes, or sizes taken
// from the data itself) and whether the line goes quiet between reads. Every
// frame handed out must be whole (its size follows from its header), pass
// its CRC, and no byte may be handed out twice.

#include <QByteArray>

#include <cstddef>
#include <QLoggingCategory>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "link/frame.h"

namespace {

void check(bool condition, const char *text, int line)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_stream.cpp:%d: %s\n", line, text);
        std::abort();
    }
}
#define verify(condition) check((condition), #condition, __LINE__)

int frameSize(const QByteArray &f)
{
    const quint8 function = quint8(f.at(1));
    if (function != Frame::kRead)
        return Frame::kShortFrameSize;
    return Frame::kHeaderSize + ((quint8(f.at(6)) << 8) | quint8(f.at(7))) + 2;
}

/// A short last page: a log or cell voltage page that ends on a whole record
/// before the length its header announces.
bool isShortPage(const QByteArray &f)
{
    if (quint8(f.at(1)) != Frame::kRead || f.size() >= frameSize(f))
        return false;
    const quint8 low = quint8(f.at(3));
    const int data = f.size() - Frame::kHeaderSize - 2;
    if (low == Frame::StreamDecoder::kLogPageRegister)
        return data % Frame::StreamDecoder::kLogRecordSize == 0;
    return low == Frame::StreamDecoder::kCellPageRegister && quint8(f.at(2)) < 0x80 && data % 2 == 0;
}

void drain(Frame::StreamDecoder &decoder, qint64 *handedOut, bool quiet)
{
    for (int guard = 0; guard < 1 << 20; ++guard) {
        QByteArray frame;
        const Frame::StreamDecoder::Result r = decoder.next(&frame);
        if (r == Frame::StreamDecoder::Result::NeedMore)
            break;
        verify(frame.size() >= Frame::kShortFrameSize);
        verify(quint8(frame.at(0)) == Frame::kAddress);
        if (r == Frame::StreamDecoder::Result::Frame) {
            verify(Frame::crcValid(frame));
            verify(frame.size() == frameSize(frame) || isShortPage(frame));
            verify(frame.size() <= Frame::kHeaderSize + Frame::StreamDecoder::kMaxLength + 2);
            *handedOut += frame.size();
        }
    }
    if (quiet && decoder.pending() > 0) {
        QByteArray frame, dropped;
        if (decoder.takeOnQuiet(&frame, &dropped) == Frame::StreamDecoder::Result::Frame) {
            // A short last page: it passes its CRC and ends on whole records.
            verify(Frame::crcValid(frame));
            verify(frame.size() == frameSize(frame) || isShortPage(frame));
            const int data = frame.size() - Frame::kHeaderSize - 2;
            verify(data >= 0 && data <= Frame::StreamDecoder::kMaxLength);
            *handedOut += frame.size();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Debug lines cost more than the decoding: off.
    static const bool noDebug = (QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")), true);
    Q_UNUSED(noDebug);
    if (size < 1)
        return 0;
    const quint8 mode = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), int(size - 1));
    Frame::StreamDecoder decoder;
    if (mode & 0x40) {
        // Only headers of the page registers are expected, as during a log read.
        decoder.setPlausible([](const char *head) {
            const quint8 low = quint8(head[3]);
            return quint8(head[1]) != Frame::kRead || low == Frame::StreamDecoder::kLogPageRegister
                || low == Frame::StreamDecoder::kCellPageRegister;
        });
    }
    const bool quiet = mode & 0x80;
    qint64 handedOut = 0;
    int pos = 0;
    int step = 0;
    while (pos < stream.size()) {
        int n;
        switch (mode & 0x3) {
        case 0: n = 1; break;
        case 1: n = 1 + (mode >> 2 & 0xF); break;
        case 2: n = 1 + quint8(stream.at(pos)) % 64; break;
        default: n = stream.size(); break;
        }
        decoder.append(stream.mid(pos, n));
        pos += n;
        drain(decoder, &handedOut, quiet && (++step % 3 == 0));
        verify(handedOut <= pos);
        verify(decoder.pending() >= 0 && decoder.pending() <= pos);
    }
    drain(decoder, &handedOut, quiet);
    verify(handedOut <= stream.size());
    decoder.takePending();
    verify(decoder.pending() == 0);
    return 0;
}
