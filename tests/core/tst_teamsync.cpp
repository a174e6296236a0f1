// SPDX-License-Identifier: GPL-3.0-or-later
// The team's shared site history against a real PostgreSQL server: two
// laptops push and pull through one server and never duplicate a row,
// whatever the order, however often, wherever a sync is cut; the server's
// schema is made, checked and refused when newer; the address rules (no
// password, TLS with verify-full but to 127.0.0.1), a wrong password and an
// untrusted certificate are told in clear words; the program's role works
// with the rights of sql/pg-grant.sql alone.
//
// The server tests need the throw-away cluster of scripts/test.sh
// (BMU_TEST_PG_URL); without it they are skipped. The address rules and the
// local schema step need no server.

#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include "historytesthelpers.h"
#include "teamsynctesthelpers.h"
#include "history/historystore.h"
#include "history/teamschema.h"
#include "history/teamsync.h"
#include "tests/testdirs.h"

using namespace History;
using namespace HistoryTest;
using namespace TeamSyncTest;

namespace {

const TimeMs kDay = 86400000LL;
const TimeMs kMarch = 1709280000000LL; // 2024-03-01 08:00 UTC
const char kSite[] = "SVN3T2311080303";

Action socAction(TimeMs t)
{
    Action a;
    a.time = t;
    a.kind = ActionKind::SocCalibration;
    a.target = QStringLiteral("All");
    a.before = QStringLiteral("SOC 60.0 %, SOH 98.0 %");
    a.after = QStringLiteral("SOC 100.0 %, SOH 98.0 %");
    a.outcome = Outcome::Done;
    a.role = QStringLiteral("Admin");
    return a;
}

} // namespace

class TestTeamSync : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    // No server needed.
    void addressRules_data();
    void addressRules();
    void localSchemaGivesIdentities();
    void eventIdentityKnownAnswer();

    // Against the server.
    void twoLaptopsPushAndPull();
    void pushingTwiceSendsNothing();
    void overlappingEvents();
    void cutAndCompleted();
    void lostLocalBookkeepingResendsNothing();
    void sinceLastUsesEveryonesVisits();
    void newerServerSchemaIsRefused();
    void missingSchemaNeedsItsOwner();
    void grantScriptRights();
    void wrongPassword();
    void certificates();
    void downsampling();

private:
    SyncOptions options(const QString &url = QString()) const;
    QString file(const QString &name) const { return m_dir.filePath(name); }

    PgTestServer m_pg;
    QTemporaryDir m_dir;
    QString m_techRole;
};

void TestTeamSync::initTestCase()
{
    QVERIFY(m_dir.isValid());
    if (!m_pg.available())
        return;
    const QString name = QStringLiteral("tst_teamsync_%1").arg(QCoreApplication::applicationPid());
    QVERIFY2(m_pg.makeDatabase(name), qPrintable(m_pg.error()));
    m_techRole = QStringLiteral("tech_%1").arg(QCoreApplication::applicationPid());
}

void TestTeamSync::cleanupTestCase()
{
    m_pg.dropDatabase();
    if (m_pg.available())
        m_pg.admin("postgres").exec(QStringLiteral("DROP ROLE IF EXISTS %1").arg(m_techRole).toUtf8().constData());
}

void TestTeamSync::init()
{
    static const QSet<QByteArray> offline{"addressRules", "localSchemaGivesIdentities", "eventIdentityKnownAnswer"};
    if (offline.contains(QTest::currentTestFunction()))
        return;
    if (!m_pg.available())
        QSKIP(kNoServer);
    // Every test begins with an empty server and new files.
    QVERIFY2(m_pg.admin().exec("DROP SCHEMA IF EXISTS bmuhistory CASCADE"), qPrintable(m_pg.error()));
    for (const QString &f : QDir(m_dir.path()).entryList(QDir::Files))
        QFile::remove(m_dir.filePath(f));
}

SyncOptions TestTeamSync::options(const QString &url) const
{
    SyncOptions o;
    o.server.url = url.isEmpty() ? m_pg.url() : url;
    o.batchSnapshots = 40;
    return o;
}

// ---------------------------------------------------------------------------
// The address: no password in it, TLS with verify-full unless 127.0.0.1.
// ---------------------------------------------------------------------------

