// SPDX-License-Identifier: GPL-3.0-or-later
// The site history file: what it keeps and gives back, the "since the last
// visit" figures of a two-visit site, and what happens to files that are
// newer, damaged, foreign, read-only or full.

#include <QtTest>

#include <QTemporaryDir>

#include <unistd.h>

#include "historytesthelpers.h"
#include "history/cyclesnapshot.h"
#include "history/historyrecorder.h"
#include "history/historystore.h"
#include "history/trendreduce.h"
#include "logs/logdecoder.h"

using namespace History;
using namespace HistoryTest;

// Qt Test cases for the site history: the min/max trend reduction, snapshots and event records
// decoded from raw device maps, service actions turned into history actions, and a HistoryStore
// over SQLite files that keeps sites, visits, snapshots, events and actions and compares the last
// visit with the current one. The file cases build absent, empty, newer, damaged and foreign
// files. They then check the open status, the message, and whether the bytes stayed as they were
// or were moved aside. Write failures come from a faulty VFS whose shared faults() switches each
// test sets and then puts back to -1 or false, and HistoryRecorder is driven through the same
// calls and watched with QSignalSpy. initTestCase must run first because it sets TZ to UTC, and
// the tests share m_dir through newPath(); the metatype declaration lets a QVector<TrendPoint>
// serve as a QTest data column.
Q_DECLARE_METATYPE(QVector<History::TrendPoint>)

namespace {

// Builds a UTC date-time, so every expected time is the same on any machine; hour, minute and
// second default to midnight.
QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// Milliseconds since the epoch, the TimeMs unit the store takes for visit and snapshot times.
TimeMs ms(const QDateTime &t)
{
    return t.toMSecsSinceEpoch();
}

// Returns an empty array when the file cannot be opened, so an absent file compares equal to
// itself before and after an open.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// A file with one site, one visit and `cycles` cycles, closed again.
void makeHistory(const QString &path, int cycles = 3)
{
    // The store is local, so the file is closed when this helper returns and callers can read or
    // overwrite it. A failing QVERIFY here returns only from this helper, not from the calling
    // test.
    HistoryStore store;
    QVERIFY(store.open(path));
    // Cycles are 10 s apart from 10:00 and the visit ends at 11:00, so the file holds one closed
    // visit of site SN-1 with `cycles` snapshots.
    const qint64 visit = store.beginVisit({"SN-1", "Partner", "test", ms(utc(2024, 3, 1, 10)), std::nullopt});
    QVERIFY(visit);
    for (int i = 0; i < cycles; ++i)
        QVERIFY(store.recordSnapshot(visit, snapshot(ms(utc(2024, 3, 1, 10)) + i * 10000, "SN-1")));
    QVERIFY(store.endVisit(visit, ms(utc(2024, 3, 1, 11))));
}

/// The damaged files moved aside in a folder (their journals, moved with them, not counted).
QStringList movedAside(const QString &dir)
{
    QStringList files;
    // A moved-aside database keeps its -wal and -shm companions beside it under the same marked
    // name; skipping those counts each damaged file once.
    for (const QString &f : QDir(dir).entryList({"*.damaged-*"}, QDir::Files)) {
        if (!f.endsWith("-wal") && !f.endsWith("-shm"))
            files << f;
    }
    return files;
}

} // namespace

class TestHistoryStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void reduceMinMax_data();
    void reduceMinMax();
    void trendKeepsPeaks();
    void snapshotRoundTrip();
    void snapshotFromRawMaps();
    void actionsOfTheModel_data();
    void actionsOfTheModel();
    void eventsDeduplicatedAcrossVisits();
    void eventQueries();
    void standInAndMerge();
    void labelsAndFiltersAreBound();
    void sinceLastVisit();
    void sinceLastWithOneVisit();

    void openFiles_data();
    void openFiles();
    void damageFoundWhileRecording();
    void fullFileStopsRecording_data();
    void fullFileStopsRecording();
    void readOnlyFolder();
    void recorderThreadAndIdentity();
    void recorderStopsOnce();

private:
    // Shared by the tests that do not make a folder of their own; QTemporaryDir removes it with
    // everything in it when the test object is destroyed.
    QTemporaryDir m_dir;
    int m_fileNumber = 0;
    // Each call gives a new numbered file (h1.sqlite, h2.sqlite, ...), so no test sees another
    // test's sites.
    QString newPath() { return m_dir.filePath(QStringLiteral("h%1.sqlite").arg(++m_fileNumber)); }
};

void TestHistoryStore::initTestCase()
{
    // Device times and laptop times meet through the local time of the laptop: UTC here.
    qputenv("TZ", "UTC");
    // tzset makes the C library take up the new TZ at once rather than keeping the zone it had
    // already read.
    tzset();
    QVERIFY(m_dir.isValid());
}

// --- min/max reduction ------------------------------------------------------------------

void TestHistoryStore::reduceMinMax_data()
{
    QTest::addColumn<QVector<double>>("values"); // one point every 10 s from t = 0
    // The largest number of points the reduction may return.
    QTest::addColumn<int>("points");
    // The rows follow one pattern: points / 2 buckets, each giving its lowest and highest value in
    // time order. In "odd count", 5 allows two buckets: values 1..5 at t = 0..40 and values 6..9
    // at t = 50..80. That gives 1 at 0, 5 at 40, 6 at 50 and 9 at 80.
    QTest::addColumn<QVector<TrendPoint>>("expected");

    // Three values fit within four points and come back unchanged, each at index * 10.
    QTest::newRow("short series unchanged") << QVector<double>{5, 1, 3} << 4
                                            << QVector<TrendPoint>{{0, 5}, {10, 1}, {20, 3}};
    // Eight points, two buckets [0, 40) and [40, 80]: lowest and highest of each, in time order.
    QTest::newRow("two buckets") << QVector<double>{5, 9, 1, 4, 6, 2, 8, 7} << 4
                                 << QVector<TrendPoint>{{10, 9}, {20, 1}, {50, 2}, {60, 8}};
    // The low comes after the high: still in time order.
    QTest::newRow("high before low") << QVector<double>{3, 8, 0, 2, 5, 5, 5, 5} << 2
                                     << QVector<TrendPoint>{{10, 8}, {20, 0}};
    // A flat bucket gives one point.
    QTest::newRow("flat") << QVector<double>{4, 4, 4, 4, 4, 4} << 2 << QVector<TrendPoint>{{0, 4}};
    // Odd and tiny point counts: at most that many points (below 2 counts as 2).
    QTest::newRow("odd count") << QVector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9} << 5
                               << QVector<TrendPoint>{{0, 1}, {40, 5}, {50, 6}, {80, 9}};
    // One point asked counts as two, so there is one bucket over all three values: the low 1 at t
    // = 0 and the high 7 at t = 10, earliest first.
    QTest::newRow("one point asked") << QVector<double>{1, 7, 3} << 1 << QVector<TrendPoint>{{0, 1}, {10, 7}};
}

void TestHistoryStore::reduceMinMax()
{
    QFETCH(QVector<double>, values);
    QFETCH(int, points);
    QFETCH(QVector<TrendPoint>, expected);
    QVector<TrendPoint> series;
    // Times are index * 10, matching the times written in the data rows.
    for (int i = 0; i < values.size(); ++i)
        series.append({i * 10, values.at(i)});
    // Qualified with History:: because, inside this member, the unqualified name would find the
    // test slot of the same name.
    QCOMPARE(History::reduceMinMax(series, points), expected);
}

