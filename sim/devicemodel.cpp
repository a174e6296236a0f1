// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/devicemodel.h"

#include "link/frame.h"
#include "sim/eventlog.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

// Kept as a constant so that the current and temperature waves below share one value for the
// angular frequency 2π divided by the period.
constexpr double kPi = 3.14159265358979323846;
// The high address byte that selects the BMU; towers are addressed by their index below the tower
// count, and their fault register by 0x80 plus the index.
constexpr quint8 kBmu = 0xFE;
constexpr int kPageBytes = 240;        // one t44 page
constexpr double kPhase = 0.8;         // the current does not start at zero
// readData reports a longer length as unknown, so handle sends no answer at all for such a read.
constexpr int kMaxReadLength = 2048;   // longer reads get no answer
// The two-byte payload of a BMU write to 0x09 that sets m_unlocked; a later read of 0x09 returns
// kConfirmWord only while that flag holds and the scenario asks for confirmation.
const QByteArray kUnlockWord = QByteArray::fromHex("2B4E");
// The four-byte payload of a BMU write to 0x09 that empties every log slot and resets every read
// cursor.
const QByteArray kClearLogsWord = QByteArray::fromHex("DCBA597B");
const QByteArray kConfirmWord = QByteArray::fromHex("613D");

/// A deterministic value in [-1, 1] for a (seed, a, b) triple.
double noise(quint32 seed, quint32 a, quint32 b)
{
    // The seed fills the high 32 bits and the two indices are multiplied by odd 64-bit constants,
    // so neighbouring (a, b) pairs land far apart before the shift-multiply rounds mix them
    // further.
    quint64 x = (quint64(seed) << 32) ^ (quint64(a) * 0x9E3779B97F4A7C15ull) ^ (quint64(b) * 0xC2B2AE3D27D4EB4Full);
    x ^= x >> 31;
    x *= 0x7FB5D329728EA185ull;
    x ^= x >> 27;
    x *= 0x81DADEF4BC2DD44Dull;
    x ^= x >> 33;
    // Only the low 24 bits are kept and mapped linearly: 0 gives -1.0, 0xFFFFFF gives 1.0. The
    // same triple always yields the same value, so each cell and sensor keeps a fixed offset over
    // time.
    return (double(x & 0xFFFFFF) / double(0xFFFFFF)) * 2.0 - 1.0;
}