void TestTeamSync::addressRules_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("withCa");
    QTest::addColumn<QString>("refusal"); // part of the message; empty = accepted
    QTest::addColumn<QString>("sslmode"); // when accepted

    QTest::newRow("password in the URL") << "postgresql://tech:secret@db.example.com/team" << true << "carries a password"
                                         << "";
    QTest::newRow("password as a parameter") << "postgresql://tech@db.example.com/team?password=secret" << true
                                             << "carries a password" << "";
    QTest::newRow("password in key=value form") << "host=db.example.com user=tech password=secret" << true
                                                << "carries a password" << "";
    QTest::newRow("key passphrase") << "postgresql://tech@db.example.com/team?sslpassword=x" << true
                                    << "carries a password" << "";
    QTest::newRow("remote, sslmode=require") << "postgresql://tech@db.example.com/team?sslmode=require" << true
                                             << "verify-full" << "";
    QTest::newRow("remote, sslmode=disable") << "postgresql://tech@db.example.com/team?sslmode=disable" << false
                                             << "verify-full" << "";
    QTest::newRow("remote, sslmode=verify-ca") << "postgresql://tech@db.example.com/team?sslmode=verify-ca" << true
                                               << "verify-full" << "";
    QTest::newRow("localhost is a name, not 127.0.0.1") << "postgresql://tech@localhost/team?sslmode=disable" << false
                                                        << "verify-full" << "";
    QTest::newRow("a list with a remote host") << "postgresql://tech@127.0.0.1,db.example.com/team?sslmode=disable"
                                               << false << "verify-full" << "";
    QTest::newRow("no host") << "postgresql:///team" << false << "names no host" << "";
    QTest::newRow("empty") << "" << false << "No server address" << "";
    QTest::newRow("not an address") << "postgresql://tech@db.example.com:notaport/team?nonsense=1" << false
                                    << "cannot be read" << "";
    QTest::newRow("remote: verify-full is set") << "postgresql://tech@db.example.com/team" << true << ""
                                                << "verify-full";
    QTest::newRow("remote: verify-full given") << "postgresql://tech@db.example.com/team?sslmode=verify-full" << false
                                               << "" << "verify-full";
    QTest::newRow("127.0.0.1: plain") << "postgresql://tech@127.0.0.1:5432/team" << false << "" << "disable";
    QTest::newRow("127.0.0.1 with a CA file: verify-full") << "postgresql://tech@127.0.0.1:5432/team" << true << ""
                                                           << "verify-full";
    QTest::newRow("hostaddr 127.0.0.1") << "postgresql://tech@db.example.com/team?hostaddr=127.0.0.1&sslmode=disable"
                                        << false << "" << "disable";
}

void TestTeamSync::addressRules()
{
    QFETCH(QString, url);
    QFETCH(bool, withCa);
    QFETCH(QString, refusal);
    QFETCH(QString, sslmode);

    const QString ca = file("ca.pem");
    {
        QFile f(ca);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("-----BEGIN CERTIFICATE-----\n");
    }
    PgAddress a;
    a.url = url;
    a.caFile = withCa ? ca : QString();
    QString error;
    const auto params = a.check(&error);
    QMap<QByteArray, QByteArray> map;
    for (const auto &p : params)
        map.insert(p.first, p.second);
    if (!refusal.isEmpty()) {
        QVERIFY2(params.empty(), qPrintable(url));
        QVERIFY2(error.contains(refusal), qPrintable(error));
    } else {
        QVERIFY2(!params.empty(), qPrintable(error));
        QCOMPARE(QString::fromUtf8(map.value("sslmode")), sslmode);
        if (withCa)
            QCOMPARE(QString::fromLocal8Bit(map.value("sslrootcert")), QFileInfo(ca).absoluteFilePath());
        QVERIFY(!map.contains("password"));
    }
    // Whatever the user typed after a colon is never repeated in a message.
    QVERIFY(!error.contains("secret"));
    QVERIFY(!a.display().contains("secret"));
}

// ---------------------------------------------------------------------------
// The local file: a file of the first schema gets identities when it is opened.
// ---------------------------------------------------------------------------

void TestTeamSync::localSchemaGivesIdentities()
{
    const QString path = file("old.sqlite");
    VisitPlan plan = visitPlan(kSite, kMarch, 5);
    plan.actions << socAction(kMarch + 30000);
    QVERIFY(recordVisit(path, plan));
    plan.start += kDay;
    QVERIFY(recordVisit(path, plan));
    // Back to the first schema: the columns and tables of the second one removed, as an older program left it.
    QVERIFY(execute(path, "DROP TABLE sync_visit; DROP TRIGGER site_label_time; DROP INDEX visit_uid; "
                          "DROP INDEX snapshot_uid; DROP INDEX action_uid; "
                          "ALTER TABLE visit DROP COLUMN uid; ALTER TABLE visit DROP COLUMN laptop; "
                          "ALTER TABLE visit DROP COLUMN recorded_by; ALTER TABLE visit DROP COLUMN origin; "
                          "ALTER TABLE snapshot DROP COLUMN uid; ALTER TABLE action DROP COLUMN uid; "
                          "ALTER TABLE event DROP COLUMN origin; ALTER TABLE site DROP COLUMN label_time; "
                          "UPDATE meta SET value = 1 WHERE key = 'schema'"));
    QCOMPARE(scalar(path, "SELECT value FROM meta WHERE key = 'schema'"), qint64(1));
    {
        HistoryStore store;
        QVERIFY(store.open(path));
        QCOMPARE(store.schemaVersion(), HistoryStore::kSchemaVersion);
        QCOMPARE(store.count("snapshot"), qint64(10));
    }
    // Every row has an identity of its own, in the form of a UUID (version 4).
    for (const char *table : {"visit", "snapshot", "action"}) {
        const QByteArray all = QByteArray("SELECT count(*) FROM ") + table;
        const QByteArray distinct = QByteArray("SELECT count(DISTINCT uid) FROM ") + table
            + " WHERE uid GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-*-4*-[89ab]*-*' "
              "AND length(uid) = 36";
        QVERIFY(scalar(path, all.constData()) > 0);
        QCOMPARE(scalar(path, distinct.constData()), scalar(path, all.constData()));
    }
    QCOMPARE(integrity(path), QString("ok"));

    // New rows get theirs when recorded; a label set by the user is stamped.
    plan.start += kDay;
    QVERIFY(recordVisit(path, plan));
    QCOMPARE(scalar(path, "SELECT count(*) FROM snapshot WHERE uid IS NULL"), qint64(0));
    {
        HistoryStore store;
        QVERIFY(store.open(path));
        QVERIFY(store.setLabel(store.findSite(kSite)->id, "Smith Road, garage"));
    }
    QVERIFY(scalar(path, "SELECT label_time FROM site") > kMarch);
}

