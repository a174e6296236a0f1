// SPDX-License-Identifier: GPL-3.0-or-later
// The transfer list of the largest firmware image (12,582,720 bytes, 65535
// packets of 192 bytes), beside a floor measured in the same run: a bare loop
// that hex-encodes the same bytes into frames of the same layout (header,
// data, CRC-16/MODBUS) and keeps nothing. Goal: at most 0.3 s and 150 MB peak.

#include <QCoreApplication>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstring>

#include "bench/benchcommon.h"
#include "link/function.h"
#include "update/firmwarefiles.h"
#include "update/firmwareupdater.h"

namespace {

const char *const kBench = "bench_firmware";

QByteArray image(int n)
{
    QByteArray b(n, '\0');
    quint32 seed = 12345;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        b[i] = static_cast<char>(seed >> 24);
    }
    return b;
}

/// The floor: every packet frame built and hex-encoded into one reused buffer.
qint64 hexFloor(const QByteArray &data)
{
    static const char digits[] = "0123456789abcdef";
    char frame[8 + FirmwareFiles::kPacketSize];
    QByteArray text(2 * int(sizeof frame) + 4, '\0');
    qint64 sink = 0;
    const int size = data.size();
    for (int offset = 0, n = 1; offset < size; offset += FirmwareFiles::kPacketSize, ++n) {
        const int length = qMin(FirmwareFiles::kPacketSize, size - offset);
        frame[0] = 0x01;
        frame[1] = 0x10;
        frame[2] = char(0xFE);
        frame[3] = 0x41;
        frame[4] = char(n >> 8);
        frame[5] = char(n);
        frame[6] = char(length >> 8);
        frame[7] = char(length);
        std::memcpy(frame + 8, data.constData() + offset, size_t(length));
        const quint16 crc = Crc::modbus(frame, 8 + length);
        char *p = text.data();
        for (int i = 0; i < 8 + length; ++i) {
            *p++ = digits[quint8(frame[i]) >> 4];
            *p++ = digits[quint8(frame[i]) & 0x0F];
        }
        sink += p[-1] + crc;
    }
    return sink;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Bench::silenceDebugOutput();

    const int size = int(FirmwareFiles::kMaxImageSize);
    const QByteArray data = image(size);
    const QString name = QStringLiteral("D71UA-3.17-3-") + FirmwareFiles::crcText(data);
    const qint64 baseKiB = Bench::peakRssKiB();

    // The list first, so the process peak is the list's own.
    int elements = 0;
    Bench::Result build = Bench::run(
        [&] { elements = FirmwareFiles::buildTransferList(name, data).size(); }, 1500);
    const qint64 peakKiB = Bench::peakRssKiB();

    qint64 sink = 0;
    const Bench::Result floor = Bench::run([&] { sink += hexFloor(data); }, 1500);

    const double ratio = floor.nsPerOp() > 0 ? build.nsPerOp() / floor.nsPerOp() : 0.0;
    Bench::report(kBench, QStringLiteral("transfer_list_12582720B"), build, double(size) / Bench::kMiB,
                  QStringLiteral("MiB/s"),
                  {{QStringLiteral("elements"), elements},
                   {QStringLiteral("seconds"), build.nsPerOp() / 1e9},
                   {QStringLiteral("peak_mib"), double(peakKiB) / 1024.0},
                   {QStringLiteral("peak_above_image_mib"), double(peakKiB - baseKiB) / 1024.0},
                   {QStringLiteral("ratio_to_floor"), ratio},
                   {QStringLiteral("goal_seconds"), 0.3},
                   {QStringLiteral("goal_peak_mib"), 150}});
    Bench::report(kBench, QStringLiteral("floor_hex_frames_12582720B"), floor, double(size) / Bench::kMiB,
                  QStringLiteral("MiB/s"),
                  {{QStringLiteral("seconds"), floor.nsPerOp() / 1e9}, {QStringLiteral("sink"), double(sink & 0xFF)}});

    // The updater's whole path: read the file, check it, build the list.
    QTemporaryDir dir;
    QFile file(dir.filePath(name + QStringLiteral(".bin")));
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return 1;
    file.close();
    FirmwareUpdater updater;
    const Bench::Result load =
        Bench::run([&] { elements = updater.buildTransferFrames(file.fileName()).size(); }, 1500);
    Bench::report(kBench, QStringLiteral("updater_file_to_list_12582720B"), load, double(size) / Bench::kMiB,
                  QStringLiteral("MiB/s"),
                  {{QStringLiteral("elements"), elements},
                   {QStringLiteral("seconds"), load.nsPerOp() / 1e9},
                   {QStringLiteral("peak_mib"), double(Bench::peakRssKiB()) / 1024.0}});
    return 0;
}
