// SPDX-License-Identifier: GPL-3.0-or-later
// The site history: recording one six-tower cycle (goal: at most 1.5 times a
// bare SQLite loop inserting the same rows with prepared statements into the
// same tables, and at most 2 ms), the growth of the file per hour of
// six-tower polling every 10 s (goal: at most 5 MB), and a trend query of
// 7 days of 10 s cycles (60,480 snapshots) reduced to 2,000 points (goal: at
// most 200 ms; its floor a bare loop reading the same rows).
//
//   bench_history [--quick]     --quick: one day instead of seven for the trend file

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "bench/benchcommon.h"
#include "bench/historycycles.h"
#include "history/historystore.h"

using namespace History;
using Bench::cycle;
using Bench::kStart;

namespace {

const char *const kBench = "bench_history";
/**
 * The floor of recording: the same rows into the same tables of a file made
 * the same way, with prepared statements, one transaction a cycle, and
 * nothing else.
 */
class FloorRecorder
{
public:
    // The schema and journal mode come from a HistoryStore opened in an inner scope, which also
    // creates the visit and looks up the site; the braces destroy that store before the raw handle
    // opens the same file.
    bool open(const QString &path)
    {
        {
            HistoryStore store; // the same file: schema, WAL
            if (!store.open(path))
                return false;
            m_visit = store.beginVisit({cycle(0).serial, "Partner", "bench", kStart, std::nullopt});
            // The id of the site of the first cycle's serial, used for every row this recorder
            // writes.
            m_site = store.findSite(cycle(0).serial)->id;
        }
        // No SQLITE_OPEN_CREATE: the file must already exist, which the store above ensured.
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        sqlite3_exec(m_db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        // All four statements are prepared once and reused every cycle; the && chain stops at the
        // first that fails and open returns false.
        return prepare(&m_snapshot, "INSERT INTO snapshot (visit_id, site_id, t, state, towers, fault_bits, "
                                    "fault_towers, offline_towers, device_clock) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
            && prepare(&m_value, "INSERT INTO value (site_id, device, t, snapshot_id, state, soc, soh, voltage, "
                                 "battery_voltage, current, max_cell, min_cell, max_temp, min_temp) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)")
            && prepare(&m_cells, "INSERT INTO cells (snapshot_id, tower, cells_per_module, sensors_per_module, modules, "
                                 "voltages, temperatures) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
            && prepare(&m_ended, "UPDATE visit SET ended = ?2 WHERE id = ?1 AND ended < ?2");
    }

    ~FloorRecorder()
    {
        // Finalizing a statement that was never prepared (null) is harmless, so a failed open is
        // cleaned up the same way.
        for (sqlite3_stmt *s : {m_snapshot, m_value, m_cells, m_ended})
            sqlite3_finalize(s);
        sqlite3_close_v2(m_db);
    }

    // One transaction per cycle: the snapshot row, then a system value row (device 0), then a
    // value and a cells row per tower keyed by the snapshot id, then the visit's end; six towers
    // make 15 statements.
    bool record(const Snapshot &s)
    {
        // IMMEDIATE takes the write lock at the start rather than at the first insert.
        sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(m_snapshot, 1, m_visit);
        sqlite3_bind_int64(m_snapshot, 2, m_site);
        sqlite3_bind_int64(m_snapshot, 3, s.time);
        sqlite3_bind_int(m_snapshot, 4, s.system.state);
        sqlite3_bind_int(m_snapshot, 5, s.system.towers);
        sqlite3_bind_int64(m_snapshot, 6, qint64(s.system.faultBits));
        sqlite3_bind_int64(m_snapshot, 7, s.system.faultTowers);
        sqlite3_bind_int64(m_snapshot, 8, s.system.offlineTowers);
        sqlite3_bind_null(m_snapshot, 9);
        bool ok = step(m_snapshot);
        // Read straight after the snapshot insert, before any other insert replaces it.
        const qint64 id = sqlite3_last_insert_rowid(m_db);
        auto value = [&](int device, int state, int soc, int soh, int voltage, int battery, int current, int maxCell,
                         int minCell, int maxTemp, int minTemp) {
            const int v[] = {state, soc, soh, voltage, battery, current, maxCell, minCell, maxTemp, minTemp};
            sqlite3_bind_int64(m_value, 1, m_site);
            sqlite3_bind_int(m_value, 2, device);
            sqlite3_bind_int64(m_value, 3, s.time);
            sqlite3_bind_int64(m_value, 4, id);
            // The ten measures go to parameters 5 to 14 in the column order of the value insert.
            for (int k = 0; k < 10; ++k)
                sqlite3_bind_int(m_value, 5 + k, v[k]);
            return step(m_value);
        };
        const SystemValues &y = s.system;
        ok = ok && value(0, y.state, y.socTenths, y.sohTenths, y.voltageTenths, y.batteryVoltageTenths, y.currentTenths,
                         y.maxCellMv, y.minCellMv, y.maxTempC, y.minTempC);
        for (const TowerValues &t : s.towers) {
            ok = ok && value(t.number, t.state, t.socTenths, t.sohTenths, t.voltageTenths, t.batteryVoltageTenths,
                             t.currentTenths, t.maxCellMv, t.minCellMv, t.maxTempC, t.minTempC);
            sqlite3_bind_int64(m_cells, 1, id);
            sqlite3_bind_int(m_cells, 2, t.number);
            sqlite3_bind_int(m_cells, 3, t.cellsPerModule);
            sqlite3_bind_int(m_cells, 4, t.sensorsPerModule);
            sqlite3_bind_int(m_cells, 5, t.modules);
            // The machine is little-endian: the cells as they lie in memory.
            sqlite3_bind_blob(m_cells, 6, t.cellsMv.constData(), t.cellsMv.size() * 2, SQLITE_STATIC);
            // One byte per temperature.
            sqlite3_bind_blob(m_cells, 7, t.temperaturesC.constData(), t.temperaturesC.size(), SQLITE_STATIC);
            ok = ok && step(m_cells);
        }
        sqlite3_bind_int64(m_ended, 1, m_visit);
        sqlite3_bind_int64(m_ended, 2, s.time);
        ok = ok && step(m_ended);
        // COMMIT runs even after a failed step, so the transaction is always closed; the result is
        // true only if the commit and every step succeeded.
        return sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    }

private:
    bool prepare(sqlite3_stmt **s, const char *sql)
    {
        return sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, s, nullptr) == SQLITE_OK;
    }
    // Reset after each step lets the statement run again next cycle; SQLITE_DONE is the only
    // success because none of these statements returns rows.
    static bool step(sqlite3_stmt *s)
    {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
    }

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_snapshot = nullptr;
    sqlite3_stmt *m_value = nullptr;
    sqlite3_stmt *m_cells = nullptr;
    sqlite3_stmt *m_ended = nullptr;
    // Fixed after open: the visit and site every recorded row refers to.
    qint64 m_visit = 0;
    qint64 m_site = 0;
};

/// CPU time of this thread, ns.
qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Seconds and nanoseconds folded into one count: 2 s and 5 ns give 2,000,000,005.
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sorts a copy; with an even count it takes the upper middle value, with five rounds the third
// smallest, and an empty vector gives 0.
double median(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Bench::silenceDebugOutput();
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    // Created under the current directory; the directory and its files are removed when it goes
    // out of scope.
    QTemporaryDir dir(QDir::current().filePath(QStringLiteral("bench-history-XXXXXX")));
    if (!dir.isValid())
        return 1;

    // The cycles are made before the clock runs: only the recording is timed.
    constexpr int kBatch = 360; // an hour of cycles per batch
    // 360 × 5 = 1800 cycles, built before any timing.
    constexpr int kRounds = 5;
    QVector<Snapshot> cycles;
    for (int i = 0; i < kBatch * kRounds; ++i)
        cycles.append(cycle(i));

    // --- recording one cycle: ours and the floor, batch by batch, interleaved ------------
    HistoryStore store;
    const QString oursPath = dir.filePath(QStringLiteral("ours.sqlite"));
    if (!store.open(oursPath))
        return 2;
    const qint64 visit = store.beginVisit({cycles.first().serial, "Partner", "bench", kStart, std::nullopt});
    FloorRecorder floor;
    if (!floor.open(dir.filePath(QStringLiteral("floor.sqlite"))))
        return 3;
    QVector<double> ours;
    QVector<double> floors;
    QVector<double> oursCpu;
    QVector<double> floorsCpu;
    // The slowest single cycle of ours, so an occasional slow commit shows even when the median is
    // low.
    double worstOursNs = 0;
    // The size of the file itself after each hour, the journal folded in (the journal is
    // folded in every 1000 pages anyway, so it never holds more than about 4 MiB).
    auto foldedBytes = [&]() {
        // TRUNCATE copies the journal into the main file and empties it, so the file size alone
        // holds all recorded data.
        sqlite3_exec(store.handle(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        return QFileInfo(oursPath).size();
    };
    // Starts with the size before any cycle, so it ends with kRounds + 1 entries and neighbouring
    // differences give each hour's growth.
    QVector<qint64> sizes{foldedBytes()};
    // Each round times ours and then the floor on the same 360 cycles, so a change in machine load
    // during the run affects both alike.
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        qint64 cpu = threadCpuNs();
        for (int i = 0; i < kBatch; ++i) {
            QElapsedTimer one;
            one.start();
            if (!store.recordSnapshot(visit, cycles.at(round * kBatch + i)))
                return 4;
            worstOursNs = std::max(worstOursNs, double(one.nsecsElapsed()));
        }
        ours.append(double(timer.nsecsElapsed()) / kBatch);
        // Thread CPU time leaves out time spent waiting for the disk, so comparing it with wall
        // time shows how much of a cycle is waiting.
        oursCpu.append(double(threadCpuNs() - cpu) / kBatch);
        // The checkpoint runs after ours is timed and before the floor's timer restarts, so
        // neither measurement includes it.
        sizes.append(foldedBytes());
        timer.restart();
        cpu = threadCpuNs();
        for (int i = 0; i < kBatch; ++i) {
            if (!floor.record(cycles.at(round * kBatch + i)))
                return 5;
        }
        floors.append(double(timer.nsecsElapsed()) / kBatch);
        floorsCpu.append(double(threadCpuNs() - cpu) / kBatch);
    }
    const double oursNs = median(ours);
    const double floorNs = median(floors);
    // A result as if every one of the 1800 cycles took the median time.
    Bench::Result r{qint64(kBatch) * kRounds, qint64(oursNs * kBatch * kRounds)};
    Bench::report(kBench, QStringLiteral("record_cycle_6_towers"), r, 1, QStringLiteral("cycles/s"),
                  {{QStringLiteral("ms"), oursNs / 1e6},
                   {QStringLiteral("floor_ms"), floorNs / 1e6},
                   {QStringLiteral("ratio_to_floor"), oursNs / floorNs},
                   {QStringLiteral("worst_ms"), worstOursNs / 1e6},
                   {QStringLiteral("cpu_ms"), median(oursCpu) / 1e6},
                   {QStringLiteral("floor_cpu_ms"), median(floorsCpu) / 1e6},
                   {QStringLiteral("cpu_ratio_to_floor"), median(oursCpu) / median(floorsCpu)},
                   {QStringLiteral("rounds"), kRounds},
                   {QStringLiteral("goal_ratio"), 1.5},
                   {QStringLiteral("goal_ms"), 2}});

    // --- growth of the file per hour -----------------------------------------------------
    // Per hour of cycles, the largest growth of one hour (the first includes the site and visit rows).
    store.close();
    double worstHourMb = 0;
    for (int k = 1; k < sizes.size(); ++k)
        worstHourMb = std::max(worstHourMb, double(sizes.at(k) - sizes.at(k - 1)) / 1e6);
    Bench::report(kBench, QStringLiteral("file_growth_hour_6_towers"), Bench::Result{1, 0}, 1, QStringLiteral("MB"),
                  {{QStringLiteral("mb_per_hour"), worstHourMb},
                   {QStringLiteral("mb_per_hour_mean"), double(sizes.last() - sizes.first()) / 1e6 / kRounds},
                   {QStringLiteral("bytes_per_cycle"), double(sizes.last() - sizes.first()) / (kRounds * kBatch)},
                   {QStringLiteral("cycles_per_hour"), kBatch},
                   {QStringLiteral("goal_mb"), 5}});

    // --- a trend over 7 days of 10 s cycles ------------------------------------------------
    const int days = quick ? 1 : 7;
    // 86,400 s a day over 10 s cycles gives 8640 cycles; seven days give 60,480.
    const qint64 total = qint64(days) * 8640;
    const QString weekPath = dir.filePath(QStringLiteral("week.sqlite"));
    HistoryStore week;
    if (!week.open(weekPath))
        return 6;
    const qint64 weekVisit = week.beginVisit({cycles.first().serial, "Partner", "bench", kStart, std::nullopt});
    QElapsedTimer build;
    build.start();
    // Cycles are made inside the loop, so build_s includes making them, not only recording.
    for (qint64 i = 0; i < total; ++i) {
        if (!week.recordSnapshot(weekVisit, cycle(i)))
            return 7;
    }
    const double buildSeconds = build.nsecsElapsed() / 1e9;
    // Reopened in query mode once every write has finished.
    week.close();
    HistoryStore::Options readOnly;
    readOnly.mode = HistoryStore::Mode::Query;
    if (!week.open(weekPath, readOnly))
        return 8;
    const qint64 site = week.findSite(cycles.first().serial)->id;

    // Each series pairs the trend request with the SQL of its floor; the tower is bound as the
    // device, so tower 0 reads the system rows recorded as device 0.
    struct Query
    {
        const char *name;
        Series series;
        int tower;
        const char *floorSql;
    };
    const Query queries[] = {
        {"soc", Series::Soc, 0, "SELECT t, soc FROM value WHERE site_id = ?1 AND device = ?2 ORDER BY t"},
        {"cellspread_tower_3", Series::CellSpread, 3,
         "SELECT t, max_cell - min_cell FROM value WHERE site_id = ?1 AND device = ?2 ORDER BY t"},
        {"mincell_tower_6", Series::MinCell, 6, "SELECT t, min_cell FROM value WHERE site_id = ?1 AND device = ?2 ORDER BY t"},
    };
    double worstMs = 0;
    double worstFloorMs = 0;
    QJsonObject perSeries;
    int points = 0;
    for (const Query &query : queries) {
        TrendQuery q;
        q.siteId = site;
        q.series = query.series;
        q.tower = query.tower;
        q.points = 2000;
        QVector<double> times;
        QVector<double> floorTimes;
        // Five repetitions alternate ours and the floor, and the medians are compared.
        for (int rep = 0; rep < 5; ++rep) {
            QElapsedTimer t;
            t.start();
            points = week.trend(q).size();
            times.append(t.nsecsElapsed() / 1e6);
            // The floor: every row of the series read, nothing reduced.
            t.restart();
            sqlite3_stmt *s = nullptr;
            // Prepared inside the timed span, so preparing counts in the floor's time.
            sqlite3_prepare_v2(week.handle(), query.floorSql, -1, &s, nullptr);
            sqlite3_bind_int64(s, 1, site);
            sqlite3_bind_int(s, 2, query.tower);
            qint64 sum = 0;
            while (sqlite3_step(s) == SQLITE_ROW)
                sum += sqlite3_column_int64(s, 0) + sqlite3_column_int64(s, 1);
            sqlite3_finalize(s);
            // The sum's lowest bit, scaled to a negligible 1e-9 ms, ties the rows read to the
            // result so the read loop cannot be dropped.
            floorTimes.append(t.nsecsElapsed() / 1e6 + double(sum & 1) * 1e-9);
        }
        const double ms = median(times);
        const double floorMs = median(floorTimes);
        perSeries.insert(QString::fromLatin1(query.name), QJsonObject{{QStringLiteral("ms"), ms},
                                                                      {QStringLiteral("floor_ms"), floorMs},
                                                                      {QStringLiteral("points"), points}});
        // The floor is taken from the same series as the worst time, so the two reported values
        // belong together.
        if (ms > worstMs) {
            worstMs = ms;
            worstFloorMs = floorMs;
        }
    }
    QElapsedTimer since;
    since.start();
    // A single unrepeated call: its time is one sample, not a median.
    const SinceLast s = week.sinceLast(site);
    const double sinceMs = since.nsecsElapsed() / 1e6;
    Bench::report(kBench, QStringLiteral("trend_%1_days_2000_points").arg(days), Bench::Result{1, qint64(worstMs * 1e6)},
                  1, QStringLiteral("queries/s"),
                  {{QStringLiteral("ms"), worstMs},
                   {QStringLiteral("floor_ms"), worstFloorMs},
                   {QStringLiteral("snapshots"), double(total)},
                   {QStringLiteral("series"), perSeries},
                   {QStringLiteral("file_mib"), double(QFileInfo(weekPath).size()) / Bench::kMiB},
                   {QStringLiteral("build_s"), buildSeconds},
                   {QStringLiteral("since_last_ms"), sinceMs},
                   {QStringLiteral("since_last_towers"), s.towers.size()},
                   {QStringLiteral("goal_ms"), 200}});
    return 0;
}
