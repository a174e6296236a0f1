// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl history push | pull | migrate | sync-status against a real
// PostgreSQL server: two "laptops" record the simulated site with bmuctl,
// push to one server and pull each other's visits, after any number of
// repeated syncs and after a push and a pull killed (SIGKILL) in the middle,
// with no duplicate row anywhere; the JSON lines and exit codes of the
// commands. Skipped without the server of scripts/test.sh (BMU_TEST_PG_URL).

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "historytesthelpers.h"
#include "teamsynctesthelpers.h"
#include "sim/scenario.h"
#include "sim/simserver.h"
#include "tests/testdirs.h"
#include "ctlrun.h"

using namespace History;
using namespace HistoryTest;
using namespace TeamSyncTest;

namespace {

using Run = CtlRun;

const TimeMs kMarch = 1709280000000LL; // 2024-03-01 08:00 UTC
const QDateTime kFirstVisit(QDate(2024, 3, 15), QTime(8, 0, 0), Qt::UTC);

} // namespace

class TestTeamSyncBmuctl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void twoTechniciansOneServer();
    void pushKilledAndCompleted();
    void pullKilledAndCompleted();
    void refusals();

private:
    Run run(const QStringList &args, const QProcessEnvironment &extra = QProcessEnvironment());
    /// Starts bmuctl, reads its standard output until a line holds `marker`, then kills it.
    /// The lines read; empty when the marker never came.
    QList<QJsonObject> runAndKill(const QStringList &args, const QString &marker);

    PgTestServer m_pg;
    QTemporaryDir m_dir;
    QString m_program;
};

void TestTeamSyncBmuctl::initTestCase()
{
    qRegisterMetaType<QProcess::ExitStatus>();
    m_program = TestDirs::binaryDir() + "/bmuctl";
    QVERIFY2(QFileInfo::exists(m_program), "build the bmuctl target first");
    QVERIFY(m_dir.isValid());
    if (!m_pg.available())
        return;
    QVERIFY2(m_pg.makeDatabase(QStringLiteral("tst_teamsync_bmuctl_%1").arg(QCoreApplication::applicationPid())),
             qPrintable(m_pg.error()));
}

void TestTeamSyncBmuctl::cleanupTestCase()
{
    m_pg.dropDatabase();
}

void TestTeamSyncBmuctl::init()
{
    if (!m_pg.available() && QByteArray(QTest::currentTestFunction()) != "refusals")
        QSKIP(kNoServer);
    if (m_pg.available())
        QVERIFY2(m_pg.admin().exec("DROP SCHEMA IF EXISTS bmuhistory CASCADE"), qPrintable(m_pg.error()));
    for (const QString &f : QDir(m_dir.path()).entryList(QDir::Files))
        QFile::remove(m_dir.filePath(f));
}

Run TestTeamSyncBmuctl::run(const QStringList &args, const QProcessEnvironment &extra)
{
    CtlRunOptions o;
    o.workDir = m_dir.path();
    o.extraEnv.insert("TZ", "UTC");
    o.extraEnv.insert(extra);
    o.timeoutMs = 120000;
    return runCtl(m_program, args, o);
}

QList<QJsonObject> TestTeamSyncBmuctl::runAndKill(const QStringList &args, const QString &marker)
{
    QProcess p;
    p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    p.start(m_program, args);
    QList<QJsonObject> lines;
    QByteArray pending;
    bool seen = false;
    while (!seen && p.waitForReadyRead(60000)) {
        pending += p.readAllStandardOutput();
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            lines << QJsonDocument::fromJson(line).object();
            seen = seen || line.contains(marker.toUtf8());
        }
    }
    p.kill(); // SIGKILL: no cleanup of any kind
    p.waitForFinished();
    return seen ? lines : QList<QJsonObject>();
}