// Writes the low byte first, e.g. 0x1234 at offset 0 gives bytes 34 12; only the low 16 bits of
// value are used.
void putLe16(QByteArray &b, int offset, int value)
{
    b[offset] = static_cast<char>(value & 0xFF);
    b[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// Two little-endian halves, low half first, so 0x12345678 becomes 78 56 34 12.
void putLe32(QByteArray &b, int offset, quint32 value)
{
    putLe16(b, offset, static_cast<int>(value & 0xFFFF));
    putLe16(b, offset + 2, static_cast<int>(value >> 16));
}

void putU8(QByteArray &b, int offset, int value)
{
    b[offset] = static_cast<char>(value & 0xFF);
}

int tenths(double v)
{
    // Scales to tenths and rounds half away from zero: 12.34 gives 123, -0.05 gives -1.
    return static_cast<int>(std::lround(v * 10.0));
}

QByteArray ipBytes(const QString &dotted)
{
    // Missing parts stay zero, parts beyond the fourth are ignored, a part that is not a number
    // gives 0, and values above 255 keep their low 8 bits (300 gives 44).
    QByteArray out(4, '\0');
    const QStringList parts = dotted.split(QLatin1Char('.'));
    for (int i = 0; i < 4 && i < parts.size(); ++i)
        out[i] = static_cast<char>(parts.at(i).toInt() & 0xFF);
    return out;
}

/// Version block: image A word, image B word (minor, major each), running image in the high nibble.
QByteArray versionBlock(const SimVersion &a, const SimVersion &b, int bank)
{
    // Majors are cut to their low nibble and the bank number goes to the high nibble of byte 4, so
    // bank 2 gives 0x20.
    QByteArray d(6, '\0');
    putU8(d, 0, a.minor);
    putU8(d, 1, a.major & 0x0F);
    putU8(d, 2, b.minor);
    putU8(d, 3, b.major & 0x0F);
    putU8(d, 4, (bank & 0x0F) << 4);
    putU8(d, 5, 3); // boot loader version
    return d;
}

/// Open-circuit cell voltage (mV) of a lithium iron phosphate cell.
double openCircuitMv(double soc)
{
    // A straight line of 1.25 mV per percent plus a steep rise near full and a steep drop near
    // empty: SOC 0 gives about 3015 mV, SOC 50 about 3257 mV, SOC 100 about 3390 mV.
    return 3195.0 + 1.25 * soc + 70.0 * std::exp((soc - 100.0) / 4.0) - 180.0 * std::exp(-soc / 3.0);
}

// Builds the eight header bytes only: address, function, register high and low, then sequence and
// length, both big-endian; callers append data and add the CRC with Frame::withCrc.
QByteArray header(quint8 function, quint8 high, quint8 low, quint16 sequence, int length)
{
    QByteArray h;
    h.append(static_cast<char>(Frame::kAddress));
    h.append(static_cast<char>(function));
    h.append(static_cast<char>(high));
    h.append(static_cast<char>(low));
    h.append(static_cast<char>(sequence >> 8));
    h.append(static_cast<char>(sequence & 0xFF));
    h.append(static_cast<char>((length >> 8) & 0xFF));
    h.append(static_cast<char>(length & 0xFF));
    return h;
}

QString imageTypeName(int type)
{
    // Unknown codes fall back to "type" plus the decimal value, e.g. 0x60 gives "type96".
    switch (type) {
    case 0x10: return QStringLiteral("UA");
    case 0x20: return QStringLiteral("UB");
    case 0x30: return QStringLiteral("SA");
    case 0x40: return QStringLiteral("SB");
    case 0x50: return QStringLiteral("PT");
    case 0x70: return QStringLiteral("LCD");
    default: return QStringLiteral("type%1").arg(type);
    }
}

} // namespace

DeviceModel::DeviceModel(const Scenario &scenario, const QDateTime &startClock)
    : m_scenario(scenario)
{
    // The clock comes from the argument, else from the scenario, else from a fixed default, in
    // that order of preference.
    m_startClock = startClock.isValid() ? startClock : scenario.clock;
    if (!m_startClock.isValid())
        m_startClock = QDateTime(QDate(2024, 6, 1), QTime(12, 0, 0), Qt::UTC);
    // The device clock has no time zone: keep the wall-clock fields as they are.
    m_startClock = QDateTime(m_startClock.date(), m_startClock.time(), Qt::UTC);
    // An aged system: its clock is that many days later.
    m_startClock = m_startClock.addDays(scenario.ageDays);
    m_serialNumber = scenario.serialNumber;
    m_bmuVersionA = scenario.bmuVersionA;
    m_bmuVersionB = scenario.bmuVersionB;

    // Sixteen bytes: inverter code LE16 at 0, port LE16 at 2, then IP, mask and gateway as four
    // bytes each at 4, 8 and 12.
    m_inverterConfig = QByteArray(16, '\0');
    putLe16(m_inverterConfig, 0, scenario.inverterCode);
    putLe16(m_inverterConfig, 2, scenario.inverterPort);
    m_inverterConfig.replace(4, 4, ipBytes(scenario.inverterIp));
    m_inverterConfig.replace(8, 4, ipBytes(scenario.inverterMask));
    m_inverterConfig.replace(12, 4, ipBytes(scenario.inverterGateway));

    // Per-tower lists are appended in scenario order, so list index equals tower number;
    // m_soh.size() is the index of the tower being added at that moment.
    for (const TowerScenario &t : scenario.towers) {
        m_socBase.append(t.soc);
        m_soh.append(scenario.agedSohPercent(m_soh.size(), scenario.ageDays));
        m_towerVersionA.append(t.versionA);
        m_towerVersionB.append(t.versionB);
    }
    // Slot 0 holds the BMU log and slot t+1 the log of tower t; a cursor of -1 means the next page
    // starts at the newest record.
    m_logs.resize(7);
    m_logCursor = QVector<int>(7, -1);
    m_driftCell = scenario.driftCell();
}

QDateTime DeviceModel::clock() const
{
    // After a clock write the time runs on from the written value: written at elapsed 5000 ms and
    // read at 8000 ms, it returns the written time plus 3 s.
    if (m_clockBase.isValid())
        return m_clockBase.addMSecs(m_elapsedMs - m_clockBaseMs);
    return m_startClock.addMSecs(m_elapsedMs);
}

void DeviceModel::startSession()
{
    // Each session starts locked and with every log cursor reset, so the first log page read
    // returns the newest records again.
    m_unlocked = false;
    m_logCursor.fill(-1);
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

QList<QByteArray> DeviceModel::handle(const QByteArray &request)
{
    // Anything shorter than a short frame or not addressed to Frame::kAddress gets an empty list,
    // meaning no answer is sent.
    if (request.size() < Frame::kShortFrameSize || static_cast<quint8>(request.at(0)) != Frame::kAddress)
        return {};
    const quint8 function = static_cast<quint8>(request.at(1));
    const quint8 high = static_cast<quint8>(request.at(2));
    const quint8 low = static_cast<quint8>(request.at(3));
    const quint16 sequence = static_cast<quint16>((static_cast<quint8>(request.at(4)) << 8) | static_cast<quint8>(request.at(5)));
    const int length = (static_cast<quint8>(request.at(6)) << 8) | static_cast<quint8>(request.at(7));

    // A read request carries no data, so it must be exactly a short frame with a valid CRC.
    if (function == Frame::kRead) {
        if (request.size() != Frame::kShortFrameSize || !Frame::crcValid(request))
            return {};
        bool known = false;
        const QByteArray data = readData(high, low, sequence, static_cast<quint16>(length), &known);
        if (!known)
            return {};
        // With echoRequestedLength the header announces the larger of asked and real length: a
        // last cell page of 60 bytes asked with 240 announces 240 while only 60 bytes follow.
        const int echoed = m_scenario.echoRequestedLength ? std::max(length, static_cast<int>(data.size())) : data.size();
        QByteArray answer = header(Frame::kRead, high, low, sequence, echoed);
        answer.append(data);
        answer = Frame::withCrc(answer);
        // Only answers that carry data are scrambled, and the CRC is renewed afterwards so that it
        // covers the scrambled bytes.
        if (m_scenario.scrambling && answer.size() > Frame::kShortFrameSize) {
            Frame::xorData(answer, Frame::kReceiveKey);
            Frame::renewCrc(answer);
        }
        return {answer};
    }

    if (function == Frame::kWrite) {
        // The frame must be exactly header plus the announced data length plus two CRC bytes; any
        // mismatch gets no answer.
        if (request.size() != Frame::kHeaderSize + length + 2 || !Frame::crcValid(request))
            return {};
        QByteArray data = request.mid(Frame::kHeaderSize, length);
        // Scrambled writes are restored by XOR with the transmit key before any payload is
        // checked.
        if (m_scenario.scrambling) {
            for (char &c : data)
                c = static_cast<char>(static_cast<quint8>(c) ^ Frame::kTransmitKey);
        }
        const bool tower = high < towerCount();
        // Firmware transfer start commands: BMU low 0x07, any tower low 0x06, and high 0 low 0x06
        // listed on its own.
        const bool start = (high == kBmu && low == 0x07) || (tower && low == 0x06) || (high == 0x00 && low == 0x06);
        const bool packet = low == 0x41 && (high == kBmu || tower);
        // With m_ignoreFirmwareStart a start frame is dropped before write runs, so no transfer
        // begins and nothing is answered.
        if (start && m_ignoreFirmwareStart)
            return {};
        const bool accepted = !m_refuseWrites && write(high, low, sequence, data);
        // With m_loseFirmwareAckEvery set to 3, accepted packets 3, 6, 9 and so on are stored but
        // get no acknowledgement, so the sender must resend them; receivePacket accepts the
        // resend.
        if (packet && accepted && m_loseFirmwareAckEvery > 0 && ++m_firmwarePackets % m_loseFirmwareAckEvery == 0)
            return {};
        // The answer echoes the request header with no data, carrying the write function when
        // accepted and the refused function otherwise.
        return {Frame::withCrc(header(accepted ? Frame::kWrite : Frame::kRefused, high, low, sequence, length))};
    }
    return {};
}

QByteArray DeviceModel::readData(quint8 high, quint8 low, quint16 sequence, quint16 length, bool *known)
{
    *known = false;
    if (length > kMaxReadLength)
        return {};
    QByteArray data;
    if (high == kBmu) {
        // BMU log pages are sized in whole records from the asked length and returned without
        // padding or cutting.
        if (low == 0x42) {
            *known = true;
            return logPage(0, length / SimLog::kRecordSize);
        }
        data = bmuBlock(low);
        // bmuBlock returns a null array for registers it does not serve, which this turns into no
        // answer.
        if (data.isNull())
            return {};
    } else if (high >= 0x80) {
        // The 0x80-based addresses serve only register 0x84: the tower's system-fault mask as four
        // little-endian bytes.
        const int tower = high - 0x80;
        if (low != 0x84 || tower >= towerCount())
            return {};
        data = QByteArray(4, '\0');
        putLe32(data, 0, m_scenario.towers.at(tower).systemFaults);
    } else {
        if (high >= towerCount())
            return {};
        bool towerKnown = false;
        data = towerBlock(high, low, sequence, length, &towerKnown);
        if (!towerKnown)
            return {};
        if (low == 0x44 || low == 0x42) {
            *known = true;
            return data; // pages keep their own (possibly short) length
        }
    }
    *known = true;
    // E.g. the 24-byte serial block asked with length 20 returns its first 20 bytes; asked with 32
    // it gets 8 zero bytes appended.
    data.resize(length);  // shorter asks are cut, longer ones padded with zeros
    return data;
}

// ---------------------------------------------------------------------------
// Live values
// ---------------------------------------------------------------------------

bool DeviceModel::towerCarriesCurrent(int tower) const
{
    const TowerScenario &t = m_scenario.towers.at(tower);
    // Faulted and skipped towers carry no current and no charge.
    return !t.fault && !t.skipped;
}

double DeviceModel::towerCurrent(int tower) const
{
    if (!towerCarriesCurrent(tower))
        return 0.0;
    const TowerScenario &t = m_scenario.towers.at(tower);
    const double omega = 2.0 * kPi / m_scenario.currentPeriodS;
    // The scenario amplitude is shared among towers: amplitude 30 A, share 1.0 and three towers
    // give a 10 A peak per tower. Each tower is shifted 0.12 rad further in phase.
    const double peak = m_scenario.currentAmplitudeA * t.currentShare / towerCount();
    return peak * std::sin(omega * seconds() + kPhase + 0.12 * tower);
}

double DeviceModel::towerCharge(int tower) const
{
    if (!towerCarriesCurrent(tower))
        return 0.0;
    const TowerScenario &t = m_scenario.towers.at(tower);
    const double omega = 2.0 * kPi / m_scenario.currentPeriodS;
    const double peak = m_scenario.currentAmplitudeA * t.currentShare / towerCount();
    const double phase = kPhase + 0.12 * tower;
    // This is the integral of towerCurrent from time zero, in ampere-seconds, so it is zero at the
    // start and follows the current exactly.
    return peak / omega * (std::cos(phase) - std::cos(omega * seconds() + phase));
}

DeviceModel::TowerLive DeviceModel::towerLive(int tower) const
{
    const TowerScenario &t = m_scenario.towers.at(tower);
    TowerLive live;
    live.currentA = towerCurrent(tower);
    // Ampere-seconds become percent: 36000 A·s is 10 Ah, which on a 100 Ah tower adds 10 %; the
    // result is clamped to 0..100.
    live.soc = qBound(0.0, m_socBase.at(tower) + towerCharge(tower) / 3600.0 / t.capacityAh * 100.0, 100.0);
    live.soh = m_soh.at(tower);

    const quint32 seed = m_scenario.seed;
    const int cells = t.cellsPerModule * t.modules;
    const double ocv = openCircuitMv(live.soc);
    live.cellsMv.resize(cells);
    double sumMv = 0;
    for (int j = 0; j < cells; ++j) {
        // Each cell reads its open-circuit value plus 0.9 mV per ampere and a fixed offset of up
        // to ±7 mV from noise.
        double mv = ocv + 0.9 * live.currentA + 7.0 * noise(seed, static_cast<quint32>(tower), static_cast<quint32>(j));
        if (j == t.highCell)
            mv += t.highCellOffsetMv;
        // Only tower 0 carries the aged drift cell, lowered by an amount that depends on the
        // scenario's age in days.
        if (tower == 0 && j == m_driftCell)
            mv -= Scenario::driftMv(m_scenario.ageDays);
        live.cellsMv[j] = static_cast<int>(std::lround(mv));
        sumMv += live.cellsMv[j];
    }

    const int sensors = t.sensorsPerModule * t.modules;
    const double omegaT = 2.0 * kPi / m_scenario.temperaturePeriodS;
    // Sensors sit 2 °C above ambient plus the tower offset, follow a slow sine swing, and warm by
    // 0.04 °C per ampere of either sign.
    const double base = m_scenario.ambientC + t.temperatureOffsetC + 2.0
        + m_scenario.temperatureSwingC * std::sin(omegaT * seconds() + 0.3 * tower) + 0.04 * std::abs(live.currentA);
    live.temperaturesC.resize(sensors);
    for (int k = 0; k < sensors; ++k) {
        // The seed is changed so that sensor offsets do not repeat the cell offsets of the same
        // indices.
        const double c = base + 1.5 * noise(seed ^ 0x5EED, static_cast<quint32>(tower), static_cast<quint32>(k));
        live.temperaturesC[k] = static_cast<int>(std::lround(c));
    }

    // Indices of the first highest and first lowest cell; records report them 1-based.
    live.maxCell = static_cast<int>(std::max_element(live.cellsMv.cbegin(), live.cellsMv.cend()) - live.cellsMv.cbegin());
    live.minCell = static_cast<int>(std::min_element(live.cellsMv.cbegin(), live.cellsMv.cend()) - live.cellsMv.cbegin());
    // Without sensors the sensor extremes keep the defaults of TowerLive.
    if (sensors > 0) {
        live.maxSensor = static_cast<int>(std::max_element(live.temperaturesC.cbegin(), live.temperaturesC.cend())
                                          - live.temperaturesC.cbegin());
        live.minSensor = static_cast<int>(std::min_element(live.temperaturesC.cbegin(), live.temperaturesC.cend())
                                          - live.temperaturesC.cbegin());
    }
    // Battery voltage is the sum of the rounded cell voltages, in volts.
    live.batteryV = sumMv / 1000.0;
    // Pack voltage is 0.4 V below the battery voltage less 4 mV per ampere, and zero when the
    // tower carries no current.
    live.packV = towerCarriesCurrent(tower) ? live.batteryV - 0.4 - 0.004 * live.currentA : 0.0;
    // State 3 means fault, 2 a current above 1 A in either direction, and 1 otherwise.
    if (t.fault)
        live.state = 3;
    else
        live.state = std::abs(live.currentA) > 1.0 ? 2 : 1;
    return live;
}

// ---------------------------------------------------------------------------
// BMU blocks
// ---------------------------------------------------------------------------

QByteArray DeviceModel::bmuBlock(quint8 low)
{
    const Scenario &s = m_scenario;
    QByteArray d;
    // Each case builds a block of fixed size; unknown registers return a null array so the read
    // goes unanswered.
    switch (low) {
    case 0x02:
        d = QByteArray(6, '\0');
        putU8(d, 0, s.productType);
        putU8(d, 1, s.bmuMcuType);
        putU8(d, 2, s.hardwareVersion);
        putU8(d, 3, 1);                   // BMU address
        putU8(d, 4, towerCount());        // towers in parallel
        putU8(d, 5, 0);
        return d;
    case 0x03: {
        const TowerScenario &t = s.towers.first();
        d = QByteArray(6, '\0');
        putU8(d, 0, s.bmuModuleType);
        putU8(d, 1, s.productType);
        putU8(d, 2, towerCount());
        putU8(d, 3, t.cellsPerModule);
        putU8(d, 4, t.sensorsPerModule);
        putU8(d, 5, t.modules);
        return d;
    }
    case 0x04:
        return versionBlock(m_bmuVersionA, m_bmuVersionB, s.bmuRunningBank);
    case 0x05: {
        const QDateTime c = clock();
        d = QByteArray(6, '\0');
        // The year is sent as an offset from 2000, so 2024 is sent as 24.
        putU8(d, 0, c.date().year() - 2000);
        putU8(d, 1, c.date().month());
        putU8(d, 2, c.date().day());
        putU8(d, 3, c.time().hour());
        putU8(d, 4, c.time().minute());
        putU8(d, 5, c.time().second());
        return d;
    }
    case 0x09: {
        // The confirmation word comes back only after an unlock in this session and when the
        // scenario confirms; otherwise two zero bytes.
        const bool confirmed = m_unlocked && s.confirmUnlock;
        return confirmed ? kConfirmWord : QByteArray(2, '\0');
    }
    case 0x40:
        // The serial is cut to 19 bytes and zero-filled to 24, so at least five zero bytes follow
        // it.
        d = m_serialNumber.toUtf8().left(19);
        d.append(QByteArray(24 - d.size(), '\0'));
        return d;
    case 0x44: {
        // Running BMS firmware, one 4-byte group per BMS hardware type, unused groups FF.
        d = QByteArray(40, '\0');
        // Three 4-byte groups start as FF and the remaining 28 bytes are zero; each distinct MCU
        // type, in tower order, fills one group, up to three.
        d.replace(0, 12, QByteArray(12, '\xFF'));
        QList<int> types;
        for (int i = 0; i < towerCount() && types.size() < 3; ++i) {
            const TowerScenario &t = s.towers.at(i);
            if (types.contains(t.mcuType))
                continue;
            // A tower on bank 2 reports its B version, any other bank its A version; a repeated
            // MCU type keeps the values of its first tower.
            const SimVersion &v = t.runningBank == 2 ? m_towerVersionB.at(i) : m_towerVersionA.at(i);
            const int g = 4 * types.size();
            putU8(d, g, t.mcuType);
            putU8(d, g + 1, t.runningBank);
            putU8(d, g + 2, v.minor);
            putU8(d, g + 3, v.major & 0x0F);
            types.append(t.mcuType);
        }
        return d;
    }
    case 0x46:
        return m_inverterConfig;
    case 0x48:
        return productInformation();
    case 0x80:
        return bmuRecords();
    default:
        return QByteArray();
    }
}

QByteArray DeviceModel::bmuRecords() const
{
    const Scenario &s = m_scenario;
    // 112 bytes hold 16 records of 7 bytes, keys 128 to 143; rec(131) is byte 21.
    QByteArray d(112, '\0');
    auto rec = [](int key) { return 7 * (key - 128); };

    double current = 0;
    double socSum = 0;
    double sohSum = 0;
    double batterySum = 0;
    double packSum = 0;
    int running = 0;
    int online = 0;
    int maxMv = 0;
    int minMv = 65535;
    int maxT = -128;
    int minT = 127;
    quint32 faultTowers = 0;
    quint32 offline = 0;
    quint32 secondarySkip = 0;
    // Fault, offline and skipped-fault-read masks set bit i for tower i.
    for (int i = 0; i < towerCount(); ++i) {
        const TowerScenario &t = s.towers.at(i);
        if (t.fault)
            faultTowers |= 1u << i;
        if (t.skipped)
            offline |= 1u << i;
        if (t.skipSystemFaultRead)
            secondarySkip |= 1u << i;
        if (t.skipped)
            continue;  // offline: the BMU has no values of it
        const TowerLive live = towerLive(i);
        current += live.currentA;
        socSum += live.soc;
        sohSum += live.soh;
        ++online;
        // A faulted but online tower counts toward SOC and SOH averages, not toward voltages or
        // cell extremes.
        if (!towerCarriesCurrent(i))
            continue;
        ++running;
        batterySum += live.batteryV;
        packSum += live.packV;
        maxMv = std::max(maxMv, live.cellsMv.at(live.maxCell));
        minMv = std::min(minMv, live.cellsMv.at(live.minCell));
        if (!live.temperaturesC.isEmpty()) {
            maxT = std::max(maxT, live.temperaturesC.at(live.maxSensor));
            minT = std::min(minT, live.temperaturesC.at(live.minSensor));
        }
    }
    // Without a running tower the sentinel start values (65535, 127, -128) would leak out, so the
    // extremes are sent as zero.
    if (running == 0) {
        minMv = maxMv = 0;
        minT = maxT = 0;
    }
    // Clamped to at least one to avoid dividing by zero; with every tower skipped SOC and SOH come
    // out as 0.
    online = std::max(online, 1);
    const double soc = socSum / online;
    const double battery = running ? batterySum / running : 0.0;
    const double pack = running ? packSum / running : 0.0;

    // 128: BMU fault field (48 bits, little-endian) and the system state.
    for (int i = 0; i < 6; ++i)
        putU8(d, rec(128) + i, static_cast<int>((s.faultBits >> (8 * i)) & 0xFF));
    int state = s.systemState;
    // A negative scenario state is derived: 4 with no running tower, 3 with more than 1 A flowing,
    // else 1.
    if (state < 0)
        state = running == 0 ? 4 : (std::abs(current) > 1.0 ? 3 : 1);
    putU8(d, rec(128) + 6, state);
    // 129: running towers, towers, SOH.
    putU8(d, rec(129), running);
    putU8(d, rec(129) + 1, towerCount());
    putLe16(d, rec(129) + 2, tenths(sohSum / online));
    // 130: battery voltage, output voltage, current (signed), all tenths.
    putLe16(d, rec(130), tenths(battery));
    putLe16(d, rec(130) + 2, tenths(pack));
    // Signed tenths are masked to 16 bits: -2.5 A becomes -25, sent as 0xFFE7.
    putLe16(d, rec(130) + 4, tenths(current) & 0xFFFF);
    // 131: highest and lowest cell voltage (mV); byte 6 update progress of the system firmware.
    putLe16(d, rec(131), maxMv);
    putLe16(d, rec(131) + 2, minMv);
    putLe16(d, rec(131) + 4, maxMv - minMv);
    // 132: SOC and SOH, tenths.
    putLe16(d, rec(132), tenths(soc));
    putLe16(d, rec(132) + 2, tenths(sohSum / online));
    // 133: current limits (A) of the system; byte 6 update progress of the BMS firmware.
    putLe16(d, rec(133), 50 * running);
    putLe16(d, rec(133) + 2, 80 * running);
    // 134: highest and lowest cell temperature, signed bytes.
    putU8(d, rec(134), maxT);
    putU8(d, rec(134) + 1, minT);
    putU8(d, rec(134) + 2, static_cast<int>(std::lround(s.ambientC)));
    // 135: remaining and full energy of the system (0.1 kWh).
    double fullWh = 0;
    for (int i = 0; i < towerCount(); ++i)
        fullWh += s.towers.at(i).capacityAh * battery;
    putLe16(d, rec(135), static_cast<int>(fullWh / 100.0 * soc / 100.0));
    putLe16(d, rec(135) + 2, static_cast<int>(fullWh / 100.0));
    // 136: inverter code of the configured link.
    putU8(d, rec(136), 1);  // inverter link enabled
    putU8(d, rec(136) + 6, static_cast<quint8>(m_inverterConfig.at(0)));
    // 137..140: charge/discharge voltage limits and counters.
    const int cells = s.towers.first().cellsPerModule * s.towers.first().modules;
    // Limits in tenths of a volt from the first tower's cell count at 3.65 V and 2.80 V per cell:
    // 16 cells give 584 and 448.
    putLe16(d, rec(137), cells * 365 / 10);
    putLe16(d, rec(137) + 2, cells * 280 / 10);
    // A counter that starts at 312 and grows by one per elapsed hour.
    putLe16(d, rec(138), 312 + static_cast<int>(m_elapsedMs / 3600000));
    // 141: towers with a fault; 142: second fault mask, offline mask (low half);
    // 143: towers whose register 0x84 is not read, offline mask (high half).
    putLe32(d, rec(141), faultTowers);
    putLe32(d, rec(142), 0);
    // The offline mask is split: its low 16 bits go to record 142, its high 16 bits to record 143.
    putLe16(d, rec(142) + 4, static_cast<int>(offline & 0xFFFF));
    putLe32(d, rec(143), secondarySkip);
    putLe16(d, rec(143) + 4, static_cast<int>(offline >> 16));
    return d;
}

QByteArray DeviceModel::productInformation() const
{
    const Scenario &s = m_scenario;
    QByteArray d(96, '\0');
    // The in-use date lies logDays and ageDays before the start clock, the build date 45 days
    // before that.
    const QDate built = m_startClock.date().addDays(-s.logDays - s.ageDays - 45);
    const QDate inUse = m_startClock.date().addDays(-s.logDays - s.ageDays);
    putU8(d, 0, 1);
    putU8(d, 1, built.year() - 2000);
    putU8(d, 2, built.month());
    putU8(d, 3, built.day());
    putU8(d, 5, inUse.year() - 2000);
    putU8(d, 6, inUse.month());
    putU8(d, 7, inUse.day());

    double capacity = 0;
    double nominalV = 0;
    for (int i = 0; i < towerCount(); ++i) {
        const TowerScenario &t = s.towers.at(i);
        capacity += t.capacityAh;
        // Nominal voltage is 3.2 V per cell of the tower with the most cells.
        nominalV = std::max(nominalV, 3.2 * t.cellsPerModule * t.modules);
    }
    // Days in use include elapsed run time, at 0.92 cycles a day: 100 days and 200 Ah give 92
    // cycles, 14720 Ah charged and 14499 Ah discharged.
    const double days = s.logDays + s.ageDays + m_elapsedMs / 86400000.0;
    const double cycles = days * 0.92;
    const quint32 chargeAh = static_cast<quint32>(cycles * capacity * 0.8);
    const quint32 dischargeAh = static_cast<quint32>(chargeAh * 0.985);
    // Ampere-hours times the nominal voltage give watt-hours; discharged energy takes a further 96
    // % factor.
    putLe32(d, 8, static_cast<quint32>(chargeAh * nominalV));
    putLe32(d, 12, static_cast<quint32>(dischargeAh * nominalV * 0.96));
    putLe32(d, 16, chargeAh);
    putLe32(d, 20, dischargeAh);
    // One deep discharge counted per 40 days in use.
    putLe16(d, 24, static_cast<int>(days / 40));          // deep discharges
    putLe32(d, 26, 35);                                   // high temperature level 3, minutes
    putLe32(d, 30, 12);
    putLe32(d, 34, 0);
    putLe32(d, 38, 0);
    putLe16(d, 42, static_cast<int>(cycles));
    double soc = 0;
    for (int i = 0; i < towerCount(); ++i)
        soc += towerLive(i).soc;
    // The average SOC includes skipped towers, whose live SOC is their base value.
    soc /= towerCount();
    putLe32(d, 44, static_cast<quint32>(capacity * soc / 100.0));
    putLe32(d, 48, static_cast<quint32>(capacity * soc / 100.0 * nominalV));
    putLe16(d, 52, 95);
    putLe32(d, 54, 180);
    putLe16(d, 58, 850 + 20 * towerCount());
    return d;
}

// ---------------------------------------------------------------------------
// Tower blocks
// ---------------------------------------------------------------------------

QByteArray DeviceModel::towerBlock(int tower, quint8 low, quint16 sequence, quint16 length, bool *known)
{
    const TowerScenario &t = m_scenario.towers.at(tower);
    *known = true;
    QByteArray d;
    switch (low) {
    case 0x02: {
        const TowerLive live = towerLive(tower);
        d = QByteArray(6, '\0');
        putU8(d, 0, live.state);
        putU8(d, 1, tower + 1);
        // The relay byte is 0x03 unless the tower is in fault state.
        putU8(d, 2, live.state == 3 ? 0x00 : 0x03);   // main relays closed
        putU8(d, 3, t.alarms.size());
        return d;
    }
    case 0x03:
        d = QByteArray(6, '\0');
        putU8(d, 0, t.moduleType);
        putU8(d, 1, m_scenario.productType);
        putU8(d, 2, tower + 1);
        putU8(d, 3, t.cellsPerModule);
        putU8(d, 4, t.sensorsPerModule);
        putU8(d, 5, t.modules);
        return d;
    case 0x04:
        return versionBlock(m_towerVersionA.at(tower), m_towerVersionB.at(tower), t.runningBank);
    case 0x08:
        d = QByteArray(6, '\0');
        putLe16(d, 0, tenths(m_soh.at(tower)));
        putLe16(d, 2, tenths(t.capacityAh));
        // The same cycle estimate as in productInformation, per tower.
        putLe16(d, 4, static_cast<int>((m_scenario.logDays + m_scenario.ageDays + m_elapsedMs / 86400000.0) * 0.92));
        return d;
    case 0x09:
        d = QByteArray(6, '\0');
        putLe16(d, 0, t.ptVersion);
        putLe16(d, 2, t.moduleType);
        putU8(d, 4, m_scenario.productType);
        return d;
    case 0x0A: {
        // Cells being balanced: those more than 10 mV above the lowest.
        const TowerLive live = towerLive(tower);
        d = QByteArray(6, '\0');
        // E.g. cells 3300, 3305 and 3315 mV: lowest 3300, one cell counts as balancing, spread 15
        // mV.
        const int lowest = live.cellsMv.isEmpty() ? 0 : live.cellsMv.at(live.minCell);
        int balancing = 0;
        for (int mv : live.cellsMv)
            balancing += mv > lowest + 10 ? 1 : 0;
        putLe16(d, 0, balancing);
        putLe16(d, 2, live.cellsMv.isEmpty() ? 0 : live.cellsMv.at(live.maxCell) - lowest);
        return d;
    }
    case 0x0B: {
        const TowerLive live = towerLive(tower);
        d = QByteArray(4, '\0');
        putLe16(d, 0, tenths(live.soc));
        putLe16(d, 2, tenths(live.soh));
        return d;
    }
    case 0x40: {
        // Without its own serial a tower uses the first 12 characters of the BMU serial, "T" and
        // its 1-based number.
        const QByteArray sn = t.serialNumber.isEmpty()
            ? QStringLiteral("%1T%2").arg(m_scenario.serialNumber.left(12)).arg(tower + 1).toUtf8()
            : t.serialNumber.toUtf8();
        d = sn.left(19);
        d.append(QByteArray(24 - d.size(), '\0'));
        return d;
    }
    case 0x4F:
        // Alarm records of 6 bytes; unused records are FF (no alarm).
        d = QByteArray(512, '\xFF');
        for (int i = 0; i < t.alarms.size(); ++i)
            d.replace(6 * i, 6, t.alarms.at(i));
        return d;
    case 0x43: {
        const TowerLive live = towerLive(tower);
        // One byte per sensor, negative values as signed bytes, the rest of the 240 bytes zero.
        d = QByteArray(240, '\0');
        for (int k = 0; k < live.temperaturesC.size(); ++k)
            putU8(d, k, live.temperaturesC.at(k));
        return d;
    }
    case 0x44: {
        // Cell voltages, paged: page n (sequence) holds bytes (n-1)*240 .. n*240; the last one is short.
        const TowerLive live = towerLive(tower);
        QByteArray all(2 * live.cellsMv.size(), '\0');
        for (int j = 0; j < live.cellsMv.size(); ++j)
            putLe16(all, 2 * j, live.cellsMv.at(j));
        // Sequence 0 counts as page 1 and a zero length as 240: 150 cells make 300 bytes, page 1
        // holds bytes 0..239, page 2 the last 60, page 3 is empty.
        const int page = sequence < 1 ? 1 : sequence;
        const int size = length > 0 ? length : kPageBytes;
        return all.mid((page - 1) * size, size);
    }
    case 0x42:
        // Tower logs live one slot above the tower index, after the BMU slot.
        return logPage(tower + 1, length / SimLog::kRecordSize);
    case 0x80:
        return towerRecords(tower);
    default:
        *known = false;
        return QByteArray();
    }
}

QByteArray DeviceModel::towerRecords(int tower) const
{
    const TowerLive live = towerLive(tower);
    const TowerScenario &t = m_scenario.towers.at(tower);
    // 63 bytes hold 9 records of 7 bytes, keys 128 to 136.
    QByteArray d(63, '\0');
    auto rec = [](int key) { return 7 * (key - 128); };
    const bool hasSensors = !live.temperaturesC.isEmpty();

    // 128: alarm count and state.
    putU8(d, rec(128), t.alarms.size());
    // The fault mask fills bytes 1 to 4 of record 128, between the alarm count and the state.
    putLe32(d, rec(128) + 1, t.systemFaults);
    putU8(d, rec(128) + 6, live.state);
    // 129: cells and sensors in the tower.
    putLe16(d, rec(129), live.cellsMv.size());
    putLe16(d, rec(129) + 2, live.temperaturesC.size());
    // 130: sensor numbers of the extremes, then the highest and lowest cell temperature.
    putLe16(d, rec(130), live.maxSensor + 1);
    putLe16(d, rec(130) + 2, live.minSensor + 1);
    putU8(d, rec(130) + 4, hasSensors ? live.temperaturesC.at(live.maxSensor) : 0);
    putU8(d, rec(130) + 5, hasSensors ? live.temperaturesC.at(live.minSensor) : 0);
    // 131: cell numbers of the extremes, battery voltage (tenths).
    putLe16(d, rec(131), live.maxCell + 1);
    putLe16(d, rec(131) + 2, live.minCell + 1);
    putLe16(d, rec(131) + 4, tenths(live.batteryV));
    // 132: SOC, SOH (tenths), current (signed tenths).
    putLe16(d, rec(132), tenths(live.soc));
    putLe16(d, rec(132) + 2, tenths(live.soh));
    putLe16(d, rec(132) + 4, tenths(live.currentA) & 0xFFFF);
    // 133: highest and lowest cell voltage (mV), pack voltage (tenths).
    putLe16(d, rec(133), live.cellsMv.isEmpty() ? 0 : live.cellsMv.at(live.maxCell));
    putLe16(d, rec(133) + 2, live.cellsMv.isEmpty() ? 0 : live.cellsMv.at(live.minCell));
    putLe16(d, rec(133) + 4, tenths(live.packV));
    // 134: charge and discharge current limits (tenths of A).
    putLe16(d, rec(134), live.state == 3 ? 0 : 500);
    putLe16(d, rec(134) + 2, live.state == 3 ? 0 : 800);
    // 135: remaining and full capacity (tenths of Ah).
    putLe16(d, rec(135), tenths(t.capacityAh * live.soc / 100.0));
    putLe16(d, rec(135) + 2, tenths(t.capacityAh));
    // 136: tower address.
    putU8(d, rec(136), tower + 1);
    return d;
}

// ---------------------------------------------------------------------------
// Logs
// ---------------------------------------------------------------------------

void DeviceModel::ensureLogs()
{
    // Logs are generated once, on first use, from the start clock; clearing them later leaves them
    // empty because the flag stays set.
    if (m_logsReady)
        return;
    m_logsReady = true;
    m_logs[0] = SimLog::generateBmuLog(m_scenario, m_startClock);
    for (int t = 0; t < towerCount(); ++t)
        m_logs[t + 1] = SimLog::generateBmsLog(m_scenario, t, m_startClock);
}

QList<QByteArray> DeviceModel::logRecords(int source)
{
    ensureLogs();
    // A source outside the seven slots gives an empty list.
    return source >= 0 && source < m_logs.size() ? m_logs.at(source) : QList<QByteArray>();
}

void DeviceModel::appendLog(int source, int code, const QByteArray &data)
{
    ensureLogs();
    // The record takes the current device clock, which may have been set back by a clock write.
    const QByteArray record = SimLog::makeRecord(clock(), code, data);
    QList<QByteArray> &log = m_logs[source];
    // Keep the log in time order even after the clock was set back.
    auto pos = std::upper_bound(log.begin(), log.end(), record, [](const QByteArray &a, const QByteArray &b) {
        return SimLog::recordTime(a) < SimLog::recordTime(b);
    });
    log.insert(pos, record);
}

QByteArray DeviceModel::logPage(int source, int records)
{
    ensureLogs();
    const QList<QByteArray> &log = m_logs.at(source);
    int &cursor = m_logCursor[source];
    // A reset or stale cursor starts at the newest record.
    if (cursor < 0 || cursor > log.size())
        cursor = log.size();
    QByteArray page;
    // Records are returned newest first and the cursor moves back: with 10 records and 4 per page,
    // pages give 9..6, 5..2, 1..0, then nothing.
    const int take = std::min(records, cursor);
    for (int i = 0; i < take; ++i)
        page.append(log.at(cursor - 1 - i));   // newest first
    cursor -= take;
    return page;
}

// ---------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------

bool DeviceModel::write(quint8 high, quint8 low, quint16 sequence, const QByteArray &data)
{
    // Reads payload bytes as unsigned values; every caller checks the payload size before using
    // it.
    auto byte = [&](int i) { return static_cast<quint8>(data.at(i)); };

    if (high == kBmu) {
        switch (low) {
        case 0x09:
            if (data == kUnlockWord) {
                m_unlocked = true;
                return true;
            }
            if (data == kClearLogsWord) {
                ensureLogs();
                for (QList<QByteArray> &log : m_logs)
                    log.clear();
                m_logCursor.fill(-1);
                return true;
            }
            return false;
        case 0x05: {
            if (data.size() != 6)
                return false;
            // The six bytes are year offset from 2000, month, day, hour, minute, second; an
            // impossible date or time is refused.
            const QDate date(2000 + byte(0), byte(1), byte(2));
            const QTime time(byte(3), byte(4), byte(5));
            if (!date.isValid() || !time.isValid())
                return false;
            // The device clock is rebased; clock() runs on from here.
            m_clockBase = QDateTime(date, time, Qt::UTC);
            m_clockBaseMs = m_elapsedMs;
            QByteArray logData(7, '\0');
            // Log record 77 holds the source byte 2 followed by the six written bytes.
            logData[0] = 2;  // set by the service tool
            logData.replace(1, 6, data);
            appendLog(0, 77, logData);
            return true;
        }
        case 0x40: {
            if (data.isEmpty() || data.size() > 24)
                return false;
            // Up to 24 bytes are accepted; the first 19 are kept and cut at the first zero byte,
            // then logged as record 76.
            QByteArray sn = data.left(19);
            const int zero = sn.indexOf('\0');
            if (zero >= 0)
                sn.truncate(zero);
            m_serialNumber = QString::fromUtf8(sn);
            appendLog(0, 76, sn);
            return true;
        }
        case 0x46:
            if (data.size() != 16)
                return false;
            // The new configuration feeds block 0x46 and byte 6 of BMU record 136.
            m_inverterConfig = data;
            return true;
        case 0x08:
            break;  // log request, below
        case 0x07:
            return startTransfer(high, data);
        case 0x41:
            return receivePacket(high, sequence, data);
        default:
            return false;
        }
    } else if (high < towerCount()) {
        switch (low) {
        case 0x07:
            break;  // log request, below
        case 0x06:
            return startTransfer(high, data);
        case 0x41:
            return receivePacket(high, sequence, data);
        case 0x0B: {
            // The SOC/SOH write needs six bytes ending in 0x57 0x13; the first two pairs are
            // little-endian tenths.
            if (data.size() != 6 || byte(4) != 0x57 || byte(5) != 0x13)
                return false;
            const int soc = byte(0) | (byte(1) << 8);
            const int soh = byte(2) | (byte(3) << 8);
            if (soc > 1000 || soh > 1000)
                return false;
            // The base is chosen so that live SOC equals the written value now: writing 800 when
            // the tower has gained 2 % since start sets the base to 78.
            m_socBase[high] = soc / 10.0 - towerCharge(high) / 3600.0 / m_scenario.towers.at(high).capacityAh * 100.0;
            m_soh[high] = soh / 10.0;
            QByteArray logData(2, '\0');
            // Log record 101 stores whole percents, so 805 tenths is logged as 80.
            logData[0] = static_cast<char>(soc / 10);
            logData[1] = static_cast<char>(soh / 10);
            appendLog(high + 1, 101, logData);
            return true;
        }
        default:
            return false;
        }
    } else {
        return false;
    }

    // Log request: 03, end date year (little-endian), month, day.
    if (data.size() != 5 || byte(0) != 0x03)
        return false;
    const QDate end(byte(1) | (byte(2) << 8), byte(3), byte(4));
    if (!end.isValid())
        return false;
    const int source = high == kBmu ? 0 : high + 1;
    ensureLogs();
    // The limit is midnight at the start of the day after the end date; count is the number of
    // records strictly before it, relying on time order kept by appendLog.
    const QDateTime limit(end.addDays(1), QTime(0, 0), Qt::UTC);
    const QList<QByteArray> &log = m_logs.at(source);
    int count = 0;
    while (count < log.size() && SimLog::recordTime(log.at(count)) < limit)
        ++count;
    // The next log page then starts at the newest record on or before the end date.
    m_logCursor[source] = count;
    return true;
}

bool DeviceModel::startTransfer(quint8 high, const QByteArray &data)
{
    // AB, image type, version minor, version major (or module type, product), packet count (LE).
    if (data.size() != 6 || static_cast<quint8>(data.at(0)) != 0xAB)
        return false;
    const int type = static_cast<quint8>(data.at(1));
    const int count = static_cast<quint8>(data.at(4)) | (static_cast<quint8>(data.at(5)) << 8);
    if (count < 1)
        return false;
    Transfer tr;
    tr.active = true;
    tr.type = type;
    tr.minor = static_cast<quint8>(data.at(2));
    tr.major = static_cast<quint8>(data.at(3));
    tr.count = count;
    if (high == kBmu)
        tr.target = QStringLiteral("BMU");
    else if (type == 0x70)
        tr.target = QStringLiteral("LCD");
    else
        tr.target = QStringLiteral("BMS%1").arg(high + 1);
    // A repeated start command of the same image keeps the packets already received.
    const Transfer current = m_transfers.value(high);
    // An identical restart keeps the packets received so far, so an interrupted upload can resume;
    // any other start replaces the transfer and forgets the finished count.
    if (current.active && current.type == tr.type && current.major == tr.major && current.minor == tr.minor
        && current.count == tr.count)
        return true;
    m_transfers[high] = tr;
    m_finishedCounts.remove(high);
    return true;
}

bool DeviceModel::receivePacket(quint8 high, quint16 sequence, const QByteArray &data)
{
    auto it = m_transfers.find(high);
    // Without an active transfer a packet is accepted only if its sequence lies within the image
    // just finished.
    if (it == m_transfers.end() || !it->active) {
        // A packet of the image just completed, sent again because its
        // acknowledgement was lost: acknowledged, nothing changes.
        return m_finishedCounts.contains(high) && sequence >= 1 && sequence <= m_finishedCounts.value(high)
            && !data.isEmpty();
    }
    // Sequences run from 1 to the announced count; empty packets are refused.
    if (sequence < 1 || sequence > it->count || data.isEmpty())
        return false;
    it->packets[sequence] = data;   // a resent packet replaces the earlier copy
    // The transfer finishes once as many distinct sequences as announced have arrived.
    if (it->packets.size() == it->count)
        finishTransfer(high);
    return true;
}

void DeviceModel::finishTransfer(quint8 high)
{
    // take removes the transfer, so later packets fall to the finished-count check in
    // receivePacket.
    Transfer tr = m_transfers.take(high);
    m_finishedCounts.insert(high, tr.count);
    ReceivedImage image;
    image.target = tr.target;
    image.imageType = imageTypeName(tr.type);
    image.versionMajor = tr.major;
    image.versionMinor = tr.minor;
    image.time = clock();
    for (const QByteArray &p : qAsConst(tr.packets))
        image.data.append(p);
    m_images.append(image);

    // The new image becomes the version of its bank.
    const SimVersion v{tr.major & 0x0F, tr.minor};
    const bool bmsImage = tr.type == 0x30 || tr.type == 0x40;
    if (tr.type == 0x10)
        m_bmuVersionA = v;
    else if (tr.type == 0x20)
        m_bmuVersionB = v;
    // A BMS image sent through the BMU updates every tower; one sent to a tower updates only that
    // tower. Type 0x30 sets bank A, 0x40 bank B.
    for (int t = 0; t < towerCount() && bmsImage; ++t) {
        if (high != kBmu && high != t)
            continue;
        (tr.type == 0x30 ? m_towerVersionA : m_towerVersionB)[t] = v;
    }

    // Logged as the BMU logs a received image: object, version, size, then the update itself.
    static const QMap<int, int> objects{{0x10, 1}, {0x20, 2}, {0x30, 3}, {0x40, 4}, {0x50, 5}};
    // Only images sent to the BMU with a type from the map are logged, as records 69 and 72.
    if (high == kBmu && objects.contains(tr.type)) {
        QByteArray d(6, '\0');
        d[0] = static_cast<char>(objects.value(tr.type));
        d[1] = static_cast<char>(tr.major);
        d[2] = static_cast<char>(tr.minor);
        // Size in KiB, big-endian: 300000 bytes give 292, sent as 01 24.
        d[3] = static_cast<char>((image.data.size() / 1024) >> 8);
        d[4] = static_cast<char>((image.data.size() / 1024) & 0xFF);
        d[5] = 0x0A;
        appendLog(0, 69, d);
        QByteArray u(5, '\0');
        u[0] = d[0];
        u[1] = d[1];
        u[2] = d[2];
        // Byte 4 names the MCU type: the BMU's for types up to 0x20, the first tower's otherwise.
        u[4] = static_cast<char>(tr.type <= 0x20 ? m_scenario.bmuMcuType : m_scenario.towers.first().mcuType);
        appendLog(0, 72, u);
    }
}

QList<DeviceModel::ReceivedImage> DeviceModel::takeReceivedImages()
{
    // Swapping hands over the images and empties the list, so each image is returned only once.
    QList<ReceivedImage> out;
    out.swap(m_images);
    return out;
}
