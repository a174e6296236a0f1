// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/scenario.h"

#include <algorithm>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// An absent value leaves *out as it was. Otherwise the text must be exactly "major.minor" with
// major 0..15 and minor 0..255. For example, "3.16" gives 3 and 16, while "16.0" and "3" are
// rejected. A non-string value becomes empty text, has a single part and fails too.
bool readVersion(const QJsonValue &v, SimVersion *out, QString *error, const QString &where)
{
    if (v.isUndefined())
        return true;
    const QStringList parts = v.toString().split(QLatin1Char('.'));
    bool okMajor = false;
    bool okMinor = false;
    if (parts.size() == 2) {
        out->major = parts.at(0).toInt(&okMajor);
        out->minor = parts.at(1).toInt(&okMinor);
    }
    // The ok flags stay false unless there were exactly two parts, so a wrong number of dots fails
    // here. *out may already be partly written when this returns false.
    if (!okMajor || !okMinor || out->major < 0 || out->major > 15 || out->minor < 0 || out->minor > 255) {
        *error = QStringLiteral("%1: version must be \"major.minor\" (major 0..15, minor 0..255)").arg(where);
        return false;
    }
    return true;
}

// An absent value returns the fallback. The string "B" in any case, or the number 2, gives bank 2;
// any other value, including "A", 1 or "C", gives bank 1.
int readBank(const QJsonValue &v, int fallback)
{
    if (v.isUndefined())
        return fallback;
    const QString s = v.toString().toUpper();
    if (s == QLatin1String("B") || v.toInt() == 2)
        return 2;
    return 1;
}

/// A list of bit numbers ([0, 7]) as a mask.
bool readBits(const QJsonValue &v, int maxBit, quint64 *out, QString *error, const QString &where)
{
    // An absent key keeps the caller's mask, but a present empty array clears it to 0.
    if (v.isUndefined())
        return true;
    quint64 mask = 0;
    const QJsonArray a = v.toArray();
    for (const QJsonValue &bit : a) {
        // toInt(-1) turns non-integer entries into -1 so they fail the range check. Duplicates
        // just set the same bit again; for example, [0, 3, 3] gives mask 0x9.
        const int b = bit.toInt(-1);
        if (b < 0 || b > maxBit) {
            *error = QStringLiteral("%1: bit numbers must be 0..%2").arg(where).arg(maxBit);
            return false;
        }
        // The shift is done on a 64-bit value, so maxBit up to 63 is allowed; callers pass 31 for
        // tower faults and 47 for BMU fault bits.
        mask |= quint64(1) << b;
    }
    *out = mask;
    return true;
}

