// SPDX-License-Identifier: GPL-3.0-or-later
// The frame layer: CRC-16/MODBUS, splitting a received stream into frames,
// and data scrambling.

#include <QCoreApplication>
#include <QJsonObject>

#include "bench/benchcommon.h"
#include "link/frame.h"
#include "link/function.h"

namespace {

const char *const kBench = "bench_frame";

// A linear congruential generator: the same seed always yields the same bytes, and each byte is
// bits 16 to 23 of the state, so each run times identical data.
QByteArray pattern(int n, quint32 seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<char>(seed >> 16);
    }
    return b;
}

// Layout: address, read function, two register bytes, the sequence and the data length each
// big-endian in two bytes, the data, then the CRC from Frame::withCrc; 240 data bytes give 8 + 240
// + 2 = 250 bytes.
QByteArray readAnswer(quint8 high, quint8 low, quint16 sequence, const QByteArray &data)
{
    QByteArray f;
    f.append(static_cast<char>(Frame::kAddress)).append(static_cast<char>(Frame::kRead));
    f.append(static_cast<char>(high)).append(static_cast<char>(low));
    f.append(static_cast<char>(sequence >> 8)).append(static_cast<char>(sequence & 0xFF));
    // Two bytes of length: 240 becomes 0x00 0xF0.
    f.append(static_cast<char>(data.size() >> 8)).append(static_cast<char>(data.size() & 0xFF));
    f.append(data);
    return Frame::withCrc(f);
}

QByteArray ack(quint8 high, quint8 low)
{
    QByteArray f;
    f.append(static_cast<char>(Frame::kAddress)).append(static_cast<char>(Frame::kWrite));
    f.append(static_cast<char>(high)).append(static_cast<char>(low));
    // The length must be given because the literal holds zero bytes, where an append without
    // length would stop.
    f.append("\x00\x01\x00\x02", 4);
    return Frame::withCrc(f);
}

/// A stream of read answers of 8 + 240 + 2 bytes with an acknowledgement after every third one.
QByteArray mixedStream(int frames, int *frameCount)
{
    // For 4000 frames: 4000 answers plus 1333 acknowledgements (at i = 2, 5, …, 3998), so 5333
    // frames and about 4000 × 250 + 1333 × 10 bytes.
    QByteArray s;
    int count = 0;
    for (int i = 0; i < frames; ++i) {
        // The register byte cycles 0 to 5 and the sequence 1 to 4, and each payload is seeded by
        // i, so no two neighbouring answers are alike.
        s.append(readAnswer(static_cast<quint8>(i % 6), 0x44, static_cast<quint16>(i % 4 + 1), pattern(240, i)));
        ++count;
        if (i % 3 == 2) {
            s.append(ack(0xFE, 0x09));
            ++count;
        }
    }
    *frameCount = count;
    return s;
}

// Times the raw Crc::modbus against Function::crc16Modbus, which returns text, on one packet and
// on 1 MiB.
void crc()
{
    const QByteArray packet = pattern(192, 7);
    const QByteArray mib = pattern(1 << 20, 11);
    // Volatile, and XORed each run, so the CRC calls cannot be dropped as unused.
    volatile quint16 sink = 0;
    Function fun;
    QString text;

    Bench::Result r = Bench::run([&] { sink = sink ^ Crc::modbus(packet); });
    // The fourth argument is the amount handled in one run, in the reported unit: 192 bytes as a
    // fraction of a MiB.
    Bench::report(kBench, QStringLiteral("crc_modbus_192B"), r, packet.size() / Bench::kMiB, QStringLiteral("MiB/s"));

    r = Bench::run([&] { sink = sink ^ Crc::modbus(mib); });
    Bench::report(kBench, QStringLiteral("crc_modbus_1MiB"), r, 1.0, QStringLiteral("MiB/s"));

    r = Bench::run([&] { text = fun.crc16Modbus(packet); });
    Bench::report(kBench, QStringLiteral("function_crc16Modbus_192B"), r, packet.size() / Bench::kMiB,
                  QStringLiteral("MiB/s"));

    r = Bench::run([&] { text = fun.crc16Modbus(mib); });
    Bench::report(kBench, QStringLiteral("function_crc16Modbus_1MiB"), r, 1.0, QStringLiteral("MiB/s"));

    // A frame text with its CRC appended, as the request chains build them.
    const QString request = QStringLiteral("01 03 00 44 00 02 00 F0");
    r = Bench::run([&] { text = Frame::textWithCrc(request); });
    Bench::report(kBench, QStringLiteral("frame_textWithCrc_request"), r, 1.0, QStringLiteral("frames/s"));
    (void)sink;
}

