// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/cyclesnapshot.h"

#include "link/blocks.h"
#include "link/fieldreader.h"
#include "live/celltable.h"
#include "live/systemdecoder.h"
#include "logs/logdecoder.h"

namespace History {

namespace {

QString text(const QMap<QString, QVariant> &map, const QString &key)
{
    const auto it = map.constFind(key);
    return it == map.cend() ? QString() : it.value().toString();
}

FieldReader record(const QMap<QString, QVariant> &map, int i)
{
    return FieldReader::fromHex(text(map, Blocks::recordKey(i)));
}

FieldReader frameData(const QMap<QString, QVariant> &map, const Blocks::Block &b)
{
    return FieldReader::frameData(text(map, Blocks::key(b)));
}

TowerValues towerValues(int number, const QMap<QString, QVariant> &map)
{
    TowerValues t;
    t.number = number;
    t.state = int(frameData(map, Blocks::kTowerBlock2).u8(0));
    const FieldReader r130 = record(map, 2);
    const FieldReader r131 = record(map, 3);
    const FieldReader r132 = record(map, 4);
    const FieldReader r133 = record(map, 5);
    t.socTenths = int(r132.u16le(0));
    t.sohTenths = int(r132.u16le(2));
    t.currentTenths = r132.s16le(4);
    t.voltageTenths = int(r133.u16le(4));
    t.batteryVoltageTenths = int(r131.u16le(4));
    t.maxCellMv = int(r133.u16le(0));
    t.minCellMv = int(r133.u16le(2));
    t.maxTempC = r130.s8(4);
    t.minTempC = r130.s8(5);

    const CellTable::Counts counts = CellTable::counts(map);
    t.cellsPerModule = counts.cellsPerModule;
    t.sensorsPerModule = counts.sensorsPerModule;
    t.modules = counts.modules;
    QList<int> cells = CellTable::decodeCellVoltages(text(map, Blocks::key(Blocks::kTowerCellVoltages)));
    const int cellCount = counts.cellsPerModule * counts.modules;
    if (cellCount > 0 && cells.size() > cellCount)
        cells = cells.mid(0, cellCount);
    t.cellsMv.reserve(cells.size());
    for (int mv : qAsConst(cells))
        t.cellsMv.append(qint16(qBound(-32768, mv, 32767)));
    QList<int> temps = CellTable::decodeTemperatures(text(map, Blocks::key(Blocks::kTowerTemperatures)));
    const int sensorCount = counts.sensorsPerModule * counts.modules;
    if (sensorCount > 0 && temps.size() > sensorCount)
        temps = temps.mid(0, sensorCount);
    t.temperaturesC.reserve(temps.size());
    for (int c : qAsConst(temps))
        t.temperaturesC.append(qint8(c));
    return t;
}

} // namespace

QString serialFromBmuMap(const QMap<QString, QVariant> &bmu)
{
    QByteArray serial = frameData(bmu, Blocks::kBmuSerial).bytes(0, 19);
    const int zero = serial.indexOf('\0');
    if (zero >= 0)
        serial.truncate(zero);
    return QString::fromUtf8(serial);
}

Snapshot snapshotFromMaps(const CycleMaps &maps, TimeMs time)
{
    Snapshot s;
    s.time = time;
    const QMap<QString, QVariant> &bmu = maps.bmu;
    s.serial = serialFromBmuMap(bmu);

    const FieldReader clock = frameData(bmu, Blocks::kBmuBlock5);
    if (clock.has(0, 6)) {
        const QDate d(2000 + int(clock.u8(0)), int(clock.u8(1)), int(clock.u8(2)));
        const QTime t(int(clock.u8(3)), int(clock.u8(4)), int(clock.u8(5)));
        if (d.isValid() && t.isValid())
            s.deviceClock = QDateTime(d, t, Qt::UTC);
    }

    SystemValues &v = s.system;
    const FieldReader r128 = record(bmu, 0);
    const FieldReader r130 = record(bmu, 2);
    const FieldReader r131 = record(bmu, 3);
    const FieldReader r132 = record(bmu, 4);
    const FieldReader r134 = record(bmu, 6);
    if (r128.has(6))
        v.state = int(r128.u8(6));
    v.towers = int(frameData(bmu, Blocks::kBmuSystem).u8(4));
    v.batteryVoltageTenths = int(r130.u16le(0));
    v.voltageTenths = int(r130.u16le(2));
    v.currentTenths = r130.s16le(4);
    v.maxCellMv = int(r131.u16le(0));
    v.minCellMv = int(r131.u16le(2));
    v.socTenths = int(r132.u16le(0));
    v.sohTenths = int(r132.u16le(2));
    v.maxTempC = r134.s8(0);
    v.minTempC = r134.s8(1);
    for (int i = 0; i < 6; ++i)
        v.faultBits |= quint64(r128.u8(i)) << (8 * i);
    v.faultTowers = record(bmu, 13).u32le(0);
    v.offlineTowers = quint32(record(bmu, 14).u16le(4)) | (quint32(record(bmu, 15).u16le(4)) << 16);

    const QString bmuVersion = SystemDecoder::runningVersion(text(bmu, Blocks::key(Blocks::kBmuFirmware)));
    if (!bmuVersion.isEmpty())
        s.firmware.insert(QStringLiteral("BMU"), bmuVersion);
    for (auto it = maps.towers.cbegin(); it != maps.towers.cend(); ++it) {
        s.towers.append(towerValues(it.key(), it.value()));
        const QString bms = SystemDecoder::runningVersion(text(it.value(), Blocks::key(Blocks::kTowerBlock4)));
        if (!bms.isEmpty())
            s.firmware.insert(QStringLiteral("BMS%1").arg(it.key()), bms);
        const FieldReader pt = frameData(it.value(), Blocks::kTowerVersions);
        if (pt.has(0, 2))
            s.firmware.insert(QStringLiteral("PT%1").arg(it.key()), QStringLiteral("%1.0").arg(pt.u16le(0)));
    }
    return s;
}

QVector<EventRecord> eventsFromPage(int source, const QString &page)
{
    QVector<EventRecord> out;
    const int count = page.size() / LogDecoder::RecordDigits;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QStringRef digits = page.midRef(i * LogDecoder::RecordDigits, LogDecoder::RecordDigits);
        out.append({source, QByteArray::fromHex(digits.toLatin1())});
    }
    return out;
}

qint64 clockOffsetMs(const QDateTime &deviceClock, TimeMs laptop)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(laptop).toLocalTime();
    return QDateTime(deviceClock.date(), deviceClock.time(), Qt::UTC).toMSecsSinceEpoch()
        - QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch();
}

} // namespace History
