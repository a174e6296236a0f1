// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl and the site history: two visits of a simulated site a month apart
// (the second one to a system aged by 30 days), recorded with --history by
// the device commands, then read back through bmuctl history: the JSON
// contract of every history command, its exit codes, and that recording
// troubles never cost the device command its result.

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include "firmwaretesthelpers.h"
#include "historytesthelpers.h"
#include "history/historystore.h"
#include "sim/scenario.h"
#include "sim/simserver.h"
#include "tests/testdirs.h"
#include "ctlrun.h"

namespace {

using Run = CtlRun;

// Both simulators start at this instant, and the laptop time of the first visit is set to it as
// well; with TZ set to UTC, the times the program stores can be compared as text with the date
// strings used in the queries below.
const QDateTime kFirstVisit(QDate(2024, 3, 15), QTime(8, 0, 0), Qt::UTC);
// Days by which the second scenario is aged and the laptop clock is moved on; the expected SOH
// values are derived from it, e.g. the first tower's SOH falls 0.008 × 30 = 0.24 points.
constexpr int kAgeDays = 30;

} // namespace

// Runs the built program as a child process against a local simulator, then checks what it
// recorded through the history subcommands and through direct SQL on the store.
class TestHistoryBmuctl : public QObject
{
    Q_OBJECT

private slots:
    // Must run before the other slots: it sets the time zone, finds the binary, checks the
    // temporary folder and loads the scenario they all use.
    void initTestCase();
    void twoVisits();
    void queryErrors_data();
    void queryErrors();
    void updateRecordsEveryImage();
    void updateFailureIsRecorded();
    void recordingTroubleKeepsTheResult();
    void newerFileIsNotChanged();

private:
    // Each call starts a new process; an invalid laptopTime sets no override, so the program uses
    // its own clock.
    Run run(const QStringList &args, const QDateTime &laptopTime = QDateTime());
    // Builds the argument list of a device command pointed at the simulator and recording into
    // m_history; tests that need another file swap that one entry with indexOf, so the path must
    // appear once only.
    QStringList device(SimServer &sim, const QStringList &command) const;
    /// Rows (date-time, code, data) a logs command printed.
    static QSet<QString> rows(const Run &r);

    // Absolute path of the program under test.
    QString m_program;
    // Holds every history file of this test run; removed when the test object is destroyed.
    QTemporaryDir m_dir;
    // Shared store that twoVisits fills; the other tests record into files of their own.
    QString m_history;
    // The three-tower scenario loaded once; twoVisits copies it to build the aged system.
    Scenario m_scenario;
};

void TestHistoryBmuctl::initTestCase()
{
    // The test process gets UTC too, so its date arithmetic agrees with the child, which gets
    // TZ=UTC in run().
    qputenv("TZ", "UTC");
    tzset();
    m_program = TestDirs::binaryDir() + "/bmuctl";
    // Fails at once with a hint rather than with a process that cannot start.
    QVERIFY2(QFileInfo::exists(m_program), "build the bmuctl target first");
    QVERIFY(m_dir.isValid());
    m_history = m_dir.filePath("history.sqlite");
    QString error;
    QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &m_scenario, &error),
             qPrintable(error));
}

Run TestHistoryBmuctl::run(const QStringList &args, const QDateTime &laptopTime)
{
    CtlRunOptions o;
    o.workDir = m_dir.path();
    o.extraEnv.insert("TZ", "UTC");
    // Sent without a zone suffix; the child reads it as UTC because of the TZ it is given.
    if (laptopTime.isValid())
        o.extraEnv.insert("BMUCTL_HISTORY_TIME", laptopTime.toString("yyyy-MM-ddTHH:mm:ss"));
    return runCtl(m_program, args, o);
}

QStringList TestHistoryBmuctl::device(SimServer &sim, const QStringList &command) const
{
    // Short timeouts keep the runs quick against the local simulator, which answers at once.
    return command + QStringList{"--host", "127.0.0.1", "--port", QString::number(sim.port()), "--op-timeout-ms", "2000",
                                 "--unlock-reread-ms", "20", "--history", m_history};
}

