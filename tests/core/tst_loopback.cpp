// SPDX-License-Identifier: GPL-3.0-or-later
// The link engine and bmuctl end to end against the simulator on 127.0.0.1:
// every shipped scenario, with answers split over two TCP writes.

#include <QtTest>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "link/linkengine.h"
#include "link/timings.h"
#include "sim/scenario.h"
#include "sim/simserver.h"
#include "tests/testdirs.h"

using RawMap = QMap<QString, QVariant>;

// Qt Test runs each private slot as a test in declaration order, and each _data slot supplies the
// rows for the slot with the same name minus the suffix.
class TestLoopback : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void engineAgainstSimulator_data();
    void engineAgainstSimulator();
    void faultInjection_data();
    void faultInjection();
    void bmuctlPoll();

private:
    static Scenario load(const QString &name);
};

void TestLoopback::initTestCase()
{
    // Timings::current() is shared by the whole process, so these shortened values stay in force
    // for every test that runs after this.
    Timings::current().unlockRereadMs = 20;
    Timings::current().partialFrameMs = 300;
}

void TestLoopback::init()
{
}

// A parse failure only logs a warning and returns a default Scenario, so callers must check its
// contents themselves; engineAgainstSimulator does this by requiring a non-empty tower list.
Scenario TestLoopback::load(const QString &name)
{
    Scenario scenario;
    QString error;
    const bool ok = Scenario::fromFile(TestDirs::sourceDir() + "/sim/scenarios/" + name, &scenario, &error);
    if (!ok)
        qWarning() << name << error;
    return scenario;
}

void TestLoopback::engineAgainstSimulator_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("split");
    // Each JSON file in the scenarios directory gives two rows: for example, a.json gives "a.json"
    // and "a.json split". Adding a scenario file therefore adds test rows with no code change.
    const QStringList files = QDir(TestDirs::sourceDir() + "/sim/scenarios").entryList({"*.json"});
    for (const QString &file : files) {
        QTest::newRow(qPrintable(file)) << file << false;
        QTest::newRow(qPrintable(file + " split")) << file << true;
    }
}

void TestLoopback::engineAgainstSimulator()
{
    QFETCH(QString, scenario);
    QFETCH(bool, split);
    const Scenario s = load(scenario);
    QVERIFY(!s.towers.isEmpty());
    SimOptions options;
    options.split = split;
    options.splitGapMs = 5;
    SimServer server(s, options);
    // Port 0 lets the system pick a free port, and server.port() then reports the port it chose.
    QVERIFY(server.listen(0));

    // A one-minute poll period stops a second cycle from starting before the single cycle waited
    // for below has finished.
    Timings::current().pollPeriodMs = 60000;
    LinkEngine engine;
    QSignalSpy maps(&engine, &LinkEngine::send_Data_ToInfo_from_TCP);
    QSignalSpy finished(&engine, &LinkEngine::pollCycleFinished);
    QVERIFY(engine.connectToDevice("127.0.0.1", server.port()));
    // An argument of 1 starts polling; faultInjection later stops it with 0.
    engine.receive_data(1);
    QVERIFY(finished.wait(15000));
    QCOMPARE(engine.scramblingFlag(), s.scrambling);

    // Index 0 is the device answering with FE, and tower t is expected at index t+1 unless the
    // scenario skips it. For example, three towers with the second skipped give {0, 1, 3}.
    QList<int> expected{0};
    for (int t = 0; t < s.towers.size(); ++t) {
        if (!s.towers.at(t).skipped)
            expected << t + 1;
    }
    QList<int> got;
    for (const QList<QVariant> &args : maps) {
        const int index = args.at(0).toInt();
        got << index;
        const RawMap map = args.at(1).value<RawMap>();
        if (index == 0) {
            QCOMPARE(map.value("2").toString().mid(4, 2), QString("FE"));
            QVERIFY(map.contains("143"));
            continue;
        }
        // Every block of a tower map comes from that tower.
        const QString high = QString("%1").arg(index - 1, 2, 16, QChar('0')).toUpper();
        for (const char *key : {"2", "3", "4", "8", "9", "10", "64"})
            QCOMPARE(map.value(key).toString().mid(4, 2), high);
        QCOMPARE(map.value("15").toString().size(), 1024);
        QCOMPARE(map.value("67").toString().size(), 480);
        QVERIFY(map.value("68").toString().size() % 2 == 0);
        QVERIFY(map.contains("136"));
        // The sf_132 entry must appear exactly when the scenario does not set skipSystemFaultRead
        // for that tower.
        QCOMPARE(map.contains("sf_132"), !s.towers.at(index - 1).skipSystemFaultRead);
    }
    QCOMPARE(got, expected);
}

