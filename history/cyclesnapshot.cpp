// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/cyclesnapshot.h"

#include "link/blocks.h"
#include "link/fieldreader.h"
#include "live/celltable.h"
#include "live/statustexts.h"
#include "live/systemdecoder.h"
#include "logs/logdecoder.h"

namespace History {

namespace {

using Blocks::text;

// A record as the live page reads it (a final odd digit kept, as the hex routines read it).
FieldReader record(const QMap<QString, QVariant> &map, int i)
{
    return FieldReader::fromBlock(text(map, Blocks::recordKey(i)));
}

FieldReader frameData(const QMap<QString, QVariant> &map, const Blocks::Block &b)
{
    return FieldReader::frameData(text(map, Blocks::key(b)));
}

// Builds one tower's values from its raw map. The scalar fields come from records 2 to 5 and
// kTowerBlock2. The cell voltages and temperatures come from their own blocks and are cut to the
// counts CellTable reports for the same map.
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
    // Only the current is read as a signed word; voltages, SOC and SOH are unsigned, so a negative
    // current keeps its sign.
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
    // The expected count is cells per module times modules; with 16 cells and 3 modules a decoded
    // list of 50 is cut to 48. A count of 0 leaves the list whole, and a shorter list is never
    // padded.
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
    // The cut at the first zero byte drops the padding after a short serial: ten characters
    // followed by zero bytes give a ten-character string. Without any zero byte, all 19 bytes are
    // kept.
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
    // The six clock bytes are year since 2000, month, day, hour, minute and second. A short block
    // or any out-of-range field leaves deviceClock invalid, and recordCycle then stores no clock
    // offset.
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
    // Only the state is guarded by a length check; the other fields are read without one.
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
    // The word at offset 4 of record 14 gives the low 16 bits and that of record 15 the high 16,
    // making one 32-bit mask.
    v.offlineTowers = quint32(record(bmu, 14).u16le(4)) | (quint32(record(bmu, 15).u16le(4)) << 16);

    const QString bmuVersion = SystemDecoder::runningVersion(text(bmu, Blocks::key(Blocks::kBmuFirmware)));
    // A firmware key is added only when a running version was decoded, so a missing block leaves
    // no entry.
    if (!bmuVersion.isEmpty())
        s.firmware.insert(QStringLiteral("BMU"), bmuVersion);
    // QMap iterates in ascending tower number, so s.towers comes out sorted by number.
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
    // Integer division drops a trailing partial record: with 64-digit records, a page of 130
    // digits yields 2 records and the last 2 digits are ignored.
    const int count = page.size() / LogDecoder::RecordDigits;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QStringRef digits = page.midRef(i * LogDecoder::RecordDigits, LogDecoder::RecordDigits);
        // Each chunk of hex digits becomes its raw bytes, tagged with the page's source.
        out.append({source, QByteArray::fromHex(digits.toLatin1())});
    }
    return out;
}

qint64 clockOffsetMs(const QDateTime &deviceClock, TimeMs laptop)
{
    // Both clocks are turned into UTC-tagged times built from the date and time they show, so only
    // the shown wall-clock values are compared. A device showing five seconds later than the
    // laptop's local time gives +5000.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(laptop).toLocalTime();
    return QDateTime(deviceClock.date(), deviceClock.time(), Qt::UTC).toMSecsSinceEpoch()
        - QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch();
}

Snapshot snapshotFromCycle(const CycleSnapshot &cycle, TimeMs time)
{
    CycleMaps maps;
    maps.bmu = cycle.bmuRaw;
    for (const TowerInCycle &t : cycle.towers) {
        // Towers that did not answer, or whose reading is invalid, add no map and so no
        // TowerValues or firmware entry. A tower number listed twice keeps the last map, since
        // insert replaces.
        if (t.answered && t.reading.isValid())
            maps.towers.insert(t.tower, t.reading.raw);
    }
    return snapshotFromMaps(maps, time);
}