// Builds keys time|code|data from each printed "row" array, skipping element 2 and upper-casing
// the data, e.g. ["t","9","x","0a1b"] gives "t|9|0A1B"; lines without a row are ignored.
QSet<QString> TestHistoryBmuctl::rows(const Run &r)
{
    QSet<QString> set;
    for (const QJsonObject &o : r.lines) {
        const QJsonArray row = o.value("row").toArray();
        if (!row.isEmpty())
            set << row.at(0).toString() + "|" + row.at(1).toString() + "|" + row.at(3).toString().toUpper();
    }
    return set;
}

void TestHistoryBmuctl::twoVisits()
{
    const QString serial = m_scenario.serialNumber;
    QSet<QString> bmuRows;
    QSet<QString> towerRows;
    QSet<QString> firstBmuRows;

    // --- first visit: poll, both logs, a SOC calibration ---------------------------------
    {
        // Port 0 lets the system choose a free port, which device() reads back from sim.port().
        SimServer sim(m_scenario, SimOptions(), kFirstVisit);
        QVERIFY(sim.listen(0));
        const QDateTime at = kFirstVisit;
        Run r = run(device(sim, {"poll", "--cycles", "2", "--interval-ms", "100"}), at);
        QCOMPARE(r.code, 0);
        // Two cycles of four JSON lines each: recording adds nothing to the output.
        QCOMPARE(r.lines.size(), 2 * 4); // the device's answer is printed as without --history
        r = run(device(sim, {"logs", "--source", "0", "--from", "2024-03-01", "--to", "2024-03-15"}), at);
        QCOMPARE(r.code, 0);
        // The first read is kept apart so the overlap with the second visit's read can be checked.
        firstBmuRows = rows(r);
        bmuRows += firstBmuRows;
        r = run(device(sim, {"logs", "--source", "1", "--from", "2024-03-01", "--to", "2024-03-15"}), at);
        QCOMPARE(r.code, 0);
        towerRows += rows(r);
        r = run(device(sim, {"soc", "set", "--soc", "50", "--soh", "97"}), at);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.lines.size(), 1);
    }

    // --- second visit, a month later, to the aged system -----------------------------------
    Scenario aged = m_scenario;
    // A copy, so m_scenario keeps the un-aged SOH values that the expectations below are computed
    // from.
    aged.ageDays = kAgeDays;
    const QDateTime second = kFirstVisit.addDays(kAgeDays);
    {
        // Started with the same instant as the first simulator; only the laptop time passed to
        // run() moves on by kAgeDays.
        SimServer sim(aged, SimOptions(), kFirstVisit);
        QVERIFY(sim.listen(0));
        Run r = run(device(sim, {"poll", "--cycles", "2", "--interval-ms", "100"}), second);
        QCOMPARE(r.code, 0);
        r = run(device(sim, {"logs", "--source", "0", "--from", "2024-03-01", "--to", "2024-04-14"}), second);
        QCOMPARE(r.code, 0);
        const QSet<QString> again = rows(r);
        // The reads overlap: every record of the first read from 1 March on (its last page
        // reaches a little further back) comes again.
        int overlap = 0;
        for (const QString &row : qAsConst(firstBmuRows)) {
            // Plain text comparison works because every key begins with an ISO date-time.
            if (row >= "2024-03-01") {
                QVERIFY2(again.contains(row), qPrintable(row));
                ++overlap;
            }
        }
        // Requires a real overlap so that the containment check above cannot pass vacuously.
        QVERIFY(overlap > 50);
        // Set union drops the repeated records, so bmuRows ends up holding each distinct record
        // once, which is the count the store must hold.
        bmuRows += again;
        r = run(device(sim, {"logs", "--source", "1", "--from", "2024-03-01", "--to", "2024-04-14"}), second);
        QCOMPARE(r.code, 0);
        towerRows += rows(r);
        r = run(device(sim, {"config", "set", "--inverter", "GOODWE"}), second);
        QCOMPARE(r.code, 0);
        r = run(device(sim, {"clock", "set", "--at", "2024-04-14 08:05:00"}), second);
        QCOMPARE(r.code, 0);
        r = run(device(sim, {"clear-logs"}), second);
        QCOMPARE(r.code, 0);
        r = run(device(sim, {"serial", "set", "SN-NEW-0001"}), second);
        QCOMPARE(r.code, 0);
        QCOMPARE(sim.model().serialNumber(), QString("SN-NEW-0001"));
    }
    // The store must pass its integrity check after both visits, before any query is made.
    QCOMPARE(HistoryTest::integrity(m_history), QString("ok"));

    // --- sites and visits ------------------------------------------------------------------
    Run r = run({"history", "sites", "--history", m_history});
    QCOMPARE(r.code, 0);
    // Although the serial was changed in the second visit, the history keeps one site, the serial
    // the test started with.
    QCOMPARE(r.lines.size(), 1); // the serial write is recorded under the site it was done on
    const QJsonObject site = r.lines.first();
    QCOMPARE(site.value("serial").toString(), serial);
    QCOMPARE(site.value("label").toString(), QString());
    QCOMPARE(site.value("towers").toInt(), 3);
    // Eleven visits, one per device command: four in the first visit (poll, two log reads, soc)
    // and seven in the second (poll, two log reads, config, clock, clear-logs, serial).
    QCOMPARE(site.value("visits").toInt(), 11);
    QVERIFY(site.value("lastVisit").toString().startsWith("2024-04-14T08:0"));
    QVERIFY(site.value("firstSeen").toString().startsWith("2024-03-15T08:0"));

    r = run({"history", "visits", "--site", serial, "--history", m_history});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines.size(), 11);
    int snapshots = 0;
    for (const QJsonObject &v : r.lines) {
        QCOMPARE(v.value("program").toString(), QString("bmuctl 2.1.1"));
        QCOMPARE(v.value("role").toString(), QString("Partner"));
        QVERIFY(v.value("closed").toBool());
        // The simulator's clock shows the laptop's time (until the settings commands set it): no offset to speak of.
        if (v.value("snapshots").toInt() > 0 || v.value("events").toInt() > 0)
            QVERIFY2(qAbs(v.value("clockOffsetS").toDouble()) < 5, qPrintable(QJsonDocument(v).toJson()));
        snapshots += v.value("snapshots").toInt();
    }
    // Four snapshots in all, one per poll cycle: two cycles in each of the two polls.
    QCOMPARE(snapshots, 4);
    QCOMPARE(r.lines.at(0).value("snapshots").toInt(), 2);
    // With the visits listed oldest first, index 4 is the first command of the second visit.
    QCOMPARE(r.lines.at(4).value("started").toString().left(10), QString("2024-04-14"));

    // --- every log record read, once ----------------------------------------------------------
    r = run({"history", "events", "--site", serial, "--source", "0", "--history", m_history});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines.size(), bmuRows.size());
    QSet<QString> stored;
    QString previous;
    for (const QJsonObject &e : r.lines) {
        // Same key format as rows(); this comparison only holds if the store keeps the data as
        // upper-case hex and the code as a plain number.
        stored << e.value("time").toString() + "|" + QString::number(e.value("code").toInt()) + "|"
                + e.value("data").toString();
        QVERIFY(e.value("time").toString() >= previous); // oldest first
        previous = e.value("time").toString();
        QCOMPARE(e.value("source").toInt(), 0);
        QVERIFY(e.value("detail").isArray());
    }
    // Equal sets plus the equal count above show that each record read was stored exactly once,
    // despite the overlapping reads.
    QCOMPARE(stored, bmuRows);
    r = run({"history", "events", "--site", serial, "--source", "1", "--history", m_history});
    QCOMPARE(r.lines.size(), towerRows.size());
    // Filters combine: one source, one code and a date range must all match.
    r = run({"history", "events", "--site", serial, "--source", "1", "--code", "9", "--from", "2024-03-10", "--to",
             "2024-03-31", "--history", m_history});
    QCOMPARE(r.code, 0);
    QVERIFY(!r.lines.isEmpty());
    for (const QJsonObject &e : r.lines) {
        QCOMPARE(e.value("description").toString(), QString("SOC Calibration"));
        // The upper bound is given as text that still takes in the whole last day.
        QVERIFY(e.value("time").toString() >= "2024-03-10" && e.value("time").toString() <= "2024-03-31 23:59:59");
    }

    // --- trends ---------------------------------------------------------------------------------
    r = run({"history", "trend", "--site", serial, "--series", "cellspread", "--tower", "2", "--history", m_history});
    QCOMPARE(r.code, 0);
    // One point per poll cycle, four in all.
    QCOMPARE(r.lines.size(), 4);
    // Tower 2 of the scenario has a cell 240 mV high.
    for (const QJsonObject &p : r.lines)
        QVERIFY2(p.value("value").toDouble() >= 200, qPrintable(QJsonDocument(p).toJson()));
    QVERIFY(r.lines.first().value("t").toString().startsWith("2024-03-15T"));
    QVERIFY(r.lines.last().value("t").toString().startsWith("2024-04-14T"));
    QVERIFY(r.lines.first().value("ms").toDouble() < r.lines.last().value("ms").toDouble());
    // Reduced to two points: the lowest and the highest of the four cycles.
    r = run({"history", "trend", "--site", serial, "--series", "mincell", "--points", "0", "--history", m_history});
    QCOMPARE(r.lines.size(), 4);
    double low = 1e9;
    double high = -1e9;
    for (const QJsonObject &p : r.lines) {
        low = qMin(low, p.value("value").toDouble());
        high = qMax(high, p.value("value").toDouble());
    }
    QVERIFY(low < high); // the drifting cell is the system's lowest after a month
    r = run({"history", "trend", "--site", serial, "--series", "mincell", "--points", "2", "--history", m_history});
    QCOMPARE(r.lines.size(), 2);
    // The two-point reduction must keep the lowest and the highest value, not an average.
    QCOMPARE(qMin(r.lines.at(0).value("value").toDouble(), r.lines.at(1).value("value").toDouble()), low);
    QCOMPARE(qMax(r.lines.at(0).value("value").toDouble(), r.lines.at(1).value("value").toDouble()), high);
    // Only the second visit's two poll cycles fall after the --from date.
    r = run({"history", "trend", "--site", serial, "--series", "voltage", "--from", "2024-04-01", "--history", m_history});
    QCOMPARE(r.lines.size(), 2);
    QVERIFY(r.lines.first().value("value").toDouble() > 100); // volts of 48 cells

    // --- since the last visit ---------------------------------------------------------------------
    r = run({"history", "since-last", "--site", serial, "--history", m_history});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines.size(), 1);
    const QJsonObject since = r.lines.first();
    // Four visits in the last visit and seven in the current one, as counted at the site check
    // above.
    QCOMPARE(since.value("lastVisit").toObject().value("visits").toArray().size(), 4);
    QCOMPARE(since.value("currentVisit").toObject().value("visits").toArray().size(), 7);
    const QJsonArray towers = since.value("towers").toArray();
    QCOMPARE(towers.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject t = towers.at(i).toObject();
        QCOMPARE(t.value("tower").toInt(), i + 1);
        // SOH falls 0.008 % a day in the first tower and 0.002 % more in each further one.
        const double soh = m_scenario.towers.at(i).soh;
        const QJsonObject change = t.value("soh").toObject();
        QCOMPARE(qRound(change.value("then").toDouble() * 10), qRound(soh * 10));
        // Expected SOH now is SOH then minus (0.008 + 0.002·i) per day, e.g. tower 3 (i = 2) loses
        // 0.012 × 30 = 0.36; both sides are rounded to one decimal.
        QCOMPARE(qRound(change.value("now").toDouble() * 10), qRound((soh - (0.008 + 0.002 * i) * kAgeDays) * 10));
        QVERIFY(change.value("change").toDouble() < 0);
    }
    // The first tower's drifting cell is its weakest now, 24 mV lower than it was.
    const QJsonObject weakest = towers.at(0).toObject().value("weakestCell").toObject();
    QCOMPARE(weakest.value("now").toObject().value("index").toInt(), aged.driftCell());
    // Modules are counted from 1: the cell index divided by cellsPerModule, plus one.
    QCOMPARE(weakest.value("now").toObject().value("module").toInt(),
             aged.driftCell() / m_scenario.towers.first().cellsPerModule + 1);
    QVERIFY(weakest.value("now").toObject().value("mv").toInt() < weakest.value("then").toObject().value("mv").toInt());
    // The first tower's cell spread must have grown by at least 8 over the month.
    QVERIFY(towers.at(0).toObject().value("cellSpread").toObject().value("change").toDouble() >= 8);
    QCOMPARE(since.value("firmware").toArray().size(), 0);
    for (const QJsonValue &e : since.value("events").toArray())
        QVERIFY(e.toObject().value("since").toInt() > 0);
    const QJsonArray actions = since.value("actions").toArray();
    // Exactly one action is reported here, the SOC calibration.
    QCOMPARE(actions.size(), 1);
    const QJsonObject soc = actions.first().toObject();
    QCOMPARE(soc.value("kind").toString(), QString("soc"));
    QCOMPARE(soc.value("outcome").toString(), QString("done"));
    QVERIFY(soc.value("before").toString().startsWith("SOC "));
    QCOMPARE(soc.value("after").toString(), QString("SOC 50 %, SOH 97 %"));

    // --- the actions of the second visit ------------------------------------------------------------
    const qint64 kinds = HistoryTest::scalar(m_history,
        "SELECT count(DISTINCT kind) FROM action WHERE kind IN ('settings', 'clock', 'clear-logs', 'serial') "
        "AND outcome = 'done'");
    // Each of the four kinds of second-visit writes is recorded as done.
    QCOMPARE(kinds, qint64(4));
    QCOMPARE(HistoryTest::scalar(m_history, "SELECT count(*) FROM action WHERE kind = 'serial' AND "
                                            "value_after = 'SN-NEW-0001' AND value_before <> ''"),
             qint64(1));
    QCOMPARE(HistoryTest::scalar(m_history, "SELECT count(*) FROM action WHERE kind = 'clock' AND "
                                            "value_after = '2024-04-14 08:05:00'"),
             qint64(1));

    // --- the label ----------------------------------------------------------------------------------
    const QString label = QString::fromUtf8("Smith Road, garage 'B' \"north\"; --");
    // A label with quotes, a semicolon and a double dash must come back unchanged, both from the
    // label command and from the site list.
    r = run({"history", "label", "--site", serial, label, "--history", m_history});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines.first().value("label").toString(), label);
    r = run({"history", "sites", "--history", m_history});
    QCOMPARE(r.lines.first().value("label").toString(), label);
}

