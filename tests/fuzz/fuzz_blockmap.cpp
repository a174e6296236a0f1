// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry point for the decoders of the live data: the input becomes
// a raw block map of the BMU or a tower (keys the poll cycle emits, values of
// any length and content, also odd digit counts and non-hex characters) that
// goes through the system value decoder and the cell table functions.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "live/celltable.h"
#include "live/systemdecoder.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

const char *const kKeys[] = {"2",   "3",   "4",   "5",   "8",   "9",   "10",  "15",  "64",  "67",  "68",
                             "128", "129", "130", "131", "132", "133", "134", "135", "136", "137", "138",
                             "139", "140", "141", "142", "143", "sf_132"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = (qInstallMessageHandler(quiet), true);
    Q_UNUSED(installed);
    if (size < 2)
        return 0;
    const int index = data[0] % 8; // 0 the BMU, 1..6 a tower, 7 out of range
    const bool rawText = data[1] & 1;
    QMap<QString, QVariant> map;
    size_t pos = 2;
    while (pos + 2 <= size) {
        const QString key = QString::fromLatin1(kKeys[data[pos] % (sizeof kKeys / sizeof *kKeys)]);
        const size_t length = qMin<size_t>(data[pos + 1] * 4u, size - pos - 2);
        const QByteArray value(reinterpret_cast<const char *>(data + pos + 2), int(length));
        // Hex texts as the poll emits them, or any characters at all.
        map.insert(key, rawText ? QString::fromLatin1(value) : QString::fromLatin1(value.toHex().toUpper()));
        pos += 2 + length;
    }

    SystemDecoder decoder;
    QMap<QString, QVariant> bmu;
    bmu.insert(QStringLiteral("2"), QStringLiteral("0103FE020001000600060000000000000000"));
    decoder.decode(0, bmu);
    bool dropped = false;
    decoder.decode(index, map, &dropped);
    SystemDecoder::runningVersion(map.value(QStringLiteral("4")).toString());

    const CellTable::Counts counts = CellTable::counts(map);
    CellTable::summary(map);
    CellTable::layoutKind(counts.cellsPerModule);
    // The layout and fill grow with the counts: keep them to what a tower can hold.
    if (counts.cellsPerModule <= 64 && counts.sensorsPerModule <= 64 && counts.modules <= 64) {
        CellTable::layout(counts);
        const QList<int> volts = CellTable::decodeCellVoltages(map.value(QStringLiteral("68")).toString());
        const QList<int> temps = CellTable::decodeTemperatures(map.value(QStringLiteral("67")).toString());
        CellTable::fill(counts, volts, temps);
        for (int i = 0; i < volts.size() && i < 512; ++i)
            CellTable::cellVoltagePosition(counts, i);
        for (int i = 0; i < temps.size() && i < 512; ++i)
            CellTable::temperaturePosition(counts, i);
    }
    CellTable::alarmText(map.value(QStringLiteral("15")).toString());
    CellTable::systemFaultText(map.value(QStringLiteral("sf_132")).toString());
    CellTable::messageText(map);
    CellTable::rawDataTable(index, map);
    return 0;
}