/// Splits the whole stream, handed over in reads of chunk bytes (0: one read).
int splitStream(const QByteArray &stream, int chunk)
{
    // A fresh decoder each call, so nothing buffered by one run carries into the next.
    Frame::StreamDecoder decoder;
    QByteArray frame;
    int frames = 0;
    // With chunk 0 the step is the whole stream: one append; an empty stream runs no append at
    // all.
    const int step = chunk > 0 ? chunk : stream.size();
    for (int pos = 0; pos < stream.size(); pos += step) {
        decoder.append(stream.mid(pos, step));
        // Every complete frame is drained after each append; a frame cut by a read boundary stays
        // buffered until the rest arrives.
        while (decoder.next(&frame) == Frame::StreamDecoder::Result::Frame)
            ++frames;
    }
    return frames;
}

void streamDecoder()
{
    // TCP-sized reads (1460 bytes) of a long stream: what a busy link delivers.
    int expected = 0;
    const QByteArray stream = mixedStream(4000, &expected); // about 1 MiB
    const double mib = stream.size() / Bench::kMiB;
    int frames = 0;
    Bench::Result r = Bench::run([&] { frames = splitStream(stream, 1460); });
    // A miscount aborts the run, so a speed is never reported for a decoder that lost or invented
    // frames.
    if (frames != expected)
        qFatal("stream decoder found %d frames of %d", frames, expected);
    // MiB/s is iterations × stream MiB over elapsed seconds, rounded to one decimal by scaling by
    // 10 before qRound64.
    Bench::report(kBench, QStringLiteral("stream_decoder_mixed_1MiB_reads1460"), r, expected, QStringLiteral("frames/s"),
                  {{QStringLiteral("frames"), expected},
                   {QStringLiteral("stream_bytes"), stream.size()},
                   {QStringLiteral("mib_per_s"), qRound64(double(r.iterations) * mib / (r.elapsedNs / 1e9) * 10) / 10.0}});

    // The same frames handed over in one read each (the usual request/answer rhythm).
    r = Bench::run([&] { frames = splitStream(stream, 250); });
    // Reads of 250 bytes match one answer; after the first 10-byte acknowledgement the boundaries
    // shift, so later answers span two reads.
    Bench::report(kBench, QStringLiteral("stream_decoder_mixed_1MiB_reads250"), r, expected, QStringLiteral("frames/s"),
                  {{QStringLiteral("frames"), expected}});

    // Everything in one read: the buffer is compacted after each frame, so the
    // cost per frame grows with what is still buffered behind it.
    for (int n : {250, 1000, 4000}) {
        int count = 0;
        // 250 frames give 250 answers and 83 acknowledgements, 63,330 bytes, labelled 61 KiB by
        // the integer division.
        const QByteArray s = mixedStream(n, &count);
        r = Bench::run([&] { frames = splitStream(s, 0); }, 300);
        if (frames != count)
            qFatal("stream decoder found %d frames of %d", frames, count);
        Bench::report(kBench, QStringLiteral("stream_decoder_one_read_%1KiB").arg(s.size() / 1024), r, count,
                      QStringLiteral("frames/s"), {{QStringLiteral("frames"), count}, {QStringLiteral("stream_bytes"), s.size()}});
    }

    // Resynchronisation over bytes that cannot start a frame (line noise).
    for (int n : {4096, 65536}) {
        // 0x55 filler ends in one valid acknowledgement, so the decoder must skip every filler
        // byte before it finds a frame.
        QByteArray noise(n, '\x55');
        noise.append(ack(0xFE, 0x09));
        r = Bench::run([&] { frames = splitStream(noise, 0); }, 300);
        // The rate counts only the filler bytes, not the closing acknowledgement.
        Bench::report(kBench, QStringLiteral("stream_decoder_resync_%1B_noise").arg(n), r, n / Bench::kMiB,
                      QStringLiteral("MiB/s"));
    }
}

void scrambling()
{
    const QByteArray write = Frame::writeRequest(0x00, 0x41, 1, pattern(240, 3));
    const QByteArray answer = readAnswer(0x00, 0x44, 1, pattern(240, 5));
    QByteArray out;

    // The send direction scrambles a write request; the receive direction unscrambles an answer
    // built the same way as in the stream tests.
    Bench::Result r = Bench::run([&] { out = Frame::scrambleForSend(write); });
    Bench::report(kBench, QStringLiteral("scramble_for_send_250B"), r, 1.0, QStringLiteral("frames/s"));

    r = Bench::run([&] { out = Frame::unscrambleAnswer(answer); });
    Bench::report(kBench, QStringLiteral("unscramble_answer_250B"), r, 1.0, QStringLiteral("frames/s"));

    QByteArray big = pattern(1 << 20, 13);
    r = Bench::run([&] { Frame::xorData(big, Frame::kReceiveKey); });
    Bench::report(kBench, QStringLiteral("xor_data_1MiB"), r, 1.0, QStringLiteral("MiB/s"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bench::silenceDebugOutput();
    // The three groups run one after another, each reporting its own results.
    crc();
    streamDecoder();
    scrambling();
    return 0;
}