// Each key overrides the matching TowerScenario field only when present, because every toX call
// falls back to the current value. Range checks run only after all keys are read.
bool readTower(const QJsonObject &o, int index, TowerScenario *t, QString *error)
{
    const QString where = QStringLiteral("towers[%1]").arg(index);
    t->cellsPerModule = o.value(QLatin1String("cellsPerModule")).toInt(t->cellsPerModule);
    t->sensorsPerModule = o.value(QLatin1String("sensorsPerModule")).toInt(t->sensorsPerModule);
    t->modules = o.value(QLatin1String("modules")).toInt(t->modules);
    t->moduleType = o.value(QLatin1String("moduleType")).toInt(t->moduleType);
    t->mcuType = o.value(QLatin1String("mcuType")).toInt(t->mcuType);
    t->capacityAh = o.value(QLatin1String("capacityAh")).toDouble(t->capacityAh);
    t->soc = o.value(QLatin1String("soc")).toDouble(t->soc);
    t->soh = o.value(QLatin1String("soh")).toDouble(t->soh);
    t->currentShare = o.value(QLatin1String("currentShare")).toDouble(t->currentShare);
    t->temperatureOffsetC = o.value(QLatin1String("temperatureOffsetC")).toDouble(t->temperatureOffsetC);
    t->runningBank = readBank(o.value(QLatin1String("runningBank")), t->runningBank);
    t->ptVersion = o.value(QLatin1String("ptVersion")).toInt(t->ptVersion);
    t->serialNumber = o.value(QLatin1String("serialNumber")).toString(t->serialNumber);
    t->fault = o.value(QLatin1String("fault")).toBool(t->fault);
    t->skipped = o.value(QLatin1String("skipped")).toBool(t->skipped);
    t->skipSystemFaultRead = o.value(QLatin1String("skipSystemFaultRead")).toBool(t->skipSystemFaultRead);
    t->highCell = o.value(QLatin1String("highCell")).toInt(t->highCell);
    t->highCellOffsetMv = o.value(QLatin1String("highCellOffsetMv")).toInt(t->highCellOffsetMv);
    if (!readVersion(o.value(QLatin1String("versionA")), &t->versionA, error, where + QLatin1String(".versionA"))
        || !readVersion(o.value(QLatin1String("versionB")), &t->versionB, error, where + QLatin1String(".versionB")))
        return false;
    // The 64-bit reader starts from the current faults, and maxBit 31 guarantees the mask fits the
    // 32-bit field after the cast.
    quint64 faults = t->systemFaults;
    if (!readBits(o.value(QLatin1String("systemFaults")), 31, &faults, error, where + QLatin1String(".systemFaults")))
        return false;
    t->systemFaults = static_cast<quint32>(faults);

    // Each alarm is a hex string that must decode to exactly 6 bytes. Alarms are appended after
    // any the tower already holds.
    const QJsonArray alarms = o.value(QLatin1String("alarms")).toArray();
    for (const QJsonValue &a : alarms) {
        const QByteArray rec = QByteArray::fromHex(a.toString().toLatin1());
        if (rec.size() != 6) {
            *error = QStringLiteral("%1.alarms: each alarm is 6 bytes of hex (code p1..p5)").arg(where);
            return false;
        }
        t->alarms.append(rec);
    }
    // 85 records take 510 bytes and fit the 512-byte block, while 86 would need 516.
    if (t->alarms.size() > 85) {
        *error = QStringLiteral("%1.alarms: at most 85 records fit the 512-byte block").arg(where);
        return false;
    }

    // These products are formed before the 1..255 checks, so at most 255 × 255 = 65025, which fits
    // an int. For example, 16 cells × 30 modules = 480 passes, but × 31 = 496 is rejected.
    const int cells = t->cellsPerModule * t->modules;
    const int sensors = t->sensorsPerModule * t->modules;
    if (t->cellsPerModule < 1 || t->cellsPerModule > 255 || t->sensorsPerModule < 0 || t->sensorsPerModule > 255
        || t->modules < 1 || t->modules > 255 || cells > 480 || sensors > 240) {
        *error = QStringLiteral("%1: at most 480 cells (four t44 pages of 240 bytes) and 240 sensors per tower").arg(where);
        return false;
    }
    // Zero or negative capacity is rejected; the default passes unless the JSON overrides it.
    if (t->capacityAh <= 0) {
        *error = QStringLiteral("%1.capacityAh must be positive").arg(where);
        return false;
    }
    return true;
}

} // namespace