void TestLoopback::faultInjection_data()
{
    QTest::addColumn<int>("dropEvery");
    QTest::addColumn<int>("corruptEvery");
    QTest::addColumn<bool>("split");
    QTest::newRow("every 23rd answer damaged") << 0 << 23 << false;
    QTest::newRow("every 37th request unanswered") << 37 << 0 << false;
    QTest::newRow("split, damaged and dropped") << 31 << 29 << true;
}

void TestLoopback::faultInjection()
{
    // Lost and damaged answers are asked again and late answers dropped:
    // cycles complete, and every map holds the blocks of one device only.
    QFETCH(int, dropEvery);
    QFETCH(int, corruptEvery);
    QFETCH(bool, split);
    const Scenario s = load("three-towers.json");
    SimOptions options;
    options.dropEvery = dropEvery;
    options.corruptEvery = corruptEvery;
    options.split = split;
    options.splitGapMs = 5;
    SimServer server(s, options);
    QVERIFY(server.listen(0));

    // A 150 ms poll period runs cycles nearly back to back, so four of them finish inside the
    // timeout. A 150 ms answer watch makes a dropped request get resent quickly.
    Timings::current().pollPeriodMs = 150;
    const int answerTime = Timings::current().operationWatchMs;
    Timings::current().operationWatchMs = 150;
    LinkEngine engine;
    QSignalSpy maps(&engine, &LinkEngine::send_Data_ToInfo_from_TCP);
    QSignalSpy finished(&engine, &LinkEngine::pollCycleFinished);
    QVERIFY(engine.connectToDevice("127.0.0.1", server.port()));
    engine.receive_data(1);
    // A lost or damaged answer is asked again: the cycles complete anyway.
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= 4, 20000);
    engine.receive_data(0);
    // The watch time is restored before the checks below, because a failing QVERIFY returns early
    // and would otherwise leave the short value for later tests.
    Timings::current().operationWatchMs = answerTime;
    QVERIFY(engine.health().resends > 0);

    int towerMaps = 0;
    for (const QList<QVariant> &args : maps) {
        const int index = args.at(0).toInt();
        const RawMap map = args.at(1).value<RawMap>();
        const QString high = index == 0 ? QString("FE") : QString("%1").arg(index - 1, 2, 16, QChar('0')).toUpper();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            const QString key = it.key();
            // Keys of 128 and above, blocks 15 and 67, sf_132, and a tower's block 68 are
            // excluded. Every other block must carry the device's own address, so a late answer
            // filed into the wrong map fails here.
            const bool fullFrame = key.toInt() < 128 && key != "15" && key != "67" && key != "sf_132"
                && !(index > 0 && key == "68");
            if (fullFrame)
                QCOMPARE(it.value().toString().mid(4, 2), high);
        }
        if (index > 0) {
            ++towerMaps;
            // A tower map holds 19 blocks, or 20 with the system fault read; the index-0 map holds
            // 22.
            QCOMPARE(map.size(), map.contains("sf_132") ? 20 : 19);
        } else {
            QCOMPARE(map.size(), 22);
        }
    }
    // There must be at least three tower maps, since one complete cycle over the three-towers
    // scenario already yields three.
    QVERIFY(towerMaps >= 3);
}

void TestLoopback::bmuctlPoll()
{
    const QString program = TestDirs::binaryDir() + "/bmuctl";
    QVERIFY2(QFileInfo::exists(program), "build the bmuctl target first");
    const Scenario s = load("three-towers.json");
    SimOptions options;
    options.split = true;
    options.splitGapMs = 5;
    SimServer server(s, options);
    QVERIFY(server.listen(0));

    QProcess p;
    p.start(program, {"poll", "--host", "127.0.0.1", "--port", QString::number(server.port()), "--cycles", "2",
                      "--interval-ms", "300", "--unlock-reread-ms", "20"});
    QSignalSpy done(&p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    QVERIFY(done.wait(20000)); // the simulator lives in this event loop
    QCOMPARE(p.exitCode(), 0);
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    // Each cycle prints one JSON line per device: the BMU plus each tower. With three towers and
    // two cycles, that is 2 × 4 = 8 lines.
    QCOMPARE(lines.size(), 2 * (1 + s.towers.size()));
    for (int i = 0; i < lines.size(); ++i) {
        const QJsonObject o = QJsonDocument::fromJson(lines.at(i)).object();
        QCOMPARE(o.value("cycle").toInt(), 1 + i / (1 + s.towers.size()));
        QCOMPARE(o.value("index").toInt(), i % (1 + s.towers.size()));
        QVERIFY(o.value("values").isObject());
    }
    const QJsonObject bmuValues = QJsonDocument::fromJson(lines.at(0)).object().value("values").toObject();
    // The first line is the BMU's, and its parallel number must equal the scenario's tower count.
    QCOMPARE(bmuValues.value("BMS_parallel_number").toInt(), s.towers.size());
}

// The test runs under a QCoreApplication with no GUI, which still provides the event loop that the
// simulator and the signal spies depend on.
QTEST_GUILESS_MAIN(TestLoopback)
#include "tst_loopback.moc"