void TestTeamSyncBmuctl::twoTechniciansOneServer()
{
    // Anna visits the site in March, Ben a month later (the system aged): each records with
    // bmuctl poll --history into a file of his own and syncs.
    Scenario scenario;
    QString error;
    QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &scenario, &error),
             qPrintable(error));
    const QString serial = scenario.serialNumber;
    const QString anna = m_dir.filePath("anna.sqlite");
    const QString ben = m_dir.filePath("ben.sqlite");
    auto visit = [&](const Scenario &s, const QString &file, const QString &user, const QDateTime &at) {
        SimServer sim(s, SimOptions(), kFirstVisit);
        QVERIFY(sim.listen(0));
        QProcessEnvironment env;
        env.insert("USER", user);
        env.insert("BMUCTL_HISTORY_TIME", at.toString("yyyy-MM-ddTHH:mm:ss"));
        const Run r = run({"poll", "--host", "127.0.0.1", "--port", QString::number(sim.port()), "--cycles", "3",
                           "--interval-ms", "100", "--op-timeout-ms", "2000", "--unlock-reread-ms", "20", "--history",
                           file},
                          env);
        QCOMPARE(r.code, 0);
    };
    visit(scenario, anna, "anna", kFirstVisit);
    Scenario aged = scenario;
    aged.ageDays = 30;
    visit(aged, ben, "ben", kFirstVisit.addDays(30));

    const QString url = m_pg.url();
    // The first push makes the schema (the test role owns the database).
    Run r = run({"history", "push", "--history", anna, "--to", url});
    QCOMPARE(r.code, 0);
    QVERIFY(!r.lines.isEmpty());
    QJsonObject sent = r.lines.last().value("sent").toObject();
    QCOMPARE(sent.value("visits").toInt(), 1);
    QCOMPARE(sent.value("snapshots").toInt(), 3);
    QVERIFY(r.lines.last().value("server").toString().startsWith("127.0.0.1:"));
    r = run({"history", "push", "--history", ben, "--to", url});
    QCOMPARE(r.code, 0);

    // Any number of repeated syncs, in any order.
    for (int round = 0; round < 2; ++round) {
        for (const QString &f : {ben, anna}) {
            r = run({"history", "pull", "--history", f, "--from", url, "--site", serial});
            QCOMPARE(r.code, 0);
            r = run({"history", "push", "--history", f, "--to", url});
            QCOMPARE(r.code, 0);
            sent = r.lines.last().value("sent").toObject();
            QCOMPARE(sent.value("visits").toInt() + sent.value("snapshots").toInt() + sent.value("events").toInt(), 0);
        }
    }

    for (const QString &f : {anna, ben}) {
        QCOMPARE(integrity(f), QString("ok"));
        r = run({"history", "visits", "--site", serial, "--history", f});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.lines.size(), 2);
        QCOMPARE(r.lines.at(0).value("user").toString(), QString("anna"));
        QCOMPARE(r.lines.at(1).value("user").toString(), QString("ben"));
        QCOMPARE(r.lines.at(0).value("pulled").toBool(), f == ben);
        QCOMPARE(r.lines.at(1).value("pulled").toBool(), f == anna);
        QCOMPARE(r.lines.at(0).value("snapshots").toInt(), 3);
        QCOMPARE(r.lines.at(1).value("snapshots").toInt(), 3);
        // Since the last visit: Anna's in March, Ben's in April, on either laptop.
        r = run({"history", "since-last", "--site", serial, "--history", f});
        QCOMPARE(r.code, 0);
        const QJsonObject since = r.lines.first();
        QVERIFY2(since.value("lastVisit").toObject().value("started").toString().startsWith("2024-03-15"),
                 qPrintable(QJsonDocument(since).toJson()));
        QVERIFY(since.value("currentVisit").toObject().value("started").toString().startsWith("2024-04-14"));
        QCOMPARE(scalar(f, "SELECT count(*) FROM snapshot"), qint64(6));
        QCOMPARE(scalar(f, "SELECT count(*) FROM snapshot") , scalar(f, "SELECT count(DISTINCT uid) FROM snapshot"));
        QCOMPARE(scalar(f, "SELECT count(*) FROM event"), m_pg.scalar("SELECT count(*) FROM bmuhistory.event"));
    }
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot"), qint64(6));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.visit"), qint64(2));

    r = run({"history", "sync-status", "--history", anna});
    QCOMPARE(r.code, 0);
    QVERIFY(r.lines.first().value("lastPush").toString().startsWith(QDate::currentDate().toString("yyyy-")));
    QVERIFY(r.lines.first().value("lastPull").isString());
    QVERIFY(r.lines.first().value("server").toString().startsWith("127.0.0.1:"));
}

void TestTeamSyncBmuctl::pushKilledAndCompleted()
{
    const QString path = m_dir.filePath("a.sqlite");
    QVERIFY(recordVisit(path, visitPlan("SVN3T2311080303", kMarch, 1500)));
    const QString url = m_pg.url();
    QCOMPARE(run({"history", "migrate", "--to", url}).code, 0);

    const QList<QJsonObject> lines =
        runAndKill({"history", "push", "--history", path, "--to", url, "--batch", "10"}, "\"snapshots\"");
    QVERIFY2(!lines.isEmpty(), "no batch was reported before the end");
    const qint64 onServer = m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot");
    QVERIFY2(onServer >= 10 && onServer < 1500, qPrintable(QString::number(onServer)));
    // The server holds whole batches only: each cycle with its towers, counted in its visit.
    QCOMPARE(onServer % 10, qint64(0));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.tower"), 3 * onServer);
    QCOMPARE(m_pg.scalar("SELECT snapshots FROM bmuhistory.visit"), onServer);
    QCOMPARE(integrity(path), QString("ok"));
    // The file knows at most what the server has.
    QVERIFY(scalar(path, "SELECT count(*) FROM snapshot WHERE id <= (SELECT snapshots_upto FROM sync_visit)") <= onServer);

    const Run r = run({"history", "push", "--history", path, "--to", url, "--batch", "500"});
    QCOMPARE(r.code, 0);
    QCOMPARE(qint64(r.lines.last().value("sent").toObject().value("snapshots").toInt()), 1500 - onServer);
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot"), qint64(1500));
    QCOMPARE(m_pg.scalar("SELECT count(DISTINCT uid) FROM bmuhistory.snapshot"), qint64(1500));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.tower"), qint64(4500));
    QCOMPARE(m_pg.scalar("SELECT snapshots FROM bmuhistory.visit"), qint64(1500));
}