void TestTeamSync::eventIdentityKnownAnswer()
{
    // hashlib.sha256(b"SVN6T2311080606" + b"\0" + bytes([1, 24, 3, 15, 8, 30, 5, 46]) + bytes(range(1, 26)))
    QByteArray data;
    for (int i = 1; i <= 25; ++i)
        data.append(char(i));
    const QByteArray id = eventIdentity("SVN6T2311080606", 1, QByteArray("\x18\x03\x0f\x08\x1e\x05", 6), 46, data);
    QCOMPARE(id.toHex(), QByteArray("0274ab4d10ba602d485a4b2d6bd358fc"));
    // Another site, the same record: another event.
    QVERIFY(eventIdentity("SVN6T2311080607", 1, QByteArray("\x18\x03\x0f\x08\x1e\x05", 6), 46, data) != id);
}

// ---------------------------------------------------------------------------
// Two laptops, one server
// ---------------------------------------------------------------------------

void TestTeamSync::twoLaptopsPushAndPull()
{
    const QString a = file("anna.sqlite");
    const QString b = file("ben.sqlite");
    VisitPlan first = visitPlan(kSite, kMarch, 100, 3, 980, "laptop-a", "anna");
    first.events = bmuLog(QDateTime(QDate(2024, 2, 1), QTime(0, 0), Qt::UTC), 30);
    first.actions << socAction(kMarch + 5000);
    QVERIFY(recordVisit(a, first));
    VisitPlan second = visitPlan(kSite, kMarch + 30 * kDay, 70, 3, 975, "laptop-b", "ben");
    second.events = bmuLog(QDateTime(QDate(2024, 3, 20), QTime(0, 0), Qt::UTC), 20, 2);
    QVERIFY(recordVisit(b, second));
    VisitPlan other = visitPlan("SVN1T0000000001", kMarch + 2 * kDay, 15, 1, 990, "laptop-b", "ben");
    QVERIFY(recordVisit(b, other));

    TeamSync syncA(a);
    TeamSync syncB(b);
    QCOMPARE(syncA.lastSync().latest(), TimeMs(0));
    SyncResult r = syncA.push(options());
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.counts.sites, 1);
    QCOMPARE(r.counts.visits, 1);
    QCOMPARE(r.counts.snapshots, qint64(100));
    QCOMPARE(r.counts.events, qint64(30));
    QCOMPARE(r.counts.actions, qint64(1));
    r = syncB.push(options());
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.counts.sites, 1); // the shared site is there already
    QCOMPARE(r.counts.visits, 2);
    QCOMPARE(r.counts.snapshots, qint64(85));

    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.site"), qint64(2));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.visit"), qint64(3));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot"), qint64(185));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.tower"), qint64(100 * 3 + 70 * 3 + 15));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.event"), qint64(50));
    QCOMPARE(m_pg.scalar("SELECT sum(snapshots) FROM bmuhistory.visit"), qint64(185));
    // Who recorded what: the laptop and user of the file, the role that pushed it.
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.visit WHERE laptop = 'laptop-b' AND recorded_by = 'ben' "
                         "AND pushed_by = 'bmutest'"),
             qint64(2));

    // Anna pulls her site: Ben's visit comes in, marked as his; his other site stays on the server.
    r = syncA.pull(options(), kSite);
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.counts.visits, 1);
    QCOMPARE(r.counts.snapshots, qint64(70));
    QCOMPARE(r.counts.events, qint64(20));
    QCOMPARE(r.counts.actions, qint64(0));
    QCOMPARE(scalar(a, "SELECT count(*) FROM site"), qint64(1));
    {
        HistoryStore store;
        QVERIFY(store.open(a));
        const QList<VisitInfo> visits = store.visits(store.findSite(kSite)->id);
        QCOMPARE(visits.size(), 2);
        QVERIFY(!visits.at(0).pulled);
        QCOMPARE(visits.at(0).user, QString("anna"));
        QVERIFY(visits.at(1).pulled);
        QCOMPARE(visits.at(1).laptop, QString("laptop-b"));
        QCOMPARE(visits.at(1).user, QString("ben"));
        QCOMPARE(visits.at(1).snapshots, 70);
        QCOMPARE(visits.at(1).events, 20);
        // A pulled cycle is the cycle Ben recorded, towers and cells included.
        const std::optional<Snapshot> s = store.snapshotAt(store.findSite(kSite)->id, kMarch + 30 * kDay + 1000);
        QVERIFY(s);
        QCOMPARE(s->towers.size(), 3);
        QCOMPARE(s->towers.at(0).sohTenths, 975);
        QCOMPARE(s->towers.at(1).cellsMv.size(), 8);
        QCOMPARE(int(s->towers.at(1).cellsMv.at(2)), 3200);
        QCOMPARE(s->towers.at(2).temperaturesC, (QVector<qint8>{20, 21, 22, 23}));
        QCOMPARE(s->firmware.value("BMS3"), QString("1.21A"));
    }
    QCOMPARE(integrity(a), QString("ok"));

    // Ben pulls every site he knows: Anna's visit and her action come in.
    r = syncB.pull(options());
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.counts.visits, 1);
    QCOMPARE(r.counts.snapshots, qint64(100));
    QCOMPARE(r.counts.actions, qint64(1));
    QCOMPARE(scalar(b, "SELECT count(*) FROM visit"), qint64(3));
    QCOMPARE(scalar(b, "SELECT count(*) FROM action a JOIN visit v ON v.id = a.visit_id WHERE v.origin <> ''"),
             qint64(1));

    // Pulling and pushing again, in any order, changes nothing anywhere.
    for (TeamSync *s : {&syncA, &syncB, &syncA}) {
        SyncResult p = s->pull(options());
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.counts.visits + p.counts.snapshots + p.counts.events + p.counts.actions, qint64(0));
        p = s->push(options());
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.counts.visits + p.counts.snapshots + p.counts.events + p.counts.actions, qint64(0));
    }
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot"), qint64(185));
    QCOMPARE(scalar(a, "SELECT count(*) FROM snapshot"), qint64(170));
    QCOMPARE(scalar(b, "SELECT count(*) FROM snapshot"), qint64(185));
    QCOMPARE(scalar(a, "SELECT count(*) FROM value"), qint64(170 * 4));
    QCOMPARE(scalar(b, "SELECT count(*) FROM cells"), qint64(100 * 3 + 70 * 3 + 15));

    const LastSync last = syncA.lastSync();
    QVERIFY(last.push > 0 && last.pull > 0);
    QVERIFY(last.server.startsWith("127.0.0.1:"));
}