void TestHistoryStore::trendKeepsPeaks()
{
    // A week of 10 s cycles is too slow to build here; a day shows the same.
    const QString path = newPath();
    HistoryStore store;
    QVERIFY(store.open(path));
    const TimeMs t0 = ms(utc(2024, 3, 1));
    const qint64 visit = store.beginVisit({"SN-T", "Partner", "test", t0, std::nullopt});
    // 8640 cycles of 10 s make exactly one day: 8640 * 10 s = 86400 s.
    const int cycles = 8640;
    for (int i = 0; i < cycles; ++i) {
        // Two towers, so towers[1] is the second tower, queried below as tower 2.
        Snapshot s = snapshot(t0 + TimeMs(i) * 10000, "SN-T", 2);
        s.system.socTenths = 500 + (i % 100);           // a saw tooth 50.0 .. 59.9 %
        // At cycle 5123 the spread is 3650 - 3390 = 260 mV; every other cycle gives 3400 - 3390 =
        // 10 mV.
        s.towers[1].maxCellMv = i == 5123 ? 3650 : 3400; // one cycle with a high cell in tower 2
        s.towers[1].minCellMv = 3390;
        QVERIFY(store.recordSnapshot(visit, s));
    }
    const qint64 site = store.findSite("SN-T")->id;

    TrendQuery q;
    q.siteId = site;
    q.series = Series::CellSpread;
    q.tower = 2;
    // 200 points over 8640 cycles forces reduction, and the single-cycle spike must survive it as
    // its bucket's maximum.
    q.points = 200;
    const QVector<TrendPoint> spread = store.trend(q);
    // The reduction may return fewer points than asked, though not fewer than half here.
    QVERIFY(spread.size() <= 200);
    QVERIFY(spread.size() >= 100);
    // The one-cycle spike of 260 mV is in the chart, at its own time.
    bool spike = false;
    for (int i = 0; i < spread.size(); ++i) {
        // Times strictly increase: no cycle comes back twice or out of order.
        if (i > 0)
            QVERIFY(spread.at(i).time > spread.at(i - 1).time);
        // The spike must keep its own cycle's time, t0 + 5123 * 10 s, not a bucket's start.
        spike = spike || (spread.at(i).time == t0 + 5123LL * 10000 && spread.at(i).value == 260);
    }
    QVERIFY(spike);

    q.series = Series::Soc;
    q.tower = 0;
    // points = 0 asks for no reduction, so each of the 8640 cycles comes back.
    q.points = 0;
    QCOMPARE(store.trend(q).size(), cycles);
    // A range: the second hour, scaled to percent.
    q.from = t0 + 3600000;
    q.to = t0 + 2 * 3600000 - 1;
    const QVector<TrendPoint> hour = store.trend(q);
    QCOMPARE(hour.size(), 360);
    QCOMPARE(hour.first().time, t0 + 3600000);
    QCOMPARE(hour.first().value, (500 + 360 % 100) / 10.0);
    // The tower's own values.
    q.series = Series::Current;
    // from and to still hold the second hour. Tower 1's current is the same in every cycle of that
    // hour, so the bucket's low and high are one point.
    q.tower = 1;
    q.points = 2;
    const QVector<TrendPoint> current = store.trend(q);
    QCOMPARE(current.size(), 1); // every value the same in the hour: one point
    QCOMPARE(current.first().value, -10.0);
    // Unknown tower or empty range: nothing.
    q.tower = 5;
    QVERIFY(store.trend(q).isEmpty());
}

// --- what is kept ------------------------------------------------------------------------

void TestHistoryStore::snapshotRoundTrip()
{
    HistoryStore store;
    QVERIFY(store.open(newPath()));
    const TimeMs t = ms(utc(2024, 3, 1, 10));
    // The last field is the clock offset in milliseconds, read back below as clockOffsetMs.
    const qint64 visit = store.beginVisit({"SN-R", "Admin", "test", t, 3000});
    Snapshot s = snapshot(t, "SN-R", 2);
    s.deviceClock = utc(2024, 3, 1, 10, 0, 3);
    // These values reach past the low 32 bits of faultBits and past 16 bits of offlineTowers, so
    // storage that narrowed either field would fail the comparisons below.
    s.system.faultBits = 0x810000000081ULL;
    s.system.faultTowers = 0x2;
    s.system.offlineTowers = 0x10008;
    s.towers[0].cellsMv[3] = -1;              // a sensor fault reads as 0xFFFF
    // The largest qint16, the other end of the two-byte cell range.
    s.towers[0].cellsMv[5] = 32767;
    s.towers[1].temperaturesC[0] = -10;       // F6
    // The lowest qint8, the edge of the one-byte temperature storage.
    s.towers[1].temperaturesC[1] = -128;
    summarise(s.towers[0]);
    summarise(s.towers[1]);
    QVERIFY(store.recordSnapshot(visit, s));

    // Looked up by site id and the exact snapshot time t.
    const std::optional<Snapshot> back = store.snapshotAt(store.findSite("SN-R")->id, t);
    QVERIFY(back);
    QCOMPARE(back->serial, QString("SN-R"));
    QCOMPARE(back->time, t);
    QCOMPARE(back->deviceClock, s.deviceClock);
    QCOMPARE(back->system.faultBits, s.system.faultBits);
    QCOMPARE(back->system.offlineTowers, s.system.offlineTowers);
    QCOMPARE(back->system.currentTenths, -205);
    QCOMPARE(back->towers.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(back->towers.at(i).number, s.towers.at(i).number);
        QCOMPARE(back->towers.at(i).cellsMv, s.towers.at(i).cellsMv);
        QCOMPARE(back->towers.at(i).temperaturesC, s.towers.at(i).temperaturesC);
        QCOMPARE(back->towers.at(i).minCellMv, s.towers.at(i).minCellMv);
        QCOMPARE(back->towers.at(i).currentTenths, s.towers.at(i).currentTenths);
        QCOMPARE(back->towers.at(i).cellsPerModule, 4);
    }
    QCOMPARE(back->firmware, s.firmware);
    // Cells are kept as two bytes a cell, temperatures one byte a sensor.
    QCOMPARE(scalar(store.path(), "SELECT length(voltages) FROM cells WHERE tower = 1"), qint64(16));
    QCOMPARE(scalar(store.path(), "SELECT length(temperatures) FROM cells WHERE tower = 1"), qint64(4));
    // There is only one visit, so first() is it; it was never ended, so closed stays false.
    const VisitInfo v = store.visits(store.findSite("SN-R")->id).first();
    QCOMPARE(v.role, QString("Admin"));
    QCOMPARE(*v.clockOffsetMs, qint64(3000));
    QCOMPARE(v.snapshots, 1);
    QVERIFY(!v.closed);
}

