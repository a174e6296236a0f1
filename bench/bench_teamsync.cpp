// SPDX-License-Identifier: GPL-3.0-or-later
// The push of the team's shared history: 30 days of one six-tower site
// recorded every 10 s (259,200 poll cycles, 1,555,200 tower rows with their
// cells) from a history file to a PostgreSQL server, beside the floor: a bare
// COPY of the very same rows (read back from the server after the first
// push) into the same, empty tables of another database of the same server,
// in one transaction. The two alternate (ours first, then the floor first);
// the ratio is the median of the per-run ratios.
//
// The server: BMU_TEST_PG_URL (with PGPASSFILE) when set, else a throw-away
// cluster of scripts/pg-test-cluster.sh with PostgreSQL's durable defaults,
// stopped at the end. The history file is made once and kept beside the
// program (bench-teamsync-30d.sqlite); each push works on a fresh copy.
//
//   bench_teamsync [--reps N] [--days D] [--batch N]
//   bench_teamsync --scale [--sites N] [--reuse] [--downsample]   the schema at the scale of a team (docs/teamsync.md)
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
#include <QThread>
#include <QUrl>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <unistd.h>
#include <cstdio>

#include "benchcommon.h"
#include "history/historystore.h"
#include "history/pgconnection.h"
#include "history/teamsync.h"

using namespace History;