void TestTeamSync::pushingTwiceSendsNothing()
{
    const QString a = file("a.sqlite");
    VisitPlan plan = visitPlan(kSite, kMarch, 90);
    plan.events = bmuLog(QDateTime(QDate(2024, 2, 1), QTime(0, 0), Qt::UTC), 10);
    plan.actions << socAction(kMarch + 10);
    QVERIFY(recordVisit(a, plan));
    TeamSync sync(a);
    QVERIFY(sync.push(options()).ok());
    const SyncResult again = sync.push(options());
    QVERIFY2(again.ok(), qPrintable(again.error));
    QCOMPARE(again.counts.sites + again.counts.visits, 0);
    QCOMPARE(again.counts.snapshots + again.counts.events + again.counts.actions, qint64(0));

    // A visit that goes on after a push sends only what is new, and its new end.
    {
        HistoryStore store;
        QVERIFY(store.open(a));
        const qint64 visit = store.visits(store.findSite(kSite)->id).first().id;
        for (int i = 0; i < 5; ++i)
            QVERIFY(store.recordSnapshot(visit, snapshot(kMarch + 2000000 + i * 10000, kSite)));
    }
    const SyncResult more = sync.push(options());
    QVERIFY2(more.ok(), qPrintable(more.error));
    QCOMPARE(more.counts.snapshots, qint64(5));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot"), qint64(95));
    QCOMPARE(m_pg.scalar("SELECT ended FROM bmuhistory.visit"), kMarch + 2000000 + 4 * 10000);
}