void TestHistoryStore::snapshotFromRawMaps()
{
    // The worked examples of the live page: record "130" E8 03 .. 38 FF gives 100 V and -20 A,
    // record "134" byte 0 F6 gives -10 degC, BMU block "4" 10 03 .. 10 gives 3.16A.
    CycleMaps maps;
    // The leading bytes shared by the BMU blocks 2, 4 and 5; each block appends its own payload.
    const QString header = "0103FE0000010006";
    maps.bmu.insert("2", header + "0103020006000000");
    maps.bmu.insert("4", header + "1003000010030000");
    maps.bmu.insert("5", header + "180315080700" "0000");
    maps.bmu.insert("64", "0103FE400001001853494D2D3132330000000000000000000000000000000000000000");
    maps.bmu.insert("128", "81000000008003");
    maps.bmu.insert("130", "E8031402" "38FF00");
    maps.bmu.insert("131", "EA0CD20C000000");
    maps.bmu.insert("132", "83028403000000");
    maps.bmu.insert("134", "F6E81800000000");
    maps.bmu.insert("141", "02000000000000");
    QMap<QString, QVariant> t1;
    t1.insert("2", "0103000200010006" "020100000000" "0000");
    t1.insert("3", "0103000300010006" "010100020102" "0000"); // 2 cells, 1 sensor, 2 modules
    t1.insert("4", "0103000400010006" "150100001000" "0000");
    t1.insert("9", "0103000900010006" "0C0001000000" "0000");
    t1.insert("68", "E40CDA0CF00CE60C" "0000");                // 3300, 3290, 3312, 3302 (+ padding)
    t1.insert("67", "14F6");                                   // 20, -10
    t1.insert("130", "000000001EF600");                        // max 30, min -10 degC
    t1.insert("131", "00000000F0020000");
    t1.insert("132", "6E02D2033CFF00");                        // SOC 62.2, SOH 97.8, -19.6 A
    t1.insert("133", "F00CDA0C0A0200");                        // 3312 / 3290 mV, 52.2 V
    maps.towers.insert(1, t1);

    // The maps hold only tower 1, so the snapshot has one tower.
    const Snapshot s = snapshotFromMaps(maps, 1000);
    QCOMPARE(s.serial, QString("SIM-123"));
    QCOMPARE(s.deviceClock, utc(2024, 3, 21, 8, 7, 0));
    QCOMPARE(s.system.batteryVoltageTenths, 1000);
    QCOMPARE(s.system.voltageTenths, 532);
    QCOMPARE(s.system.currentTenths, -200);
    // The system's max and min cell (3306 / 3282) differ from tower 1's (3312 / 3290): system
    // figures come from the BMU blocks, not from the towers.
    QCOMPARE(s.system.maxCellMv, 3306);
    QCOMPARE(s.system.minCellMv, 3282);
    QCOMPARE(s.system.socTenths, 643);
    QCOMPARE(s.system.sohTenths, 900);
    QCOMPARE(s.system.maxTempC, -10);
    QCOMPARE(s.system.minTempC, -24);
    QCOMPARE(s.system.state, 3);
    QCOMPARE(s.system.towers, 6);
    QCOMPARE(s.system.faultBits, 0x800000000081ULL);
    QCOMPARE(s.system.faultTowers, quint32(2));
    QCOMPARE(s.firmware.value("BMU"), QString("3.16A"));
    QCOMPARE(s.firmware.value("BMS1"), QString("1.21A"));
    QCOMPARE(s.firmware.value("PT1"), QString("12.0"));
    QCOMPARE(s.towers.size(), 1);
    const TowerValues &t = s.towers.first();
    QCOMPARE(t.number, 1);
    QCOMPARE(t.state, 2);
    QCOMPARE(t.cellsMv, (QVector<qint16>{3300, 3290, 3312, 3302}));
    QCOMPARE(t.temperaturesC, (QVector<qint8>{20, -10}));
    QCOMPARE(t.socTenths, 622);
    QCOMPARE(t.sohTenths, 978);
    QCOMPARE(t.currentTenths, -196);
    QCOMPARE(t.maxCellMv, 3312);
    QCOMPARE(t.minCellMv, 3290);
    QCOMPARE(t.voltageTenths, 522);
    QCOMPARE(t.maxTempC, 30);
    QCOMPARE(t.minTempC, -10);

    // A log page: whole records only.
    const QString page = QString::fromLatin1(record(utc(2024, 3, 5, 9, 7, 2), 0x24).toHex()) + "0A0B";
    // The source number passed in comes back on each event.
    const QVector<EventRecord> events = eventsFromPage(2, page);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.first().source, 2);
    QCOMPARE(events.first().record, record(utc(2024, 3, 5, 9, 7, 2), 0x24));
}

// What the program's pages and bmuctl hand to the model is what the history keeps: one text per kind.
void TestHistoryStore::actionsOfTheModel_data()
{
    using Kind = ServiceAction::Kind;
    using Values = QMap<QString, QString>;
    QTest::addColumn<ServiceAction>("given");
    // Kind and outcome go in as ints and are compared through int() casts below.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("detail");

    // From the two image names the model takes the target and both versions, and it puts the new
    // image name in detail, as the expected row shows.
    ServiceAction a = ServiceAction::firmwareImage("D71UA-3.16-2-AB12", "D71UA-3.17-3-C8B4");
    a.outcome = ServiceAction::Outcome::Done;
    QTest::newRow("firmware image") << a << int(ActionKind::FirmwareUpdate) << "BMU" << "3.16" << "3.17"
                                    << int(Outcome::Done) << "D71UA-3.17-3-C8B4";
    a = ServiceAction::firmwareImage("D71PT-12.0-1-0001", "D71PT-13.0-1-0002");
    a.outcome = ServiceAction::Outcome::Failed;
    a.detail = "Update Fail: no answer";
    // On failure the detail joins the new image name and the service detail with ": ".
    QTest::newRow("parameter table, failed") << a << int(ActionKind::FirmwareUpdate) << "PT" << "12.0" << "13.0"
                                             << int(Outcome::Failed) << "D71PT-13.0-1-0002: Update Fail: no answer";

    a = ServiceAction();
    a.kind = Kind::SettingsWrite;
    a.outcome = ServiceAction::Outcome::Done;
    a.before = Values{{"Inverter", "9"}, {"Port", "502"}, {"Ip", "192.168.12.131"}, {"Mask", "255.255.255.0"},
                      {"Gateway", "192.168.12.1"}};
    a.after = Values{{"Inverter", "2"}, {"Port", "8899"}, {"Ip", "10.0.0.7"}, {"Mask", "255.255.0.0"},
                     {"Gateway", "10.0.0.1"}};
    // after lists the values as Inverter, Port, Ip, Mask, Gateway, not in the QMap's sorted key
    // order, while before lists only the inverter.
    QTest::newRow("settings") << a << int(ActionKind::SettingsWrite) << "inverter link" << "Inverter=UNKNOWN (9)"
                              << "Inverter=DEYE (2), Port=8899, Ip=10.0.0.7, Mask=255.255.0.0, Gateway=10.0.0.1"
                              << int(Outcome::Done) << "";

    a = ServiceAction();
    a.kind = Kind::SocCalibration;
    a.outcome = ServiceAction::Outcome::Refused;
    a.before = Values{{"SOC", "623"}, {"SOH", "978"}}; // read: tenths, as the device answers
    a.after = Values{{"SOC", "50"}, {"SOH", "97"}};    // written: percent, as entered
    // 623 tenths reads as 62.3 % and 978 as 97.8 %; the written 50 and 97 are shown as entered.
    QTest::newRow("soc, refused") << a << int(ActionKind::SocCalibration) << "" << "SOC 62.3 %, SOH 97.8 %"
                                  << "SOC 50 %, SOH 97 %" << int(Outcome::Refused) << "the device refused the write";

    a = ServiceAction();
    a.kind = Kind::ClockSet;
    a.outcome = ServiceAction::Outcome::TimedOut;
    a.before = Values{{"Clock", "2024-04-14 07:59:12"}};
    a.after = Values{{"Clock", "2024-04-14 08:05:00"}};
    QTest::newRow("clock, no answer") << a << int(ActionKind::ClockSet) << "BMU" << "2024-04-14 07:59:12"
                                      << "2024-04-14 08:05:00" << int(Outcome::NoAnswer) << "no answer in time";

    // The model has fewer outcomes than the service action. TimedOut becomes NoAnswer and
    // Disconnected becomes Failed, each with a fixed detail text.
    a = ServiceAction();
    a.kind = Kind::SerialNumberWrite;
    a.outcome = ServiceAction::Outcome::Disconnected;
    a.before = Values{{"SerialNumber", "SN-OLD"}};
    a.after = Values{{"SerialNumber", "SN-NEW-0001"}};
    QTest::newRow("serial, connection lost") << a << int(ActionKind::SerialWrite) << "BMU" << "SN-OLD"
                                             << "SN-NEW-0001" << int(Outcome::Failed) << "connection lost";

    a = ServiceAction();
    a.kind = Kind::LogClearing;
    a.outcome = ServiceAction::Outcome::Done;
    // Clearing logs has target "All" and no before or after text.
    QTest::newRow("log clearing") << a << int(ActionKind::LogClear) << "All" << "" << "" << int(Outcome::Done) << "";
}

void TestHistoryStore::actionsOfTheModel()
{
    QFETCH(ServiceAction, given);
    // Set for every row, so each row supplies only what differs; endedAt becomes the action's time
    // in milliseconds.
    given.role = "Admin";
    given.identity.serialNumber = "SIM-123";
    given.endedAt = utc(2024, 4, 14, 8, 5, 1);
    const std::optional<Action> a = actionFromService(given);
    QVERIFY(a);
    QFETCH(int, kind);
    QFETCH(QString, target);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, outcome);
    QFETCH(QString, detail);
    QCOMPARE(int(a->kind), kind);
    QCOMPARE(a->target, target);
    QCOMPARE(a->before, before);
    QCOMPARE(a->after, after);
    QCOMPARE(int(a->outcome), outcome);
    QCOMPARE(a->detail, detail);
    QCOMPARE(a->serial, QString("SIM-123"));
    QCOMPARE(a->role, QString("Admin"));
    QCOMPARE(a->time, utc(2024, 4, 14, 8, 5, 1).toMSecsSinceEpoch());

    // A pending action is not history yet.
    given.outcome = ServiceAction::Outcome::Pending;
    QVERIFY(!actionFromService(given));
}