// The result is built in a local Scenario and copied to *out only at the end, so *out is untouched
// on any error. Missing sections become empty objects, and their fields keep Scenario's defaults.
bool Scenario::fromJson(const QByteArray &json, Scenario *out, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // A valid JSON array or scalar also fails here; in that case parseError reports no parse
    // error, so the message shows Qt's "no error" text.
    if (doc.isNull() || !doc.isObject()) {
        *error = QStringLiteral("not a JSON object: %1").arg(parseError.errorString());
        return false;
    }
    const QJsonObject o = doc.object();
    Scenario s;
    s.name = o.value(QLatin1String("name")).toString(s.name);
    s.description = o.value(QLatin1String("description")).toString();
    s.seed = static_cast<quint32>(o.value(QLatin1String("seed")).toDouble(s.seed));
    const QString clock = o.value(QLatin1String("clock")).toString();
    // An absent or empty clock leaves s.clock at its default, which main replaces with --clock or
    // the current time when invalid.
    if (!clock.isEmpty()) {
        s.clock = QDateTime::fromString(clock, Qt::ISODate);
        if (!s.clock.isValid()) {
            *error = QStringLiteral("clock: expected \"yyyy-MM-ddTHH:mm:ss\"");
            return false;
        }
    }

    const QJsonObject device = o.value(QLatin1String("device")).toObject();
    s.scrambling = device.value(QLatin1String("scrambling")).toBool(s.scrambling);
    s.confirmUnlock = device.value(QLatin1String("confirmUnlock")).toBool(s.confirmUnlock);
    s.echoRequestedLength = device.value(QLatin1String("echoRequestedLength")).toBool(s.echoRequestedLength);

    const QJsonObject bmu = o.value(QLatin1String("bmu")).toObject();
    s.productType = bmu.value(QLatin1String("productType")).toInt(s.productType);
    s.bmuMcuType = bmu.value(QLatin1String("mcuType")).toInt(s.bmuMcuType);
    s.hardwareVersion = bmu.value(QLatin1String("hardwareVersion")).toInt(s.hardwareVersion);
    s.bmuModuleType = bmu.value(QLatin1String("moduleType")).toInt(s.bmuModuleType);
    s.bmuRunningBank = readBank(bmu.value(QLatin1String("runningBank")), s.bmuRunningBank);
    s.serialNumber = bmu.value(QLatin1String("serialNumber")).toString(s.serialNumber);
    s.systemState = bmu.value(QLatin1String("systemState")).toInt(s.systemState);
    if (!readVersion(bmu.value(QLatin1String("versionA")), &s.bmuVersionA, error, QStringLiteral("bmu.versionA"))
        || !readVersion(bmu.value(QLatin1String("versionB")), &s.bmuVersionB, error, QStringLiteral("bmu.versionB"))
        || !readBits(bmu.value(QLatin1String("faultBits")), 47, &s.faultBits, error, QStringLiteral("bmu.faultBits")))
        return false;
    // The limit counts UTF-8 bytes, not characters: 19 ASCII characters pass, but multi-byte
    // characters use up the 19 faster.
    if (s.serialNumber.toUtf8().size() > 19) {
        *error = QStringLiteral("bmu.serialNumber: at most 19 bytes");
        return false;
    }

    const QJsonObject inv = o.value(QLatin1String("inverter")).toObject();
    s.inverterCode = inv.value(QLatin1String("code")).toInt(s.inverterCode);
    s.inverterPort = inv.value(QLatin1String("port")).toInt(s.inverterPort);
    s.inverterIp = inv.value(QLatin1String("ip")).toString(s.inverterIp);
    s.inverterMask = inv.value(QLatin1String("mask")).toString(s.inverterMask);
    s.inverterGateway = inv.value(QLatin1String("gateway")).toString(s.inverterGateway);

    const QJsonObject motion = o.value(QLatin1String("motion")).toObject();
    s.currentAmplitudeA = motion.value(QLatin1String("currentAmplitudeA")).toDouble(s.currentAmplitudeA);
    s.currentPeriodS = motion.value(QLatin1String("currentPeriodS")).toDouble(s.currentPeriodS);
    s.ambientC = motion.value(QLatin1String("ambientC")).toDouble(s.ambientC);
    s.temperatureSwingC = motion.value(QLatin1String("temperatureSwingC")).toDouble(s.temperatureSwingC);
    s.temperaturePeriodS = motion.value(QLatin1String("temperaturePeriodS")).toDouble(s.temperaturePeriodS);
    // Both periods must be above zero, so a zero or negative period never reaches the model.
    if (s.currentPeriodS <= 0 || s.temperaturePeriodS <= 0) {
        *error = QStringLiteral("motion: periods must be positive");
        return false;
    }

    const QJsonObject logs = o.value(QLatin1String("logs")).toObject();
    s.logDays = logs.value(QLatin1String("days")).toInt(s.logDays);
    // logs.days must be 1..3650; an absent key keeps the default, which must itself fall in this
    // range.
    if (s.logDays < 1 || s.logDays > 3650) {
        *error = QStringLiteral("logs.days must be 1..3650");
        return false;
    }

    const QJsonArray towers = o.value(QLatin1String("towers")).toArray();
    // The first invalid tower stops the load, and its index appears in the error as towers[i].
    for (int i = 0; i < towers.size(); ++i) {
        TowerScenario t;
        if (!readTower(towers.at(i).toObject(), i, &t, error))
            return false;
        s.towers.append(t);
    }
    // An empty or missing towers array still yields one default tower, so towers.first() in
    // driftCell always has an element.
    if (s.towers.isEmpty())
        s.towers.append(TowerScenario());
    // At most six towers, matching tower indexes 0..5.
    if (s.towers.size() > 6) {
        *error = QStringLiteral("towers: at most 6");
        return false;
    }
    *out = s;
    return true;
}

// An index outside the list starts from 100 %. SOH falls linearly by 0.008 plus 0.002 × tower
// index percentage points per day, with no lower bound. For example, tower 1 starting at 98 and
// aged 100 days gives 98 − 0.010 × 100 = 97. Zero or negative days return the start value.
double Scenario::agedSohPercent(int tower, double days) const
{
    const double start = tower >= 0 && tower < towers.size() ? towers.at(tower).soh : 100.0;
    return days > 0 ? start - (0.008 + 0.002 * tower) * days : start;
}

// Uses the first tower only. max(1, …) keeps the modulo away from zero. The unsigned arithmetic
// wraps rather than overflowing; for example, seed 3 with 32 cells gives (21 + 5) % 32 = 26. If
// that is the high cell, the next cell is taken, wrapping to 0 at the end.
int Scenario::driftCell() const
{
    const TowerScenario &t = towers.first();
    const int cells = std::max(1, t.cellsPerModule * t.modules);
    int cell = int((seed * 7u + 5u) % quint32(cells));
    // Not the cell that already runs high: the drifting one is a different fault.
    if (cell == t.highCell)
        cell = (cell + 1) % cells;
    return cell;
}

// Open failures report the path and Qt's error text, and parse or validation errors get the path
// put in front, so every message names the file.
bool Scenario::fromFile(const QString &path, Scenario *out, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    if (!fromJson(file.readAll(), out, error)) {
        *error = QStringLiteral("%1: %2").arg(path, *error);
        return false;
    }
    return true;
}