void TestTeamSync::overlappingEvents()
{
    // Two laptops read the same device log on the same day: the shared records are stored once.
    const QString a = file("a.sqlite");
    const QString b = file("b.sqlite");
    const QDateTime from(QDate(2024, 2, 1), QTime(0, 0), Qt::UTC);
    const QVector<EventRecord> log = bmuLog(from, 60);
    VisitPlan pa = visitPlan(kSite, kMarch, 3);
    pa.events = log.mid(0, 40);
    VisitPlan pb = visitPlan(kSite, kMarch + 3600000, 3);
    pb.events = log.mid(25) + bmuLog(from, 10, 4);
    QVERIFY(recordVisit(a, pa));
    QVERIFY(recordVisit(b, pb));

    TeamSync sa(a);
    TeamSync sb(b);
    // Order-free: b first this time.
    SyncResult r = sb.push(options());
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.counts.events, qint64(45));
    r = sa.push(options());
    QCOMPARE(r.counts.events, qint64(25)); // 15 of its 40 were there already
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.event"), qint64(70));
    QVERIFY(sa.pull(options()).ok());
    QVERIFY(sb.pull(options()).ok());
    QCOMPARE(scalar(a, "SELECT count(*) FROM event"), qint64(70));
    QCOMPARE(scalar(b, "SELECT count(*) FROM event"), qint64(70));
    // And pushing the pulled copies again adds nothing.
    QCOMPARE(sa.push(options()).counts.events, qint64(0));
    QCOMPARE(sb.push(options()).counts.events, qint64(0));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.event"), qint64(70));
}

void TestTeamSync::cutAndCompleted()
{
    // The progress callback stops the push after two batches: exactly those are on the server, the
    // file knows it, and the next push sends the rest once.
    const QString a = file("a.sqlite");
    QVERIFY(recordVisit(a, visitPlan(kSite, kMarch, 300)));
    TeamSync sync(a);
    SyncOptions o = options();
    o.batchSnapshots = 50;
    int batches = 0;
    o.progress = [&](const SyncProgress &p) { return p.step != SyncProgress::Step::Snapshots || ++batches < 2; };
    SyncResult r = sync.push(o);
    QCOMPARE(int(r.failure), int(SyncResult::Failure::Stopped));
    QCOMPARE(r.counts.snapshots, qint64(100));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot"), qint64(100));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.tower"), qint64(300));
    QCOMPARE(m_pg.scalar("SELECT snapshots FROM bmuhistory.visit"), qint64(100));
    QCOMPARE(scalar(a, "SELECT snapshots_upto FROM sync_visit"), scalar(a, "SELECT id FROM snapshot ORDER BY id LIMIT 1 OFFSET 99"));
    QCOMPARE(sync.lastSync().push, TimeMs(0)); // not a finished sync

    r = sync.push(options());
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.counts.snapshots, qint64(200));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot"), qint64(300));
    QCOMPARE(m_pg.scalar("SELECT count(DISTINCT uid) FROM bmuhistory.snapshot"), qint64(300));
    QCOMPARE(m_pg.scalar("SELECT snapshots FROM bmuhistory.visit"), qint64(300));
    QVERIFY(sync.lastSync().push > 0);

    // A pull stopped after the first of two sites keeps that site whole and nothing of the other.
    QVERIFY(recordVisit(a, visitPlan("SVN1T0000000001", kMarch, 20, 1)));
    QVERIFY(sync.push(options()).ok());
    const QString b = file("b.sqlite");
    QVERIFY(recordVisit(b, visitPlan("SVN1T0000000001", kMarch - kDay, 1, 1)));
    QVERIFY(recordVisit(b, visitPlan(kSite, kMarch - kDay, 1)));
    TeamSync sb(b);
    SyncOptions stopAfterOne = options();
    stopAfterOne.progress = [](const SyncProgress &) { return false; };
    r = sb.pull(stopAfterOne);
    QCOMPARE(int(r.failure), int(SyncResult::Failure::Stopped));
    QCOMPARE(scalar(b, "SELECT count(*) FROM snapshot"), qint64(2 + 20)); // SVN1T... comes first
    QCOMPARE(integrity(b), QString("ok"));
    r = sb.pull(options());
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(scalar(b, "SELECT count(*) FROM snapshot"), qint64(2 + 20 + 300));
}

void TestTeamSync::lostLocalBookkeepingResendsNothing()
{
    // The server took batches, then the file forgot it (the program killed between the two):
    // the next push sends them again and the server keeps each row once.
    const QString a = file("a.sqlite");
    VisitPlan plan = visitPlan(kSite, kMarch, 120);
    plan.events = bmuLog(QDateTime(QDate(2024, 2, 1), QTime(0, 0), Qt::UTC), 12);
    plan.actions << socAction(kMarch + 1);
    QVERIFY(recordVisit(a, plan));
    TeamSync sync(a);
    QVERIFY(sync.push(options()).ok());
    QVERIFY(execute(a, "UPDATE sync_visit SET snapshots_upto = 0, events_upto = 0, actions_upto = 0, sent_ended = NULL"));
    const SyncResult r = sync.push(options());
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.counts.visits, 0);
    QCOMPARE(r.counts.snapshots + r.counts.events + r.counts.actions, qint64(0));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot"), qint64(120));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.tower"), qint64(360));
    QCOMPARE(m_pg.scalar("SELECT snapshots FROM bmuhistory.visit"), qint64(120));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.event"), qint64(12));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.action"), qint64(1));
    // The same for a batch cut differently than before (a larger batch over one that was sent).
    QVERIFY(execute(a, "UPDATE sync_visit SET snapshots_upto = 0"));
    SyncOptions o = options();
    o.batchSnapshots = 100;
    QCOMPARE(sync.push(o).counts.snapshots, qint64(0));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot"), qint64(120));
}