void TestHistoryStore::eventsDeduplicatedAcrossVisits()
{
    HistoryStore store;
    QVERIFY(store.open(newPath()));
    const qint64 v1 = store.beginVisit({"SN-E", "Partner", "test", ms(utc(2024, 3, 1)), std::nullopt});
    QVector<EventRecord> first;
    // Ten records, one for each of days 1..10 of February, each carrying its day as its one data
    // byte.
    for (int d = 1; d <= 10; ++d)
        first.append({0, record(utc(2024, 2, d, 0, 0, 5), 46, QByteArray(1, char(d)))});
    first.append({0, record(utc(2024, 2, 3, 0, 0, 5), 46, QByteArray(1, char(3)))}); // twice in one read
    // Day 3 appears twice in one call and is stored once: 11 given, 10 new.
    QCOMPARE(store.recordEvents(v1, first), 10);
    QVERIFY(store.endVisit(v1, ms(utc(2024, 3, 1, 1))));

    // The second visit reads days 6..15 of the BMU log and the same records from a tower's log.
    const qint64 v2 = store.beginVisit({"SN-E", "Partner", "test", ms(utc(2024, 4, 1)), std::nullopt});
    QVector<EventRecord> second;
    for (int d = 6; d <= 15; ++d)
        second.append({0, record(utc(2024, 2, d, 0, 0, 5), 46, QByteArray(1, char(d)))});
    // Same time and code, other data: another event.
    second.append({0, record(utc(2024, 2, 7, 0, 0, 5), 46, QByteArray(1, char(99)))});
    for (int d = 1; d <= 3; ++d)
        second.append({1, record(utc(2024, 2, d, 0, 0, 5), 46, QByteArray(1, char(d)))});
    // Days 6..10 are known and skipped, and days 11..15 are new (5). The day-7 record with other
    // data is new (1). The same three records from source 1 are new because the source is part of
    // an event's identity (3).
    QCOMPARE(store.recordEvents(v2, second), 5 + 1 + 3);
    // The same read again adds nothing.
    QCOMPARE(store.recordEvents(v2, second), 0);

    // Another site keeps its own copy.
    const qint64 other = store.beginVisit({"SN-F", "Partner", "test", ms(utc(2024, 4, 1)), std::nullopt});
    // The same ten records go to another site and are all stored again, so duplicates are judged
    // within one site only.
    QCOMPARE(store.recordEvents(other, first), 10);

    const qint64 site = store.findSite("SN-E")->id;
    EventQuery q;
    q.siteId = site;
    // SN-E holds 10 + 9 = 19 events; source 0 alone holds 10 + 5 + 1 = 16.
    QCOMPARE(store.events(q).size(), 19);
    q.source = 0;
    const QList<EventInfo> bmu = store.events(q);
    QCOMPARE(bmu.size(), 16);
    // Oldest first; each kept with the visit that read it first.
    QCOMPARE(bmu.first().time, utc(2024, 2, 1, 0, 0, 5));
    QCOMPARE(bmu.last().time, utc(2024, 2, 15, 0, 0, 5));
    for (const EventInfo &e : bmu)
        QCOMPARE(e.visitId, e.time.date().day() <= 10 && e.record.at(7) != char(99) ? v1 : v2);
    const QList<VisitInfo> visits = store.visits(site);
    QCOMPARE(visits.size(), 2);
    // Each visit counts only the events it was the first to read: 10 and 9.
    QCOMPARE(visits.at(0).events, 10);
    QCOMPARE(visits.at(1).events, 9);
    QVERIFY(visits.at(0).closed);
}

void TestHistoryStore::eventQueries()
{
    HistoryStore store;
    QVERIFY(store.open(newPath()));
    const qint64 v = store.beginVisit({"SN-Q", "Partner", "test", ms(utc(2024, 3, 1)), std::nullopt});
    // "FS info_1" (36) with a current of -1.0 A, "SOC/SOH Reset" of a tower, a record whose date is no date.
    const QByteArray fs = record(utc(2024, 3, 5, 9, 7, 2), 36, QByteArray::fromHex("00000000" "00042ED2" "0080" "0020" "FFF6"));
    const QByteArray reset = record(utc(2024, 3, 6, 10, 0, 0), 101, QByteArray::fromHex("3261"));
    QByteArray bad = record(utc(2024, 3, 7), 2);
    bad[1] = char(13); // month 13
    // All three are stored, the record with no valid date included.
    QCOMPARE(store.recordEvents(v, {{0, fs}, {3, reset}, {0, bad}}), 3);
    const qint64 site = store.findSite("SN-Q")->id;

    EventQuery q;
    q.siteId = site;
    QList<EventInfo> all = store.events(q);
    QCOMPARE(all.size(), 3);
    QVERIFY(!all.last().time.isValid()); // no date: after the dated ones
    // The texts are those of the logs table and the detail decoder.
    QCOMPARE(all.first().row(), LogDecoder::decodeLogRecord(0, QString::fromLatin1(fs.toHex().toUpper())));
    QCOMPARE(all.first().row().value(1), QString("36"));
    QCOMPARE(all.first().detail().value(4), QString("Current:-1.0A"));
    QCOMPARE(all.at(1).row().value(2), QString("SOC/SOH Reset"));
    QCOMPARE(all.at(1).detail(), (QStringList{"SOC:50%", "SOH:97%"}));

    // Source 3 matches only the tower's reset record.
    q.source = 3;
    QCOMPARE(store.events(q).size(), 1);
    // Setting -1 lifts the source filter, so code 36 alone finds the one FS record.
    q.source = -1;
    q.code = 36;
    QCOMPARE(store.events(q).size(), 1);
    q.code = -1;
    // from alone, 6 March on, matches only the reset; the undated record falls outside any range.
    q.from = utc(2024, 3, 6);
    QCOMPARE(store.events(q).size(), 1); // the undated one is outside every range
    // to alone (from cleared): up to the end of 5 March, so the one hit is code 36.
    q.to = utc(2024, 3, 5, 23, 59, 59);
    q.from = QDateTime();
    QCOMPARE(store.events(q).first().code, 36);
    q.to = QDateTime();
    // No range and a limit of 2 return two of the three.
    q.limit = 2;
    QCOMPARE(store.events(q).size(), 2);
}

