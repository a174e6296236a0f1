// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/eventlog.h"

#include "sim/scenario.h"

#include <QRandomGenerator>

#include <algorithm>

namespace SimLog {

namespace {

/// Collects records in any order and hands them back sorted by time.
class LogBuilder
{
public:
    // The window is half-open: records from start up to, but not including, end are kept.
    LogBuilder(const QDateTime &start, const QDateTime &end) : m_start(start), m_end(end) {}

    /// Records before the commissioning or from the future are left out.
    void add(const QDateTime &time, int code, const QByteArray &data)
    {
        // A record stamped exactly at end is dropped, as is anything before start. The generators
        // use a start of 08:00 on the first day, so the 00:00 records of that day never appear.
        if (time < m_start || time >= m_end)
            return;
        // The order field is the insertion index. It breaks ties between records with equal times,
        // because std::sort is not stable. For example, codes 64 and 65 added at the same second
        // come out as 64 then 65.
        m_entries.append({time, m_entries.size(), makeRecord(time, code, data)});
    }

    // Sorts the collected entries in place and copies out only the finished records. Calling it
    // again gives the same list.
    QList<QByteArray> sorted()
    {
        std::sort(m_entries.begin(), m_entries.end(), [](const Entry &a, const Entry &b) {
            // Earlier time first. On equal times the lower insertion index wins, so each
            // generator's call order decides the order within a second.
            return a.time != b.time ? a.time < b.time : a.order < b.order;
        });
        QList<QByteArray> out;
        out.reserve(m_entries.size());
        for (const Entry &e : qAsConst(m_entries))
            out.append(e.record);
        return out;
    }

private:
    struct Entry
    {
        QDateTime time;
        int order;
        QByteArray record;
    };
    QDateTime m_start;
    QDateTime m_end;
    QList<Entry> m_entries;
};

/// 25 data bytes written field by field, big-endian.
class Data
{
public:
    // Starts as kDataSize zero bytes, so any field that is never written reads as zero.
    Data() : m_bytes(kDataSize, '\0') {}
    Data &u8(int offset, int v)
    {
        // Only the low 8 bits are kept. Offsets are expected to lie inside 0..kDataSize-1; only
        // text() checks the bound.
        m_bytes[offset] = static_cast<char>(v & 0xFF);
        return *this;
    }
    Data &u16(int offset, int v)
    {
        // High byte first. For example, 0x1234 at offset 3 puts 0x12 at 3 and 0x34 at 4.
        u8(offset, v >> 8);
        return u8(offset + 1, v);
    }
    Data &u32(int offset, quint32 v)
    {
        // Two u16 halves, high half first. For example, 3800000 (0x0039FBC0) becomes 00 39 FB C0.
        u16(offset, static_cast<int>(v >> 16));
        return u16(offset + 2, static_cast<int>(v & 0xFFFF));
    }
    Data &fill(int from, int to, int v)
    {
        // Fills the half-open range [from, to). The generators call it with 0..24 and 2..8.
        for (int i = from; i < to; ++i)
            u8(i, v);
        return *this;
    }
    Data &text(int offset, const QByteArray &t)
    {
        // Copies at most up to the end of the data. Nothing is appended after the text, so shorter
        // texts are followed by the zero bytes that were already there.
        for (int i = 0; i < t.size() && offset + i < kDataSize; ++i)
            u8(offset + i, static_cast<quint8>(t.at(i)));
        return *this;
    }
    // The implicit conversion lets a chained Data expression be passed straight to
    // LogBuilder::add.
    operator QByteArray() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// Every log time is built in UTC, so generated records do not depend on the host's time zone.
QDateTime at(const QDate &day, int hour, int minute, int second)
{
    return QDateTime(day, QTime(hour, minute, second), Qt::UTC);
}

// Both bounds are inclusive. bounded(n) yields 0..n-1, so between(rng, 3, 6) gives 3, 4, 5 or 6.
// Each call consumes the generator, so adding or reordering calls shifts every later value.
int between(QRandomGenerator &rng, int low, int high)
{
    return low + static_cast<int>(rng.bounded(static_cast<quint32>(high - low + 1)));
}

/// The commissioning day: the scenario's log days before its clock. An aged
/// system keeps it and logs on for its age days, so the records of the days
/// before are the same as without ageing.
QDate firstDay(const Scenario &s, const QDateTime &end)
{
    // For example, an end of day X with 30 log days and 10 age days gives day X-40 as day 0.
    return end.date().addDays(-s.logDays - s.ageDays);
}

/// The last day index of the log.
int lastDay(const Scenario &s)
{
    // The daily loops run from 0 up to this value inclusive, so the last day is end's own date.
    // Records after end on that day are then dropped by LogBuilder.
    return s.logDays + s.ageDays;
}

/// SOH of a tower on day d, tenths: as the scenario says up to its log days, falling after them.
int sohTenthsOn(const Scenario &s, int tower, int d)
{
    // The day is passed relative to the end of the log days, so it is negative before them. The
    // percent is scaled to tenths and truncated; for example, 97.35 gives 973.
    return static_cast<int>(s.agedSohPercent(tower, d - s.logDays) * 10);
}

// System state codes of the BMU log.
enum SysState { SysInit = 0, SysInactive = 1, SysPreCharge = 2, SysActive = 3, SysStandby = 4, SysFault = 6 };

/// The day of a firmware update, a restart and the rare failures, spread over the log.
struct Calendar
{
    // Holds only the log days, not the age days. The special days therefore fall where they would
    // without ageing, while restarts and faults keep recurring on the aged days.
    int days;
    // With 60 days this gives update day 30, dropped day 22 (from 22.5), hardware day 40 and clock
    // reset day 45.
    int updateDay() const { return days * 1 / 2; }
    int droppedDay() const { return days * 3 / 8; }
    int hardwareDay() const { return days * 2 / 3; }
    int clockResetDay() const { return days * 3 / 4; }
    // Day 0 is excluded because commissioning already boots. Restarts fall on days 17, 52, 87 and
    // so on, plus the update day.
    bool restartDay(int d) const { return d > 0 && (d % 35 == 17 || d == updateDay()); }
    // Fault days are 4, 13, 22 and so on, with no upper limit.
    bool faultDay(int d) const { return d % 9 == 4; }
};

/// SOC in percent over a day: charged by day, discharged in the evening.
int socAt(int hour)
{
    // Indexed by hour of day. Hours outside 0..23 are clamped by qBound rather than read out of
    // range.
    static const int table[24] = {30, 28, 27, 26, 25, 25, 26, 35, 48, 60, 72, 84,
                                  90, 91, 91, 90, 88, 86, 78, 66, 55, 45, 38, 32};
    return table[qBound(0, hour, 23)];
}

// Logs one start-up at t: a start record, Init→Inactive, configuration, inverter, firmware and
// type lists, then PreCharge and Standby. About 30 to 55 seconds pass in total. t is a copy, so
// the caller's time is not moved. Geometry is taken from the first tower only.
void bootSequence(LogBuilder &log, const Scenario &s, QRandomGenerator &rng, QDateTime t, int jumpReason)
{
    // Bank 2 selects version B; any other bank value selects A.
    const SimVersion &bmu = s.bmuRunningBank == 2 ? s.bmuVersionB : s.bmuVersionA;
    const int towers = s.towers.size();
    const int cells = s.towers.first().cellsPerModule;
    const int sensors = s.towers.first().sensorsPerModule;
    const int modules = s.towers.first().modules;

    // Byte 0 carries the jump reason: 0 for a normal start, 3 after the update-day restart.
    log.add(t, 0, Data().u8(0, jumpReason).u8(1, bmu.major).u8(2, bmu.minor).u8(3, s.bmuRunningBank)
                      .u8(4, s.bmuMcuType).u8(5, s.productType).u8(6, s.hardwareVersion).u8(7, 3));
    t = t.addSecs(2);
    log.add(t, 32, Data().u8(0, SysInactive).u8(1, SysInit));
    t = t.addSecs(between(rng, 3, 6));
    log.add(t, 3, Data().u8(0, s.bmuModuleType).u8(1, 0xFF).u8(2, 0xFF).u8(3, modules).u8(4, cells)
                      .u8(5, sensors).u8(6, towers));
    t = t.addSecs(1);
    // The log names inverters by its own keys; map the configured link code onto them.
    static const int logKeys[] = {0, 4, 10, 3, 6, 67, 68};
    // A link code outside 0..6 maps to key 0. For example, code 2 becomes key 10.
    const int invKey = s.inverterCode >= 0 && s.inverterCode <= 6 ? logKeys[s.inverterCode] : 0;
    log.add(t, 4, Data().u8(0, invKey).u8(1, 2).u8(2, 1).u8(3, 1));
    t = t.addSecs(1);

    // Firmware and type lists: one entry per tower for the BMS, two banks for the BMU.
    Data bmsFw;
    // Each list holds four bytes per tower in slots 0..23, which is room for six towers. Byte 24
    // holds the entry count.
    Data bmsTypes;
    // Pre-filled with 0xFF so the slots of towers that are not fitted read as 0xFF.
    bmsFw.fill(0, 24, 0xFF);
    bmsTypes.fill(0, 24, 0xFF);
    for (int i = 0; i < towers; ++i) {
        const TowerScenario &tw = s.towers.at(i);
        const SimVersion &v = tw.runningBank == 2 ? tw.versionB : tw.versionA;
        // The two lists order the same facts differently: firmware uses mcu, bank, major, minor;
        // types use module type, major, minor, bank.
        bmsFw.u8(4 * i, tw.mcuType).u8(4 * i + 1, tw.runningBank).u8(4 * i + 2, v.major).u8(4 * i + 3, v.minor);
        bmsTypes.u8(4 * i, tw.moduleType).u8(4 * i + 1, v.major).u8(4 * i + 2, v.minor).u8(4 * i + 3, tw.runningBank);
    }
    bmsFw.u8(24, towers);
    bmsTypes.u8(24, towers);
    log.add(t, 64, bmsFw);
    log.add(t, 65, bmsTypes);
    t = t.addSecs(1);
    Data bmuFw;
    bmuFw.fill(0, 24, 0xFF);
    // The BMU firmware list always names both banks with their own versions, whichever bank runs;
    // its count byte is 2.
    bmuFw.u8(0, s.bmuMcuType).u8(1, 1).u8(2, s.bmuVersionA.major).u8(3, s.bmuVersionA.minor);
    bmuFw.u8(4, s.bmuMcuType).u8(5, 2).u8(6, s.bmuVersionB.major).u8(7, s.bmuVersionB.minor);
    bmuFw.u8(24, 2);
    log.add(t, 66, bmuFw);
    Data bmuTypes;
    bmuTypes.fill(0, 24, 0xFF);
    // The type list carries one entry: the running bank's version.
    bmuTypes.u8(0, s.productType).u8(1, bmu.major).u8(2, bmu.minor).u8(3, s.bmuRunningBank);
    bmuTypes.u8(24, 1);
    log.add(t, 67, bmuTypes);
    // Pre-charge follows 20 to 40 seconds later, and standby 3 seconds after that. Callers reset
    // their state to Standby to match.
    t = t.addSecs(between(rng, 20, 40));
    log.add(t, 32, Data().u8(0, SysPreCharge).u8(1, SysInactive));
    t = t.addSecs(3);
    log.add(t, 32, Data().u8(0, SysStandby).u8(1, SysPreCharge));
}

// Builds a power-limit snapshot. SOC is in tenths with ±1.5 % jitter; for example, hour 12 gives
// 900 ± 15. SOH is always taken from tower 0 for the given day.
Data sopInfo(const Scenario &s, QRandomGenerator &rng, int state, int hour, quint16 warnings, int day)
{
    const int soc = socAt(hour) * 10 + between(rng, -15, 15);
    const int soh = sohTenthsOn(s, 0, day);
    const int cells = s.towers.first().cellsPerModule * s.towers.first().modules;
    // The voltage limits scale with the first tower's total cell count. For example, 48 cells give
    // 1752 and 1344, that is 3.65 V and 2.80 V per cell in tenths of a volt.
    return Data()
        .u16(0, 500 + between(rng, 0, 100))           // charge current limit, tenths of A
        .u16(2, 800 + between(rng, 0, 100))           // discharge current limit
        .u16(4, cells * 365 / 10)                     // charge voltage limit, tenths of V
        .u16(6, cells * 280 / 10)                     // discharge voltage limit
        .u8(8, state)
        .u16(9, soc)
        .u16(11, soh)
        .u16(13, qMin(1000, soc + between(rng, 5, 20)))
        .u16(15, qMax(0, soc - between(rng, 5, 20)))
        .u16(17, qMin(1000, soh + between(rng, 1, 8)))
        .u16(19, soh - between(rng, 1, 10))
        .u16(21, 0)
        .u16(23, warnings);
}

} // namespace

// A record is six date-time bytes (year counted from 2000), the code, then the data cut to
// kDataSize, zero-padded to kRecordSize.
QByteArray makeRecord(const QDateTime &time, int code, const QByteArray &data)
{
    QByteArray r;
    r.reserve(kRecordSize);
    const QDate d = time.date();
    const QTime t = time.time();
    r.append(static_cast<char>(d.year() - 2000));
    r.append(static_cast<char>(d.month()));
    r.append(static_cast<char>(d.day()));
    r.append(static_cast<char>(t.hour()));
    r.append(static_cast<char>(t.minute()));
    r.append(static_cast<char>(t.second()));
    r.append(static_cast<char>(code));
    r.append(data.left(kDataSize));
    // Pads with zeros so every record has the same length, even when fewer than kDataSize data
    // bytes were given.
    r.append(QByteArray(kRecordSize - r.size(), '\0'));
    return r;
}

// Reads back the first six bytes written by makeRecord, always as UTC. Anything shorter than six
// bytes gives an invalid QDateTime.
QDateTime recordTime(const QByteArray &record)
{
    if (record.size() < 6)
        return QDateTime();
    auto b = [&](int i) { return static_cast<quint8>(record.at(i)); };
    return QDateTime(QDate(2000 + b(0), b(1), b(2)), QTime(b(3), b(4), b(5)), Qt::UTC);
}

// Returns a fresh list in ascending order on each call.
QList<int> bmuEventCodes()
{
    return {0, 1, 2, 3, 4, 32, 33, 34, 35, 36, 37, 38, 39, 42, 43, 44, 46,
            64, 65, 66, 67, 68, 69, 71, 72, 74, 75, 76, 77};
}

// Returns a fresh list in ascending order on each call.
QList<int> bmsEventCodes()
{
    return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 100, 101, 102, 103, 104};
}

// The log is fully determined by the scenario and end. A fixed seed and a fixed order of random
// calls reproduce the same bytes, so generated days do not change when age days are added.
QList<QByteArray> generateBmuLog(const Scenario &s, const QDateTime &end)
{
    QRandomGenerator rng(s.seed * 2654435761u + 17);
    const Calendar cal{s.logDays};
    const QDate day0 = firstDay(s, end);
    // Commissioning happens on day 0 from 08:00, so that is the earliest record kept.
    LogBuilder log(at(day0, 8, 0, 0), end);
    const int towers = s.towers.size();

    // Commissioning: first start, serial number and clock set by the installer.
    QDateTime t = at(day0, 8, 2, 11);
    bootSequence(log, s, rng, t, 0);
    log.add(at(day0, 8, 15, 40), 76, Data().text(0, s.serialNumber.toUtf8()));
    // Byte 0 = 2 marks the installer's clock set at commissioning; the clock reset day later logs
    // byte 0 = 1.
    log.add(at(day0, 8, 16, 2), 77, Data().u8(0, 2).u8(1, day0.year() - 2000).u8(2, day0.month())
                                        .u8(3, day0.day()).u8(4, 8).u8(5, 16).u8(6, 2));

    // Tracks the previous system state, because each code-32 record carries both the new and the
    // old state.
    int state = SysStandby;
    for (int d = 0; d <= lastDay(s); ++d) {
        const QDate day = day0.addDays(d);

        // Daily summary just after midnight.
        const int ambientMax = static_cast<int>(s.ambientC) + between(rng, 2, 6);
        // The u32 at byte 12 falls by 1375 a day plus up to 899 of noise. For example, day 10
        // gives 3786250 minus 0..899.
        const int ambientMin = static_cast<int>(s.ambientC) - between(rng, 2, 8);
        log.add(at(day, 0, 0, 5), 46, Data()
                    .u8(0, state)
                    .u16(1, ambientMax).u16(3, ambientMin).u16(5, between(rng, ambientMin, ambientMax))
                    .u16(7, ambientMax + between(rng, 1, 4)).u16(9, ambientMin + between(rng, 0, 3))
                    .u8(11, static_cast<int>(s.ambientC) + between(rng, 0, 4))
                    .u32(12, 3800000u - static_cast<quint32>(d) * 1375u - rng.bounded(900u)));
        // The 00:10 snapshot uses the state left by the previous day. The noon snapshot is always
        // Active and carries warning 0x2000 on days 5, 18, 31 and so on.
        log.add(at(day, 0, 10, 0), 38, sopInfo(s, rng, state, 0, 0, d));
        log.add(at(day, 12, 0, 0), 38, sopInfo(s, rng, SysActive, 12, d % 13 == 5 ? 0x2000 : 0, d));

        // Charge in the morning, rest at noon, discharge in the evening.
        const int slots[4][2] = {{6, SysActive}, {11, SysStandby}, {17, SysActive}, {23, SysStandby}};
        // Each slot logs a transition from the current state, then becomes the current state, so
        // the day ends in Standby. Minutes are drawn from 0..50.
        for (const auto &slot : slots) {
            const QDateTime when = at(day, slot[0], between(rng, 0, 50), between(rng, 0, 59));
            log.add(when, 32, Data().u8(0, slot[1]).u8(1, state));
            state = slot[1];
        }

        // Both the tower and the event key rotate with d/9. For example, day 4 gives tower 0 and
        // key 2, day 13 gives tower 1 and key 4, and day 31 gives key 43 (when there are at least
        // 4 towers).
        if (cal.faultDay(d)) {
            // A cell runs high while charging: appear, fault snapshot, disappear.
            const int tower = (d / 9) % towers;
            const int eventKey = QList<int>{2, 4, 10, 43, 8}.at((d / 9) % 5);
            const QDateTime when = at(day, 9, between(rng, 0, 40), between(rng, 0, 59));
            Data states;
            // Bytes 2..7 hold one state per tower: 3 for the faulted tower, 2 for the others and
            // 0xFF for towers that are not fitted. At most six towers are listed.
            states.fill(2, 8, 0xFF);
            for (int i = 0; i < towers && i < 6; ++i)
                states.u8(2 + i, i == tower ? 3 : 2);
            // Data(states) copies the base, so the later 'gone' record starts from the same tower
            // states. Byte 0 is 1 here and 0 there.
            log.add(when, 2, Data(states).u8(0, 1).u8(1, eventKey));
            log.add(when.addSecs(1), 32, Data().u8(0, SysFault).u8(1, SysActive));
            const TowerScenario &tw = s.towers.at(tower);
            const int cells = tw.cellsPerModule * tw.modules;
            // Key 43 logs zero current; every other key logs 480..600.
            const int current = eventKey == 43 ? 0 : 480 + between(rng, 0, 120);
            // Key 10 falls through to 0x00200000.
            const quint32 faultWord = eventKey == 2 ? 0x80000000u
                                    : eventKey == 4 ? 0x20000000u
                                    : eventKey == 8 ? 0x01000000u
                                    : eventKey == 43 ? 0x00800000u : 0x00200000u;
            // The u32 at byte 4 counts seconds from day 0's midnight into the 09:00 hour. For
            // example, day 4 gives 378000 plus 0..3599, drawn independently of the record's own
            // minute.
            log.add(when.addSecs(2), 36, Data()
                        .u32(0, faultWord)
                        .u32(4, static_cast<quint32>(d) * 86400u + 9u * 3600u + rng.bounded(3600u))
                        .u16(8, cells).u16(10, tw.sensorsPerModule * tw.modules)
                        .u16(12, current)
                        .u16(14, cells * 335 / 10).u16(16, cells * 336 / 10)
                        .u8(18, 3).u8(19, tower + 1));
            log.add(when.addSecs(2), 37, Data()
                        .u16(0, 3550 + between(rng, 0, 100)).u16(2, between(rng, 1, cells))
                        .u16(4, 3280 + between(rng, 0, 40)).u16(6, between(rng, 1, cells))
                        .u8(8, 38 + between(rng, 0, 8)).u16(9, between(rng, 1, tw.sensorsPerModule * tw.modules))
                        .u8(11, 21 + between(rng, 0, 4)).u16(12, 0xFFFF));
            // The fault clears 30 minutes to 2 hours later. The system goes to Standby one second
            // after that and back to Active after 30 seconds.
            const QDateTime gone = when.addSecs(between(rng, 1800, 7200));
            log.add(gone, 2, Data(states).u8(0, 0).u8(1, eventKey).u8(2 + tower, 1));
            log.add(gone.addSecs(1), 32, Data().u8(0, SysStandby).u8(1, SysFault));
            log.add(gone.addSecs(30), 32, Data().u8(0, SysActive).u8(1, SysStandby));
        }

        if (d == cal.droppedDay()) {
            // Uses the tower count, but never less than 1.
            const int lost = towers > 1 ? towers : 1;
            log.add(at(day, 14, 22, 8), 42, Data().u8(0, 1).u8(1, lost));
            log.add(at(day, 14, 22, 9), 32, Data().u8(0, SysFault).u8(1, state));
            log.add(at(day, 14, 25, 30), 43, Data().u8(0, 3).u8(1, towers).u8(2, 1).u8(3, towers - 1)
                                                 .u8(4, towers - 1).u8(5, 1));
            log.add(at(day, 14, 31, 0), 44, Data().u8(0, 2).u8(1, lost));
            log.add(at(day, 14, 40, 12), 32, Data().u8(0, SysStandby).u8(1, SysFault));
        }
        if (d == cal.hardwareDay())
            log.add(at(day, 3, 12, 44), 39, Data().u8(0, 2).u8(1, 1));
        if (d == cal.clockResetDay()) {
            // Logged 3 seconds after the 10:00:00 it names. The BMS logs follow at 10:00:05.
            log.add(at(day, 10, 0, 3), 77, Data().u8(0, 1).u8(1, day.year() - 2000).u8(2, day.month())
                                                .u8(3, day.day()).u8(4, 10).u8(5, 0).u8(6, 0));
        }

        // Service visit on a fixed timeline. BMS steps start at 15:03:00, the BMU image at
        // 15:13:00 and the parameter table at 15:19:40, all before the 15:40 restart that follows
        // on the same day.
        if (d == cal.updateDay()) {
            // Service visit: BMS, BMU and parameter table updated, then a restart.
            const TowerScenario &tw = s.towers.first();
            // The update targets the bank that is not running. The object number is 3 for bank 1
            // and 4 for bank 2, and the logged version is the running one.
            const int otherBank = tw.runningBank == 2 ? 1 : 2;
            const SimVersion &bmsV = tw.runningBank == 2 ? tw.versionB : tw.versionA;
            const SimVersion &bmuV = s.bmuRunningBank == 2 ? s.bmuVersionB : s.bmuVersionA;
            QDateTime u = at(day, 15, 3, 0);
            log.add(u, 74, Data().u8(0, 0).u8(1, tw.mcuType).u8(2, otherBank));
            log.add(u.addSecs(1), 33, Data().u8(0, tw.mcuType).u8(1, otherBank));
            log.add(u.addSecs(2), 34, Data().u8(0, 3 + otherBank - 1).u8(1, bmsV.major).u8(2, bmsV.minor));
            log.add(u.addSecs(3), 68, Data().u8(0, 3 + otherBank - 1).u8(1, bmsV.major).u8(2, bmsV.minor)
                                          .u16(3, 1243).u8(5, 0x0B));
            log.add(u.addSecs(250), 69, Data().u8(0, 3 + otherBank - 1).u8(1, bmsV.major).u8(2, bmsV.minor)
                                            .u16(3, 1243).u8(5, 0x0B));
            log.add(u.addSecs(251), 35, Data().u8(0, tw.mcuType).u8(1, otherBank));
            log.add(u.addSecs(260), 71, Data().u8(0, 3 + otherBank - 1).u8(1, bmsV.major).u8(2, bmsV.minor)
                                            .u8(3, 1).u8(4, tw.mcuType));
            log.add(u.addSecs(420), 72, Data().u8(0, 3 + otherBank - 1).u8(1, bmsV.major).u8(2, bmsV.minor)
                                            .u8(3, 1).u8(4, tw.mcuType));
            u = u.addSecs(600);
            // The BMU object is 1 when bank 2 runs and 2 otherwise, again naming the idle bank.
            const int bmuObj = s.bmuRunningBank == 2 ? 1 : 2;
            log.add(u, 68, Data().u8(0, bmuObj).u8(1, bmuV.major).u8(2, bmuV.minor).u16(3, 1820).u8(5, 0x0A));
            log.add(u.addSecs(300), 69, Data().u8(0, bmuObj).u8(1, bmuV.major).u8(2, bmuV.minor).u16(3, 1820)
                                            .u8(5, 0x0A));
            log.add(u.addSecs(301), 71, Data().u8(0, bmuObj).u8(1, bmuV.major).u8(2, bmuV.minor).u8(3, 0)
                                            .u8(4, s.bmuMcuType));
            log.add(u.addSecs(330), 72, Data().u8(0, bmuObj).u8(1, bmuV.major).u8(2, bmuV.minor).u8(3, 0)
                                            .u8(4, s.bmuMcuType));
            u = u.addSecs(400);
            // Object 5 is the parameter table. Its records carry the product and module types in
            // place of a version.
            log.add(u, 68, Data().u8(0, 5).u8(1, s.productType).u8(2, tw.moduleType).u16(3, 6).u8(5, 0x0A));
            log.add(u.addSecs(20), 69, Data().u8(0, 5).u8(1, s.productType).u8(2, tw.moduleType).u16(3, 6)
                                           .u8(5, 0x0A));
            log.add(u.addSecs(25), 75, Data().u16(0, s.productType).u16(2, tw.moduleType)
                                           .u8(4, tw.ptVersion).u8(5, 0).u16(6, 1152));
        }

        // Power-off at 15:40, then a boot 90 to 300 seconds later. Only on the update day are the
        // off reason fixed at 8 and the jump reason at 3; otherwise the reason is a random 0..11.
        if (cal.restartDay(d)) {
            const QDateTime off = at(day, 15, 40, between(rng, 0, 59));
            log.add(off, 1, Data().u8(0, d == cal.updateDay() ? 8 : between(rng, 0, 11)));
            bootSequence(log, s, rng, off.addSecs(between(rng, 90, 300)), d == cal.updateDay() ? 3 : 0);
            // Matches the Standby that bootSequence ends in, so the next transition names the
            // right previous state.
            state = SysStandby;
        }
    }
    return log.sorted();
}

// The seed mixes in the tower index, so each tower gets its own, but reproducible, sequence.
QList<QByteArray> generateBmsLog(const Scenario &s, int tower, const QDateTime &end)
{
    QRandomGenerator rng(s.seed * 2246822519u + 101u * static_cast<quint32>(tower + 1));
    const Calendar cal{s.logDays};
    const QDate day0 = firstDay(s, end);
    LogBuilder log(at(day0, 8, 0, 0), end);
    const TowerScenario &tw = s.towers.at(tower);
    const int cells = tw.cellsPerModule * tw.modules;
    // Whole percent. It starts from the tower's own SOH for commissioning and is replaced each day
    // by the aged value.
    int soh = static_cast<int>(tw.soh);
    const int ambient = static_cast<int>(s.ambientC + tw.temperatureOffsetC);
    // The two counters start 1200000..1249999 apart from each other by 40000 and grow every day.
    // They are written into each daily and slot record.
    quint32 chargedWh = 1200000u + rng.bounded(50000u);
    quint32 dischargedWh = chargedWh - 40000u;

    // The common block: cell extremes, temperatures, voltages, capacity, current, SOC, SOH, flags.
    auto common = [&](int o, int soc, int currentTenths, int flags) {
        // Cell voltage rises with SOC. For example, 90 % gives 3326 mV, and the max/min cells sit
        // 6..25 mV above and below.
        const int cellMv = 3200 + soc * 14 / 10;
        const int spread = between(rng, 6, 25);
        const int maxT = ambient + between(rng, 2, 6);
        Data d;
        // The block spans 17 bytes from o. With o = 0, bytes 17..24 stay free for the counters;
        // with o = 2, bytes 0, 1, 19 and 20 stay free. Voltages are cells × mV / 100; for example,
        // 48 cells at 3326 mV give 1596 and 1593.
        d.u16(o, cellMv + spread).u16(o + 2, cellMv - spread)
            .u8(o + 4, maxT).u8(o + 5, maxT - between(rng, 2, 5))
            .u16(o + 6, cells * cellMv / 100 - 3).u16(o + 8, cells * cellMv / 100)
            .u16(o + 10, static_cast<int>(tw.capacityAh * soc / 10))
            .u16(o + 12, currentTenths & 0xFFFF)
            .u8(o + 14, soc).u8(o + 15, soh)
            .u8(o + 16, flags);
        return d;
    };

    // Power-on logs codes 0, 6 and 1 at +0, +3 and +5 seconds, with SOC taken from the hour of t.
    auto powerOn = [&](QDateTime t) {
        log.add(t, 0, common(2, socAt(t.time().hour()), 0, 0x01).u8(0, tw.runningBank).u8(1, tower + 1));
        log.add(t.addSecs(3), 6, Data().u8(0, tower + 1).u8(1, 1));
        log.add(t.addSecs(5), 1, common(2, socAt(t.time().hour()), 0, 0x03).u8(0, 1).u8(1, 0));
    };

    // Commissioning.
    QDateTime t = at(day0, 8, 2, 20 + tower);
    powerOn(t);
    log.add(t.addSecs(30), 100, Data().u16(0, s.productType).u16(2, tw.moduleType).u16(4, tw.ptVersion));
    // Without its own serial, a tower gets the first 12 characters of the system serial, 'T' and
    // its 1-based number, e.g. 'T1' for index 0.
    const QByteArray sn = tw.serialNumber.isEmpty()
        ? QStringLiteral("%1T%2").arg(s.serialNumber.left(12)).arg(tower + 1).toUtf8()
        : tw.serialNumber.toUtf8();
    log.add(t.addSecs(600), 104, Data().text(0, sn));
    log.add(t.addSecs(615), 103, Data().u8(0, day0.year() - 2000).u8(1, day0.month()).u8(2, day0.day())
                                     .u8(3, 8).u8(4, 12).u8(5, 35));
    log.add(t.addSecs(620), 101, Data().u8(0, static_cast<int>(tw.soc)).u8(1, soh));
    log.add(t.addSecs(625), 102, Data().u32(0, 0).u32(4, 0));

    for (int d = 0; d <= lastDay(s); ++d) {
        const QDate day = day0.addDays(d);
        soh = sohTenthsOn(s, tower, d) / 10;
        // Tenths of an ampere, split evenly over the towers and truncated. For example, 50 A with
        // share 1.0 on 2 towers gives 250.
        const int current = static_cast<int>(s.currentAmplitudeA * tw.currentShare * 10 / s.towers.size());

        chargedWh += 9000u + rng.bounded(3000u);
        dischargedWh += 8600u + rng.bounded(3000u);
        log.add(at(day, 0, 0, 12 + tower), 5, common(0, socAt(0), 0, 0x02).u32(17, chargedWh).u32(21, dischargedWh));

        struct Slot { int hour; int code; int sign; };
        // Sign +1 charges (code 10), -1 discharges (code 11) and 0 rests (code 12). At rest the
        // jitter is still drawn, which keeps the random sequence the same, but it is multiplied
        // away.
        const Slot slots[] = {{6, 10, 1}, {11, 12, 0}, {17, 11, -1}, {23, 12, 0}};
        for (const Slot &slot : slots) {
            const QDateTime when = at(day, slot.hour, between(rng, 0, 50), between(rng, 0, 59));
            const int soc = socAt(slot.hour);
            log.add(when, slot.code, common(0, soc, slot.sign * (current + between(rng, -20, 20)), 0x03)
                                        .u32(17, chargedWh).u32(21, dischargedWh));
        }

        // Even-indexed towers log this pair on even days and odd-indexed towers on odd days. The
        // second record follows 20 to 90 minutes after the first.
        if (d % 2 == tower % 2) {
            const QDateTime start = at(day, 12, between(rng, 5, 40), between(rng, 0, 59));
            log.add(start, 7, Data().u8(0, between(rng, 1, tw.modules)).u8(1, between(rng, 1, tw.cellsPerModule))
                                  .u16(2, 3420 + between(rng, 0, 30)));
            log.add(start.addSecs(between(rng, 1200, 5400)), 8, Data().u8(0, between(rng, 1, tw.modules))
                                                                    .u8(1, between(rng, 1, tw.cellsPerModule))
                                                                    .u16(2, 3400 + between(rng, 0, 20)));
        }

        // Days 3, 10, 17 and so on; the kind cycles 0, 1, 2 with d/7. Kind 2 happens at 14:00 and
        // the others at noon. Kind 1 ends at 1000 tenths.
        if (d % 7 == 3) {
            // Calibration at the end of charge or at rest; byte 1 gives the kind.
            const int kind = (d / 7) % 3;
            const QDateTime when = at(day, kind == 2 ? 14 : 12, between(rng, 0, 59), between(rng, 0, 59));
            const int socBefore = socAt(when.time().hour()) * 10 + between(rng, -40, 40);
            const int socAfter = kind == 1 ? 1000 : socAt(when.time().hour()) * 10;
            // The u16 fields at 12, 14 and 16 overwrite the block's capacity, current, SOC and SOH
            // bytes.
            log.add(when, 9, common(2, socAt(when.time().hour()), 0, 0x03)
                                 .u8(0, 0).u8(1, kind).u16(12, kind == 2 ? 0 : 35).u16(14, socBefore)
                                 .u16(16, socAfter));
        }

        // Uses the same day rule and the same tower rotation as the BMU fault, but its minute
        // comes from this tower's generator, so it can differ from the BMU's.
        if (cal.faultDay(d) && (d / 9) % s.towers.size() == tower) {
            const QDateTime when = at(day, 9, between(rng, 0, 40), between(rng, 0, 59));
            const int module = between(rng, 1, tw.modules);
            const int cell = between(rng, 1, tw.cellsPerModule);
            // Codes 2, 3 and 4 follow at +0, +40 and +45 seconds. Module and cell go in bytes 19
            // and 20, just past the block.
            log.add(when, 2, common(2, 92, current, 0x03).u8(0, 0x00).u8(1, 0x04).u8(19, module).u8(20, cell));
            log.add(when.addSecs(40), 3, common(2, 93, current, 0x03).u8(0, 0x20).u8(1, 0x00).u8(19, module)
                                             .u8(20, cell));
            log.add(when.addSecs(45), 4, common(2, 93, 0, 0x00).u8(0, 1).u8(1, 2).u8(19, module).u8(20, cell));
        }

        if (cal.restartDay(d)) {
            // Comes after the BMU's 15:40 power-off, staggered by tower.
            const QDateTime on = at(day, 15, 46, 10 + tower);
            powerOn(on);
        }
        // Logged after the BMU parameter table update, one second apart per tower.
        if (d == cal.updateDay())
            log.add(at(day, 16, 2, 30 + tower), 100, Data().u16(0, s.productType).u16(2, tw.moduleType)
                                                         .u16(4, tw.ptVersion));
        if (d == cal.clockResetDay())
            log.add(at(day, 10, 0, 5), 103, Data().u8(0, day.year() - 2000).u8(1, day.month()).u8(2, day.day())
                                              .u8(3, 10).u8(4, 0).u8(5, 5));
    }
    return log.sorted();
}

} // namespace SimLog
