// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/teamsync.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QSet>

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>

#include "history/historystore.h"
#include "history/teamschema.h"

// The logging category of the sync: fail() writes each failure to it at debug level, and migrate()
// writes a changed server schema at info level.
Q_LOGGING_CATEGORY(lcSync, "bmu.history.sync")

namespace History {

// The text name of a progress step, for messages and logs.
QString stepName(SyncProgress::Step step)
{
    switch (step) {
    case SyncProgress::Step::Sites:
        return QStringLiteral("sites");
    case SyncProgress::Step::Snapshots:
        return QStringLiteral("snapshots");
    case SyncProgress::Step::Events:
        return QStringLiteral("events");
    case SyncProgress::Step::Actions:
        return QStringLiteral("actions");
    }
    // Reached only when step holds none of the four listed values; the result is then empty.
    return QString();
}

namespace {

// Meta keys of the local file.
constexpr char kMetaLastPush[] = "sync.last_push";
// Meta keys that writeMeta stores and lastSync reads back: the time of the last pull, and the
// server's display text that goes with it.
constexpr char kMetaLastPull[] = "sync.last_pull";
constexpr char kMetaServer[] = "sync.server";

/// A statement on the local file, finalized when it goes out of scope.
class LocalStatement
{
public:
    // If preparing fails, the statement is set to null so that ok() is false. Every caller checks
    // ok() before it binds or steps. Finalizing a null statement does nothing in SQLite.
    LocalStatement(sqlite3 *db, const char *sql)
    {
        // A length of -1 makes SQLite read the SQL up to its terminating zero.
        if (sqlite3_prepare_v2(db, sql, -1, &m_s, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_s);
            m_s = nullptr;
        }
    }
    ~LocalStatement() { sqlite3_finalize(m_s); }
    LocalStatement(const LocalStatement &) = delete;
    LocalStatement &operator=(const LocalStatement &) = delete;