void TestHistoryStore::standInAndMerge()
{
    HistoryStore store;
    QVERIFY(store.open(newPath()));
    const TimeMs t = ms(utc(2024, 3, 1, 10));
    const qint64 real = store.beginVisit({"SN-REAL", "Partner", "test", t, std::nullopt});
    // This record is given again to visit a below, to check how the merge joins them.
    QVERIFY(store.recordEvents(real, {{0, record(utc(2024, 2, 1), 46)}}) == 1);
    // Empty, blank and unreadable serial numbers: one stand-in per visit, never mixed.
    const qint64 a = store.beginVisit({"", "Partner", "test", t + 1000, std::nullopt});
    const qint64 b = store.beginVisit({"   ", "Partner", "test", t + 2000, std::nullopt});
    const qint64 c = store.beginVisit({QString("AB") + QChar(QChar::ReplacementCharacter), "Partner", "test", t + 3000,
                                       std::nullopt});
    const qint64 d = store.beginVisit({QString("A\x01") , "Partner", "test", t + 4000, std::nullopt});
    QVERIFY(a && b && c && d);
    QCOMPARE(store.sites().size(), 5);
    QVERIFY(store.recordSnapshot(a, snapshot(t + 1000, "")));
    // The first record equals the one stored for SN-REAL, but within visit a's own site it is new,
    // so 2 are stored.
    QCOMPARE(store.recordEvents(a, {{0, record(utc(2024, 2, 1), 46)}, {0, record(utc(2024, 2, 2), 46)}}), 2);
    QVERIFY(store.recordAction(a, {t + 1500, "", ActionKind::ClockSet, "BMU", "", "2024-03-01 10:00:01",
                                   Outcome::Done, "", "Partner"}));

    std::optional<SiteInfo> standIn;
    for (const SiteInfo &s : store.sites()) {
        // The four sites have no serial to tell them apart, so visit a's site is picked by its
        // first-seen time t + 1000.
        if (s.standIn && s.firstSeen == t + 1000)
            standIn = s;
    }
    QVERIFY(standIn);
    QVERIFY(standIn->serial.isEmpty());
    QVERIFY(standIn->label.startsWith("Stand-in: no serial number"));
    // "#" followed by the id finds a site by id, which is how a site without a serial can be
    // named.
    QCOMPARE(store.findSite(QStringLiteral("#%1").arg(standIn->id))->id, standIn->id);
    const qint64 realSite = store.findSite("SN-REAL")->id;

    // Only a stand-in can be merged, and never into itself.
    QVERIFY(!store.mergeStandIn(realSite, standIn->id));
    QVERIFY(!store.mergeStandIn(standIn->id, standIn->id));
    QVERIFY(store.mergeStandIn(standIn->id, realSite));
    QVERIFY(!store.siteById(standIn->id));
    const QList<VisitInfo> visits = store.visits(realSite);
    QCOMPARE(visits.size(), 2);
    // Visit a becomes the real site's second visit and brings its snapshot and action.
    QCOMPARE(visits.at(1).snapshots, 1);
    QCOMPARE(visits.at(1).actions, 1);
    EventQuery q;
    q.siteId = realSite;
    // Real had the 1 February record; a had it plus 2 February. Merged, the shared one is kept
    // once, so 2.
    QCOMPARE(store.events(q).size(), 2); // the shared record once
    TrendQuery tq;
    tq.siteId = realSite;
    // The one trend point is visit a's snapshot, since the real visit recorded none.
    QCOMPARE(store.trend(tq).size(), 1);
    // 5 - 1 = 4 sites.
    QCOMPARE(store.sites().size(), 4);
    QCOMPARE(integrity(store.path()), QString("ok"));
}

void TestHistoryStore::labelsAndFiltersAreBound()
{
    HistoryStore store;
    QVERIFY(store.open(newPath()));
    // A serial full of SQL punctuation is stored and found as plain text. count("site") = 1 below
    // shows the table is still there.
    const QString hostile = "x'); DROP TABLE site; --";
    const qint64 v = store.beginVisit({hostile, "Partner", "test", 1000, std::nullopt});
    QVERIFY(v);
    const std::optional<SiteInfo> site = store.findSite(hostile);
    QVERIFY(site);
    // Quotes, a semicolon, a comment marker and a non-ASCII character must all come back
    // unchanged.
    const QString label = QString::fromUtf8("Smith Road, garage \"2\" 'north' ; -- ☀");
    QVERIFY(store.setLabel(site->id, label));
    QCOMPARE(store.findSite(hostile)->label, label);
    // With a label set, displayName() is the label.
    QCOMPARE(store.findSite(hostile)->displayName(), label);
    // Strings that would match everything if spliced into a query find nothing, and "#1 OR 1=1" is
    // not read as site id 1.
    QVERIFY(!store.findSite("' OR '1'='1"));
    QVERIFY(!store.findSite("#1 OR 1=1"));
    // setLabel on an unknown id returns false.
    QVERIFY(!store.setLabel(9999, "nobody"));
    QCOMPARE(store.count("site"), qint64(1));
    // A table name that is not known gives -1 and the count runs nothing.
    QCOMPARE(store.count("site; DROP TABLE site"), qint64(-1));
}

// --- since the last visit ----------------------------------------------------------------

void TestHistoryStore::sinceLastVisit()
{
    HistoryStore store;
    QVERIFY(store.open(newPath()));
    const QString sn = "SN-TWO";
    // First visit, 1 March 10:00; the device clock runs 2 minutes ahead.
    const TimeMs t1 = ms(utc(2024, 3, 1, 10));
    const qint64 v1 = store.beginVisit({sn, "Partner", "bmutool 2.1.1", t1, 120000});
    for (int i = 0; i < 6; ++i) {
        // Six cycles 10 s apart; SOH per tower is 98.0, 97.5 and 99.0 %.
        Snapshot s = snapshot(t1 + i * 10000, sn);
        s.towers[0].sohTenths = 980;
        s.towers[1].sohTenths = 975;
        s.towers[2].sohTenths = 990;
        s.towers[1].cellsMv[5] = 3290; // module 2, cell 2: the weakest of tower 2
        for (TowerValues &t : s.towers)
            summarise(t);
        QVERIFY(store.recordSnapshot(v1, s));
    }
    QVector<EventRecord> read1;
    // 2024 is a leap year, so February has 29 daily records. Adding 1 March, two FS info_1 records
    // (36) and one source-1 code 9 makes 33.
    for (int d = 1; d <= 29; ++d)
        read1.append({0, record(utc(2024, 2, d, 0, 0, 5), 46)});
    read1.append({0, record(utc(2024, 3, 1, 0, 0, 5), 46)});
    read1.append({0, record(utc(2024, 2, 10, 9), 36)});
    read1.append({0, record(utc(2024, 2, 20, 9), 36)});
    read1.append({1, record(utc(2024, 2, 15, 12), 9)});
    QCOMPARE(store.recordEvents(v1, read1), 33);
    // The two actions of v1, a calibration done and a settings write refused, become lastActions
    // below.
    QVERIFY(store.recordAction(v1, {t1 + 30000, sn, ActionKind::SocCalibration, "", "SOC 55 %, SOH 96.5 %",
                                    "SOC 50 %, SOH 97 %", Outcome::Done, "", "Partner"}));
    QVERIFY(store.recordAction(v1, {t1 + 40000, sn, ActionKind::SettingsWrite, "inverter link", "Inverter=DEYE (3)",
                                    "Inverter=GOODWE (4)", Outcome::Refused, "the device refused the write", "Partner"}));
    QVERIFY(store.endVisit(v1, t1 + 60000));

    // Second site visit, 1 April 10:00: a poll and, ten minutes later, a log read with an update.
    const TimeMs t2 = ms(utc(2024, 4, 1, 10));
    // Same site, a month later, with another role.
    const qint64 v2 = store.beginVisit({sn, "Admin", "bmutool 2.1.1", t2, 120000});
    for (int i = 0; i < 6; ++i) {
        Snapshot s = snapshot(t2 + i * 10000, sn);
        s.firmware.insert("BMU", "3.17A");
        s.towers[0].sohTenths = 976;
        s.towers[1].sohTenths = 970;
        s.towers[2].sohTenths = 990;
        s.towers[0].cellsMv[3] = 3295; // module 1, cell 4 is now the weakest of tower 1
        s.towers[1].cellsMv[5] = 3270;
        for (TowerValues &t : s.towers)
            summarise(t);
        QVERIFY(store.recordSnapshot(v2, s));
    }
    QVERIFY(store.endVisit(v2, t2 + 60000));
    // v3 starts ten minutes after v2; both make up the current visit (currentVisit.size() == 2
    // below), while v1 a month earlier is the last visit.
    const qint64 v3 = store.beginVisit({sn, "Admin", "bmutool 2.1.1", t2 + 600000, 120000});
    QVector<EventRecord> read2;
    for (int d = 15; d <= 29; ++d)
        read2.append({0, record(utc(2024, 2, d, 0, 0, 5), 46)}); // read before
    for (int d = 1; d <= 31; ++d)
        read2.append({0, record(utc(2024, 3, d, 0, 0, 5), 46)}); // 1 March read before
    read2.append({0, record(utc(2024, 2, 20, 9), 36)});
    for (int d : {5, 10, 15, 20, 25})
        read2.append({0, record(utc(2024, 3, d, 9), 36)});
    for (int d : {4, 12, 28})
        read2.append({1, record(utc(2024, 3, d, 11), 12)});
    // February 15..29 and 1 March are known, while 2..31 March are 30 new. With 5 new FS info_1
    // and 3 Standby records that makes 38; the 20 February FS record is known.
    QCOMPARE(store.recordEvents(v3, read2), 30 + 5 + 3);
    // The firmware update of v3 is in the current visit, so it is not among lastActions.
    QVERIFY(store.recordAction(v3, {t2 + 700000, sn, ActionKind::FirmwareUpdate, "BMU", "BMU_V3.16", "BMU_V3.17",
                                    Outcome::Done, "", "Admin"}));
    QVERIFY(store.endVisit(v3, t2 + 900000));

    const SinceLast s = store.sinceLast(store.findSite(sn)->id);
    QCOMPARE(s.lastVisit.size(), 1);
    QCOMPARE(s.lastVisit.first().id, v1);
    QCOMPARE(s.currentVisit.size(), 2);

    QCOMPARE(s.towers.size(), 3);
    const SinceLast::Tower &a = s.towers.at(0);
    QCOMPARE(a.number, 1);
    // SOH 980 to 976 tenths is 98.0 to 97.6 %. The change is compared as qRound(change * 10) = -4,
    // since 97.6 - 98.0 is not exact in binary.
    QCOMPARE(*a.soh.then, 98.0);
    QCOMPARE(*a.soh.now, 97.6);
    QCOMPARE(qRound(*a.soh.change() * 10), -4);
    QCOMPARE(*a.cellSpread.then, 7.0);  // 3307 - 3300
    QCOMPARE(*a.cellSpread.now, 12.0);  // 3307 - 3295
    QCOMPARE(a.weakestThen->index, 0);
    QCOMPARE(a.weakestThen->mv, 3300);
    // With four cells per module, index 3 is module 3 / 4 + 1 = 1 and cell 3 % 4 + 1 = 4. For
    // tower 2, index 5 gives module 2, cell 2.
    QCOMPARE(a.weakestNow->index, 3);
    QCOMPARE(a.weakestNow->module, 1);
    QCOMPARE(a.weakestNow->cell, 4);
    QCOMPARE(a.weakestNow->mv, 3295);
    const SinceLast::Tower &b = s.towers.at(1);
    QCOMPARE(qRound(*b.soh.change() * 10), -5);
    QCOMPARE(*b.cellSpread.then, 17.0); // 3307 - 3290
    QCOMPARE(*b.cellSpread.now, 37.0);  // 3307 - 3270
    QCOMPARE(b.weakestThen->module, 2);
    QCOMPARE(b.weakestThen->cell, 2);
    QCOMPARE(b.weakestNow->index, 5);
    QCOMPARE(b.weakestNow->mv, 3270);
    // Tower 3 stays at 99.0 %, so its change is exactly zero.
    QCOMPARE(*s.towers.at(2).soh.change(), 0.0);

    // Only the BMU version changed, so only it is listed.
    QCOMPARE(s.firmware.size(), 1);
    QCOMPARE(s.firmware.first().component, QString("BMU"));
    QCOMPARE(s.firmware.first().then, QString("3.16A"));
    QCOMPARE(s.firmware.first().now, QString("3.17A"));

    // "FS info_1" came 2 times in the 29 days before the last visit, 5 times in the 31 days since;
    // "Standby" of tower 1 is new; the daily log comes as often as before.
    QCOMPARE(s.events.size(), 2);
    // The daily code 46 came as often as before and source 1's code 9 did not come since, so
    // neither is listed.
    QCOMPARE(s.events.at(0).source, 0);
    QCOMPARE(s.events.at(0).code, 36);
    QCOMPARE(s.events.at(0).description, QString("FS info_1"));
    QCOMPARE(s.events.at(0).before, 2);
    QCOMPARE(s.events.at(0).since, 5);
    QVERIFY(!s.events.at(0).isNew);
    QCOMPARE(s.events.at(1).source, 1);
    QCOMPARE(s.events.at(1).code, 12);
    QCOMPARE(s.events.at(1).description, QString("Standby"));
    QCOMPARE(s.events.at(1).since, 3);
    QCOMPARE(s.events.at(1).before, 0);
    QVERIFY(s.events.at(1).isNew);

    // lastActions are v1's two actions in time order, with the outcome as lowercase text.
    QCOMPARE(s.lastActions.size(), 2);
    QCOMPARE(s.lastActions.at(0).kind, ActionKind::SocCalibration);
    QCOMPARE(s.lastActions.at(0).after, QString("SOC 50 %, SOH 97 %"));
    QCOMPARE(s.lastActions.at(1).outcome, QString("refused"));
}