void TestHistoryBmuctl::queryErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // Exit code 5 is expected where the file cannot be used, 1 for bad arguments or an unknown
    // site.
    QTest::newRow("no such file") << QStringList{"history", "sites", "--history", "nothing.sqlite"} << 5 << "no history file";
    QTest::newRow("no such site") << QStringList{"history", "visits", "--site", "NOBODY"} << 1 << "no site NOBODY";
    QTest::newRow("no site given") << QStringList{"history", "since-last"} << 1 << "--site is required";
    QTest::newRow("unknown series") << QStringList{"history", "trend", "--site", "X", "--series", "power"} << 1
                                    << "--series must be";
    QTest::newRow("tower 7") << QStringList{"history", "trend", "--site", "X", "--series", "soc", "--tower", "7"} << 1
                             << "--tower must be";
    QTest::newRow("bad date") << QStringList{"history", "events", "--site", "X", "--from", "15.03.2024"} << 1
                              << "--from must be";
    QTest::newRow("from after to") << QStringList{"history", "events", "--site", "X", "--from", "2024-04-01", "--to",
                                                  "2024-03-01"}
                                   << 1 << "--from must not lie after --to";
    QTest::newRow("label of nothing") << QStringList{"history", "label", "--site", "X", "A", "--history", "none.sqlite"}
                                      << 5 << "no history file";
    QTest::newRow("merge a real site") << QStringList{"history", "merge", "--site", "SITE-A", "--into", "SITE-B"} << 1
                                       << "not a stand-in";
}