void TestTeamSync::sinceLastUsesEveryonesVisits()
{
    // Anna in March (SOH 98.0 %), Ben in April (97.0 %), Anna again in May (96.0 %): since the last
    // visit means since Ben's, once Anna has pulled it.
    // Ben also read three records of code 77 (early April) and calibrated; Anna in May reads three more
    // of that code from late April: new since her own March visit, already known since Ben's.
    const QString a = file("a.sqlite");
    const QString b = file("b.sqlite");
    const QDateTime april = QDateTime::fromMSecsSinceEpoch(kMarch + 30 * kDay, Qt::UTC);
    auto code77 = [](const QDateTime &from) {
        QVector<EventRecord> out;
        for (int i = 0; i < 3; ++i)
            out.append({0, HistoryTest::record(from.addSecs(3600 * i), 77, QByteArray(2, char(i)))});
        return out;
    };
    QVERIFY(recordVisit(a, visitPlan(kSite, kMarch, 10, 3, 980, "laptop-a", "anna")));
    VisitPlan ben = visitPlan(kSite, kMarch + 30 * kDay, 10, 3, 970, "laptop-b", "ben");
    ben.events = code77(april.addDays(-2));
    ben.actions << socAction(kMarch + 30 * kDay + 30000);
    QVERIFY(recordVisit(b, ben));
    VisitPlan may = visitPlan(kSite, kMarch + 61 * kDay, 10, 3, 960, "laptop-a", "anna");
    may.events = code77(april.addDays(20));
    QVERIFY(recordVisit(a, may));
    const auto listed77 = [](const SinceLast &s) {
        for (const SinceLast::EventCount &e : s.events) {
            if (e.code == 77)
                return true;
        }
        return false;
    };
    HistoryStore store;
    {
        QVERIFY(store.open(a));
        const SinceLast before = store.sinceLast(store.findSite(kSite)->id);
        QCOMPARE(*before.towers.first().soh.then, 98.0);
        QVERIFY(listed77(before));
        QVERIFY(before.lastActions.isEmpty());
        store.close();
    }
    QVERIFY(TeamSync(b).push(options()).ok());
    const SyncResult r = TeamSync(a).pull(options(), kSite);
    QVERIFY2(r.ok(), qPrintable(r.error));
    QVERIFY(store.open(a));
    const SinceLast after = store.sinceLast(store.findSite(kSite)->id);
    QCOMPARE(after.lastVisit.size(), 1);
    QCOMPARE(after.lastVisit.first().user, QString("ben"));
    QVERIFY(after.lastVisit.first().pulled);
    QCOMPARE(*after.towers.first().soh.then, 97.0);
    QCOMPARE(*after.towers.first().soh.now, 96.0);
    QCOMPARE(*after.towers.first().soh.change(), -1.0);
    // Ben's records count as seen before, and his calibration is what was done at the last visit.
    QVERIFY(!listed77(after));
    QCOMPARE(after.lastActions.size(), 1);
    QCOMPARE(after.lastActions.first().after, QString("SOC 100.0 %, SOH 98.0 %"));
}

// ---------------------------------------------------------------------------
// The server's schema
// ---------------------------------------------------------------------------

void TestTeamSync::newerServerSchemaIsRefused()
{
    const QString a = file("a.sqlite");
    QVERIFY(recordVisit(a, visitPlan(kSite, kMarch, 10)));
    TeamSync sync(a);
    QVERIFY(sync.migrateServer(options()).ok());
    QCOMPARE(m_pg.scalar("SELECT value::int FROM bmuhistory.meta WHERE key = 'schema'"),
             qint64(TeamSync::kServerSchemaVersion));
    QVERIFY(m_pg.admin().exec("UPDATE bmuhistory.meta SET value = '99' WHERE key = 'schema'"));
    const QByteArray fileBefore = [&] {
        QFile f(a);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    for (int pull = 0; pull < 2; ++pull) {
        const SyncResult r = pull ? sync.pull(options()) : sync.push(options());
        QCOMPARE(int(r.failure), int(SyncResult::Failure::Schema));
        QVERIFY2(r.error.contains("newer version") && r.error.contains("99") && r.error.contains("Nothing was"),
                 qPrintable(r.error));
    }
    const SyncResult m = sync.migrateServer(options());
    QCOMPARE(int(m.failure), int(SyncResult::Failure::Schema));
    QVERIFY2(m.error.contains("newer"), qPrintable(m.error));

    // Nothing written on either side.
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.site"), qint64(0));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.visit"), qint64(0));
    QCOMPARE(m_pg.scalar("SELECT value::int FROM bmuhistory.meta WHERE key = 'schema'"), qint64(99));
    QCOMPARE(scalar(a, "SELECT count(*) FROM sync_visit"), qint64(0));
    QCOMPARE(scalar(a, "SELECT count(*) FROM meta WHERE key LIKE 'sync.%'"), qint64(0));
    QFile f(a);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), fileBefore);
}