void TestHistoryStore::sinceLastWithOneVisit()
{
    HistoryStore store;
    QVERIFY(store.open(newPath()));
    // The visit is never ended; it is the current visit, and there is no earlier one.
    const qint64 v = store.beginVisit({"SN-ONE", "Partner", "test", 1000, std::nullopt});
    QVERIFY(store.recordSnapshot(v, snapshot(2000, "SN-ONE", 1)));
    const SinceLast s = store.sinceLast(store.findSite("SN-ONE")->id);
    QVERIFY(s.lastVisit.isEmpty());
    QCOMPARE(s.currentVisit.size(), 1);
    QCOMPARE(s.towers.size(), 1);
    // Without a last visit, then stays empty; now is the snapshot's SOH in percent.
    QVERIFY(!s.towers.first().soh.then);
    QCOMPARE(*s.towers.first().soh.now, 98.0);
    QVERIFY(s.firmware.isEmpty() && s.events.isEmpty() && s.lastActions.isEmpty());
}

// --- files -------------------------------------------------------------------------------

void TestHistoryStore::openFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("mode");   // HistoryStore::Mode
    QTest::addColumn<int>("status"); // HistoryStore::Status after open
    // True when the file's existence and bytes must be the same before and after the open.
    QTest::addColumn<bool>("unchanged");
    // True when exactly one damaged copy must be in the folder afterwards.
    QTest::addColumn<bool>("moved");
    // Text expected in message() or errorText(); empty means message() itself must be empty.
    QTest::addColumn<QString>("message");

    const int record = int(HistoryStore::Mode::Record);
    const int query = int(HistoryStore::Mode::Query);
    const int ready = int(HistoryStore::Status::Ready);
    QTest::newRow("missing file: made") << "missing" << record << ready << false << false << "";
    QTest::newRow("empty file: made") << "empty" << record << ready << false << false << "";
    QTest::newRow("current schema: kept") << "current" << record << ready << false << false << "";
    QTest::newRow("newer schema: read-only")
        << "newer" << record << int(HistoryStore::Status::ReadOnlyNewer) << true << false << "newer version";
    QTest::newRow("newer schema, query") << "newer" << query << int(HistoryStore::Status::ReadOnlyNewer) << true << false
                                         << "newer version";
    // In Record mode, a file that is not a database, or whose schema version is unreadable, is
    // moved aside and a new file is made, giving Ready. In Query mode the same file is refused and
    // left as it is.
    QTest::newRow("not a database: moved aside") << "garbage" << record << ready << false << true << "moved aside to";
    QTest::newRow("unreadable version: moved aside")
        << "badversion" << record << ready << false << true << "schema version cannot be read";
    QTest::newRow("not a database, query: refused")
        << "garbage" << query << int(HistoryStore::Status::Refused) << true << false << "damaged";
    // A real SQLite file without this program's tables, or with a meta table of another shape, is
    // refused and left untouched.
    QTest::newRow("another program's database") << "foreign" << record << int(HistoryStore::Status::Refused) << true
                                                << false << "not a site history file";
    QTest::newRow("another program's meta table") << "foreignmeta" << record << int(HistoryStore::Status::Refused)
                                                  << true << false << "not a site history file";
    // Query mode never creates a file, so the path stays absent.
    QTest::newRow("missing file, query: nothing made")
        << "missing" << query << int(HistoryStore::Status::Refused) << true << false << "";
}