namespace {

QString configText(const QMap<QString, QString> &values)
{
    if (values.isEmpty())
        return QString();
    // A missing or non-numeric "Inverter" value reads as code 0. The network fields are appended
    // only for a code StatusTexts has a name for.
    const int code = values.value(QStringLiteral("Inverter")).toInt();
    QString text = QStringLiteral("Inverter=%1 (%2)").arg(StatusTexts::inverterName(code)).arg(code);
    if (StatusTexts::hasInverterName(code))
        text += QStringLiteral(", Port=%1, Ip=%2, Mask=%3, Gateway=%4")
                    .arg(values.value(QStringLiteral("Port")), values.value(QStringLiteral("Ip")),
                         values.value(QStringLiteral("Mask")), values.value(QStringLiteral("Gateway")));
    return text;
}

QString socText(const QMap<QString, QString> &values, double scale)
{
    // No "SOC" key gives an empty text; a missing "SOH" prints as 0.
    if (!values.contains(QStringLiteral("SOC")))
        return QString();
    // Both values are divided by the scale, so 500 read with scale 10 and 50 written with scale 1
    // both print as 50.
    return QStringLiteral("SOC %1 %, SOH %2 %")
        .arg(values.value(QStringLiteral("SOC")).toDouble() / scale)
        .arg(values.value(QStringLiteral("SOH")).toDouble() / scale);
}

} // namespace

std::optional<Action> actionFromService(const ServiceAction &s)
{
    Action a;
    QString failure;
    switch (s.outcome) {
    case ServiceAction::Outcome::Pending:
        // A pending action gives nullopt, so the caller records nothing until it ends.
        return std::nullopt;
    case ServiceAction::Outcome::Done:
        a.outcome = Outcome::Done;
        break;
    case ServiceAction::Outcome::Refused:
        a.outcome = Outcome::Refused;
        failure = QStringLiteral("the device refused the write");
        break;
    case ServiceAction::Outcome::TimedOut:
        a.outcome = Outcome::NoAnswer;
        failure = QStringLiteral("no answer in time");
        break;
    case ServiceAction::Outcome::Disconnected:
        a.outcome = Outcome::Failed;
        failure = QStringLiteral("connection lost");
        break;
    case ServiceAction::Outcome::Failed:
        a.outcome = Outcome::Failed;
        break;
    }
    // The outcome's default text is used only when the service gave no detail; Done and Failed
    // have none, so their detail can stay empty.
    a.detail = s.detail.isEmpty() ? failure : s.detail;
    a.target = s.target;
    const auto value = [](const QMap<QString, QString> &values, const char *key) {
        return values.value(QLatin1String(key));
    };
    switch (s.kind) {
    case ServiceAction::Kind::FirmwareUpdate: {
        a.kind = ActionKind::FirmwareUpdate;
        a.before = value(s.before, "Version");
        a.after = value(s.after, "Version");
        const QString image = value(s.after, "Image");
        // The image name is put in front of the detail: image "x.bin" with detail "no answer in
        // time" gives "x.bin: no answer in time".
        a.detail = a.detail.isEmpty() ? image : image + QStringLiteral(": ") + a.detail;
        break;
    }
    case ServiceAction::Kind::SettingsWrite:
        a.kind = ActionKind::SettingsWrite;
        a.before = configText(s.before);
        a.after = configText(s.after);
        if (a.target.isEmpty())
            a.target = QStringLiteral("inverter link");
        break;
    case ServiceAction::Kind::SocCalibration:
        a.kind = ActionKind::SocCalibration;
        a.before = socText(s.before, 10.0);
        a.after = socText(s.after, 1.0);
        break;
    case ServiceAction::Kind::ClockSet:
        a.kind = ActionKind::ClockSet;
        a.before = value(s.before, "Clock");
        a.after = value(s.after, "Clock");
        if (a.target.isEmpty())
            a.target = QStringLiteral("BMU");
        break;
    case ServiceAction::Kind::SerialNumberWrite:
        a.kind = ActionKind::SerialWrite;
        a.before = value(s.before, "SerialNumber");
        a.after = value(s.after, "SerialNumber");
        if (a.target.isEmpty())
            a.target = QStringLiteral("BMU");
        break;
    case ServiceAction::Kind::LogClearing:
        a.kind = ActionKind::LogClear;
        if (a.target.isEmpty())
            a.target = QStringLiteral("All");
        break;
    }
    const QDateTime at = s.endedAt.isValid() ? s.endedAt : s.startedAt;
    // The end time is preferred, then the start time, then the current time when neither is valid.
    a.time = at.isValid() ? at.toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    // The serial number before a serial number write names the system it was done on.
    a.serial = s.identity.serialNumber;
    a.role = s.role;
    return a;
}

} // namespace History