void TestTeamSync::missingSchemaNeedsItsOwner()
{
    // A role that may not create the schema is told who makes it; nothing is made.
    const QString a = file("a.sqlite");
    QVERIFY(recordVisit(a, visitPlan(kSite, kMarch, 3)));
    PgConnection &admin = m_pg.admin();
    QVERIFY(admin.exec(QStringLiteral("DROP ROLE IF EXISTS %1").arg(m_techRole).toUtf8().constData()));
    QVERIFY(admin.exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD 'tech-pw'").arg(m_techRole).toUtf8().constData()));
    QVERIFY(admin.exec(QStringLiteral("REVOKE CREATE ON DATABASE %1 FROM PUBLIC").arg(m_pg.database()).toUtf8().constData()));
    const QString passfile = file("tech.pgpass");
    {
        QFile f(passfile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("127.0.0.1:*:*:%1:tech-pw\n").arg(m_techRole).toUtf8());
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    const QString url = m_pg.url(QString(), {{"passfile", passfile}}, m_techRole);
    const SyncResult r = TeamSync(a).push(options(url));
    QCOMPARE(int(r.failure), int(SyncResult::Failure::Schema));
    QVERIFY2(r.error.contains("has no shared site history yet") && r.error.contains("bmuctl history migrate"),
             qPrintable(r.error));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM pg_namespace WHERE nspname = 'bmuhistory'"), qint64(0));
}

void TestTeamSync::grantScriptRights()
{
    // The owner makes the schema and runs the GRANT script of the repository; a technician's
    // role, a member of the team role only, pushes and pulls, and can do nothing more.
    const QString a = file("a.sqlite");
    const QString b = file("b.sqlite");
    VisitPlan plan = visitPlan(kSite, kMarch, 60);
    plan.events = bmuLog(QDateTime(QDate(2024, 2, 1), QTime(0, 0), Qt::UTC), 5);
    plan.actions << socAction(kMarch + 1);
    QVERIFY(recordVisit(a, plan));
    QVERIFY(recordVisit(b, visitPlan(kSite, kMarch + kDay, 5)));
    QVERIFY(TeamSync(a).migrateServer(options()).ok());

    QFile script(TestDirs::source("/sql/pg-grant.sql"));
    QVERIFY(script.open(QIODevice::ReadOnly));
    PgConnection &admin = m_pg.admin();
    QVERIFY2(admin.exec(script.readAll().constData()), qPrintable(admin.errorText()));
    QVERIFY(admin.exec(QStringLiteral("DROP ROLE IF EXISTS %1").arg(m_techRole).toUtf8().constData()));
    QVERIFY(admin.exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD 'tech-pw' IN ROLE bmutool_team")
                           .arg(m_techRole).toUtf8().constData()));
    QVERIFY(admin.exec(QStringLiteral("REVOKE CREATE ON DATABASE %1 FROM PUBLIC").arg(m_pg.database()).toUtf8().constData()));
    const QString passfile = file("tech.pgpass");
    {
        QFile f(passfile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("127.0.0.1:*:*:%1:tech-pw\n").arg(m_techRole).toUtf8());
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    const QString url = m_pg.url(QString(), {{"passfile", passfile}}, m_techRole);

    SyncResult r = TeamSync(a).push(options(url));
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.counts.snapshots, qint64(60));
    r = TeamSync(b).push(options(url));
    QVERIFY2(r.ok(), qPrintable(r.error));
    // A label changed later wins on the server (an update right on the label columns).
    {
        HistoryStore store;
        QVERIFY(store.open(b));
        QVERIFY(store.setLabel(store.findSite(kSite)->id, "Smith Road, garage"));
    }
    r = TeamSync(b).push(options(url));
    QVERIFY2(r.ok(), qPrintable(r.error));
    r = TeamSync(a).pull(options(url));
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.counts.snapshots, qint64(5));
    {
        HistoryStore store;
        QVERIFY(store.open(a));
        QCOMPARE(store.findSite(kSite)->label, QString("Smith Road, garage"));
    }
    QCOMPARE(m_pg.scalar(QStringLiteral("SELECT count(*) FROM bmuhistory.visit WHERE pushed_by = '%1'")
                             .arg(m_techRole).toUtf8().constData()),
             qint64(2));

    // What the role may not do.
    PgConnection tech;
    PgAddress address;
    address.url = url;
    QVERIFY2(tech.open(address), qPrintable(tech.errorText()));
    for (const char *sql : {"DELETE FROM bmuhistory.snapshot", "DELETE FROM bmuhistory.event",
                            "UPDATE bmuhistory.visit SET role = 'Admin'", "TRUNCATE bmuhistory.action",
                            "DROP TABLE bmuhistory.event", "CREATE TABLE bmuhistory.mine (x int)",
                            "SELECT bmuhistory.downsample(0, 60000)", "UPDATE bmuhistory.meta SET value = '2'"}) {
        QVERIFY2(!tech.exec(sql), sql);
        QVERIFY2(tech.sqlState() == "42501", qPrintable(QString(sql) + ": " + tech.sqlState() + " " + tech.errorText()));
    }
    // Nor migrate: an older schema is left to its owner.
    QVERIFY(admin.exec("UPDATE bmuhistory.meta SET value = '0' WHERE key = 'schema'"));
    r = TeamSync(a).push(options(url));
    QCOMPARE(int(r.failure), int(SyncResult::Failure::Schema));
    QVERIFY2(r.error.contains("older schema"), qPrintable(r.error));
}