namespace {

// Times pushing a recorded history to PostgreSQL against a bare COPY floor, or with --scale
// measures the server schema at the size of a team. The plain path makes or reuses a SQLite
// history file of synthetic cycles and starts or finds a server. An untimed first push also dumps
// the rows it wrote. Then reps rounds run ours and bare in alternating order, each on a freshly
// dropped and migrated database after checkpoint has quieted the server. The scale path fills or
// reuses a database of generated sites in SQL alone and times typical per-site queries. Results go
// to standard output as compact JSON lines; progress goes to standard error.
constexpr int kTowers = 6;
constexpr int kModules = 8;
constexpr int kCellsPerModule = 16;
constexpr int kSensorsPerModule = 4;
constexpr TimeMs kStart = 1717200000000LL; // 2024-06-01 00:00 UTC
// The serial written into every cycle and visit of the history file.
const char kSerial[] = "SVN6T2311080606";

// Progress and errors go to standard error and are flushed at once, so standard output carries
// only the JSON lines.
void say(const QString &text)
{
    std::fprintf(stderr, "bench_teamsync: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// Every failure of this bench ends the process with exit code 2.
[[noreturn]] void die(const QString &text)
{
    say(text);
    std::exit(2);
}

/// A six-tower cycle at index i: slow SOC and current swings, cells around 3.3 V with a weak one.
Snapshot cycle(int i)
{
    // Cycle i sits at kStart + i * 10,000 ms. swing runs -180 to 179 and repeats every 360 cycles,
    // so the system SOC moves between 320 and 679 tenths.
    Snapshot s;
    s.time = kStart + TimeMs(i) * 10000;
    s.serial = QString::fromLatin1(kSerial);
    s.deviceClock = QDateTime::fromMSecsSinceEpoch(s.time, Qt::UTC);
    const int swing = (i % 360) - 180;
    s.system.state = 3;
    s.system.towers = kTowers;
    s.system.socTenths = 500 + swing;
    s.system.sohTenths = 965;
    // Integer division truncates toward zero: a swing of -181 never occurs, and -179 / 4 gives
    // -44.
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
        // The system current is split six ways with integer division: swing 179 gives 1432 / 6 =
        // 238.
        t.currentTenths = swing * 8 / kTowers;
        t.cellsPerModule = kCellsPerModule;
        t.sensorsPerModule = kSensorsPerModule;
        t.modules = kModules;
        t.cellsMv.resize(kModules * kCellsPerModule);
        // Cell c of tower n is 3300 + swing/6 + (c*7 + n*3 + i) % 23, and cell 37 is 40 mV lower
        // as the weak one. For i = 0, n = 1, c = 37: 3300 - 30 + 262 % 23 - 40 = 3239.
        for (int c = 0; c < t.cellsMv.size(); ++c)
            t.cellsMv[c] = qint16(3300 + swing / 6 + (c * 7 + n * 3 + i) % 23 - (c == 37 ? 40 : 0));
        t.temperaturesC.resize(kModules * kSensorsPerModule);
        // Temperatures are 22 to 28 °C, and the pattern shifts every 90 cycles.
        for (int k = 0; k < t.temperaturesC.size(); ++k)
            t.temperaturesC[k] = qint8(22 + (k + n + i / 90) % 7);
        // Extremes come from the generated vectors, so they always agree with the cells and
        // sensors stored.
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
    // The path carries the day count and the schema version, so a file of another length or schema
    // is not reused.
    const QString path = QCoreApplication::applicationDirPath()
        + QStringLiteral("/bench-teamsync-%1d-v%2.sqlite").arg(days).arg(HistoryStore::kSchemaVersion);
    if (QFile::exists(path))
        return path;
    // 8,640 cycles of 10 s per day: 30 days give 259,200 cycles.
    const int cycles = days * 8640;
    say(QStringLiteral("recording %1 cycles into %2 (once)").arg(cycles).arg(path));
    // Recorded under a .part name and renamed only when complete, so an interrupted run never
    // leaves a file that the exists check would take as finished.
    const QString part = path + QStringLiteral(".part");
    QFile::remove(part);
    {
        HistoryStore store;
        if (!store.open(part))
            die(store.errorText());
        // Only this untimed recording runs without synchronous writes.
        sqlite3_exec(store.handle(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
        VisitStart v;
        v.serial = QString::fromLatin1(kSerial);
        v.role = QStringLiteral("Partner");
        v.program = QStringLiteral("bench");
        v.started = kStart;
        store.setRecorder(QStringLiteral("bench-laptop"), QStringLiteral("bench"));
        const qint64 visit = store.beginVisit(v);
        for (int i = 0; i < cycles; ++i) {
            if (!store.recordSnapshot(visit, cycle(i)))
                die(store.errorText());
            // Progress every 50,000 cycles, skipping cycle 0.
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
    // Stops the cluster only when this object started it; m_dir stays empty when BMU_TEST_PG_URL
    // was given.
    ~Server()
    {
        if (!m_dir.isEmpty()) {
            QProcess::execute(QStringLiteral("bash"), {QStringLiteral(BMU_SOURCE_DIR "/scripts/pg-test-cluster.sh"),
                                                       QStringLiteral("stop"), m_dir});
        }
    }
    // An external server is used as it is. Otherwise the cluster script runs in a per-process
    // temporary directory with --durable, limited to 300,000 ms, and a nonzero exit ends the
    // bench.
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
        // Lines of the form export KEY=VALUE set KEY with single quotes removed: export
        // PGPORT='5433' sets PGPORT to 5433. Any other line is skipped.
        for (const QByteArray &line : env.readAll().split('\n')) {
            const int eq = line.indexOf('=');
            if (!line.startsWith("export ") || eq < 0)
                continue;
            const QByteArray key = line.mid(7, eq - 7);
            QByteArray value = line.mid(eq + 1);
            value.replace('\'', "");
            qputenv(key.constData(), value);
        }
        // Read again, now from the variables the env file has just set.
        m_base = qEnvironmentVariable("BMU_TEST_PG_URL");
    }
    // Keeps the host, port and credentials of the base URL and replaces its path with the database
    // name.
    QString url(const QString &db) const
    {
        QUrl u(m_base);
        u.setPath(QLatin1Char('/') + db);
        return u.toString();
    }
    // True only for a cluster started here with --durable; an external URL reports false whatever
    // its settings.
    bool durable() const { return !m_dir.isEmpty(); }

private:
    QString m_base;
    QString m_dir;
};

// Only the URL is set; every other field keeps its default.
PgAddress addressOf(const QString &url)
{
    PgAddress a;
    a.url = url;
    return a;
}

// Any failing statement ends the bench with the server's error text.
void exec(PgConnection &c, const QString &sql)
{
    if (!c.exec(sql.toUtf8().constData()))
        die(c.errorText());
}

/// An empty database with the current schema.
void freshDatabase(const Server &server, const QString &db)
{
    // Works through the postgres database, because PostgreSQL cannot drop the database a session
    // is connected to; WITH (FORCE) ends other sessions on it. db is pasted unquoted, so it must
    // be a plain identifier.
    PgConnection admin;
    if (!admin.open(addressOf(server.url(QStringLiteral("postgres")))))
        die(admin.errorText());
    exec(admin, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(db));
    exec(admin, QStringLiteral("CREATE DATABASE %1").arg(db));
    SyncOptions o;
    o.server = addressOf(server.url(db));
    // An empty history path serves here only to migrate the server schema.
    const SyncResult r = TeamSync(QString()).migrateServer(o);
    if (!r.ok())
        die(r.error);
}

/// A quiet server before a side starts: no autovacuum worker busy with the rows of the side
/// before (it starts after every bulk load), then a CHECKPOINT and a sync of the disks.
void checkpoint(const Server &server)
{
    // Without a connection it returns at once, skipping the wait, the checkpoint and the sync.
    PgConnection admin;
    if (!admin.open(addressOf(server.url(QStringLiteral("postgres")))))
        return;
    QElapsedTimer waited;
    waited.start();
    int quiet = 0;
    // Waits for three polls in a row, 500 ms apart, that see no autovacuum worker, for at most
    // 180,000 ms. A poll that sees one, or fails, resets the count.
    while (quiet < 3 && waited.elapsed() < 180000) {
        PgResult r = admin.query("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'autovacuum worker'");
        quiet = r.ok() && r.int64(0, 0) == 0 ? quiet + 1 : 0;
        if (quiet < 3)
            QThread::msleep(500);
    }
    admin.exec("CHECKPOINT");
    // The fresh copy of the history file (and whatever else is dirty) on the disk before the clock
    // starts, not written back while a side runs.
    ::sync();
}

/// COPY (SELECT ...) TO STDOUT (FORMAT binary) of a whole table.
QByteArray dump(PgConnection &c, const char *table)
{
    // Binary COPY output, which the floor feeds straight back with COPY FROM STDIN (FORMAT
    // binary). Both databases therefore need the same column order, which freshDatabase's
    // migration gives.
    const QByteArray sql = QByteArray("COPY (SELECT * FROM bmuhistory.") + table + ") TO STDOUT (FORMAT binary)";
    PGresult *r = PQexec(c.handle(), sql.constData());
    // The result must be in copy-out state before any row can be read.
    if (PQresultStatus(r) != PGRES_COPY_OUT)
        die(QString::fromUtf8(PQerrorMessage(c.handle())));
    PQclear(r);
    QByteArray out;
    char *buf = nullptr;
    int n;
    // Reads in blocking mode (last argument 0) until the length is not positive. Each buffer is
    // freed after it is appended.
    while ((n = PQgetCopyData(c.handle(), &buf, 0)) > 0) {
        out.append(buf, n);
        PQfreemem(buf);
    }
    // Drains the remaining results, so the connection is ready for the next command.
    while ((r = PQgetResult(c.handle())))
        PQclear(r);
    return out;
}

// --- the scale of a team: many sites over years ---------------------------------------------

/// Milliseconds a statement takes, run once per site of `sites` (each with its own parameters).
struct Timing
{
    // The upper middle of the sorted times, as timeQuery picks it; max is the slowest site.
    double median = 0;
    double max = 0;
};

// Each statement runs once per parameter set, and its time includes the transfer of the result. A
// failure ends the bench. params must not be empty.
Timing timeQuery(PgConnection &c, const char *sql, const QList<PgParams> &params)
{
    QList<double> ms;
    for (const PgParams &p : params) {
        QElapsedTimer t;
        t.start();
        PgResult r = c.query(sql, p);
        ms << double(t.nsecsElapsed()) / 1e6;
        if (!r.ok())
            die(c.errorText());
    }
    std::sort(ms.begin(), ms.end());
    // With 25 parameter sets the median is element 12 of the sorted times.
    return {ms.at(ms.size() / 2), ms.last()};
}

void reportScale(const QString &name, const Timing &t, const QString &what)
{
    QJsonObject o{{"bench", "teamsync"}, {"name", name}, {"median_ms", t.median}, {"max_ms", t.max}, {"what", what}};
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

/**
 * 1/100 of a team of 5,000 sites over 5 years: 50 sites, each visited four
 * times a year for two hours of 10 s cycles (20 visits, 14,400 cycles of six
 * towers with 128 cells each), 2,500 log records per site; then the queries
 * a sync and the history views make, each for 25 sites.
 */
void makeScaleData(const Server &server, const QString &db, PgConnection &c, int sites, TimeMs from, TimeMs until);
// Prints the sizes and the per-site query timings. With downsample it also thins the old cycles,
// vacuums, and times the five-year trend again.
void measureScale(PgConnection &c, int sites, TimeMs from, TimeMs until, bool downsample);

// With --reuse, an existing bench_scale database is kept only when its site count equals sites.
// Otherwise, or when it cannot be opened, it is rebuilt. Failures exit through die, so the result
// is always 0.
int runScale(const Server &server, int sites, bool reuse, bool downsample)
{
    const QString db = QStringLiteral("bench_scale");
    const TimeMs from = 1577836800000LL; // 2020-01-01
    const TimeMs until = 1735689600000LL; // 2025-01-01
    PgConnection c;
    // --reuse: the data set of an earlier run, when it is there.
    bool made = false;
    if (reuse && c.open(addressOf(server.url(db)))) {
        PgResult n = c.query("SELECT count(*) FROM bmuhistory.site");
        made = n.ok() && n.int64(0, 0) == sites;
    }
    if (!made)
        makeScaleData(server, db, c, sites, from, until);
    measureScale(c, sites, from, until, downsample);
    return 0;
}

void makeScaleData(const Server &server, const QString &db, PgConnection &c, int sites, TimeMs from, TimeMs until)
{
    freshDatabase(server, db);
    if (!c.open(addressOf(server.url(db))))
        die(c.errorText());
    // Calls come every 27 days from from to 90 days past until. The step is shorter than any
    // month, so every month in that range gets at least one call.
    for (TimeMs t = from; t < until + 90LL * 86400000; t += 86400000LL * 27)
        c.query("SELECT bmuhistory.ensure_partitions($1::bigint, $1::bigint)", PgParams().add(t));
    QElapsedTimer timer;
    timer.start();
    // The steps run in order, each selecting from the tables filled before it. Each site gets 20
    // visits about 91.3 days apart, offset by (id*3 % 60) days and 8 h. Each visit has 720 cycles
    // 10,000 ms apart (2 h), with six tower rows each. For 50 sites that is 1,000 visits, 720,000
    // snapshots, 4,320,000 tower rows and 125,000 events.
    const char *const steps[] = {
        "INSERT INTO bmuhistory.site (serial, first_seen, last_seen) "
        "SELECT format('SCALE%s', lpad(s::text, 5, '0')), 1577836800000, 1735689600000 FROM generate_series(1, $1::int) s",
        // Four visits a year of two hours, each site on days of its own.
        "INSERT INTO bmuhistory.visit (uid, site_id, started, ended, closed, role, program, laptop, recorded_by, snapshots) "
        "SELECT gen_random_uuid(), s.id, v.t, v.t + 7200000, true, 'Partner', 'bench', 'laptop-' || (q % 5), "
        "'tech' || ((q + s.id) % 7), 720 FROM bmuhistory.site s, generate_series(0, 19) q, "
        "LATERAL (SELECT 1577836800000 + q * 7889400000 + (s.id * 3 % 60) * 86400000 + 28800000 AS t) v",
        "INSERT INTO bmuhistory.snapshot SELECT v.site_id, v.started + i * 10000, gen_random_uuid(), v.uid, 3, 6, 0, 0, 0, "
        "(v.started + i * 10000) / 1000, 500 + i % 360 - 180, 965, 5310, 5320, (i % 360 - 180) * 8, 3340, 3280, 29, 21 "
        "FROM bmuhistory.visit v, generate_series(0, 719) i",
        "INSERT INTO bmuhistory.tower SELECT s.site_id, k, s.t, s.uid, 2, s.soc + k, 960 + k, 5310 + k, 5320 + k, "
        "s.current / 6, 3330 + (s.t / 10000 % 13)::int, 3280 + k, 29, 21, 16, 4, 8, "
        "decode(repeat(lpad(to_hex(3300 + k), 4, '0'), 128), 'hex'), decode(repeat('16', 32), 'hex') "
        "FROM bmuhistory.snapshot s, generate_series(1, 6) k",
        "INSERT INTO bmuhistory.event (id, site_id, source, stamp, code, data, time) "
        "SELECT substring(sha256(convert_to(s.id || ':' || e, 'UTF8')) FROM 1 FOR 16), s.id, e % 7, "
        "decode(lpad(to_hex(e), 12, '0'), 'hex'), 40 + e % 30, decode(repeat('00', 25), 'hex'), "
        "1577836800 + e * 63072 FROM bmuhistory.site s, generate_series(0, 2499) e",
        "ANALYZE",
    };
    for (const char *sql : steps) {
        QElapsedTimer t;
        t.start();
        // Only a statement whose text contains $1 gets the site count bound; here that is the site
        // insert.
        const bool takesSites = QByteArray(sql).contains("$1");
        PgResult r = takesSites ? c.query(sql, PgParams().add(sites)) : c.query(sql);
        if (!r.ok())
            die(c.errorText());
        // Logs the affected rows, the seconds taken and the first 50 characters of each statement.
        say(QStringLiteral("%1 rows in %2 s: %3").arg(r.affected()).arg(double(t.nsecsElapsed()) / 1e9, 0, 'f', 1)
                .arg(QString::fromLatin1(sql).left(50)));
    }
    say(QStringLiteral("made in %1 s").arg(double(timer.nsecsElapsed()) / 1e9, 0, 'f', 1));
}

// One row gives the snapshot and tower counts, the disk sizes of the whole partition trees and of
// the event and visit tables, and the index size across every tower partition.
void reportSizes(PgConnection &c, const char *name, int sites)
{
    PgResult size = c.query(
        "SELECT (SELECT count(*) FROM bmuhistory.snapshot), (SELECT count(*) FROM bmuhistory.tower), "
        "(SELECT sum(pg_total_relation_size(relid)) FROM pg_partition_tree('bmuhistory.snapshot')), "
        "(SELECT sum(pg_total_relation_size(relid)) FROM pg_partition_tree('bmuhistory.tower')), "
        "pg_total_relation_size('bmuhistory.event'), pg_total_relation_size('bmuhistory.visit'), "
        "(SELECT sum(pg_relation_size(indexrelid)) FROM pg_index i JOIN pg_partition_tree('bmuhistory.tower') p "
        "ON p.relid = i.indrelid)");
    if (!size.ok())
        die(c.errorText());
    QJsonObject sizes{{"bench", "teamsync"},
                      {"name", QString::fromLatin1(name)},
                      {"sites", sites},
                      {"snapshots", double(size.int64(0, 0))},
                      {"tower_rows", double(size.int64(0, 1))},
                      {"snapshot_bytes", double(size.int64(0, 2))},
                      {"tower_bytes", double(size.int64(0, 3))},
                      {"event_bytes", double(size.int64(0, 4))},
                      {"visit_bytes", double(size.int64(0, 5))},
                      {"tower_index_bytes", double(size.int64(0, 6))}};
    std::printf("%s\n", QJsonDocument(sizes).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

void measureScale(PgConnection &c, int sites, TimeMs from, TimeMs until, bool downsample)
{

    reportSizes(c, "scale_data", sites);

    // 25 sites spread over the range, each with its latest two visits.
    QList<qint64> ids;
    // Site ids are 1 + (i*37) % sites for i = 0 to 24. With 50 sites that gives 1, 38, 25, 12, 49
    // and so on. Ids repeat when sites is below 25.
    for (int i = 0; i < 25; ++i)
        ids << 1 + (qint64(i) * 37) % sites;
    QList<PgParams> bySite;
    QList<PgParams> lastVisit;
    QList<PgParams> year;
    QList<PgParams> fiveYears;
    QList<PgParams> oneVisit;
    for (qint64 id : ids) {
        bySite << PgParams().add(id);
        PgResult v = c.query("SELECT uid, started, ended FROM bmuhistory.visit WHERE site_id = $1 "
                             "ORDER BY started DESC LIMIT 2",
                             PgParams().add(id));
        // Row 1 of the two latest visits is the visit before the last. Its start and end bound the
        // since-last queries and the pulled visit.
        lastVisit << PgParams().add(id).add(v.int64(1, 1)).add(v.int64(1, 2));
        // The year window is the 365 days that end at until.
        year << PgParams().add(id).add(until - 365LL * 86400000).add(until);
        fiveYears << PgParams().add(id).add(from).add(until);
        oneVisit << PgParams().add(id).add(v.text(1, 0)).add(v.int64(1, 1)).add(v.int64(1, 2));
    }
    reportScale("scale_visits_of_site",
                timeQuery(c, "SELECT uid, started, ended, closed, laptop, recorded_by, snapshots FROM bmuhistory.visit "
                             "WHERE site_id = $1 ORDER BY started",
                          bySite),
                "the visits of a site with their counts (what a pull compares); index visit_by_site");
    reportScale("scale_since_last_cycle",
                timeQuery(c, "SELECT s.t, w.tower, w.soh, w.max_cell - w.min_cell, w.voltages FROM "
                             "(SELECT site_id, t, uid FROM bmuhistory.snapshot WHERE site_id = $1 AND t BETWEEN $2 "
                             "AND $3 ORDER BY t DESC LIMIT 1) s JOIN bmuhistory.tower w ON w.site_id = s.site_id "
                             "AND w.t = s.t AND w.snapshot_uid = s.uid AND w.t BETWEEN $2 AND $3",
                          lastVisit),
                "since the last visit: the last cycle of the visit before, with its six towers and cells; "
                "primary keys (site_id, t, uid) and (site_id, t, snapshot_uid, tower), one monthly partition");
    // $2 is only tested for NULL. $3, the end of the visit before in milliseconds, is divided by
    // 1000 to compare with event time in seconds.
    reportScale("scale_since_last_events",
                timeQuery(c, "SELECT source, code, count(*) FILTER (WHERE time <= $3::bigint / 1000), "
                             "count(*) FILTER (WHERE time > $3::bigint / 1000) FROM bmuhistory.event "
                             "WHERE site_id = $1 AND $2::bigint IS NOT NULL GROUP BY source, code",
                          lastVisit),
                "since the last visit: event codes before and after, per source; index event_by_time");
    // width_bucket cuts [$2, $3) into 1,000 equal buckets, each about 31,536 s (8.76 h) over a
    // year. Each bucket yields the min and max time and SOC.
    reportScale("scale_trend_soc_year",
                timeQuery(c, "SELECT min(t), max(t), min(soc), max(soc) FROM bmuhistory.snapshot "
                             "WHERE site_id = $1 AND t >= $2 AND t < $3 GROUP BY width_bucket(t, $2, $3, 1000)",
                          year),
                "SOC of one site over a year, 1,000 buckets of min and max; primary key (site_id, t, uid), "
                "12 monthly partitions");
    reportScale("scale_trend_spread_5y",
                timeQuery(c, "SELECT min(t), max(t), min(max_cell - min_cell), max(max_cell - min_cell) "
                             "FROM bmuhistory.tower WHERE site_id = $1 AND tower = 3 AND t >= $2 AND t < $3 "
                             "GROUP BY width_bucket(t, $2, $3, 1000)",
                          fiveYears),
                "cell spread of tower 3 over five years, 1,000 buckets; primary key (site_id, t, snapshot_uid, tower)");
    reportScale("scale_pull_visit",
                timeQuery(c, "SELECT s.uid, s.t, s.soc, w.tower, w.voltages, w.temperatures FROM bmuhistory.snapshot s "
                             "LEFT JOIN bmuhistory.tower w ON w.site_id = s.site_id AND w.t = s.t "
                             "AND w.snapshot_uid = s.uid AND w.t BETWEEN $3 AND $4 WHERE s.site_id = $1 "
                             "AND s.visit_uid = $2::uuid AND s.t BETWEEN $3 AND $4 ORDER BY s.t, s.uid, w.tower",
                          oneVisit),
                "a pull of one visit: 720 cycles with their 4,320 tower rows");
    if (!downsample)
        return;
    // Retention: cycles older than a year kept one per 10 minutes of each visit.
    QElapsedTimer t;
    t.start();
    // Passes the cut-off one year before until and a step of 600,000 ms. The first value of the
    // result is reported as removed.
    PgResult removed = c.query("SELECT bmuhistory.downsample($1, 600000)", PgParams().add(until - 365LL * 86400000));
    if (!removed.ok())
        die(c.errorText());
    const double downsampleS = double(t.nsecsElapsed()) / 1e9;
    t.restart();
    // Vacuum and analyze after the delete, timed apart from the downsample itself.
    if (!c.exec("VACUUM (ANALYZE) bmuhistory.snapshot") || !c.exec("VACUUM (ANALYZE) bmuhistory.tower"))
        die(c.errorText());
    std::printf("%s\n", QJsonDocument(QJsonObject{{"bench", "teamsync"},
                                                   {"name", "scale_downsample"},
                                                   {"removed", double(removed.int64(0, 0))},
                                                   {"seconds", downsampleS},
                                                   {"vacuum_seconds", double(t.nsecsElapsed()) / 1e9}})
                             .toJson(QJsonDocument::Compact)
                             .constData());
    // Sizes after the retention, printed under their own name for comparison with scale_data.
    reportSizes(c, "scale_data_downsampled", sites);
    reportScale("scale_trend_spread_5y_downsampled",
                timeQuery(c, "SELECT min(t), max(t), min(max_cell - min_cell), max(max_cell - min_cell) "
                             "FROM bmuhistory.tower WHERE site_id = $1 AND tower = 3 AND t >= $2 AND t < $3 "
                             "GROUP BY width_bucket(t, $2, $3, 1000)",
                          fiveYears),
                "the same five-year trend after the retention: raw cycles for the last year, one per 10 minutes "
                "before");
}

// One round: push is our time, and floor is the bare COPY timed next to it.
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
    int batch = SyncOptions().batchSnapshots;
    const QStringList args = app.arguments();
    // Each option takes the following argument. The loop stops one short of the end, so a final
    // flag without a value is ignored. Values below 1, or unparseable ones (toInt gives 0), become
    // 1.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--reps"))
            reps = std::max(1, args.at(i + 1).toInt());
        if (args.at(i) == QLatin1String("--days"))
            days = std::max(1, args.at(i + 1).toInt());
        if (args.at(i) == QLatin1String("--batch"))
            batch = std::max(1, args.at(i + 1).toInt());
    }
    if (args.contains(QLatin1String("--scale"))) {
        const int at = args.indexOf(QLatin1String("--sites"));
        // Defaults to 50 sites when --sites is missing or has no value after it.
        const int sites = at > 0 && at + 1 < args.size() ? std::max(1, args.at(at + 1).toInt()) : 50;
        Server server;
        server.start();
        return runScale(server, sites, args.contains(QLatin1String("--reuse")),
                        args.contains(QLatin1String("--downsample")));
    }
    const QString source = historyFile(days);
    Server server;
    server.start();
    QTemporaryDir tmp;
    // work is replaced by a fresh copy of source before every push, so each push starts from
    // identical bytes.
    const QString work = tmp.filePath(QStringLiteral("history.sqlite"));

    QList<Measure> measures;
    qint64 snapshots = 0;
    qint64 towerRows = 0;
    qint64 bytes = 0;
    QByteArray snapshotRows;
    QByteArray towerData;
    // Ours: the push of a fresh copy of the file into an empty schema.
    auto ours = [&]() {
        // Only the push itself is timed. Making the database, copying the file and the checkpoint
        // all happen before the clock starts.
        freshDatabase(server, QStringLiteral("bench_push"));
        QFile::remove(work);
        if (!QFile::copy(source, work))
            die(QStringLiteral("cannot copy %1").arg(source));
        checkpoint(server);
        SyncOptions o;
        o.server = addressOf(server.url(QStringLiteral("bench_push")));
        o.batchSnapshots = batch;
        QElapsedTimer timer;
        timer.start();
        const SyncResult r = TeamSync(work).push(o);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (!r.ok())
            die(r.error);
        snapshots = r.counts.snapshots;
        say(QStringLiteral("push: %1 cycles in %2 s").arg(snapshots).arg(seconds, 0, 'f', 2));
        // Only the first, untimed call dumps the rows and counts them; later calls update just
        // snapshots.
        if (snapshotRows.isEmpty()) {
            // The floor's rows: what the push wrote, read back.
            PgConnection c;
            if (!c.open(addressOf(server.url(QStringLiteral("bench_push")))))
                die(c.errorText());
            snapshotRows = dump(c, "snapshot");
            towerData = dump(c, "tower");
            PgResult n = c.query("SELECT count(*) FROM bmuhistory.tower");
            towerRows = n.int64(0, 0);
            // bytes is the size of both binary dumps together.
            bytes = snapshotRows.size() + towerData.size();
        }
        return seconds;
    };
    // The floor: the same rows copied into an empty schema in one transaction.
    auto bare = [&]() {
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
        QElapsedTimer timer;
        timer.start();
        // Both COPYs share one transaction, and only BEGIN through COMMIT is timed. Any failure
        // exits.
        if (!c.exec("BEGIN") || !c.copyIn("COPY bmuhistory.snapshot FROM STDIN (FORMAT binary)", snapshotRows)
            || !c.copyIn("COPY bmuhistory.tower FROM STDIN (FORMAT binary)", towerData) || !c.exec("COMMIT"))
            die(c.errorText());
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        say(QStringLiteral("floor: bare COPY in %1 s").arg(seconds, 0, 'f', 2));
        return seconds;
    };
    // A first push not timed: it makes the floor's rows, and the new cluster's write-ahead log files
    // (a fresh cluster writes them out the first time round; later runs reuse them).
    ours();
    // Interleaved, the order turned each time: ours-floor, floor-ours, ...
    for (int rep = 0; rep < reps; ++rep) {
        Measure m;
        // Even rounds run ours first and odd rounds the floor first, so order effects fall on both
        // sides.
        if (rep % 2 == 0) {
            m.push = ours();
            m.floor = bare();
        } else {
            m.floor = bare();
            m.push = ours();
        }
        measures << m;
    }
    // The middle of the sorted values, or the mean of the two middles for an even count: 10, 12,
    // 11, 13 sort to 10, 11, 12, 13 and give 11.5.
    auto median = [&](double Measure::*field) {
        QList<double> v;
        for (const Measure &m : measures)
            v << m.*field;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v.at(v.size() / 2) : (v.at(v.size() / 2 - 1) + v.at(v.size() / 2)) / 2;
    };
    const double push = median(&Measure::push);
    const double floor = median(&Measure::floor);
    // Each push beside the floor taken right after it: the median of those ratios.
    QList<double> ratios;
    // A floor of 0 gives a ratio of 0 rather than a division by zero.
    for (const Measure &m : measures)
        ratios << (m.floor > 0 ? m.push / m.floor : 0.0);
    std::sort(ratios.begin(), ratios.end());
    // This differs from dividing the medians. Rounds (10, 5) and (12, 8) give ratios 2 and 1.5 and
    // a median ratio of 1.75, while the medians give 11 / 6.5, about 1.69.
    const double ratio = ratios.size() % 2 ? ratios.at(ratios.size() / 2)
                                           : (ratios.at(ratios.size() / 2 - 1) + ratios.at(ratios.size() / 2)) / 2;
    QJsonArray all;
    // Each round is kept as a [push, floor] pair, in run order.
    for (const Measure &m : measures)
        all.append(QJsonArray{m.push, m.floor});
    QJsonObject o{{"bench", "teamsync"},
                  {"name", QStringLiteral("push_%1d_6towers").arg(days)},
                  {"seconds", push},
                  {"floor_seconds", floor},
                  {"ratio", ratio},
                  {"snapshots", double(snapshots)},
                  {"tower_rows", double(towerRows)},
                  {"bytes", double(bytes)},
                  {"reps", reps},
                  {"batch", batch},
                  {"runs", all},
                  {"durable_server", server.durable()},
                  {"peak_rss_kib", double(Bench::peakRssKiB())}};
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    return 0;
}