void TestHistoryBmuctl::queryErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);
    // A small file of two sites for the rows that get as far as the site.
    const QString path = m_dir.filePath("errors.sqlite");
    if (!QFileInfo::exists(path)) {
        History::HistoryStore store;
        QVERIFY(store.open(path));
        QVERIFY(store.beginVisit({"SITE-A", "Partner", "test", 1000, std::nullopt}));
        QVERIFY(store.beginVisit({"SITE-B", "Partner", "test", 2000, std::nullopt}));
    }
    // Rows that name their own history file keep it.
    if (!args.contains("--history"))
        args << "--history" << path;
    const Run r = run(args);
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    // On an error nothing is printed on stdout; the message goes to stderr.
    QVERIFY(r.lines.isEmpty());
}

void TestHistoryBmuctl::updateRecordsEveryImage()
{
    // The BMU runs 3.16 from bank A and the towers' parameter table 12: a 3.17 UA image and a
    // table 13 are sent, the SA image of the running 1.21 is not.
    QTemporaryDir files;
    // File names with sizes in bytes; each file's name is followed by the checksum text of its
    // content, which the helper computes.
    const QList<QPair<QString, int>> images{{"D71UA-3.17-3", 5000}, {"D71PT-13.0-1", 192 * 4}, {"D71SA-1.21-5", 700}};
    for (const auto &image : images) {
        const QByteArray data = FirmwareTest::pattern(image.second, quint32(image.second));
        QFile f(files.filePath(image.first + "-" + FirmwareTest::bitwiseUsbText(data) + ".bin"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    const QString path = m_dir.filePath("update.sqlite");
    SimServer sim(m_scenario, SimOptions(), kFirstVisit);
    QVERIFY(sim.listen(0));
    QStringList args = device(sim, {"update", "--dir", files.path(), "--time-scale", "0"});
    // Records into a separate file, so the counts below are not mixed with twoVisits.
    args.replace(args.indexOf(m_history), path);
    const Run r = run(args, kFirstVisit);
    QCOMPARE(r.code, 0);

    // One snapshot, and two firmware actions rather than three, because the SA image is not sent.
    QCOMPARE(HistoryTest::scalar(path, "SELECT count(*) FROM snapshot"), qint64(1));
    QCOMPARE(HistoryTest::scalar(path, "SELECT count(*) FROM action"), qint64(2));
    QCOMPARE(HistoryTest::scalar(path, "SELECT count(*) FROM action WHERE kind = 'firmware' AND target = 'BMU' AND "
                                       "value_before = '3.16' AND value_after = '3.17' AND outcome = 'done' "
                                       "AND detail LIKE 'D71UA-3.17-3-%'"),
             qint64(1));
    QCOMPARE(HistoryTest::scalar(path, "SELECT count(*) FROM action WHERE kind = 'firmware' AND target = 'PT' AND "
                                       "value_after = '13.0' AND outcome = 'done'"),
             qint64(1));
}

void TestHistoryBmuctl::updateFailureIsRecorded()
{
    // The BMU never answers the start command: the first image fails and the run ends there. The
    // action keeps what was running and what was to come, and that it was not done.
    QTemporaryDir files;
    const QByteArray data = FirmwareTest::pattern(5000, 5000u);
    QFile f(files.filePath("D71UA-3.17-3-" + FirmwareTest::bitwiseUsbText(data) + ".bin"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();
    const QString path = m_dir.filePath("update-failed.sqlite");
    SimOptions options;
    // The simulator ignores the firmware start command, so the update fails at the first image.
    options.ignoreFirmwareStart = true;
    SimServer sim(m_scenario, options, kFirstVisit);
    QVERIFY(sim.listen(0));
    // A small time scale, where the successful update used 0, presumably leaves the failing start
    // some time to run out; only the BMU image is targeted.
    QStringList args = device(sim, {"update", "--dir", files.path(), "--target", "BMU", "--time-scale", "0.01"});
    args.replace(args.indexOf(m_history), path);
    const Run r = run(args, kFirstVisit);
    // The failed update ends with exit code 5.
    QCOMPARE(r.code, 5);

    QCOMPARE(HistoryTest::scalar(path, "SELECT count(*) FROM action"), qint64(1));
    // The failed action still holds the running and the intended version, and its outcome is
    // anything but done.
    QCOMPARE(HistoryTest::scalar(path, "SELECT count(*) FROM action WHERE kind = 'firmware' AND target = 'BMU' AND "
                                       "value_before = '3.16' AND value_after = '3.17' AND outcome <> 'done' "
                                       "AND detail LIKE 'D71UA-3.17-3-%' AND role = 'Partner'"),
             qint64(1));
}

void TestHistoryBmuctl::recordingTroubleKeepsTheResult()
{
    // The history "file" is a folder: the poll runs, prints and ends as always; stderr says why nothing was recorded.
    SimServer sim(m_scenario, SimOptions(), kFirstVisit);
    QVERIFY(sim.listen(0));
    QStringList args = device(sim, {"poll", "--cycles", "1", "--interval-ms", "100"});
    // The history path points at an existing folder, so the store cannot be opened as a file.
    args.replace(args.indexOf(m_history), m_dir.path());
    const Run r = run(args);
    QCOMPARE(r.code, 0);
    // One poll cycle gives four lines, as without --history.
    QCOMPARE(r.lines.size(), 4);
    QVERIFY2(r.err.contains("history:") && r.err.contains("is a folder"), qPrintable(r.err));
}

void TestHistoryBmuctl::newerFileIsNotChanged()
{
    // A file of a newer program: read, never written, by queries, the label and the device commands.
    const QString path = m_dir.filePath("newer.sqlite");
    {
        History::HistoryStore store;
        QVERIFY(store.open(path));
        QVERIFY(store.beginVisit({"SITE-N", "Partner", "test", 1000, std::nullopt}));
    }
    // Raising the schema number makes the file look as if a newer program wrote it.
    QVERIFY(HistoryTest::execute(path, "UPDATE meta SET value = 9 WHERE key = 'schema'"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Raw bytes kept for a byte-for-byte comparison at the end.
    const QByteArray before = file.readAll();
    file.close();

    Run r = run({"history", "sites", "--history", path});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines.size(), 1);
    r = run({"history", "label", "--site", "SITE-N", "new label", "--history", path});
    // Writing a label is refused with exit code 5, while the query above still succeeded.
    QCOMPARE(r.code, 5);
    QVERIFY2(r.err.contains("newer version"), qPrintable(r.err));
    SimServer sim(m_scenario, SimOptions(), kFirstVisit);
    QVERIFY(sim.listen(0));
    QStringList args = device(sim, {"poll", "--cycles", "1", "--interval-ms", "100"});
    args.replace(args.indexOf(m_history), path);
    r = run(args);
    QCOMPARE(r.code, 0);
    // The device command itself succeeds and only reports on stderr that the history is read-only.
    QVERIFY2(r.err.contains("read-only"), qPrintable(r.err));

    QVERIFY(file.open(QIODevice::ReadOnly));
    // Not a byte of the file changed across the query, the label and the poll.
    QCOMPARE(file.readAll(), before);
}

QTEST_GUILESS_MAIN(TestHistoryBmuctl)
#include "tst_history_bmuctl.moc"