// ---------------------------------------------------------------------------
// Logins and certificates
// ---------------------------------------------------------------------------

void TestTeamSync::wrongPassword()
{
    const QString a = file("a.sqlite");
    QVERIFY(recordVisit(a, visitPlan(kSite, kMarch, 3)));
    const QString passfile = file("wrong.pgpass");
    {
        QFile f(passfile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("127.0.0.1:*:*:*:not-the-password\n");
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    SyncResult r = TeamSync(a).push(options(m_pg.url(QString(), {{"passfile", passfile}})));
    QCOMPARE(int(r.failure), int(SyncResult::Failure::Connection));
    QVERIFY2(r.error.contains("refused the password") && r.error.contains(passfile), qPrintable(r.error));
    QVERIFY(!r.error.contains("not-the-password"));

    const QString empty = file("empty.pgpass");
    {
        QFile f(empty);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    r = TeamSync(a).push(options(m_pg.url(QString(), {{"passfile", empty}})));
    QCOMPARE(int(r.failure), int(SyncResult::Failure::Connection));
    QVERIFY2(r.error.contains("asks for the password") && r.error.contains(empty), qPrintable(r.error));
    QCOMPARE(scalar(a, "SELECT count(*) FROM sync_visit"), qint64(0));
}

void TestTeamSync::certificates()
{
    const QString ca = qEnvironmentVariable("BMU_TEST_PG_CA");
    if (ca.isEmpty())
        QSKIP("BMU_TEST_PG_CA is not set: the test server has no certificate");
    const QString a = file("a.sqlite");
    QVERIFY(recordVisit(a, visitPlan(kSite, kMarch, 20)));

    // An authority that did not sign the server's certificate.
    QTemporaryDir other;
    QProcess make;
    make.start("bash", {TestDirs::source("/scripts/make-test-certs.sh"), other.path()});
    QVERIFY(make.waitForFinished(60000));
    QCOMPARE(make.exitCode(), 0);
    SyncOptions o = options();
    o.server.caFile = other.filePath("ca.pem");
    SyncResult r = TeamSync(a).push(o);
    QCOMPARE(int(r.failure), int(SyncResult::Failure::Connection));
    QVERIFY2(r.error.contains("is not trusted") && r.error.contains(o.server.caFile), qPrintable(r.error));
    QCOMPARE(scalar(a, "SELECT count(*) FROM sync_visit"), qint64(0));

    // The right one: verify-full over TLS.
    o.server.caFile = ca;
    r = TeamSync(a).push(o);
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.counts.snapshots, qint64(20));
    PgConnection tls;
    QVERIFY2(tls.open(o.server), qPrintable(tls.errorText()));
    PgResult ssl = tls.query("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    QVERIFY(ssl.ok());
    QCOMPARE(ssl.text(0, 0), QString("t"));
}

void TestTeamSync::downsampling()
{
    // The owner's retention: of old cycles one per minute and visit stays, with its towers.
    const QString a = file("a.sqlite");
    QVERIFY(recordVisit(a, visitPlan(kSite, kMarch, 60)));     // 10 minutes of 10 s cycles
    QVERIFY(recordVisit(a, visitPlan(kSite, kMarch + kDay, 6))); // newer than the line: kept whole
    QVERIFY(TeamSync(a).push(options()).ok());
    PgResult r = m_pg.admin().query("SELECT bmuhistory.downsample($1, 60000)", PgParams().add(kMarch + kDay));
    QVERIFY2(r.ok(), qPrintable(m_pg.error()));
    // Cycles 1 s .. 591 s after a whole minute: ten minutes, ten cycles kept.
    QCOMPARE(r.int64(0, 0), qint64(50));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.snapshot"), qint64(10 + 6));
    QCOMPARE(m_pg.scalar("SELECT count(*) FROM bmuhistory.tower"), qint64((10 + 6) * 3));
    QCOMPARE(m_pg.scalar("SELECT sum(snapshots) FROM bmuhistory.visit"), qint64(16));
}

QTEST_GUILESS_MAIN(TestTeamSync)
#include "tst_teamsync.moc"