void TestHistoryStore::openFiles()
{
    QFETCH(QString, kind);
    QFETCH(int, mode);
    QFETCH(int, status);
    QFETCH(bool, unchanged);
    QFETCH(bool, moved);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QString said;
    const QString path = dir.filePath("history.sqlite");
    if (kind == "empty") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (kind == "current" || kind == "newer" || kind == "badversion") {
        makeHistory(path);
        if (kind == "newer")
            QVERIFY(execute(path, "UPDATE meta SET value = 1000 WHERE key = 'schema'; PRAGMA wal_checkpoint(TRUNCATE);"));
        if (kind == "badversion")
            QVERIFY(execute(path, "UPDATE meta SET value = 'two' WHERE key = 'schema'"));
    } else if (kind == "garbage") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("This is not a database, it is a shopping list.\n").repeated(200));
    } else if (kind == "foreign") {
        QVERIFY(execute(path, "CREATE TABLE photos (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO photos VALUES (1, 'a')"));
    } else if (kind == "foreignmeta") {
        QVERIFY(execute(path, "CREATE TABLE meta (key TEXT, value); INSERT INTO meta VALUES ('schema', 1)"));
    }
    // Taken before the open, so the unchanged and moved checks compare against the file as it was.
    const bool existed = QFileInfo::exists(path);
    const QByteArray before = fileBytes(path);

    HistoryStore::Options o;
    o.mode = HistoryStore::Mode(mode);
    {
        HistoryStore store;
        store.open(path, o);
        said = store.message();
        QCOMPARE(int(store.status()), status);
        if (message.isEmpty())
            QCOMPARE(store.message(), QString());
        else
            QVERIFY2(store.message().contains(message) || store.errorText().contains(message),
                     qPrintable(store.message() + " / " + store.errorText()));
        if (status == int(HistoryStore::Status::Ready)) {
            QCOMPARE(store.schemaVersion(), HistoryStore::kSchemaVersion);
            QVERIFY(store.canRecord());
            const qint64 v = store.beginVisit({"SN-2", "Partner", "test", 5000, std::nullopt});
            QVERIFY(store.recordSnapshot(v, snapshot(6000, "SN-2")));
            // The current file already holds SN-1, so SN-2 makes 2 sites; the other kinds start
            // empty.
            QCOMPARE(store.sites().size(), kind == "current" ? 2 : 1);
        }
        if (status == int(HistoryStore::Status::ReadOnlyNewer)) {
            // Queries go on; nothing is written.
            QCOMPARE(store.schemaVersion(), 1000);
            QCOMPARE(store.sites().size(), 1);
            QVERIFY(!store.canRecord());
            // beginVisit returns 0 when the store will not record.
            QCOMPARE(store.beginVisit({"SN-2", "Partner", "test", 5000, std::nullopt}), qint64(0));
        }
    }
    if (unchanged) {
        QCOMPARE(QFileInfo::exists(path), existed);
        QCOMPARE(fileBytes(path), before);
    }
    const QStringList aside = movedAside(dir.path());
    QCOMPARE(aside.size(), moved ? 1 : 0);
    if (moved) {
        // The damaged file is kept as it was, under the name the message gives.
        QCOMPARE(fileBytes(dir.filePath(aside.first())), before);
        // said was kept from inside the block, since the store is gone here.
        QVERIFY2(said.contains(aside.first()), qPrintable(said));
        // The path itself now holds a new, sound database.
        QCOMPARE(integrity(path), QString("ok"));
    }
    if (kind == "current")
        QCOMPARE(scalar(path, "SELECT count(*) FROM snapshot"), qint64(4));
}

void TestHistoryStore::damageFoundWhileRecording()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    makeHistory(path, 5);
    // Overwrite the root page of the value table: the next cycle cannot be written.
    const qint64 root = scalar(path, "SELECT rootpage FROM sqlite_master WHERE name = 'value'");
    QVERIFY(root > 1);
    // The checkpoint moves every page into the main file first, so the page overwritten on disk is
    // the one SQLite will read.
    QVERIFY(execute(path, "PRAGMA wal_checkpoint(TRUNCATE)"));
    const qint64 pageSize = scalar(path, "PRAGMA page_size");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Pages are numbered from 1, so page n starts at (n - 1) * pageSize; with 4096-byte pages,
        // for example, root page 3 starts at byte 8192.
        f.seek((root - 1) * pageSize);
        f.write(QByteArray(int(pageSize), char(0x5A)));
    }
    const QByteArray damaged = fileBytes(path);

    HistoryRecorder recorder;
    QSignalSpy messages(&recorder, &HistoryRecorder::messageRequested);
    QSignalSpy cycles(&recorder, &HistoryRecorder::cycleRecorded);
    HistoryRecorder::Options o;
    o.path = path;
    o.threaded = false;
    recorder.start(o);
    QVERIFY(recorder.isRecording());
    recorder.beginVisit({"SN-1", "Partner", "test", ms(utc(2024, 4, 1)), std::nullopt});
    recorder.recordCycle(snapshot(ms(utc(2024, 4, 1)), "SN-1"));
    recorder.recordCycle(snapshot(ms(utc(2024, 4, 1)) + 10000, "SN-1"));
    recorder.endVisit(ms(utc(2024, 4, 1, 1)));
    recorder.waitForIdle();

    // Moved aside, named in the message; the new file holds the visit from its first cycle on.
    QCOMPARE(messages.size(), 1);
    // Argument 0 is the level and argument 1 is the text.
    const QString text = messages.first().at(1).toString();
    const QStringList aside = movedAside(dir.path());
    QCOMPARE(aside.size(), 1);
    QVERIFY2(text.contains(aside.first()), qPrintable(text));
    QCOMPARE(fileBytes(dir.filePath(aside.first())), damaged);
    QVERIFY(QFileInfo::exists(dir.filePath(aside.first() + "-wal"))); // its journal went with it
    // Both cycles count as recorded, the one that met the damage included.
    QCOMPARE(cycles.size(), 2);
    QVERIFY(recorder.isRecording());
    recorder.stop();
    QCOMPARE(integrity(path), QString("ok"));
    QCOMPARE(scalar(path, "SELECT count(*) FROM snapshot"), qint64(2));
    // The one visit was closed by endVisit in the new file.
    QCOMPARE(scalar(path, "SELECT count(*) FROM visit WHERE closed = 1"), qint64(1));
}

void TestHistoryStore::fullFileStopsRecording_data()
{
    QTest::addColumn<bool>("pageLimit"); // else a write of the disk fails
    QTest::addColumn<QString>("reason");
    QTest::newRow("size limit (max_page_count)") << true << "size limit";
    QTest::newRow("disk full (write fails)") << false << "disk is full";
}

void TestHistoryStore::fullFileStopsRecording()
{
    QFETCH(bool, pageLimit);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    HistoryStore::Options o;
    o.vfs = faultyVfs();
    if (pageLimit)
        o.maxPages = 40;
    // -1 lets every write through. It is put back after the loop so the close and later tests are
    // not refused.
    faults().writesLeft = -1;

    HistoryStore store;
    QVERIFY(store.open(path, o));
    const qint64 v = store.beginVisit({"SN-FULL", "Partner", "test", 1000, std::nullopt});
    int written = 0;
    // The loop ends as soon as the store stops recording; 400 is only an upper bound.
    for (int i = 0; i < 400 && store.canRecord(); ++i) {
        if (!pageLimit && i == 10)
            faults().writesLeft = 0; // the disk is full from the eleventh cycle on
        // Six towers, hence six cells rows per snapshot below.
        Snapshot s = snapshot(2000 + i * 10000, "SN-FULL", 6);
        if (store.recordSnapshot(v, s))
            ++written;
    }
    faults().writesLeft = -1;
    QCOMPARE(store.status(), HistoryStore::Status::Stopped);
    QVERIFY2(store.message().contains(reason), qPrintable(store.message()));
    QVERIFY(store.message().contains(path));
    QVERIFY(written > 0);
    // Ten cycles went through before the failing write; the failing cycle is not counted.
    if (!pageLimit)
        QCOMPARE(written, 10);
    // Stopped means stopped: nothing more is tried.
    QCOMPARE(store.recordSnapshot(v, snapshot(9000000, "SN-FULL")), qint64(0));
    // What was written before is there and sound; queries go on.
    QCOMPARE(store.sites().size(), 1);
    // Closed before the checks, so the helpers read a file no store holds.
    store.close();
    QCOMPARE(integrity(path), QString("ok"));
    QCOMPARE(scalar(path, "SELECT count(*) FROM snapshot"), qint64(written));
    // Each kept snapshot has seven value rows and six cells rows. A cycle that failed left none of
    // either.
    QCOMPARE(scalar(path, "SELECT count(*) FROM value"), qint64(written) * 7);
    QCOMPARE(scalar(path, "SELECT count(*) FROM cells"), qint64(written) * 6);
}