    bool ok() const { return m_s != nullptr; }
    LocalStatement &bind(int i, qint64 v)
    {
        sqlite3_bind_int64(m_s, i, v);
        return *this;
    }
    LocalStatement &bind(int i, const QString &t)
    {
        const QByteArray u = t.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes. This is needed because u is destroyed when
        // bind returns.
        sqlite3_bind_text(m_s, i, u.constData(), u.size(), SQLITE_TRANSIENT);
        return *this;
    }
    LocalStatement &bindBlob(int i, const QByteArray &b)
    {
        // SQLite binds SQL NULL when the blob pointer is null, so an empty array is bound through
        // "" instead. It then stays a zero-length blob, as the pulled cell voltages and
        // temperatures do when a tower has none.
        sqlite3_bind_blob(m_s, i, b.isEmpty() ? "" : b.constData(), b.size(), SQLITE_TRANSIENT);
        return *this;
    }
    LocalStatement &bindNull(int i)
    {
        sqlite3_bind_null(m_s, i);
        return *this;
    }
    // An empty optional binds SQL NULL, and a set one binds its number; the push and pull code use
    // this for the clock offset and the device values.
    LocalStatement &bindOptional(int i, const std::optional<qint64> &v) { return v ? bind(i, *v) : bindNull(i); }
    // Returns SQLite's raw code. Callers loop while it is SQLITE_ROW and then compare the last
    // code with SQLITE_DONE, so that an error is not taken for the end of the rows.
    int step() { return sqlite3_step(m_s); }
    /// Runs a statement that returns no rows; true when it ran to its end.
    bool run()
    {
        // Reset right after the single step, so the same prepared statement can be bound and run
        // again in a loop. SQLite keeps the bindings across a reset, so only the parameters that
        // change need binding again.
        const int rc = sqlite3_step(m_s);
        sqlite3_reset(m_s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    // Needed after a loop of steps before the statement is bound again for the next key, as in the
    // firmware lookup of each visit and the value query of each device.
    void reset() { sqlite3_reset(m_s); }

    qint64 int64(int c) const { return sqlite3_column_int64(m_s, c); }
    // int64 gives 0 for a NULL column, so callers that must tell NULL from zero (state, device
    // clock, clock offset) ask isNull first.
    bool isNull(int c) const { return sqlite3_column_type(m_s, c) == SQLITE_NULL; }
    std::optional<qint64> optional(int c) const { return isNull(c) ? std::nullopt : std::optional<qint64>(int64(c)); }
    QString text(int c) const
    {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_s, c));
        // The length comes from sqlite3_column_bytes, read after sqlite3_column_text, so it is the
        // UTF-8 length. A NULL column gives a null QString.
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(m_s, c)) : QString();
    }
    QByteArray blob(int c) const
    {
        const void *p = sqlite3_column_blob(m_s, c);
        return p ? QByteArray(static_cast<const char *>(p), sqlite3_column_bytes(m_s, c)) : QByteArray();
    }
    // A pointer into SQLite's current row, valid only until the next step or reset. encodeBatch
    // copies the bytes into the COPY writer before stepping on.
    const char *blobData(int c) const { return static_cast<const char *>(sqlite3_column_blob(m_s, c)); }
    int bytes(int c) const { return sqlite3_column_bytes(m_s, c); }

private:
    sqlite3_stmt *m_s = nullptr;
};

/// The month of a laptop time as year * 12 + month - 1 (UTC).
int monthOf(TimeMs t)
{
    // Year Y and month M become Y * 12 + M - 1. December of one year and January of the next are
    // therefore adjacent integers, and each month has one key for the partition bookkeeping.
    const QDate d = QDateTime::fromMSecsSinceEpoch(t, Qt::UTC).date();
    return d.year() * 12 + d.month() - 1;
}

/// A UUID's text (36 characters) as its 16 bytes; false when it is not one.
bool uuidBytes(const char *text, int size, char *out)
{
    // Only the 36-character text form is accepted. The size check comes first, so the reads of
    // text[i + 1] below stay inside the string.
    if (!text || size != 36)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    int o = 0;
    for (int i = 0; i < 36;) {
        // Hyphens must sit at 8, 13, 18 and 23, the canonical 8-4-4-4-12 layout. Every other pair
        // of hex digits makes one output byte. out must have room for 16 bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The high digit fills the upper four bits: "a5" gives the byte 0xa5.
        out[o++] = char((hi << 4) | lo);
        i += 2;
    }
    // Confirms that all 16 bytes were written.
    return o == 16;
}

/**
 * A batch of poll cycles of one visit, read from the file and already
 * encoded as the server's snapshot and tower rows (binary COPY data). Made
 * on a thread of its own with a read-only connection of its own, while the
 * batch before it goes to the server.
 */
struct EncodedBatch
{
    // False when a read of the file failed; error then holds the step and SQLite's message. ok
    // with count 0 means the visit has no cycles left to send.
    bool ok = false;
    QString error;
    // Cycles read; when it equals the limit, pushSnapshots asks for one more batch.
    int count = 0;
    // The id of the last cycle read, the largest because the query orders by id. It is the
    // starting point of the next batch and is stored as snapshots_upto once the server has the
    // batch.
    qint64 lastId = 0;
    // The time range of the batch's cycles. It bounds the value query, the server's check for
    // cycles already there, and the widening of the visit's started and ended.
    TimeMs tmin = 0;
    TimeMs tmax = 0;
    QVector<TimeMs> times; ///< one cycle time of each month the batch touches
    // Binary COPY bodies whose columns follow bmuhistory.snapshot and bmuhistory.tower in order.
    // They are copied either straight into those tables or into the temporary tables made LIKE
    // them.
    QByteArray snapshots;
    QByteArray towers;
};

/// The value row of one device of a cycle: state (may be null) and nine values.
struct ValueRow
{
    // False when the value table had no row for this device and cycle; putValues then writes
    // NULLs.
    bool present = false;
    bool stateNull = true;
    qint64 state = 0;
    // soc, soh, voltage, battery_voltage, current, max_cell, min_cell, max_temp and min_temp, in
    // the order of the server's columns.
    qint64 v[9] = {};
};

/// A value that may exceed a 32-bit column (garbage from a device) is clamped, never refused.
qint32 int32Of(qint64 v)
{
    // For example, 5000000000 becomes 2147483647, and -3000000000 becomes -2147483648.
    return qint32(std::clamp<qint64>(v, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

// Writes 10 columns with the state or 9 without it. Snapshot rows leave the state out, because
// their state column is the cycle's own; tower rows include it.
void putValues(PgCopyWriter &w, const ValueRow &v, bool withState)
{
    if (!v.present) {
        // Starting at 1 without the state writes exactly 9 NULLs, so the row's column count is the
        // same whether or not the value row exists.
        for (int i = withState ? 0 : 1; i < 10; ++i)
            w.null();
        return;
    }
    if (withState) {
        if (v.stateNull)
            w.null();
        else
            w.int32(int32Of(v.state));
    }
    for (qint64 x : v.v)
        w.int32(int32Of(x));
}

// Reads up to limit cycles of one visit with ids above after, in id order. It adds each cycle's
// value rows and cells and encodes the snapshot and tower rows. It runs on a worker thread through
// its own connection db and touches no state of the sync itself, so it can work while the previous
// batch is sent.
EncodedBatch encodeBatch(sqlite3 *db, qint64 visitId, qint64 siteId, qint64 serverSite, const QByteArray &visitUid,
                         qint64 after, int limit)
{
    EncodedBatch out;
    // Fills in the error and returns a copy of out, so each failing step can simply return
    // failed(...).
    auto failed = [&](const char *what) {
        out.ok = false;
        out.error = QStringLiteral("%1 (%2)").arg(QString::fromLatin1(what), QString::fromUtf8(sqlite3_errmsg(db)));
        return out;
    };
    struct Cycle
    {
        qint64 id;
        TimeMs t;
        char uid[16];
        bool stateNull;
        qint64 state, towers, faultBits, faultTowers, offlineTowers;
        bool clockNull;
        qint64 deviceClock;
    };
    // A cycle's place in this vector is its row number in the batch: the values and written tables
    // are laid out by it.
    std::vector<Cycle> cycles;
    // Cycle id -> its place in the batch: the ids of a visit's cycles nearly always follow each
    // other, so a table over their span; a hash when another visit's cycles are in between.
    struct Index
    {
        qint64 first = 0;
        std::vector<int> table;
        QHash<qint64, int> hash;
        // Gives -1 for an id that is not in the batch. In table form, ids inside the span that
        // belong to no cycle of the batch also give -1.
        int find(qint64 id) const
        {
            if (!table.empty())
                return id >= first && id - first < qint64(table.size()) ? table[size_t(id - first)] : -1;
            return hash.value(id, -1);
        }
    } index;
    PgCopyWriter snapshots;
    {
        LocalStatement s(db, "SELECT id, t, uid, state, towers, fault_bits, fault_towers, offline_towers, "
                             "device_clock FROM snapshot WHERE visit_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3");
        if (!s.ok())
            return failed("reading the poll cycles");
        s.bind(1, visitId).bind(2, after).bind(3, qint64(limit));
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            Cycle c;
            c.id = s.int64(0);
            c.t = s.int64(1);
            const QByteArray uid = s.blob(2);
            if (!uuidBytes(uid.constData(), uid.size(), c.uid))
                std::memset(c.uid, 0, 16); // never seen: every row gets its UUID when recorded or migrated
            // The null flag is read first because int64 gives 0 for NULL; the same holds for the
            // device clock.
            c.stateNull = s.isNull(3);
            c.state = s.int64(3);
            c.towers = s.int64(4);
            c.faultBits = s.int64(5);
            c.faultTowers = s.int64(6);
            c.offlineTowers = s.int64(7);
            c.clockNull = s.isNull(8);
            c.deviceClock = s.int64(8);
            cycles.push_back(c);
        }
        if (rc != SQLITE_DONE)
            return failed("reading the poll cycles");
    }
    out.count = int(cycles.size());
    if (!cycles.empty()) {
        const qint64 span = cycles.back().id - cycles.front().id + 1;
        // The table is used when the ids span at most four times the number of cycles; otherwise a
        // hash is used. For example, 1000 cycles with ids 5001..5990 have a span of 990 and get a
        // table of 990 entries. 1000 cycles spread over ids 1..10000 have a span of 10000 > 4000
        // and go into the hash. This caps the table at four entries per cycle.
        if (span <= qint64(cycles.size()) * 4) {
            index.first = cycles.front().id;
            index.table.assign(size_t(span), -1);
            for (size_t i = 0; i < cycles.size(); ++i)
                index.table[size_t(cycles[i].id - index.first)] = int(i);
        } else {
            for (size_t i = 0; i < cycles.size(); ++i)
                index.hash.insert(cycles[i].id, int(i));
        }
    }
    // No cycles left: the batch is ok with count 0, and no time range or rows are set.
    if (cycles.empty()) {
        out.ok = true;
        return out;
    }
    out.lastId = cycles.back().id;
    out.tmin = out.tmax = cycles.front().t;
    QSet<int> months;
    for (const Cycle &c : cycles) {
        out.tmin = std::min(out.tmin, c.t);
        out.tmax = std::max(out.tmax, c.t);
        // Records the first cycle time of each month within 2000..2099, so that ensurePartitions
        // makes each month's partitions once. Times outside those years go into the default
        // partition and need none.
        if (c.t >= kPartitionedFrom && c.t < kPartitionedUntil && !months.contains(monthOf(c.t))) {
            months.insert(monthOf(c.t));
            out.times.append(c.t);
        }
    }

    // The value rows are kept by site, device and time: one range per device.
    std::vector<ValueRow> values(cycles.size() * (kMaxTowers + 1));
    {
        LocalStatement s(db, "SELECT snapshot_id, state, soc, soh, voltage, battery_voltage, current, max_cell, "
                             "min_cell, max_temp, min_temp FROM value WHERE site_id = ?1 AND device = ?2 "
                             "AND t BETWEEN ?3 AND ?4");
        if (!s.ok())
            return failed("reading the values");
        // One query per device, each over the batch's time range. Rows of that range that belong
        // to another visit's cycle have a snapshot_id outside the batch, and index.find skips
        // them.
        for (int device = 0; device <= kMaxTowers; ++device) {
            s.bind(1, siteId).bind(2, device).bind(3, out.tmin).bind(4, out.tmax);
            int rc;
            while ((rc = s.step()) == SQLITE_ROW) {
                const int at = index.find(s.int64(0));
                if (at < 0)
                    continue; // another visit at the same time
                ValueRow &v = values[size_t(at) * (kMaxTowers + 1) + size_t(device)];
                v.present = true;
                v.stateNull = s.isNull(1);
                v.state = s.int64(1);
                for (int c = 0; c < 9; ++c)
                    v.v[c] = s.int64(2 + c);
            }
            // Reset before the next device's bindings; rc keeps the code of the last step, so the
            // check below still sees how the rows ended.
            s.reset();
            if (rc != SQLITE_DONE)
                return failed("reading the values");
        }
    }

    // The snapshot rows: site_id, t, uid, visit_uid, state, towers, fault_bits, fault_towers,
    // offline_towers, device_clock, soc, soh, voltage, battery_voltage, current, max_cell, min_cell,
    // max_temp, min_temp.
    for (size_t i = 0; i < cycles.size(); ++i) {
        const Cycle &c = cycles[i];
        // 19 columns: the ten written here plus the nine of putValues without a state.
        snapshots.row(19);
        snapshots.int64(serverSite);
        snapshots.int64(c.t);
        // The cycle's UUID and then the visit's UUID, each as 16 raw bytes.
        snapshots.uuidBytes(c.uid);
        snapshots.uuidBytes(visitUid.constData());
        if (c.stateNull)
            snapshots.null();
        else
            snapshots.int32(int32Of(c.state));
        snapshots.int32(int32Of(c.towers));
        snapshots.int64(c.faultBits);
        snapshots.int64(c.faultTowers);
        snapshots.int64(c.offlineTowers);
        if (c.clockNull)
            snapshots.null();
        else
            snapshots.int64(c.deviceClock);
        // Slot 0, the system's values, without a state: the snapshot's state column has already
        // been written from the cycle.
        putValues(snapshots, values[i * (kMaxTowers + 1)], false);
    }

    // The tower rows, straight from the cells table (kept by cycle and tower): site_id, tower, t,
    // snapshot_uid, state, soc, soh, voltage, battery_voltage, current, max_cell, min_cell,
    // max_temp, min_temp, cells_per_module, sensors_per_module, modules, voltages, temperatures.
    PgCopyWriter towers;
    // Marks the cycle and tower slots that got a row from the cells table, so the loop after it
    // adds rows only for towers that have values but no cells.
    std::vector<bool> written(values.size(), false);
    auto towerRow = [&](size_t i, int tower, int cpm, int spm, int modules, const char *volts, int voltsSize,
                        const char *temps, int tempsSize) {
        const Cycle &c = cycles[i];
        // 19 columns: four keys, the ten of putValues with the state, three module counts and two
        // byte arrays.
        towers.row(19);
        towers.int64(serverSite);
        towers.int16(tower);
        towers.int64(c.t);
        towers.uuidBytes(c.uid);
        putValues(towers, values[i * (kMaxTowers + 1) + size_t(tower)], true);
        towers.int16(cpm);
        towers.int16(spm);
        towers.int16(modules);
        towers.bytes(volts, voltsSize);
        towers.bytes(temps, tempsSize);
        written[i * (kMaxTowers + 1) + size_t(tower)] = true;
    };
    {
        // Cells are fetched by the batch's id range in one query. Cells of ids in that range that
        // are not the batch's cycles are skipped through index.find.
        LocalStatement s(db, "SELECT snapshot_id, tower, cells_per_module, sensors_per_module, modules, voltages, "
                             "temperatures FROM cells WHERE snapshot_id BETWEEN ?1 AND ?2");
        if (!s.ok())
            return failed("reading the cells");
        s.bind(1, cycles.front().id).bind(2, cycles.back().id);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            const int at = index.find(s.int64(0));
            const qint64 tower = s.int64(1);
            // A tower number outside 1..kMaxTowers has no slot of its own: 0 would fall on the
            // system's slot, and larger numbers would fall on the next cycle's slots.
            if (at < 0 || tower < 1 || tower > kMaxTowers)
                continue;
            const char *volts = s.blobData(5);
            const int voltsSize = s.bytes(5);
            const char *temps = s.blobData(6);
            const int tempsSize = s.bytes(6);
            // towerRow copies the bytes that volts and temps point to before the next step makes
            // those pointers stale.
            towerRow(size_t(at), int(tower), int(s.int64(2)), int(s.int64(3)), int(s.int64(4)), volts,
                     voltsSize, temps, tempsSize);
        }
        if (rc != SQLITE_DONE)
            return failed("reading the cells");
    }
    // A tower with values but no cells read.
    for (size_t i = 0; i < cycles.size(); ++i) {
        for (int tower = 1; tower <= kMaxTowers; ++tower) {
            const size_t k = i * (kMaxTowers + 1) + size_t(tower);
            // Such a tower gets zero module counts and empty byte arrays, which keeps the server's
            // NOT NULL voltages and temperatures columns filled. A tower with cells but no value
            // row already got NULL values from putValues.
            if (values[k].present && !written[k])
                towerRow(i, tower, 0, 0, 0, "", 0, "", 0);
        }
    }
    out.snapshots = snapshots.take();
    out.towers = towers.take();
    out.ok = true;
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// One sync: the file, the connection and what the two know of each other.
// ---------------------------------------------------------------------------

class TeamSync::Impl
{
public:
    // The server's display text, used in every message and stored with the time of the sync by
    // writeMeta.
    Impl(const QString &path, const SyncOptions &options) : m_path(path), m_options(options)
    {
        m_result.server = options.server.display();
    }

    // push and pull run openFile, connect and checkServer in this order. checkServer sets
    // m_serverId, which keys every sync_visit row, and pushSitesAndVisits fills m_serverSite,
    // which pushSnapshots needs.
    bool openFile();
    bool connect();
    bool checkServer(bool mayMigrate);
    bool migrate();

    bool pushSitesAndVisits();
    bool pushSnapshots();
    /**
     * One batch of rows read from the file: COPY into the temporary table,
     * the INSERT that keeps what the server lacks, commit; then, in one file
     * transaction, noteSql (?1 server, ?2 visit, ?3 last id sent) for every
     * visit of the batch. The rows the server added; -1 after a failure (reported).
     */
    qint64 sendBatch(const char *copySql, const char *insertSql, PgCopyWriter &rows, const char *noteSql,
                     const QHash<qint64, qint64> &upto);
    bool pushEvents();
    bool pushActions();

    // Wraps pullSiteRead in one read-only server transaction.
    bool pullSite(const QString &serial, bool asked);
    bool pullSiteRead(const QString &serial, bool asked);
    bool writeMeta(const char *key, qint64 value);

    SyncResult &result() { return m_result; }
    sqlite3 *db() const { return m_store.handle(); }

    // Records the kind and text of a failure and returns false, so callers can return fail(...). A
    // later call replaces an earlier one.
    bool fail(SyncResult::Failure f, const QString &text)
    {
        m_result.failure = f;
        m_result.error = text;
        qCDebug(lcSync) << "sync failed:" << text;
        return false;
    }
    bool serverFailed()
    {
        // The connection counts as lost when there is no handle or the SQLSTATE is of class 08,
        // PostgreSQL's connection exceptions. Any other error is a server failure. The open
        // transaction is rolled back in both cases.
        const bool lost = m_pg.handle() == nullptr || m_pg.sqlState().startsWith(QLatin1String("08"));
        m_pg.rollback();
        return fail(lost ? SyncResult::Failure::Connection : SyncResult::Failure::Server, m_pg.errorText());
    }
    /// Hands every row of a server query to \a into, which writes it into the
    /// file and returns false when that fails. False when the server failed
    /// (noted here) or \a into did (noted by the caller).
    bool pullRows(const char *sql, const PgParams &params, const std::function<bool(const PgResult &)> &into)
    {
        // A failure in into is kept apart from one on the server. It leaves the failure unset, so
        // localTransaction reports it as a file error with SQLite's message; a failed server read
        // is recorded here.
        bool intoFailed = false;
        const bool read = m_pg.forEachRow(sql, params, [&](const PgResult &r) {
            if (into(r))
                return true;
            intoFailed = true;
            return false;
        });
        if (intoFailed)
            return false;
        return read || serverFailed();
    }
    bool fileFailed(const QString &what)
    {
        // Without an open file there is no SQLite message, so "not open" stands in for the reason.
        const QString why = db() ? QString::fromUtf8(sqlite3_errmsg(db())) : QStringLiteral("not open");
        return fail(SyncResult::Failure::File,
                    QStringLiteral("The history file %1 could not be %2 (%3).").arg(m_path, what, why));
    }
    bool stopped(const SyncProgress &p)
    {
        // Without a callback, or when the callback returns true, the sync goes on. A false return
        // stops it after the step just finished, whose results are already recorded in both
        // places.
        if (!m_options.progress || m_options.progress(p))
            return false;
        fail(SyncResult::Failure::Stopped,
             QStringLiteral("The sync was stopped; what was sent stays, and the next sync goes on from there."));
        return true;
    }

    /// Runs work in one write transaction of the file.
    template<typename F>
    bool localTransaction(const QString &what, F &&work)
    {
        // BEGIN IMMEDIATE takes the file's write lock at once, so a busy file fails here, before
        // any of the work is done.
        if (sqlite3_exec(db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return fileFailed(what);
        if (!work()) {
            // When work has already recorded a failure (for example serverFailed from a server
            // query inside it), that message is kept. The SQLite message is read before ROLLBACK,
            // which would replace it.
            const bool told = m_result.failure != SyncResult::Failure::None;
            const QString why = QString::fromUtf8(sqlite3_errmsg(db()));
            sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
            if (told)
                return false;
            return fail(SyncResult::Failure::File,
                        QStringLiteral("The history file %1 could not be %2 (%3).").arg(m_path, what, why));
        }
        // A failed commit is reported and then rolled back, so the connection is not left inside a
        // transaction.
        if (sqlite3_exec(db(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const bool r = fileFailed(what);
            sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
            return r;
        }
        return true;
    }

    // Opens the server transaction of one batch. It holds the shared advisory lock and checks
    // again that the schema is the version this program writes, since a migration may have run
    // since checkServer.
    bool serverBegin()
    {
        if (!m_pg.exec("BEGIN"))
            return serverFailed();
        // The schema may not change under a batch: a migration (which takes this lock alone) waits
        // for it, and it for a migration. An advisory lock needs no right on any table.
        if (!m_pg.query("SELECT pg_catalog.pg_advisory_xact_lock_shared(7146520391)").ok())
            return serverFailed();
        PgResult r = m_pg.query("SELECT value FROM bmuhistory.meta WHERE key = 'schema'");
        if (!r.ok())
            return serverFailed();
        // No schema row, or another version, ends the sync with a Schema failure after rolling
        // back, before any row of the batch is sent.
        if (r.rows() != 1 || r.int64(0, 0) != kServerSchemaVersion) {
            m_pg.rollback();
            return fail(SyncResult::Failure::Schema,
                        QStringLiteral("The schema of the server %1 changed during the sync; nothing more was sent. "
                                       "Sync again.")
                            .arg(m_result.server));
        }
        return true;
    }
    bool serverCommit()
    {
        if (!m_pg.exec("COMMIT"))
            return serverFailed();
        return true;
    }
    bool ensurePartitions(const QVector<TimeMs> &times);
    bool makeTempTables();

    bool sendSnapshots(const QString &visitUid, qint64 serverSite, const EncodedBatch &batch, qint64 *added);

    QString m_path;
    SyncOptions m_options;
    SyncResult m_result;
    HistoryStore m_store;
    PgConnection m_pg;
    // The server_id stored in bmuhistory.meta. It keys this file's sync_visit rows, so progress is
    // kept per server, and it becomes the origin of pulled visits and events.
    QString m_serverId;
    // Temporary tables last for the session, so they are made once per sync.
    bool m_tempTables = false;
    QSet<int> m_months;                 ///< months whose partitions are known to exist
    QHash<qint64, qint64> m_serverSite; ///< local site id -> server site id
};

// The file must exist, because it is not created here. When the store cannot record, its own
// message is preferred to its error text.
bool TeamSync::Impl::openFile()
{
    if (!QFileInfo(m_path).isFile())
        return fail(SyncResult::Failure::File, QStringLiteral("There is no history file %1.").arg(m_path));
    m_store.open(m_path);
    if (m_store.canRecord())
        return true;
    const QString message = m_store.takeMessage();
    return fail(SyncResult::Failure::File, !message.isEmpty() ? message : m_store.errorText());
}

bool TeamSync::Impl::connect()
{
    if (m_pg.open(m_options.server))
        return true;
    QString refused;
    // The failure kind depends on what the server settings' check returns: Address when that is
    // empty, otherwise Connection.
    const bool address = m_options.server.check(&refused).empty();
    return fail(address ? SyncResult::Failure::Address : SyncResult::Failure::Connection, m_pg.errorText());
}

bool TeamSync::Impl::checkServer(bool mayMigrate)
{
    // One query answers two things: whether the schema's meta table exists, and whether this role
    // may own it. That means membership in the schema owner's role or, with no schema yet, the
    // right to create in the database. The second answer decides whether a sync may migrate.
    PgResult r = m_pg.query(
        "SELECT pg_catalog.to_regclass('bmuhistory.meta') IS NOT NULL, "
        "coalesce((SELECT pg_catalog.pg_has_role(n.nspowner, 'USAGE') FROM pg_catalog.pg_namespace n "
        "WHERE n.nspname = 'bmuhistory'), pg_catalog.has_database_privilege(pg_catalog.current_database(), 'CREATE'))");
    if (!r.ok())
        return serverFailed();
    const bool exists = r.int64(0, 0) != 0;
    const bool owner = r.int64(0, 1) != 0;
    int version = 0;
    if (exists) {
        PgResult v = m_pg.query("SELECT value FROM bmuhistory.meta WHERE key = 'schema'");
        if (!v.ok())
            return serverFailed();
        // A missing schema row counts as version 0, so every step would run.
        version = v.rows() == 1 ? int(v.int64(0, 0)) : 0;
    }
    // A server written by a newer program is left untouched, and nothing is sent.
    if (version > kServerSchemaVersion) {
        return fail(SyncResult::Failure::Schema,
                    QStringLiteral("The server %1 holds the shared history of a newer version of the program (schema "
                                   "%2; this one knows up to %3). Nothing was sent or changed: update the program.")
                        .arg(m_result.server)
                        .arg(version)
                        .arg(kServerSchemaVersion));
    }
    // An older schema is brought up to date only when the caller allows it and the role owns the
    // schema; otherwise the message names the administrator's migrate command.
    if (version < kServerSchemaVersion) {
        if (!mayMigrate || !owner) {
            return fail(SyncResult::Failure::Schema,
                        !exists
                            ? QStringLiteral("The server %1 has no shared site history yet (schema bmuhistory). Its "
                                             "administrator makes it once with the role that is to own it: bmuctl "
                                             "history migrate --to URL.")
                                  .arg(m_result.server)
                            : QStringLiteral("The shared history on the server %1 has the older schema %2 (this program "
                                             "writes %3). Its administrator brings it up to date with the role that "
                                             "owns it: bmuctl history migrate --to URL.")
                                  .arg(m_result.server)
                                  .arg(version)
                                  .arg(kServerSchemaVersion));
        }
        if (!migrate())
            return false;
    }
    // The server's identity is made by the first schema step; without it there is nothing to key
    // sync_visit by.
    PgResult id = m_pg.query("SELECT value FROM bmuhistory.meta WHERE key = 'server_id'");
    if (!id.ok())
        return serverFailed();
    if (id.rows() != 1)
        return fail(SyncResult::Failure::Schema,
                    QStringLiteral("The shared history on the server %1 has no identity.").arg(m_result.server));
    m_serverId = id.text(0, 0);
    return true;
}

// The whole migration is one transaction under the exclusive advisory lock. serverBegin takes the
// same key shared, so a migration waits for running batches and they wait for it. The version is
// read again under the lock, because another laptop may have migrated since checkServer.
bool TeamSync::Impl::migrate()
{
    if (!m_pg.exec("BEGIN"))
        return serverFailed();
    // One migration at a time, whoever starts it.
    if (!m_pg.query("SELECT pg_catalog.pg_advisory_xact_lock(7146520391)").ok()
        || !m_pg.exec("CREATE SCHEMA IF NOT EXISTS bmuhistory"))
        return serverFailed();
    PgResult exists = m_pg.query("SELECT pg_catalog.to_regclass('bmuhistory.meta') IS NOT NULL");
    if (!exists.ok())
        return serverFailed();
    int version = 0;
    if (exists.int64(0, 0)) {
        PgResult r = m_pg.query("SELECT value::integer FROM bmuhistory.meta WHERE key = 'schema'");
        if (!r.ok())
            return serverFailed();
        version = r.rows() == 1 ? int(r.int64(0, 0)) : 0;
    }
    if (version > kServerSchemaVersion) {
        m_pg.rollback();
        return fail(SyncResult::Failure::Schema,
                    QStringLiteral("The server %1 holds the shared history of a newer version of the program (schema "
                                   "%2; this one knows up to %3). Nothing was changed: update the program.")
                        .arg(m_result.server)
                        .arg(version)
                        .arg(kServerSchemaVersion));
    }
    // Runs every step above the server's version in order; from version 0 that is steps 1 through
    // kServerSchemaVersion. Any failure rolls back the whole transaction, schema creation
    // included.
    for (int v = version + 1; v <= kServerSchemaVersion; ++v) {
        const char *step = serverSchemaStep(v);
        if (!step) {
            m_pg.rollback();
            return fail(SyncResult::Failure::Schema, QStringLiteral("no migration to server schema %1").arg(v));
        }
        if (!m_pg.exec(step))
            return serverFailed();
    }
    // Upserts the version row; when the server was already current, it writes the same value
    // again.
    if (!m_pg.query("INSERT INTO bmuhistory.meta (key, value) VALUES ('schema', $1) "
                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                    PgParams().add(QString::number(kServerSchemaVersion)))
             .ok())
        return serverFailed();
    if (!serverCommit())
        return false;
    // Logged only when a step actually ran.
    if (version < kServerSchemaVersion)
        qCInfo(lcSync) << "server schema" << version << "->" << kServerSchemaVersion << m_result.server;
    return true;
}

// ON COMMIT DELETE ROWS empties each table at the end of every transaction, so each batch starts
// from empty tables. push_snapshot and push_tower copy the real tables' columns with LIKE, so the
// same binary COPY body fits both the direct and the temporary path.
bool TeamSync::Impl::makeTempTables()
{
    if (m_tempTables)
        return true;
    // Rows on their way in: copied here, then inserted where the server has not got them yet.
    static const char *const tables[] = {
        "CREATE TEMP TABLE IF NOT EXISTS push_site (local_id bigint, serial text, label text, label_time bigint, "
        "first_seen bigint, last_seen bigint) ON COMMIT DELETE ROWS",
        "CREATE TEMP TABLE IF NOT EXISTS push_visit (uid uuid, serial text, started bigint, ended bigint, "
        "closed boolean, role text, program text, clock_offset_ms bigint, laptop text, recorded_by text) "
        "ON COMMIT DELETE ROWS",
        "CREATE TEMP TABLE IF NOT EXISTS push_firmware (visit_uid uuid, component text, version text, t bigint) "
        "ON COMMIT DELETE ROWS",
        "CREATE TEMP TABLE IF NOT EXISTS push_event (id bytea, serial text, source smallint, stamp bytea, "
        "code smallint, data bytea, time bigint, visit_uid uuid) ON COMMIT DELETE ROWS",
        "CREATE TEMP TABLE IF NOT EXISTS push_action (uid uuid, visit_uid uuid, serial text, t bigint, kind text, "
        "target text, value_before text, value_after text, outcome text, detail text, role text) "
        "ON COMMIT DELETE ROWS",
        "CREATE TEMP TABLE IF NOT EXISTS push_snapshot (LIKE bmuhistory.snapshot) ON COMMIT DELETE ROWS",
        "CREATE TEMP TABLE IF NOT EXISTS push_tower (LIKE bmuhistory.tower) ON COMMIT DELETE ROWS",
    };
    for (const char *sql : tables) {
        if (!m_pg.exec(sql))
            return serverFailed();
    }
    m_tempTables = true;
    return true;
}

// Asks the server function once for each month not yet handled in this sync, with t_from and t_to
// both at a time of that month. The function takes its own lock and skips partitions that exist.
// It runs before the batch's transaction, so the partitions are there when the rows arrive.
bool TeamSync::Impl::ensurePartitions(const QVector<TimeMs> &times)
{
    // Monthly partitions from 2000 to 2099, made for the months that have cycles; a laptop
    // clock outside those years lands in the default partition.
    QHash<int, TimeMs> months;
    for (TimeMs t : times) {
        if (t >= kPartitionedFrom && t < kPartitionedUntil && !m_months.contains(monthOf(t)))
            months.insert(monthOf(t), t);
    }
    for (auto it = months.cbegin(); it != months.cend(); ++it) {
        if (!m_pg.query("SELECT bmuhistory.ensure_partitions($1::bigint, $1::bigint)", PgParams().add(it.value())).ok())
            return serverFailed();
        m_months.insert(it.key());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Push
// ---------------------------------------------------------------------------

bool TeamSync::Impl::pushSitesAndVisits()
{
    // Sends every real site and each of this file's visits that is new or changed since it was
    // last sent to this server. All of it goes in one server transaction, and then the sent state
    // is recorded locally. The temporary tables must exist before the COPY.
    if (!makeTempTables())
        return false;
    // What was sent of a visit. It is stored in sync_visit after the commit, so the next push
    // skips visits whose ended, closed and offset are unchanged.
    struct SentVisit
    {
        qint64 id;
        qint64 ended;
        qint64 closed;
        std::optional<qint64> offset;
    };
    QVector<SentVisit> sent;
    PgCopyWriter sites;
    PgCopyWriter visits;
    PgCopyWriter firmware;
    {
        // Every site with a real serial is sent on every push; the server's upsert changes only
        // what is newer.
        LocalStatement s(db(), "SELECT id, serial, label, label_time, first_seen, last_seen FROM site "
                               "WHERE stand_in = 0 AND serial IS NOT NULL AND serial <> ''");
        if (!s.ok())
            return fileFailed(QStringLiteral("read"));
        while (s.step() == SQLITE_ROW) {
            sites.row(6);
            sites.int64(s.int64(0));
            sites.text(s.text(1));
            sites.text(s.text(2));
            sites.int64(s.int64(3));
            sites.int64(s.int64(4));
            sites.int64(s.int64(5));
        }
    }
    {
        LocalStatement s(db(), "SELECT count(*) FROM site WHERE (stand_in <> 0 OR serial IS NULL OR serial = '') "
                               "AND EXISTS (SELECT 1 FROM visit WHERE site_id = site.id)");
        if (s.ok() && s.step() == SQLITE_ROW && s.int64(0) > 0) {
            m_result.notes << QStringLiteral("%1 stand-in site(s) without a serial number were not sent: merge them "
                                             "into their site first (bmuctl history merge).")
                                  .arg(s.int64(0));
        }
    }
    {
        // Selects this file's own visits (empty origin) of real sites that have a UUID. It keeps
        // only those that this server has no record of, or whose ended, closed or offset differ
        // from what was sent. SQLite's IS NOT also compares NULLs, so an offset changing to or
        // from NULL counts.
        LocalStatement s(db(), "SELECT v.id, v.uid, s.serial, v.started, v.ended, v.closed, v.role, v.program, "
                               "v.clock_offset_ms, v.laptop, v.recorded_by FROM visit v JOIN site s ON s.id = v.site_id "
                               "LEFT JOIN sync_visit sv ON sv.server = ?1 AND sv.visit_id = v.id "
                               "WHERE v.origin = '' AND s.stand_in = 0 AND s.serial IS NOT NULL AND s.serial <> '' "
                               "AND v.uid IS NOT NULL AND (sv.visit_id IS NULL OR sv.sent_ended IS NOT v.ended "
                               "OR sv.sent_closed IS NOT v.closed OR sv.sent_offset IS NOT v.clock_offset_ms) "
                               "ORDER BY v.id");
        LocalStatement f(db(), "SELECT component, version, t FROM firmware WHERE visit_id = ?1");
        if (!s.ok() || !f.ok())
            return fileFailed(QStringLiteral("read"));
        s.bind(1, m_serverId);
        while (s.step() == SQLITE_ROW) {
            const QString uid = s.text(1);
            visits.row(10);
            visits.uuid(uid);
            visits.text(s.text(2));
            visits.int64(s.int64(3));
            visits.int64(s.int64(4));
            visits.boolean(s.int64(5) != 0);
            visits.text(s.text(6));
            visits.text(s.text(7));
            if (s.isNull(8))
                visits.null();
            else
                visits.int64(s.int64(8));
            visits.text(s.text(9));
            visits.text(s.text(10));
            sent.append({s.int64(0), s.int64(4), s.int64(5), s.optional(8)});
            // The visit's firmware goes with it; the lookup is reset before the next visit binds
            // it again.
            f.bind(1, s.int64(0));
            while (f.step() == SQLITE_ROW) {
                firmware.row(4);
                firmware.uuid(uid);
                firmware.text(f.text(0));
                firmware.text(f.text(1));
                firmware.int64(f.int64(2));
            }
            f.reset();
        }
    }

    if (!serverBegin())
        return false;
    if (!m_pg.copyIn("COPY pg_temp.push_site FROM STDIN (FORMAT binary)", sites.take()))
        return serverFailed();
    // Newer label wins, first_seen takes the minimum and last_seen the maximum. The WHERE skips
    // rows that would not change, so RETURNING yields only inserted or changed sites. xmax = 0 is
    // true for a freshly inserted row, so only new sites are counted.
    PgResult added = m_pg.query(
        "INSERT INTO bmuhistory.site AS s (serial, label, label_time, first_seen, last_seen) "
        "SELECT serial, label, label_time, first_seen, last_seen FROM pg_temp.push_site "
        "ON CONFLICT (serial) DO UPDATE SET "
        "label = CASE WHEN excluded.label_time > s.label_time THEN excluded.label ELSE s.label END, "
        "label_time = greatest(s.label_time, excluded.label_time), "
        "first_seen = least(s.first_seen, excluded.first_seen), last_seen = greatest(s.last_seen, excluded.last_seen) "
        "WHERE excluded.label_time > s.label_time OR excluded.first_seen < s.first_seen "
        "OR excluded.last_seen > s.last_seen RETURNING (xmax = 0)");
    if (!added.ok())
        return serverFailed();
    for (int i = 0; i < added.rows(); ++i)
        m_result.counts.sites += added.int64(i, 0) ? 1 : 0;
    // Maps each local site id to the server's id by serial, for every site of this push.
    // pushSnapshots skips visits whose site is not in this map.
    PgResult ids = m_pg.query("SELECT p.local_id, s.id FROM pg_temp.push_site p JOIN bmuhistory.site s "
                              "ON s.serial = p.serial");
    if (!ids.ok())
        return serverFailed();
    for (int i = 0; i < ids.rows(); ++i)
        m_serverSite.insert(ids.int64(i, 0), ids.int64(i, 1));

    if (!sent.isEmpty()) {
        if (!m_pg.copyIn("COPY pg_temp.push_visit FROM STDIN (FORMAT binary)", visits.take()))
            return serverFailed();
        // Visits find their server site by serial, including sites inserted just above in the same
        // transaction. On conflict, ended only grows, closed stays true once true, and a non-null
        // offset replaces the stored one; only new visits are counted.
        PgResult v = m_pg.query(
            "INSERT INTO bmuhistory.visit AS v (uid, site_id, started, ended, closed, role, program, clock_offset_ms, "
            "laptop, recorded_by) SELECT p.uid, s.id, p.started, p.ended, p.closed, p.role, p.program, "
            "p.clock_offset_ms, p.laptop, p.recorded_by FROM pg_temp.push_visit p JOIN bmuhistory.site s "
            "ON s.serial = p.serial "
            "ON CONFLICT (uid) DO UPDATE SET ended = greatest(v.ended, excluded.ended), "
            "closed = v.closed OR excluded.closed, "
            "clock_offset_ms = coalesce(excluded.clock_offset_ms, v.clock_offset_ms) "
            "WHERE excluded.ended > v.ended OR (excluded.closed AND NOT v.closed) "
            "OR excluded.clock_offset_ms IS DISTINCT FROM v.clock_offset_ms RETURNING (xmax = 0)");
        if (!v.ok())
            return serverFailed();
        for (int i = 0; i < v.rows(); ++i)
            m_result.counts.visits += v.int64(i, 0) ? 1 : 0;
        if (firmware.rowCount() > 0) {
            if (!m_pg.copyIn("COPY pg_temp.push_firmware FROM STDIN (FORMAT binary)", firmware.take()))
                return serverFailed();
            // Firmware is replaced only by a reading with a later time.
            if (!m_pg.query("INSERT INTO bmuhistory.firmware AS f (visit_uid, component, version, t) "
                            "SELECT visit_uid, component, version, t FROM pg_temp.push_firmware "
                            "ON CONFLICT (visit_uid, component) DO UPDATE SET version = excluded.version, "
                            "t = excluded.t WHERE excluded.t > f.t")
                     .ok())
                return serverFailed();
        }
    }
    // The server commits before the file records what was sent. If the local write fails, the same
    // visits are sent again next time, and the server's upsert absorbs them.
    if (!serverCommit())
        return false;

    if (!sent.isEmpty()) {
        // The upsert leaves the rest of sync_visit as it is. pushSnapshots, pushEvents and
        // pushActions join sync_visit, so a visit takes part in those only once it has a row here.
        const bool ok = localTransaction(QStringLiteral("written (what was sent)"), [&]() {
            LocalStatement s(db(), "INSERT INTO sync_visit (server, visit_id, sent_ended, sent_closed, sent_offset) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (server, visit_id) DO UPDATE SET "
                                   "sent_ended = excluded.sent_ended, sent_closed = excluded.sent_closed, "
                                   "sent_offset = excluded.sent_offset");
            if (!s.ok())
                return false;
            for (const SentVisit &v : qAsConst(sent)) {
                s.bind(1, m_serverId).bind(2, v.id).bind(3, v.ended).bind(4, v.closed).bindOptional(5, v.offset);
                if (!s.run())
                    return false;
            }
            return true;
        });
        if (!ok)
            return false;
    }
    SyncProgress p;
    p.step = SyncProgress::Step::Sites;
    p.done = sent.size();
    p.total = sent.size();
    return !stopped(p);
}

// Makes the batch's partitions, then sends the batch in at most two attempts. Each attempt is its
// own transaction, which also adds the rows inserted to the visit's snapshot counter.
bool TeamSync::Impl::sendSnapshots(const QString &visitUid, qint64 serverSite, const EncodedBatch &batch,
                                   qint64 *added)
{
    if (!ensurePartitions(batch.times))
        return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!serverBegin())
            return false;
        // Has the server any cycle of this visit in the batch's time range (a batch sent before the
        // sync was cut)? If not, the rows go straight in; else they go through ON CONFLICT DO NOTHING.
        PgResult seen = m_pg.query("SELECT EXISTS (SELECT 1 FROM bmuhistory.snapshot WHERE site_id = $1 "
                                   "AND t BETWEEN $2 AND $3 AND visit_uid = $4::uuid)",
                                   PgParams().add(serverSite).add(batch.tmin).add(batch.tmax).add(visitUid));
        if (!seen.ok())
            return serverFailed();
        // Rows go straight into the real tables only on the first attempt and only when the server
        // has no cycle of this visit in the batch's range. Otherwise they go through the temporary
        // tables and ON CONFLICT DO NOTHING.
        const bool direct = attempt == 0 && seen.int64(0, 0) == 0;
        qint64 n = 0;
        bool ok;
        if (direct) {
            ok = m_pg.copyIn("COPY bmuhistory.snapshot FROM STDIN (FORMAT binary)", batch.snapshots, &n)
                && m_pg.copyIn("COPY bmuhistory.tower FROM STDIN (FORMAT binary)", batch.towers);
            // SQLSTATE 23505 is PostgreSQL's unique violation. The batch is rolled back and tried
            // once more, this time on the path that skips rows already there.
            if (!ok && m_pg.sqlState() == QLatin1String("23505")) {
                // Another program sent the same rows just now: once more, skipping what is there.
                m_pg.rollback();
                continue;
            }
        } else {
            ok = m_pg.copyIn("COPY pg_temp.push_snapshot FROM STDIN (FORMAT binary)", batch.snapshots)
                && m_pg.copyIn("COPY pg_temp.push_tower FROM STDIN (FORMAT binary)", batch.towers);
            if (ok) {
                PgResult in = m_pg.query("INSERT INTO bmuhistory.snapshot SELECT * FROM pg_temp.push_snapshot "
                                         "ON CONFLICT DO NOTHING");
                ok = in.ok()
                    && m_pg.query("INSERT INTO bmuhistory.tower SELECT * FROM pg_temp.push_tower ON CONFLICT DO NOTHING")
                           .ok();
                // Only the snapshot rows actually inserted are counted; rows that conflicted are
                // left out.
                n = in.affected();
            }
        }
        if (!ok)
            return serverFailed();
        // The visit's snapshots counter grows by the cycles inserted, and its time range widens to
        // the batch's. The pull compares this counter with the file's own count to decide whether
        // to fetch the visit's cycles.
        if (!m_pg.query("UPDATE bmuhistory.visit SET snapshots = snapshots + $2, started = least(started, $3), "
                        "ended = greatest(ended, $4) WHERE uid = $1::uuid",
                        PgParams().add(visitUid).add(n).add(batch.tmin).add(batch.tmax))
                 .ok())
            return serverFailed();
        if (!serverCommit())
            return false;
        *added = n;
        return true;
    }
    return fail(SyncResult::Failure::Server,
                QStringLiteral("The server %1 refused a batch of poll cycles twice.").arg(m_result.server));
}

// Sends the unsent cycles of each visit that has a sync_visit row for this server, in batches of
// at most batchSnapshots. The next batch is encoded on a worker thread while the current one is
// sent. After each batch the server has committed, snapshots_upto records its last id.
bool TeamSync::Impl::pushSnapshots()
{
    struct Pending
    {
        qint64 visitId, siteId;
        QString uid, serial;
        qint64 upto;
    };
    QVector<Pending> pending;
    qint64 total = 0;
    {
        LocalStatement s(db(), "SELECT v.id, v.site_id, v.uid, s.serial, sv.snapshots_upto, "
                               "(SELECT count(*) FROM snapshot WHERE visit_id = v.id AND id > sv.snapshots_upto) "
                               "FROM visit v JOIN site s ON s.id = v.site_id "
                               "JOIN sync_visit sv ON sv.server = ?1 AND sv.visit_id = v.id "
                               "WHERE v.origin = '' ORDER BY v.id");
        if (!s.ok())
            return fileFailed(QStringLiteral("read"));
        s.bind(1, m_serverId);
        while (s.step() == SQLITE_ROW) {
            // Visits with nothing new are left out, and the rest add their count to the progress
            // total.
            if (s.int64(5) == 0)
                continue;
            pending.append({s.int64(0), s.int64(1), s.text(2), s.text(3), s.int64(4)});
            total += s.int64(5);
        }
    }
    if (pending.isEmpty())
        return true;

    // The next batch is read and encoded on a thread of its own, through a read-only connection
    // of its own, while the one before it goes to the server.
    sqlite3 *reader = nullptr;
    // A read-only connection of its own for the worker. At most one read is in flight at a time,
    // since each future is collected before the next is started.
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr)
        != SQLITE_OK) {
        sqlite3_close_v2(reader);
        return fileFailed(QStringLiteral("read"));
    }
    // The worker's reads wait instead of failing while the main connection holds the file's write
    // lock in localTransaction.
    sqlite3_busy_timeout(reader, HistoryStore::kBusyTimeoutMs);
    // Declared before the futures, so on every return a pending future (whose destructor waits for
    // its task) is finished before the reader is closed.
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> closeReader(reader, sqlite3_close_v2);

    const int limit = std::max(1, m_options.batchSnapshots);
    qint64 done = 0;
    for (const Pending &p : qAsConst(pending)) {
        // Visits whose site has no server id from this push, or whose UUID text does not parse,
        // are skipped.
        const qint64 serverSite = m_serverSite.value(p.siteId);
        if (!serverSite)
            continue;
        char uid[16];
        const QByteArray uidText = p.uid.toLatin1();
        if (!uuidBytes(uidText.constData(), uidText.size(), uid))
            continue;
        const QByteArray visitUid(uid, 16);
        auto read = [=](qint64 after) {
            // Background work: the reader yields to the GUI thread and, on a laptop that runs
            // its own server, to the server (the sending thread waits for it anyway).
            static thread_local bool lowered = false;
            if (!lowered) {
                setpriority(PRIO_PROCESS, id_t(gettid()), 10);
                lowered = true;
            }
            return encodeBatch(reader, p.visitId, p.siteId, serverSite, visitUid, after, limit);
        };
        // The first batch starts after p.upto, the last cycle id already recorded as sent.
        std::future<EncodedBatch> next = std::async(std::launch::async, read, p.upto);
        for (;;) {
            const EncodedBatch batch = next.get();
            if (!batch.ok)
                return fail(SyncResult::Failure::File,
                            QStringLiteral("The history file %1 could not be read (%2).").arg(m_path, batch.error));
            if (batch.count == 0)
                break;
            // A full batch may have more behind it, so the next read starts before this batch is
            // sent. If exactly limit cycles were left, that read returns count 0 and the loop
            // ends.
            const bool more = batch.count == limit;
            if (more)
                next = std::async(std::launch::async, read, batch.lastId);
            qint64 added = 0;
            if (!sendSnapshots(p.uid, serverSite, batch, &added))
                return false;
            // If the sync is cut between the server commit and this update, the next push sends
            // the batch again; sendSnapshots then finds the visit's cycles in that range and skips
            // the duplicates.
            const bool ok = localTransaction(QStringLiteral("written (what was sent)"), [&]() {
                LocalStatement s(db(), "UPDATE sync_visit SET snapshots_upto = ?3 WHERE server = ?1 AND visit_id = ?2");
                return s.ok() && s.bind(1, m_serverId).bind(2, p.visitId).bind(3, batch.lastId).run();
            });
            if (!ok)
                return false;
            m_result.counts.snapshots += added;
            done += batch.count;
            SyncProgress progress;
            progress.step = SyncProgress::Step::Snapshots;
            progress.site = p.serial;
            progress.done = done;
            progress.total = total;
            // The stop check comes after the local record, so a stopped sync resumes after the
            // last batch sent.
            if (stopped(progress))
                return false;
            if (!more)
                break;
        }
    }
    return true;
}

// The common path for events and actions: a COPY into a temporary table and an INSERT that drops
// conflicts, in one server transaction. After the commit, one local transaction moves each visit's
// upto value.
qint64 TeamSync::Impl::sendBatch(const char *copySql, const char *insertSql, PgCopyWriter &rows,
                                 const char *noteSql, const QHash<qint64, qint64> &upto)
{
    if (!serverBegin())
        return -1;
    if (!m_pg.copyIn(copySql, rows.take())) {
        serverFailed();
        return -1;
    }
    PgResult in = m_pg.query(insertSql);
    if (!in.ok()) {
        serverFailed();
        return -1;
    }
    // The rows the INSERT actually added; rows the server already had are not counted.
    const qint64 added = in.affected();
    if (!serverCommit())
        return -1;
    const bool ok = localTransaction(QStringLiteral("written (what was sent)"), [&]() {
        LocalStatement s(db(), noteSql);
        if (!s.ok())
            return false;
        for (auto it = upto.cbegin(); it != upto.cend(); ++it) {
            if (!s.bind(1, m_serverId).bind(2, it.key()).bind(3, it.value()).run())
                return false;
        }
        return true;
    });
    return ok ? added : -1;
}

// Sends this file's own events of this file's own visits whose id is above the visit's
// events_upto. They go over all visits in id order, in batches of batchRows, until a batch comes
// back short.
bool TeamSync::Impl::pushEvents()
{
    const int limit = std::max(1, m_options.batchRows);
    qint64 done = 0;
    for (;;) {
        PgCopyWriter rows;
        // Rows arrive in id order, so the last assignment for each visit is its highest id in the
        // batch.
        QHash<qint64, qint64> upto; // visit -> last event id in this batch
        QSet<QString> serials;
        {
            LocalStatement s(db(), "SELECT e.id, e.visit_id, s.serial, e.source, e.stamp, e.code, e.data, e.time, v.uid "
                                   "FROM event e JOIN visit v ON v.id = e.visit_id JOIN site s ON s.id = e.site_id "
                                   "JOIN sync_visit sv ON sv.server = ?1 AND sv.visit_id = e.visit_id "
                                   "WHERE v.origin = '' AND e.origin = '' AND e.id > sv.events_upto "
                                   "ORDER BY e.id LIMIT ?2");
            if (!s.ok())
                return fileFailed(QStringLiteral("read"));
            s.bind(1, m_serverId).bind(2, qint64(limit));
            int rc;
            while ((rc = s.step()) == SQLITE_ROW) {
                const QString serial = s.text(2);
                const QByteArray stamp = s.blob(4);
                const QByteArray data = s.blob(6);
                const int source = int(s.int64(3));
                const int code = int(s.int64(5));
                rows.row(8);
                // The identity is computed from the raw fields, so a record already pushed from
                // another laptop is dropped by the server's ON CONFLICT (id).
                rows.bytes(eventIdentity(serial, source, stamp, code, data));
                rows.text(serial);
                rows.int16(source);
                rows.bytes(stamp);
                rows.int16(code);
                rows.bytes(data);
                if (s.isNull(7))
                    rows.null();
                else
                    rows.int64(s.int64(7));
                rows.uuid(s.text(8));
                upto[s.int64(1)] = s.int64(0);
                serials.insert(serial);
            }
            if (rc != SQLITE_DONE)
                return fileFailed(QStringLiteral("read"));
        }
        const int n = rows.rowCount();
        if (n == 0)
            return true;
        const qint64 added =
            sendBatch("COPY pg_temp.push_event FROM STDIN (FORMAT binary)",
                      "INSERT INTO bmuhistory.event (id, site_id, source, stamp, code, data, time, visit_uid) "
                      "SELECT p.id, s.id, p.source, p.stamp, p.code, p.data, p.time, p.visit_uid "
                      "FROM pg_temp.push_event p JOIN bmuhistory.site s ON s.serial = p.serial "
                      "ON CONFLICT (id) DO NOTHING",
                      rows, "UPDATE sync_visit SET events_upto = ?3 WHERE server = ?1 AND visit_id = ?2", upto);
        if (added < 0)
            return false;
        m_result.counts.events += added;
        done += n;
        SyncProgress progress;
        progress.step = SyncProgress::Step::Events;
        // The site is shown only when the whole batch belongs to one serial.
        progress.site = serials.size() == 1 ? *serials.cbegin() : QString();
        progress.done = done;
        if (stopped(progress))
            return false;
        // A short batch means nothing is left.
        if (n < limit)
            return true;
    }
}

// Sends this file's own actions that have a UUID, batched and recorded per visit through
// actions_upto in the same way as events.
bool TeamSync::Impl::pushActions()
{
    const int limit = std::max(1, m_options.batchRows);
    qint64 done = 0;
    for (;;) {
        PgCopyWriter rows;
        QHash<qint64, qint64> upto;
        {
            LocalStatement s(db(), "SELECT a.id, a.visit_id, a.uid, v.uid, s.serial, a.t, a.kind, a.target, "
                                   "a.value_before, a.value_after, a.outcome, a.detail, a.role "
                                   "FROM action a JOIN visit v ON v.id = a.visit_id JOIN site s ON s.id = a.site_id "
                                   "JOIN sync_visit sv ON sv.server = ?1 AND sv.visit_id = a.visit_id "
                                   "WHERE v.origin = '' AND a.uid IS NOT NULL AND a.id > sv.actions_upto "
                                   "ORDER BY a.id LIMIT ?2");
            if (!s.ok())
                return fileFailed(QStringLiteral("read"));
            s.bind(1, m_serverId).bind(2, qint64(limit));
            int rc;
            while ((rc = s.step()) == SQLITE_ROW) {
                rows.row(11);
                rows.uuid(s.text(2));
                rows.uuid(s.text(3));
                rows.text(s.text(4));
                rows.int64(s.int64(5));
                // Columns 6 to 12 are kind, target, value_before, value_after, outcome, detail and
                // role. Together with the four before them, they fill the row's 11 columns.
                for (int c = 6; c <= 12; ++c)
                    rows.text(s.text(c));
                upto[s.int64(1)] = s.int64(0);
            }
            if (rc != SQLITE_DONE)
                return fileFailed(QStringLiteral("read"));
        }
        const int n = rows.rowCount();
        if (n == 0)
            return true;
        const qint64 added =
            sendBatch("COPY pg_temp.push_action FROM STDIN (FORMAT binary)",
                      "INSERT INTO bmuhistory.action (uid, visit_uid, site_id, t, kind, target, "
                      "value_before, value_after, outcome, detail, role) "
                      "SELECT p.uid, p.visit_uid, s.id, p.t, p.kind, p.target, p.value_before, "
                      "p.value_after, p.outcome, p.detail, p.role FROM pg_temp.push_action p "
                      "JOIN bmuhistory.site s ON s.serial = p.serial ON CONFLICT (uid) DO NOTHING",
                      rows, "UPDATE sync_visit SET actions_upto = ?3 WHERE server = ?1 AND visit_id = ?2", upto);
        if (added < 0)
            return false;
        m_result.counts.actions += added;
        done += n;
        SyncProgress progress;
        progress.step = SyncProgress::Step::Actions;
        progress.done = done;
        if (stopped(progress))
            return false;
        if (n < limit)
            return true;
    }
}

bool TeamSync::Impl::writeMeta(const char *key, qint64 value)
{
    // The time and the server's display text are written in one transaction, so lastSync never
    // reads a time without its server. INSERT OR REPLACE overwrites the earlier values.
    return localTransaction(QStringLiteral("written (the time of the sync)"), [&]() {
        LocalStatement s(db(), "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
        if (!s.ok())
            return false;
        return s.bind(1, QString::fromLatin1(key)).bind(2, value).run()
            && s.bind(1, QString::fromLatin1(kMetaServer)).bind(2, m_result.server).run();
    });
}

// ---------------------------------------------------------------------------
// Pull
// ---------------------------------------------------------------------------

namespace {

/// A visit the server has, as the pull reads it.
struct ServerVisit
{
    QString uid;
    TimeMs started = 0, ended = 0;
    bool closed = false;
    QString role, program;
    std::optional<qint64> clockOffset;
    QString laptop, recordedBy;
    // The server's counter of the visit's cycles, compared with the file's own count to decide
    // whether the cycles are fetched.
    qint64 snapshots = 0;
};

std::optional<qint64> optionalOf(const PgResult &r, int row, int column)
{
    return r.isNull(row, column) ? std::nullopt : std::optional<qint64>(r.int64(row, column));
}

} // namespace

// REPEATABLE READ makes every query of this site see one moment of the server, so the visit
// counters match the cycles read even while another laptop pushes.
bool TeamSync::Impl::pullSite(const QString &serial, bool asked)
{
    // What the server has of the site, as of one moment: counts and rows agree even while
    // another laptop pushes.
    if (!m_pg.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"))
        return serverFailed();
    const bool pulled = pullSiteRead(serial, asked);
    if (!pulled) {
        m_pg.rollback();
        return false;
    }
    return serverCommit();
}

// Reads the site and its visits from the server, then writes everything into the file in one local
// transaction. Firmware, cycles, events and actions are queried from the server inside that
// transaction, so a failure on either side rolls back the site's local writes as a whole.
bool TeamSync::Impl::pullSiteRead(const QString &serial, bool asked)
{
    PgResult site = m_pg.query("SELECT id, label, label_time, first_seen, last_seen FROM bmuhistory.site "
                               "WHERE serial = $1",
                               PgParams().add(serial));
    if (!site.ok())
        return serverFailed();
    // A site the server lacks is not an error; it gets a note only when the user asked for that
    // serial.
    if (site.rows() == 0) {
        if (asked)
            m_result.notes << QStringLiteral("The server %1 has no site %2.").arg(m_result.server, serial);
        return true;
    }
    const qint64 serverSite = site.int64(0, 0);
    QVector<ServerVisit> visits;
    {
        PgResult v = m_pg.query("SELECT uid, started, ended, closed, role, program, clock_offset_ms, laptop, "
                                "recorded_by, snapshots FROM bmuhistory.visit WHERE site_id = $1 ORDER BY started, uid",
                                PgParams().add(serverSite));
        if (!v.ok())
            return serverFailed();
        for (int i = 0; i < v.rows(); ++i) {
            ServerVisit s;
            s.uid = v.text(i, 0);
            s.started = v.int64(i, 1);
            s.ended = v.int64(i, 2);
            s.closed = v.int64(i, 3) != 0;
            s.role = v.text(i, 4);
            s.program = v.text(i, 5);
            s.clockOffset = optionalOf(v, i, 6);
            s.laptop = v.text(i, 7);
            s.recordedBy = v.text(i, 8);
            s.snapshots = v.int64(i, 9);
            visits << s;
        }
    }

    // Counts are kept aside and added to the result only after the local commit, so a rolled-back
    // site adds nothing.
    SyncCounts counts;
    const bool ok = localTransaction(QStringLiteral("written (the pulled site %1)").arg(serial), [&]() -> bool {
        // The site: made when the file does not know it; the newer label wins.
        qint64 localSite = 0;
        {
            LocalStatement find(db(), "SELECT id FROM site WHERE serial = ?1");
            if (!find.ok())
                return false;
            find.bind(1, serial);
            if (find.step() == SQLITE_ROW)
                localSite = find.int64(0);
        }
        if (!localSite) {
            LocalStatement add(db(), "INSERT INTO site (serial, stand_in, label, label_time, first_seen, last_seen) "
                                     "VALUES (?1, 0, ?2, ?3, ?4, ?5)");
            if (!add.ok() || !add.bind(1, serial).bind(2, site.text(0, 1)).bind(3, site.int64(0, 2))
                                  .bind(4, site.int64(0, 3)).bind(5, site.int64(0, 4)).run())
                return false;
            localSite = sqlite3_last_insert_rowid(db());
            ++counts.sites;
        } else {
            // The same merge rule as on the server: newer label, earliest first_seen, latest
            // last_seen.
            LocalStatement up(db(), "UPDATE site SET label = CASE WHEN ?3 > label_time THEN ?2 ELSE label END, "
                                    "label_time = max(label_time, ?3), first_seen = min(first_seen, ?4), "
                                    "last_seen = max(last_seen, ?5) WHERE id = ?1");
            if (!up.ok() || !up.bind(1, localSite).bind(2, site.text(0, 1)).bind(3, site.int64(0, 2))
                                 .bind(4, site.int64(0, 3)).bind(5, site.int64(0, 4)).run())
                return false;
        }

        // Visits: those of other laptops are added or brought up to date; this file's own stay as they are.
        LocalStatement findVisit(db(), "SELECT id, origin, (SELECT count(*) FROM snapshot WHERE visit_id = visit.id) "
                                       "FROM visit WHERE uid = ?1");
        LocalStatement addVisit(db(), "INSERT INTO visit (site_id, started, ended, closed, role, program, "
                                      "clock_offset_ms, uid, laptop, recorded_by, origin) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        LocalStatement updateVisit(db(), "UPDATE visit SET ended = max(ended, ?2), closed = max(closed, ?3), "
                                         "clock_offset_ms = coalesce(?4, clock_offset_ms) WHERE id = ?1");
        LocalStatement putFirmware(db(), "INSERT INTO firmware (visit_id, component, version, t) VALUES (?1, ?2, ?3, ?4) "
                                         "ON CONFLICT (visit_id, component) DO UPDATE SET version = excluded.version, "
                                         "t = excluded.t WHERE excluded.t > t");
        // INSERT OR IGNORE skips rows that collide with a unique key of the file, and
        // sqlite3_changes then reports 0; the cycle loop relies on this.
        LocalStatement addSnapshot(db(), "INSERT OR IGNORE INTO snapshot (visit_id, site_id, t, state, towers, "
                                         "fault_bits, fault_towers, offline_towers, device_clock, uid) "
                                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        LocalStatement addValue(db(), "INSERT OR IGNORE INTO value (site_id, device, t, snapshot_id, state, soc, soh, "
                                      "voltage, battery_voltage, current, max_cell, min_cell, max_temp, min_temp) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
        LocalStatement addCells(db(), "INSERT OR IGNORE INTO cells (snapshot_id, tower, cells_per_module, "
                                      "sensors_per_module, modules, voltages, temperatures) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!findVisit.ok() || !addVisit.ok() || !updateVisit.ok() || !putFirmware.ok() || !addSnapshot.ok()
            || !addValue.ok() || !addCells.ok())
            return false;

        // Holds this file's own visits too, so events can point at them; ours is kept to skip
        // their actions.
        QHash<QString, qint64> localVisit; // uid -> local id, every visit of the site the file has
        QSet<QString> ours;
        for (const ServerVisit &v : qAsConst(visits)) {
            findVisit.bind(1, v.uid);
            qint64 id = 0;
            QString origin;
            qint64 have = 0;
            if (findVisit.step() == SQLITE_ROW) {
                id = findVisit.int64(0);
                origin = findVisit.text(1);
                have = findVisit.int64(2);
            }
            findVisit.reset();
            // This file's own visits are left as they are: no firmware, cycles or visit fields are
            // taken from the server for them.
            if (id && origin.isEmpty()) {
                localVisit.insert(v.uid, id);
                ours.insert(v.uid);
                continue;
            }
            if (!id) {
                addVisit.bind(1, localSite).bind(2, v.started).bind(3, v.ended).bind(4, v.closed ? 1 : 0);
                addVisit.bind(5, v.role).bind(6, v.program).bindOptional(7, v.clockOffset).bind(8, v.uid);
                // The server's id as origin marks the visit as pulled, so push's filter on an
                // empty origin never sends it back.
                addVisit.bind(9, v.laptop).bind(10, v.recordedBy).bind(11, m_serverId);
                if (!addVisit.run())
                    return false;
                id = sqlite3_last_insert_rowid(db());
                ++counts.visits;
            } else {
                updateVisit.bind(1, id).bind(2, v.ended).bind(3, v.closed ? 1 : 0).bindOptional(4, v.clockOffset);
                if (!updateVisit.run())
                    return false;
            }
            localVisit.insert(v.uid, id);

            PgResult fw = m_pg.query("SELECT component, version, t FROM bmuhistory.firmware WHERE visit_uid = $1::uuid",
                                     PgParams().add(v.uid));
            if (!fw.ok())
                return serverFailed();
            for (int i = 0; i < fw.rows(); ++i) {
                putFirmware.bind(1, id).bind(2, fw.text(i, 0)).bind(3, fw.text(i, 1)).bind(4, fw.int64(i, 2));
                if (!putFirmware.run())
                    return false;
            }

            // Skips the fetch when the file holds at least the server's count. For example, local
            // 120 and server 120 skip it. Local 120 and server 150 fetch all of the visit's
            // cycles, and the 120 already held are ignored.
            if (have >= v.snapshots)
                continue;
            // The visit's cycles with their towers, one row per tower, in time order.
            qint64 snapshotId = 0;
            QString lastUid;
            // The LEFT JOIN keeps cycles without towers, and the ordering makes each cycle's tower
            // rows follow it. The time range on both tables limits the partitions read to the
            // visit's span.
            if (!pullRows(
                "SELECT s.uid, s.t, s.state, s.towers, s.fault_bits, s.fault_towers, s.offline_towers, s.device_clock, "
                "s.soc, s.soh, s.voltage, s.battery_voltage, s.current, s.max_cell, s.min_cell, s.max_temp, s.min_temp, "
                "w.tower, w.state, w.soc, w.soh, w.voltage, w.battery_voltage, w.current, w.max_cell, w.min_cell, "
                "w.max_temp, w.min_temp, w.cells_per_module, w.sensors_per_module, w.modules, w.voltages, "
                "w.temperatures FROM bmuhistory.snapshot s LEFT JOIN bmuhistory.tower w ON w.site_id = s.site_id "
                "AND w.t = s.t AND w.snapshot_uid = s.uid AND w.t BETWEEN $3 AND $4 "
                "WHERE s.site_id = $1 AND s.visit_uid = $2::uuid AND s.t BETWEEN $3 AND $4 ORDER BY s.t, s.uid, w.tower",
                PgParams().add(serverSite).add(v.uid).add(v.started).add(v.ended), [&](const PgResult &r) {
                    const QString uid = r.text(0, 0);
                    // A new UUID starts a new cycle: its snapshot row and system values are
                    // written once, before its towers.
                    if (uid != lastUid) {
                        lastUid = uid;
                        addSnapshot.bind(1, id).bind(2, localSite).bind(3, r.int64(0, 1)).bindOptional(4, optionalOf(r, 0, 2));
                        addSnapshot.bind(5, r.int64(0, 3)).bind(6, r.int64(0, 4)).bind(7, r.int64(0, 5));
                        addSnapshot.bind(8, r.int64(0, 6)).bindOptional(9, optionalOf(r, 0, 7)).bind(10, uid);
                        if (!addSnapshot.run())
                            return false;
                        // One change means the cycle was inserted. Zero means the file already had
                        // it, and snapshotId 0 then skips its tower rows too.
                        snapshotId = sqlite3_changes(db()) == 1 ? sqlite3_last_insert_rowid(db()) : 0;
                        if (!snapshotId)
                            return true; // the file has it already
                        ++counts.snapshots;
                        // Device 0 takes the snapshot's state (column 2) and its nine values
                        // (columns 8 to 16).
                        addValue.bind(1, localSite).bind(2, qint64(0)).bind(3, r.int64(0, 1)).bind(4, snapshotId);
                        addValue.bindOptional(5, optionalOf(r, 0, 2));
                        for (int c = 0; c < 9; ++c)
                            addValue.bindOptional(6 + c, optionalOf(r, 0, 8 + c));
                        if (!addValue.run())
                            return false;
                    }
                    // A NULL tower comes from the LEFT JOIN for a cycle with no tower rows.
                    if (!snapshotId || r.isNull(0, 17))
                        return true;
                    const qint64 tower = r.int64(0, 17);
                    addValue.bind(1, localSite).bind(2, tower).bind(3, r.int64(0, 1)).bind(4, snapshotId);
                    // The tower's state and nine values are columns 18 to 27, bound to parameters
                    // 5 to 14.
                    for (int c = 0; c < 10; ++c)
                        addValue.bindOptional(5 + c, optionalOf(r, 0, 18 + c));
                    addCells.bind(1, snapshotId).bind(2, tower).bind(3, r.int64(0, 28)).bind(4, r.int64(0, 29));
                    addCells.bind(5, r.int64(0, 30)).bindBlob(6, r.bytes(0, 31)).bindBlob(7, r.bytes(0, 32));
                    if (!addValue.run() || !addCells.run())
                        return false;
                    return true;
                }))
                return false;
        }

        // Events: every one the file has not stored for this site (the same content is stored once).
        {
            LocalStatement addEvent(db(), "INSERT OR IGNORE INTO event (site_id, source, stamp, code, data, time, "
                                          "visit_id, origin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
            if (!addEvent.ok())
                return false;
            if (!pullRows(
                "SELECT source, stamp, code, data, time, visit_uid FROM bmuhistory.event WHERE site_id = $1 "
                "ORDER BY time, id",
                PgParams().add(serverSite), [&](const PgResult &r) {
                    addEvent.bind(1, localSite).bind(2, r.int64(0, 0)).bindBlob(3, r.bytes(0, 1));
                    addEvent.bind(4, r.int64(0, 2)).bindBlob(5, r.bytes(0, 3)).bindOptional(6, optionalOf(r, 0, 4));
                    // An event points at a visit only when the file holds that visit; otherwise
                    // its visit is NULL.
                    const qint64 visit = r.isNull(0, 5) ? 0 : localVisit.value(r.text(0, 5));
                    if (visit)
                        addEvent.bind(7, visit);
                    else
                        addEvent.bindNull(7);
                    // The server's id as origin keeps pushEvents, which sends only events with an
                    // empty origin, from sending it back.
                    addEvent.bind(8, m_serverId);
                    if (!addEvent.run())
                        return false;
                    counts.events += sqlite3_changes(db());
                    return true;
                }))
                return false;
        }

        // Actions of the other laptops' visits.
        {
            LocalStatement addAction(db(), "INSERT OR IGNORE INTO action (visit_id, site_id, t, kind, target, "
                                           "value_before, value_after, outcome, detail, role, uid) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
            if (!addAction.ok())
                return false;
            if (!pullRows(
                "SELECT uid, visit_uid, t, kind, target, value_before, value_after, outcome, detail, role "
                "FROM bmuhistory.action WHERE site_id = $1 ORDER BY t, uid",
                PgParams().add(serverSite), [&](const PgResult &r) {
                    const QString visitUid = r.text(0, 1);
                    const qint64 visit = localVisit.value(visitUid);
                    // Actions of visits the file does not hold, or of its own visits, are skipped.
                    if (!visit || ours.contains(visitUid))
                        return true;
                    addAction.bind(1, visit).bind(2, localSite).bind(3, r.int64(0, 2));
                    // Server columns 3 to 9 (kind through role) go to parameters 4 to 10.
                    for (int c = 3; c <= 9; ++c)
                        addAction.bind(1 + c, r.text(0, c));
                    addAction.bind(11, r.text(0, 0));
                    if (!addAction.run())
                        return false;
                    counts.actions += sqlite3_changes(db());
                    return true;
                }))
                return false;
        }
        return true;
    });
    if (!ok)
        return false;
    m_result.counts.sites += counts.sites;
    m_result.counts.visits += counts.visits;
    m_result.counts.snapshots += counts.snapshots;
    m_result.counts.events += counts.events;
    m_result.counts.actions += counts.actions;
    SyncProgress p;
    p.step = SyncProgress::Step::Sites;
    p.site = serial;
    // Progress for a pulled site reports the cycles added to the file.
    p.done = counts.snapshots;
    return !stopped(p);
}

// ---------------------------------------------------------------------------
// The public calls
// ---------------------------------------------------------------------------

TeamSync::TeamSync(const QString &historyPath) : m_path(historyPath) {}

TeamSync::~TeamSync() = default;

// The steps run in order, and the first failure ends the push. Sites and visits must come first,
// because the later steps need the server site ids and the sync_visit rows made there. The push
// time is written only after every step has succeeded.
SyncResult TeamSync::push(const SyncOptions &options)
{
    Impl x(m_path, options);
    if (!x.openFile() || !x.connect() || !x.checkServer(true))
        return x.result();
    if (!x.pushSitesAndVisits() || !x.pushSnapshots() || !x.pushEvents() || !x.pushActions())
        return x.result();
    x.writeMeta(kMetaLastPush, QDateTime::currentMSecsSinceEpoch());
    return x.result();
}

SyncResult TeamSync::pull(const SyncOptions &options, const QString &serial)
{
    Impl x(m_path, options);
    if (!x.openFile() || !x.connect() || !x.checkServer(true))
        return x.result();
    QStringList serials;
    // siteKey gives the stored form of a serial, or empty when the text is not one.
    const QString asked = HistoryStore::siteKey(serial);
    if (!serial.isEmpty()) {
        if (asked.isEmpty()) {
            x.fail(SyncResult::Failure::File, QStringLiteral("%1 is not a serial number.").arg(serial));
            return x.result();
        }
        serials << asked;
    } else {
        // Without a serial, every real site the file knows is pulled; sites only on the server are
        // not.
        LocalStatement s(x.db(), "SELECT serial FROM site WHERE stand_in = 0 AND serial IS NOT NULL AND serial <> '' "
                                 "ORDER BY serial");
        if (!s.ok()) {
            x.fileFailed(QStringLiteral("read"));
            return x.result();
        }
        while (s.step() == SQLITE_ROW)
            serials << s.text(0);
    }
    for (const QString &sn : qAsConst(serials)) {
        // asked is true only for an explicit serial, so a missing site is noted only then.
        if (!x.pullSite(sn, !serial.isEmpty()))
            return x.result();
    }
    x.writeMeta(kMetaLastPull, QDateTime::currentMSecsSinceEpoch());
    return x.result();
}

// Needs no history file. It connects and migrates directly, without checkServer's test that the
// role owns the schema.
SyncResult TeamSync::migrateServer(const SyncOptions &options)
{
    Impl x(m_path, options);
    if (!x.connect())
        return x.result();
    x.migrate();
    return x.result();
}

// Opens the file for queries only. A missing file or missing keys leave the defaults of LastSync.
LastSync TeamSync::lastSync() const
{
    LastSync out;
    HistoryStore store;
    HistoryStore::Options o;
    o.mode = HistoryStore::Mode::Query;
    if (!store.open(m_path, o))
        return out;
    LocalStatement s(store.handle(), "SELECT key, value FROM meta WHERE key IN (?1, ?2, ?3)");
    if (!s.ok())
        return out;
    s.bind(1, QString::fromLatin1(kMetaLastPush)).bind(2, QString::fromLatin1(kMetaLastPull));
    s.bind(3, QString::fromLatin1(kMetaServer));
    while (s.step() == SQLITE_ROW) {
        const QString key = s.text(0);
        if (key == QLatin1String(kMetaLastPush))
            out.push = s.int64(1);
        else if (key == QLatin1String(kMetaLastPull))
            out.pull = s.int64(1);
        else
            out.server = s.text(1);
    }
    return out;
}

} // namespace History
