// SPDX-License-Identifier: GPL-3.0-or-later
// The push of the team's shared history: 30 days of one six-tower site
// recorded every 10 s (259,200 poll cycles, 1,555,200 tower rows with their
// cells) from a history file to a PostgreSQL server, beside the floor: a bare
// COPY of the very same rows (read back from the server after the push) into
// the same, empty tables of another database of the same server, in one
// transaction.
//
// The server: BMU_TEST_PG_URL (with PGPASSFILE) when set, else a throw-away
// cluster of scripts/pg-test-cluster.sh with PostgreSQL's durable defaults,
// stopped at the end. The history file is made once and kept beside the
// program (bench-teamsync-30d.sqlite); each push works on a fresh copy.
//
//   bench_teamsync [--reps N] [--days D]
//
// One JSON line: {"bench": "teamsync", "name": "push_30d_6towers", "seconds",
// "floor_seconds", "ratio", "snapshots", "tower_rows", "bytes", ...}

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

#include "benchcommon.h"
#include "history/historystore.h"
#include "history/pgconnection.h"
#include "history/teamsync.h"

using namespace History;

namespace {

constexpr int kTowers = 6;
constexpr int kModules = 8;
constexpr int kCellsPerModule = 16;
constexpr int kSensorsPerModule = 4;
constexpr TimeMs kStart = 1717200000000LL; // 2024-06-01 00:00 UTC
const char kSerial[] = "SVN6T2311080606";

void say(const QString &text)
{
    std::fprintf(stderr, "bench_teamsync: %s\n", qPrintable(text));
    std::fflush(stderr);
}

[[noreturn]] void die(const QString &text)
{
    say(text);
    std::exit(2);
}

/// A six-tower cycle at index i: slow SOC and current swings, cells around 3.3 V with a weak one.
Snapshot cycle(int i)
{
    Snapshot s;
    s.time = kStart + TimeMs(i) * 10000;
    s.serial = QString::fromLatin1(kSerial);
    s.deviceClock = QDateTime::fromMSecsSinceEpoch(s.time, Qt::UTC);
    const int swing = (i % 360) - 180;
    s.system.state = 3;
    s.system.towers = kTowers;
    s.system.socTenths = 500 + swing;
    s.system.sohTenths = 965;
    s.system.voltageTenths = 5310 + swing / 4;
    s.system.batteryVoltageTenths = 5320 + swing / 4;
    s.system.currentTenths = swing * 8;
    s.system.maxCellMv = 3340;
    s.system.minCellMv = 3280;
    s.system.maxTempC = 29;
    s.system.minTempC = 21;
    for (int n = 1; n <= kTowers; ++n) {
        TowerValues t;
        t.number = n;
        t.state = 2;
        t.socTenths = 500 + swing + n;
        t.sohTenths = 960 + n;
        t.voltageTenths = 5310 + swing / 4 + n;
        t.batteryVoltageTenths = 5320 + swing / 4 + n;
        t.currentTenths = swing * 8 / kTowers;
        t.cellsPerModule = kCellsPerModule;
        t.sensorsPerModule = kSensorsPerModule;
        t.modules = kModules;
        t.cellsMv.resize(kModules * kCellsPerModule);
        for (int c = 0; c < t.cellsMv.size(); ++c)
            t.cellsMv[c] = qint16(3300 + swing / 6 + (c * 7 + n * 3 + i) % 23 - (c == 37 ? 40 : 0));
        t.temperaturesC.resize(kModules * kSensorsPerModule);
        for (int k = 0; k < t.temperaturesC.size(); ++k)
            t.temperaturesC[k] = qint8(22 + (k + n + i / 90) % 7);
        t.maxCellMv = *std::max_element(t.cellsMv.cbegin(), t.cellsMv.cend());
        t.minCellMv = *std::min_element(t.cellsMv.cbegin(), t.cellsMv.cend());
        t.maxTempC = *std::max_element(t.temperaturesC.cbegin(), t.temperaturesC.cend());
        t.minTempC = *std::min_element(t.temperaturesC.cbegin(), t.temperaturesC.cend());
        s.towers.append(t);
    }
    s.firmware = {{"BMU", "3.16A"}};
    for (int n = 1; n <= kTowers; ++n)
        s.firmware.insert(QStringLiteral("BMS%1").arg(n), QStringLiteral("1.22A"));
    return s;
}

/// The history file of `days` days of cycles, made once.
QString historyFile(int days)
{
    const QString path = QCoreApplication::applicationDirPath()
        + QStringLiteral("/bench-teamsync-%1d-v%2.sqlite").arg(days).arg(HistoryStore::kSchemaVersion);
    if (QFile::exists(path))
        return path;
    const int cycles = days * 8640;
    say(QStringLiteral("recording %1 cycles into %2 (once)").arg(cycles).arg(path));
    const QString part = path + QStringLiteral(".part");
    QFile::remove(part);
    {
        HistoryStore store;
        if (!store.open(part))
            die(store.errorText());
        sqlite3_exec(store.handle(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
        VisitStart v;
        v.serial = QString::fromLatin1(kSerial);
        v.role = QStringLiteral("Partner");
        v.program = QStringLiteral("bench");
        v.started = kStart;
        v.laptop = QStringLiteral("bench-laptop");
        v.user = QStringLiteral("bench");
        const qint64 visit = store.beginVisit(v);
        for (int i = 0; i < cycles; ++i) {
            if (!store.recordSnapshot(visit, cycle(i)))
                die(store.errorText());
            if (i % 50000 == 0 && i)
                say(QStringLiteral("  %1 cycles").arg(i));
        }
        store.endVisit(visit, kStart + TimeMs(cycles) * 10000);
    }
    if (!QFile::rename(part, path))
        die(QStringLiteral("cannot rename %1").arg(part));
    return path;
}

/// The server: the test cluster's URL, or one started here.
class Server
{
public:
    ~Server()
    {
        if (!m_dir.isEmpty()) {
            QProcess::execute(QStringLiteral("bash"), {QStringLiteral(BMU_SOURCE_DIR "/scripts/pg-test-cluster.sh"),
                                                       QStringLiteral("stop"), m_dir});
        }
    }
    void start()
    {
        m_base = qEnvironmentVariable("BMU_TEST_PG_URL");
        if (!m_base.isEmpty())
            return;
        m_dir = QDir::tempPath() + QStringLiteral("/bmu-bench-pg-%1").arg(QCoreApplication::applicationPid());
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("bash"), {QStringLiteral(BMU_SOURCE_DIR "/scripts/pg-test-cluster.sh"),
                                         QStringLiteral("start"), m_dir, QStringLiteral("--durable")});
        if (!p.waitForFinished(300000) || p.exitCode() != 0)
            die(QStringLiteral("cannot start a PostgreSQL cluster (scripts/pg-test-cluster.sh)"));
        QFile env(m_dir + QStringLiteral("/env"));
        if (!env.open(QIODevice::ReadOnly))
            die(QStringLiteral("no cluster environment"));
        for (const QByteArray &line : env.readAll().split('\n')) {
            const int eq = line.indexOf('=');
            if (!line.startsWith("export ") || eq < 0)
                continue;
            const QByteArray key = line.mid(7, eq - 7);
            QByteArray value = line.mid(eq + 1);
            value.replace('\'', "");
            qputenv(key.constData(), value);
        }
        m_base = qEnvironmentVariable("BMU_TEST_PG_URL");
    }
    QString url(const QString &db) const
    {
        QUrl u(m_base);
        u.setPath(QLatin1Char('/') + db);
        return u.toString();
    }
    bool durable() const { return !m_dir.isEmpty(); }

private:
    QString m_base;
    QString m_dir;
};

PgAddress addressOf(const QString &url)
{
    PgAddress a;
    a.url = url;
    return a;
}

void exec(PgConnection &c, const QString &sql)
{
    if (!c.exec(sql.toUtf8().constData()))
        die(c.errorText());
}

/// An empty database with the current schema.
void freshDatabase(const Server &server, const QString &db)
{
    PgConnection admin;
    if (!admin.open(addressOf(server.url(QStringLiteral("postgres")))))
        die(admin.errorText());
    exec(admin, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(db));
    exec(admin, QStringLiteral("CREATE DATABASE %1").arg(db));
    SyncOptions o;
    o.server = addressOf(server.url(db));
    const SyncResult r = TeamSync(QString()).migrateServer(o);
    if (!r.ok())
        die(r.error);
}

void checkpoint(const Server &server)
{
    PgConnection admin;
    if (admin.open(addressOf(server.url(QStringLiteral("postgres")))))
        admin.exec("CHECKPOINT");
}

/// COPY (SELECT ...) TO STDOUT (FORMAT binary) of a whole table.
QByteArray dump(PgConnection &c, const char *table)
{
    const QByteArray sql = QByteArray("COPY (SELECT * FROM bmuhistory.") + table + ") TO STDOUT (FORMAT binary)";
    PGresult *r = PQexec(c.handle(), sql.constData());
    if (PQresultStatus(r) != PGRES_COPY_OUT)
        die(QString::fromUtf8(PQerrorMessage(c.handle())));
    PQclear(r);
    QByteArray out;
    char *buf = nullptr;
    int n;
    while ((n = PQgetCopyData(c.handle(), &buf, 0)) > 0) {
        out.append(buf, n);
        PQfreemem(buf);
    }
    while ((r = PQgetResult(c.handle())))
        PQclear(r);
    return out;
}

struct Measure
{
    double push = 0;
    double floor = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Bench::silenceDebugOutput();
    int reps = 1;
    int days = 30;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--reps"))
            reps = std::max(1, args.at(i + 1).toInt());
        if (args.at(i) == QLatin1String("--days"))
            days = std::max(1, args.at(i + 1).toInt());
    }
    const QString source = historyFile(days);
    Server server;
    server.start();
    QTemporaryDir tmp;
    const QString work = tmp.filePath(QStringLiteral("history.sqlite"));

    QList<Measure> measures;
    qint64 snapshots = 0;
    qint64 towerRows = 0;
    qint64 bytes = 0;
    for (int rep = 0; rep < reps; ++rep) {
        Measure m;
        // Ours: the push of a fresh copy of the file into an empty schema.
        freshDatabase(server, QStringLiteral("bench_push"));
        QFile::remove(work);
        if (!QFile::copy(source, work))
            die(QStringLiteral("cannot copy %1").arg(source));
        checkpoint(server);
        SyncOptions o;
        o.server = addressOf(server.url(QStringLiteral("bench_push")));
        QElapsedTimer timer;
        timer.start();
        const SyncResult r = TeamSync(work).push(o);
        m.push = double(timer.nsecsElapsed()) / 1e9;
        if (!r.ok())
            die(r.error);
        snapshots = r.counts.snapshots;
        say(QStringLiteral("push: %1 cycles in %2 s").arg(snapshots).arg(m.push, 0, 'f', 2));

        // The floor: the same rows, read back, copied into an empty schema in one transaction.
        QByteArray snapshotRows;
        QByteArray towerData;
        {
            PgConnection c;
            if (!c.open(addressOf(server.url(QStringLiteral("bench_push")))))
                die(c.errorText());
            snapshotRows = dump(c, "snapshot");
            towerData = dump(c, "tower");
            PgResult n = c.query("SELECT count(*) FROM bmuhistory.tower");
            towerRows = n.int64(0, 0);
        }
        bytes = snapshotRows.size() + towerData.size();
        freshDatabase(server, QStringLiteral("bench_floor"));
        PgConnection c;
        if (!c.open(addressOf(server.url(QStringLiteral("bench_floor")))))
            die(c.errorText());
        // The partitions exist before the clock starts (ours makes them as it goes).
        for (TimeMs t = kStart; t <= kStart + TimeMs(days) * 86400000; t += 86400000LL * 28)
            c.query("SELECT bmuhistory.ensure_partitions($1::bigint, $1::bigint)", PgParams().add(t));
        c.query("SELECT bmuhistory.ensure_partitions($1::bigint, $1::bigint)",
                PgParams().add(kStart + TimeMs(days) * 86400000));
        checkpoint(server);
        timer.restart();
        if (!c.exec("BEGIN") || !c.copyIn("COPY bmuhistory.snapshot FROM STDIN (FORMAT binary)", snapshotRows)
            || !c.copyIn("COPY bmuhistory.tower FROM STDIN (FORMAT binary)", towerData) || !c.exec("COMMIT"))
            die(c.errorText());
        m.floor = double(timer.nsecsElapsed()) / 1e9;
        say(QStringLiteral("floor: bare COPY in %1 s").arg(m.floor, 0, 'f', 2));
        measures << m;
    }
    auto median = [&](double Measure::*field) {
        QList<double> v;
        for (const Measure &m : measures)
            v << m.*field;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v.at(v.size() / 2) : (v.at(v.size() / 2 - 1) + v.at(v.size() / 2)) / 2;
    };
    const double push = median(&Measure::push);
    const double floor = median(&Measure::floor);
    QJsonArray all;
    for (const Measure &m : measures)
        all.append(QJsonArray{m.push, m.floor});
    QJsonObject o{{"bench", "teamsync"},
                  {"name", QStringLiteral("push_%1d_6towers").arg(days)},
                  {"seconds", push},
                  {"floor_seconds", floor},
                  {"ratio", floor > 0 ? push / floor : 0.0},
                  {"snapshots", double(snapshots)},
                  {"tower_rows", double(towerRows)},
                  {"bytes", double(bytes)},
                  {"reps", reps},
                  {"runs", all},
                  {"durable_server", server.durable()},
                  {"peak_rss_kib", double(Bench::peakRssKiB())}};
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    return 0;
}