void TestHistoryStore::readOnlyFolder()
{
    QTemporaryDir dir;
    // A new file in a folder that takes none: through the faulty VFS (as root nothing is read-only) ...
    HistoryStore::Options o;
    o.vfs = faultyVfs();
    // New files are refused through the shared faults() switch until it is set back below.
    faults().refuseNewFiles = true;
    {
        HistoryStore store;
        // open returns false and the status is Stopped, not Refused.
        QVERIFY(!store.open(dir.filePath("new.sqlite"), o));
        QCOMPARE(store.status(), HistoryStore::Status::Stopped);
        QVERIFY2(store.message().contains("cannot be made or opened"), qPrintable(store.message()));
        QVERIFY(store.message().contains(dir.filePath("new.sqlite")));
    }
    // ... and an existing file there: its journal cannot be made, so nothing is written.
    const QString path = dir.filePath("old.sqlite");
    faults().refuseNewFiles = false;
    // Made with new files allowed, then checkpointed, so the bytes read next hold the whole
    // database.
    makeHistory(path);
    QVERIFY(execute(path, "PRAGMA wal_checkpoint(TRUNCATE)"));
    const QByteArray before = fileBytes(path);
    faults().refuseNewFiles = true;
    {
        HistoryStore store;
        // The open result is left unchecked; only the fact that nothing can be recorded matters
        // here.
        store.open(path, o);
        QVERIFY(!store.canRecord());
        QVERIFY2(store.message().contains(path), qPrintable(store.message()));
    }
    faults().refuseNewFiles = false;
    QCOMPARE(fileBytes(path), before);
    // A folder that takes no files is not treated as damage, so nothing is moved aside.
    QVERIFY(movedAside(dir.path()).isEmpty());

    // With real permissions, where they count.
    if (geteuid() == 0)
        QSKIP("running as root: folder permissions refuse nothing (the faulty VFS stood in above)");
    QTemporaryDir locked;
    // Owner may read and enter but not write, so no file can be made inside.
    QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::ExeOwner);
    HistoryStore store;
    QVERIFY(!store.open(locked.filePath("history.sqlite")));
    QCOMPARE(store.status(), HistoryStore::Status::Stopped);
    // Write permission is given back so QTemporaryDir can remove the folder.
    QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// --- the recorder -------------------------------------------------------------------------

void TestHistoryStore::recorderThreadAndIdentity()
{
    const QString path = newPath();
    HistoryRecorder recorder;
    QSignalSpy status(&recorder, &HistoryRecorder::statusChanged);
    QSignalSpy cycles(&recorder, &HistoryRecorder::cycleRecorded);
    QSignalSpy events(&recorder, &HistoryRecorder::eventsStored);
    HistoryRecorder::Options o;
    o.path = path;
    // One cycle in three is kept: of seven, the 1st, 4th and 7th.
    o.everyNth = 3;
    recorder.start(o);
    const TimeMs t = ms(utc(2024, 3, 1, 10));
    // The visit starts without a serial; the site comes from the first cycle's SN-A, and the visit
    // keeps its start time t.
    recorder.beginVisit({"", "Admin", "bmutool 2.1.1", t, std::nullopt});
    // Seven cycles: the 1st, 4th and 7th are kept. The device clock runs 5 s ahead.
    for (int i = 0; i < 7; ++i) {
        Snapshot s = snapshot(t + 5000 + i * 10000, "SN-A");
        // The device clock is 5 s ahead of each cycle's time, read back as clockOffsetMs 5000.
        s.deviceClock = QDateTime::fromMSecsSinceEpoch(s.time + 5000, Qt::UTC);
        recorder.recordCycle(s);
    }
    // Two identical records given in one call.
    recorder.recordEvents("SN-A", {{0, record(utc(2024, 3, 1), 46)}, {0, record(utc(2024, 3, 1), 46)}});
    // Another serial number on the same connection (the serial was written): a visit of its own.
    recorder.recordAction({t + 80000, "SN-A", ActionKind::SerialWrite, "BMU", "SN-A", "SN-B", Outcome::Done, "", "Admin"});
    // A new serial starts a visit of its own at this cycle's time t + 90000, so 3 + 1 = 4 cycles
    // are recorded in all.
    recorder.recordCycle(snapshot(t + 90000, "SN-B"));
    recorder.endVisit(t + 100000);
    // QTRY keeps processing events until the spies have received the recorder's signals.
    QTRY_COMPARE(cycles.size(), 4);
    QTRY_COMPARE(events.size(), 1);
    // For two identical records, the signal's two arguments are expected to be 1 and 2.
    QCOMPARE(events.first().at(0).toInt(), 1);
    QCOMPARE(events.first().at(1).toInt(), 2);
    recorder.waitForIdle();
    QVERIFY(recorder.isRecording());
    QVERIFY(recorder.statusText().contains(path));
    QVERIFY(status.size() >= 1);

    HistoryStore::Options q;
    q.mode = HistoryStore::Mode::Query;
    HistoryStore store;
    QVERIFY(store.open(path, q));
    const QList<VisitInfo> a = store.visits(store.findSite("SN-A")->id);
    QCOMPARE(a.size(), 1);
    QCOMPARE(a.first().started, t);
    // The three kept cycles and the serial write belong to SN-A's visit.
    QCOMPARE(a.first().snapshots, 3);
    QCOMPARE(a.first().actions, 1);
    QCOMPARE(a.first().role, QString("Admin"));
    QCOMPARE(*a.first().clockOffsetMs, qint64(5000));
    QVERIFY(a.first().closed);
    const QList<VisitInfo> b = store.visits(store.findSite("SN-B")->id);
    QCOMPARE(b.size(), 1);
    // SN-B's visit runs from its first cycle to endVisit.
    QCOMPARE(b.first().started, t + 90000);
    QCOMPARE(b.first().ended, t + 100000);
    QCOMPARE(b.first().snapshots, 1);
}

void TestHistoryStore::recorderStopsOnce()
{
    QTemporaryDir dir;
    HistoryRecorder recorder;
    QSignalSpy messages(&recorder, &HistoryRecorder::messageRequested);
    QSignalSpy status(&recorder, &HistoryRecorder::statusChanged);
    HistoryRecorder::Options o;
    o.path = dir.filePath("history.sqlite");
    // The store's own options sit inside the recorder's options.
    o.store.vfs = faultyVfs();
    faults().writesLeft = -1;
    recorder.start(o);
    recorder.beginVisit({"SN-S", "Partner", "test", 1000, std::nullopt});
    recorder.recordCycle(snapshot(2000, "SN-S"));
    // This first cycle is written while writes still go through.
    recorder.waitForIdle();
    QTRY_VERIFY(recorder.isRecording());
    // From here on every write fails.
    faults().writesLeft = 0;
    for (int i = 1; i < 20; ++i)
        recorder.recordCycle(snapshot(2000 + i * 10000, "SN-S"));
    recorder.waitForIdle();
    faults().writesLeft = -1;
    // One message, the status line tells it, and later cycles are dropped quietly.
    QTRY_VERIFY(!recorder.isRecording());
    QCOMPARE(messages.size(), 1);
    // One warning; the nineteen failing cycles after the first failure add no more messages.
    QCOMPARE(messages.first().at(0).toString(), QString("warn"));
    QVERIFY(messages.first().at(1).toString().contains("disk is full"));
    QVERIFY(recorder.statusText().contains("not recording"));
    // The latest statusChanged carries false as its second argument.
    QVERIFY(!status.last().at(1).toBool());
    recorder.recordCycle(snapshot(900000, "SN-S"));
    recorder.waitForIdle();
    // Delivers anything still queued before counting, so a late second message would be seen.
    QCoreApplication::processEvents();
    QCOMPARE(messages.size(), 1);
    recorder.stop();
    QCOMPARE(integrity(o.path), QString("ok"));
    // Only the cycle written before the failure is in the file.
    QCOMPARE(scalar(o.path, "SELECT count(*) FROM snapshot"), qint64(1));
}

QTEST_GUILESS_MAIN(TestHistoryStore)
#include "tst_historystore.moc"