void TestTeamSyncBmuctl::pullKilledAndCompleted()
{
    // Two sites on the server; the pull is killed after the first one reached the file.
    const QString a = m_dir.filePath("a.sqlite");
    const QString b = m_dir.filePath("b.sqlite");
    QVERIFY(recordVisit(a, visitPlan("SVN1T0000000001", kMarch, 400, 2)));
    QVERIFY(recordVisit(a, visitPlan("SVN1T0000000002", kMarch, 400, 2)));
    QVERIFY(recordVisit(b, visitPlan("SVN1T0000000001", kMarch - 86400000, 1, 2)));
    QVERIFY(recordVisit(b, visitPlan("SVN1T0000000002", kMarch - 86400000, 1, 2)));
    const QString url = m_pg.url();
    QCOMPARE(run({"history", "push", "--history", a, "--to", url}).code, 0);

    const QList<QJsonObject> lines =
        runAndKill({"history", "pull", "--history", b, "--from", url}, "SVN1T0000000001");
    QVERIFY2(!lines.isEmpty(), "the pull did not report its first site");
    QCOMPARE(integrity(b), QString("ok"));
    // The first site whole; the second either whole or untouched, never half.
    QCOMPARE(scalar(b, "SELECT count(*) FROM snapshot s JOIN site ON site.id = s.site_id "
                       "WHERE site.serial = 'SVN1T0000000001'"),
             qint64(401));
    const qint64 second = scalar(b, "SELECT count(*) FROM snapshot s JOIN site ON site.id = s.site_id "
                                    "WHERE site.serial = 'SVN1T0000000002'");
    QVERIFY2(second == 1 || second == 401, qPrintable(QString::number(second)));
    QCOMPARE(scalar(b, "SELECT count(*) FROM value"), scalar(b, "SELECT count(*) FROM snapshot") * 3);

    const Run r = run({"history", "pull", "--history", b, "--from", url});
    QCOMPARE(r.code, 0);
    QCOMPARE(scalar(b, "SELECT count(*) FROM snapshot"), qint64(802));
    QCOMPARE(scalar(b, "SELECT count(DISTINCT uid) FROM snapshot"), qint64(802));
    QCOMPARE(scalar(b, "SELECT count(*) FROM cells"), qint64(802 * 2));
    QCOMPARE(scalar(b, "SELECT count(*) FROM visit WHERE origin <> ''"), qint64(2));
}

void TestTeamSyncBmuctl::refusals()
{
    const QString path = m_dir.filePath("a.sqlite");
    QVERIFY(recordVisit(path, visitPlan("SVN3T2311080303", kMarch, 2)));
    Run r = run({"history", "push", "--history", path, "--to", "postgresql://tech:secret@db.example.com/team"});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("carries a password") && !r.err.contains("secret"), qPrintable(r.err));
    r = run({"history", "pull", "--history", path, "--from", "postgresql://tech@db.example.com/team?sslmode=disable"});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("verify-full"), qPrintable(r.err));
    r = run({"history", "push", "--history", path});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("--to is required"), qPrintable(r.err));
    r = run({"history", "push", "--history", m_dir.filePath("none.sqlite"), "--to", "postgresql://t@127.0.0.1:1/x"});
    QCOMPARE(r.code, 5);
    QVERIFY2(r.err.contains("There is no history file"), qPrintable(r.err));
    r = run({"history", "sync-status", "--history", path});
    QCOMPARE(r.code, 0);
    QVERIFY(r.lines.first().value("lastPush").isNull());
    QVERIFY(r.lines.first().value("server").isNull());
    // Nobody listens on port 1 of 127.0.0.1.
    r = run({"history", "push", "--history", path, "--to", "postgresql://t@127.0.0.1:1/x"});
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains("cannot be reached"), qPrintable(r.err));
}

QTEST_GUILESS_MAIN(TestTeamSyncBmuctl)
#include "tst_teamsync_bmuctl.moc"
