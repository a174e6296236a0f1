// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historystore.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSysInfo>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "history/trendreduce.h"

// All debug and warning output of the store goes to this category, so Qt's logging rules can show
// or hide it on its own.
Q_LOGGING_CATEGORY(lcHistory, "bmu.history")

namespace History {

// ---------------------------------------------------------------------------
// A prepared statement of the store's cache. Made by prepare(); reset and its
// bindings cleared when it goes out of scope, so the next user finds it clean.
// ---------------------------------------------------------------------------
class HistoryStore::Statement
{
public:
    // Wraps a handle that the cache in m_statements owns. The wrapper never finalizes it, it only
    // resets it, so the cached handle stays usable until closeConnection() finalizes every entry.
    explicit Statement(sqlite3_stmt *s) : m_s(s) {}
    // Moving empties the source, so when prepare() returns by value only one wrapper resets the
    // shared handle.
    Statement(Statement &&o) noexcept : m_s(o.m_s) { o.m_s = nullptr; }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    // Resetting ends any half-read result set. Clearing the bindings turns every parameter back to
    // NULL, so a parameter the next user leaves unbound is stored as NULL and not as the previous
    // caller's value; recordSnapshot() relies on this for state and device_clock.
    ~Statement()
    {
        if (m_s) {
            sqlite3_reset(m_s);
            sqlite3_clear_bindings(m_s);
        }
    }

    // False when prepare() failed or no file is open. Every caller checks this before binding or
    // stepping, because the calls below would otherwise get a null handle.
    bool ok() const { return m_s != nullptr; }
    sqlite3_stmt *get() const { return m_s; }
    Statement &bind(int i, qint64 v)
    {
        sqlite3_bind_int64(m_s, i, v);
        return *this;
    }
    Statement &bind(int i, int v)
    {
        sqlite3_bind_int(m_s, i, v);
        return *this;
    }
    Statement &bind(int i, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text. That copy is needed because
        // utf8 is destroyed when this call returns.
        sqlite3_bind_text(m_s, i, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
        return *this;
    }
    /// The bytes must stay valid until the statement has run.
    Statement &bindBlob(int i, const void *data, int size)
    {
        // SQLITE_STATIC copies nothing, hence the rule above. A null pointer would bind SQL NULL,
        // which the NOT NULL blob columns reject, so an empty blob is bound from "" instead: a
        // tower with no temperatures stores a zero-length blob.
        sqlite3_bind_blob(m_s, i, size > 0 ? data : "", size, SQLITE_STATIC);
        return *this;
    }
    Statement &bindNull(int i)
    {
        sqlite3_bind_null(m_s, i);
        return *this;
    }
    Statement &bindOptional(int i, const std::optional<qint64> &v)
    {
        // An empty optional stores NULL, e.g. a visit whose clock offset is not known yet; the
        // query side reads it back with optional().
        return v ? bind(i, *v) : bindNull(i);
    }
    // Gives SQLITE_ROW per row, SQLITE_DONE at the end, or an extended error code, since
    // openFile() turns extended codes on.
    int step() { return sqlite3_step(m_s); }

    qint64 int64(int c) const { return sqlite3_column_int64(m_s, c); }
    int integer(int c) const { return sqlite3_column_int(m_s, c); }
    double real(int c) const { return sqlite3_column_double(m_s, c); }
    bool isNull(int c) const { return sqlite3_column_type(m_s, c) == SQLITE_NULL; }
    QString text(int c) const
    {
        // The pointer is fetched before the byte count, as SQLite requires. The count keeps any
        // embedded zero bytes, and a NULL column gives a null QString.
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_s, c));
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(m_s, c)) : QString();
    }
    QByteArray blob(int c) const
    {
        const void *p = sqlite3_column_blob(m_s, c);
        // Copied at once, because the column's pointer is only valid until the next step or reset
        // of the statement.
        return p ? QByteArray(static_cast<const char *>(p), sqlite3_column_bytes(m_s, c)) : QByteArray();
    }
    std::optional<qint64> optional(int c) const
    {
        // NULL becomes nullopt, so a stored 0 stays distinct from a missing value.
        return isNull(c) ? std::nullopt : std::optional<qint64>(int64(c));
    }

private:
    sqlite3_stmt *m_s;
};

namespace {

// --- the schema, one step per version ----------------------------------------------

// Version 1: the first history file.
const char *const kSchemaStep1 = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY NOT NULL,
  value
);
CREATE TABLE site (
  id INTEGER PRIMARY KEY,
  serial TEXT UNIQUE,
  stand_in INTEGER NOT NULL DEFAULT 0,
  label TEXT NOT NULL DEFAULT '',
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE TABLE visit (
  id INTEGER PRIMARY KEY,
  site_id INTEGER NOT NULL REFERENCES site(id),
  started INTEGER NOT NULL,
  ended INTEGER NOT NULL,
  closed INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL DEFAULT '',
  program TEXT NOT NULL DEFAULT '',
  clock_offset_ms INTEGER
);
CREATE INDEX visit_by_site ON visit(site_id, started);
CREATE TABLE snapshot (
  id INTEGER PRIMARY KEY,
  visit_id INTEGER NOT NULL REFERENCES visit(id),
  site_id INTEGER NOT NULL REFERENCES site(id),
  t INTEGER NOT NULL,
  state INTEGER,
  towers INTEGER NOT NULL DEFAULT 0,
  fault_bits INTEGER NOT NULL DEFAULT 0,
  fault_towers INTEGER NOT NULL DEFAULT 0,
  offline_towers INTEGER NOT NULL DEFAULT 0,
  device_clock INTEGER
);
CREATE INDEX snapshot_by_site ON snapshot(site_id, t);
CREATE INDEX snapshot_by_visit ON snapshot(visit_id);
CREATE TABLE value (
  site_id INTEGER NOT NULL,
  device INTEGER NOT NULL,
  t INTEGER NOT NULL,
  snapshot_id INTEGER NOT NULL REFERENCES snapshot(id),
  state INTEGER,
  soc INTEGER,
  soh INTEGER,
  voltage INTEGER,
  battery_voltage INTEGER,
  current INTEGER,
  max_cell INTEGER,
  min_cell INTEGER,
  max_temp INTEGER,
  min_temp INTEGER,
  PRIMARY KEY (site_id, device, t, snapshot_id)
) WITHOUT ROWID;
CREATE TABLE cells (
  snapshot_id INTEGER NOT NULL REFERENCES snapshot(id),
  tower INTEGER NOT NULL,
  cells_per_module INTEGER NOT NULL,
  sensors_per_module INTEGER NOT NULL,
  modules INTEGER NOT NULL,
  voltages BLOB NOT NULL,
  temperatures BLOB NOT NULL,
  PRIMARY KEY (snapshot_id, tower)
) WITHOUT ROWID;
CREATE TABLE firmware (
  visit_id INTEGER NOT NULL REFERENCES visit(id),
  component TEXT NOT NULL,
  version TEXT NOT NULL,
  t INTEGER NOT NULL,
  PRIMARY KEY (visit_id, component)
) WITHOUT ROWID;
CREATE TABLE event (
  id INTEGER PRIMARY KEY,
  site_id INTEGER NOT NULL REFERENCES site(id),
  source INTEGER NOT NULL,
  stamp BLOB NOT NULL,
  code INTEGER NOT NULL,
  data BLOB NOT NULL,
  time INTEGER,
  visit_id INTEGER REFERENCES visit(id),
  UNIQUE (site_id, source, stamp, code, data)
);
CREATE INDEX event_by_time ON event(site_id, time);
CREATE TABLE action (
  id INTEGER PRIMARY KEY,
  visit_id INTEGER NOT NULL REFERENCES visit(id),
  site_id INTEGER NOT NULL REFERENCES site(id),
  t INTEGER NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  value_before TEXT NOT NULL DEFAULT '',
  value_after TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT ''
);
CREATE INDEX action_by_visit ON action(visit_id);
CREATE INDEX action_by_site ON action(site_id);
)sql";

// A random UUID (version 4) as text, made by SQLite for rows that had none.
#define BMU_SQL_UUID                                                                                         \
    "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' " \
    "|| substr('89ab', 1 + (abs(random()) % 4), 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))"

// Version 2: stable identities for the shared history of a team. A visit, a
// snapshot and an action get a UUID when they are recorded (the rows there
// are get one now); an event is known by its content. Visits carry who
// recorded them (laptop and user) and where they came from (origin: empty
// when recorded here, else the id of the server they were pulled from); a
// label carries the time it was set, so that the latest label wins a sync.
// sync_visit holds, per server, how far each visit of this file was pushed.
const char *const kSchemaStep2 =
    "ALTER TABLE visit ADD COLUMN uid TEXT;"
    "ALTER TABLE visit ADD COLUMN laptop TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE visit ADD COLUMN recorded_by TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE visit ADD COLUMN origin TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE snapshot ADD COLUMN uid TEXT;"
    "ALTER TABLE action ADD COLUMN uid TEXT;"
    "ALTER TABLE event ADD COLUMN origin TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE site ADD COLUMN label_time INTEGER NOT NULL DEFAULT 0;"
    "UPDATE visit SET uid = " BMU_SQL_UUID " WHERE uid IS NULL;"
    "UPDATE snapshot SET uid = " BMU_SQL_UUID " WHERE uid IS NULL;"
    "UPDATE action SET uid = " BMU_SQL_UUID " WHERE uid IS NULL;"
    "CREATE UNIQUE INDEX visit_uid ON visit(uid);"
    "CREATE UNIQUE INDEX snapshot_uid ON snapshot(uid);"
    "CREATE UNIQUE INDEX action_uid ON action(uid);"
    // A label changed by setLabel() (which leaves label_time alone) is stamped now.
    "CREATE TRIGGER site_label_time AFTER UPDATE OF label ON site "
    "WHEN NEW.label_time = OLD.label_time AND NEW.label IS NOT OLD.label BEGIN "
    "UPDATE site SET label_time = CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) WHERE id = NEW.id; END;"
    "CREATE TABLE sync_visit ("
    "  server TEXT NOT NULL,"
    "  visit_id INTEGER NOT NULL REFERENCES visit(id) ON DELETE CASCADE,"
    "  sent_ended INTEGER,"
    "  sent_closed INTEGER,"
    "  sent_offset INTEGER,"
    "  snapshots_upto INTEGER NOT NULL DEFAULT 0,"
    "  events_upto INTEGER NOT NULL DEFAULT 0,"
    "  actions_upto INTEGER NOT NULL DEFAULT 0,"
    "  PRIMARY KEY (server, visit_id)"
    ") WITHOUT ROWID;";
#undef BMU_SQL_UUID

/// The steps: element v-1 takes a file from version v-1 to version v.
const char *const kSchemaSteps[] = {kSchemaStep1, kSchemaStep2};
// A schema version without its step, or a step without its version, stops the build. That
// guarantee is what lets migrate() index kSchemaSteps[v - 1] for every v from 1 to kSchemaVersion.
static_assert(sizeof(kSchemaSteps) / sizeof(kSchemaSteps[0]) == HistoryStore::kSchemaVersion,
              "one migration step per schema version");

bool isDamage(int rc)
{
    // With extended result codes on, the low byte is the primary code: SQLITE_IOERR_READ (266) &
    // 0xFF gives SQLITE_IOERR (10). Only corrupt files and files that are not databases count as
    // damage; prepareFile() and fail() act on this by moving the file aside or marking the store
    // Damaged.
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool isBusy(int rc)
{
    // A lock held by another connection. prepareFile() closes quietly in this case instead of
    // stopping, so a later open can try again.
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

/// Errors after which nothing more can be written to the file.
bool stopsRecording(int rc)
{
    // Busy, constraint and other single-statement errors are left out on purpose: for them fail()
    // keeps the store Ready and the next cycle tries again.
    switch (rc & 0xFF) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return true;
    default:
        return false;
    }
}

/// A new identity of a visit, snapshot or action: a random UUID as text.
QString newUid()
{
    // The text form without braces, in the same shape as the ids kSchemaStep2 gives to rows
    // recorded before version 2.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

/// The host name of this laptop, as visits record it.
QString thisLaptop()
{
    // Looked up once per process through the static. beginVisit() uses it only when m_laptop is
    // empty.
    static const QString name = QSysInfo::machineHostName();
    return name;
}

/// The login name of the user running the program.
QString thisUser()
{
    // The first non-empty of USER, LOGNAME and USERNAME, looked up once. When none is set this is
    // empty, and beginVisit() records an empty recorded_by unless m_user was set.
    static const QString name = [] {
        for (const char *var : {"USER", "LOGNAME", "USERNAME"}) {
            const QString v = qEnvironmentVariable(var);
            if (!v.isEmpty())
                return v;
        }
        return QString();
    }();
    return name;
}

QString nowStamp()
{
    // Local time to the second, used in the name of a file moved aside. moveAside() adds a number
    // when two moves fall into the same second.
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

/// A device time (wall-clock fields) as seconds, read as UTC.
qint64 deviceSeconds(const QDateTime &t)
{
    // The device's wall-clock fields are reinterpreted as UTC, so no time zone or daylight shift
    // of the laptop changes them: 10:00 on the device is stored as the seconds of 10:00 UTC.
    // deviceTimeOfSeconds() turns them back the same way.
    return QDateTime(t.date(), t.time(), Qt::UTC).toSecsSinceEpoch();
}

QDateTime deviceTimeOfSeconds(qint64 s)
{
    return QDateTime::fromSecsSinceEpoch(s, Qt::UTC);
}

/// The time stamp of a record (bytes 0..5) as device seconds; nullopt when it is not a date.
std::optional<qint64> recordSeconds(const QByteArray &record)
{
    // A record shorter than six bytes has no full time stamp and gets a NULL time.
    if (record.size() < 6)
        return std::nullopt;
    auto b = [&](int i) { return int(quint8(record.at(i))); };
    // Bytes are read unsigned: year after 2000, month, day, then hour, minute, second. A month of
    // 0 or an hour of 25 makes QDate or QTime invalid. Such a record is stored with NULL time,
    // sorts last in events() and is left out of the counts in sinceLast().
    const QDate d(2000 + b(0), b(1), b(2));
    const QTime t(b(3), b(4), b(5));
    if (!d.isValid() || !t.isValid())
        return std::nullopt;
    return QDateTime(d, t, Qt::UTC).toSecsSinceEpoch();
}

/// Laptop time as device wall-clock seconds: local time of the laptop plus the device's offset.
qint64 laptopToDeviceSeconds(TimeMs laptop, qint64 offsetMs)
{
    // The laptop's milliseconds become local wall-clock fields, read as UTC to match
    // deviceSeconds(), and then the device offset is added. If the laptop shows 14:00:00 and the
    // offset is -90000 ms, the result is the seconds of 13:58:30 read as UTC. The division drops
    // the milliseconds.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(laptop).toLocalTime();
    return (QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch() + offsetMs) / 1000;
}

QByteArray int16Blob(const QVector<qint16> &v)
{
    // Two bytes per value, low byte first, so the blob reads the same on any machine: -2 is 0xFFFE
    // and is stored as FE FF.
    QByteArray b(v.size() * 2, Qt::Uninitialized);
    char *d = b.data();
    for (qint16 x : v) {
        const quint16 u = quint16(x);
        *d++ = char(u & 0xFF);
        *d++ = char(u >> 8);
    }
    return b;
}

QVector<qint16> int16FromBlob(const QByteArray &b)
{
    // An odd trailing byte is dropped, since the size is halved by integer division.
    QVector<qint16> v(b.size() / 2);
    for (int i = 0; i < v.size(); ++i)
        v[i] = qint16(quint16(quint8(b.at(2 * i))) | quint16(quint8(b.at(2 * i + 1)) << 8));
    return v;
}

/// The value expression and scale of each series in the value table. Fixed texts: the
/// series is chosen from this table, never taken from the caller's words.
struct SeriesSql
{
    Series series;
    const char *sql;
    double divisor; ///< tenths are divided by 10 (a division keeps 643 -> 64.3 exact as text)
};

// Each query takes ?1 site, ?2 device, ?3 and ?4 the time range. Rows where the value is NULL are
// left out, so a missing reading leaves a gap in the trend rather than a zero. CellSpread is
// computed by SQLite from the two stored extremes.
const SeriesSql kSeriesSql[] = {
    {Series::Soc, "SELECT t, soc FROM value WHERE site_id = ?1 AND device = ?2 AND t BETWEEN ?3 AND ?4 "
                  "AND soc IS NOT NULL ORDER BY t", 10},
    {Series::Voltage, "SELECT t, voltage FROM value WHERE site_id = ?1 AND device = ?2 AND t BETWEEN ?3 AND ?4 "
                      "AND voltage IS NOT NULL ORDER BY t", 10},
    {Series::Current, "SELECT t, current FROM value WHERE site_id = ?1 AND device = ?2 AND t BETWEEN ?3 AND ?4 "
                      "AND current IS NOT NULL ORDER BY t", 10},
    {Series::MaxTemp, "SELECT t, max_temp FROM value WHERE site_id = ?1 AND device = ?2 AND t BETWEEN ?3 AND ?4 "
                      "AND max_temp IS NOT NULL ORDER BY t", 1},
    {Series::CellSpread, "SELECT t, max_cell - min_cell FROM value WHERE site_id = ?1 AND device = ?2 "
                         "AND t BETWEEN ?3 AND ?4 AND max_cell IS NOT NULL AND min_cell IS NOT NULL ORDER BY t", 1},
    {Series::MaxCell, "SELECT t, max_cell FROM value WHERE site_id = ?1 AND device = ?2 AND t BETWEEN ?3 AND ?4 "
                      "AND max_cell IS NOT NULL ORDER BY t", 1},
    {Series::MinCell, "SELECT t, min_cell FROM value WHERE site_id = ?1 AND device = ?2 AND t BETWEEN ?3 AND ?4 "
                      "AND min_cell IS NOT NULL ORDER BY t", 1},
};

/// How much more often an event code must come since the last visit to be told.
constexpr double kMoreFrequent = 1.25;

} // namespace

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

HistoryStore::HistoryStore() = default;

HistoryStore::~HistoryStore()
{
    // The normal close keeps the checkpoint, so the WAL contents are folded into the file.
    close();
}

QString HistoryStore::siteKey(const QString &serial)
{
    // Surrounding blanks are dropped, so " ABC " and "ABC" name the same site. Any replacement,
    // control, unassigned or surrogate character makes the key empty, and beginVisit() then treats
    // the serial as unreadable.
    const QString key = serial.trimmed();
    for (const QChar c : key) {
        if (c == QChar::ReplacementCharacter || c.category() == QChar::Other_Control
            || c.category() == QChar::Other_NotAssigned || c.category() == QChar::Other_Surrogate)
            return QString();
    }
    return key;
}

QString HistoryStore::takeMessage()
{
    // The message is handed out once and cleared, so the same notice is not shown twice.
    QString m = m_message;
    m_message.clear();
    return m;
}

bool HistoryStore::open(const QString &path, const Options &options)
{
    // Any previous file is closed and every piece of state is reset first, so one store can be
    // reopened on another path. The result is true only when the file is usable in the requested
    // mode; status, m_error and m_message tell why not.
    close();
    m_path = path;
    m_options = options;
    m_message.clear();
    m_error.clear();
    m_fileVersion = 0;

    const QFileInfo info(path);
    if (info.isDir()) {
        m_status = Status::Stopped;
        m_error = QStringLiteral("%1 is a folder").arg(path);
        m_message = QStringLiteral("Site history not recorded: %1 is a folder, not a file.").arg(path);
        return false;
    }
    // Query mode never makes a file. A missing file is refused with m_error set but no message for
    // the user.
    if (options.mode == Mode::Query) {
        if (!info.exists()) {
            m_status = Status::Refused;
            m_error = QStringLiteral("no history file %1").arg(path);
            return false;
        }
        return openFile(false);
    }
    return openFile(true);
}

bool HistoryStore::openFile(bool create)
{
    const QByteArray name = QFile::encodeName(m_path);
    // Only recording may create the file; querying opens it read-only, so reading never changes
    // it.
    const int flags = create ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
    // NOMUTEX drops SQLite's own locking on this connection, so one store must be used from one
    // thread at a time. An empty vfs name selects SQLite's default.
    int rc = sqlite3_open_v2(name.constData(), &m_db, flags | SQLITE_OPEN_NOMUTEX,
                             m_options.vfs.isEmpty() ? nullptr : m_options.vfs.constData());
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 may hand back a connection even when it fails. That connection holds the
        // more exact message and must still be closed.
        m_error = QStringLiteral("%1: %2").arg(m_path, m_db ? QString::fromUtf8(sqlite3_errmsg(m_db))
                                                             : QString::fromUtf8(sqlite3_errstr(rc)));
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = nullptr;
        m_status = create ? Status::Stopped : Status::Refused;
        m_message = create ? QStringLiteral("Recording of the site history stopped: %1 cannot be made or opened "
                                            "(%2). Is the folder writable?")
                                 .arg(m_path, QString::fromUtf8(sqlite3_errstr(rc)))
                           : QString();
        return false;
    }
    // Extended codes let fail() and isDamage() tell kinds of I/O and lock errors apart. The busy
    // timeout makes statements wait for another program's lock instead of failing at once.
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    m_status = Status::Ready;
    if (prepareFile())
        return true;
    // prepareFile() may itself have set a status (Refused, Closed, Damaged, ReadOnlyNewer) and a
    // message. Only when it left the status at Ready does this generic shutdown apply.
    if (m_status == Status::Ready) {
        // Opened, but it could not be made ready (made, migrated, set up): nothing is recorded.
        closeConnection();
        m_status = create ? Status::Stopped : Status::Refused;
        if (m_message.isEmpty())
            m_message = QStringLiteral("Recording of the site history stopped: %1").arg(m_error);
    }
    return false;
}

namespace {

// The value of the meta row 'application' that marks a file as written by this program.
constexpr char kApplication[] = "bmutool site history";
// Sentinels of readVersion(). Both are below any real version, which is at least 1, so callers
// must test for them before comparing with kSchemaVersion; prepareFile() and migrate() do.
constexpr int kForeignMeta = -2;
constexpr int kUnreadableVersion = -1;

} // namespace

// Returns 0 when there is no meta table, kForeignMeta when meta has no matching 'application' row,
// and kUnreadableVersion when a statement fails (with *rc set) or the 'schema' row is missing, not
// an integer, or outside 1..999999.
int HistoryStore::readVersion(int *rc)
{
    *rc = SQLITE_OK;
    {
        // The inner scope ends this statement, which resets it, before the next one runs.
        Statement s = prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
        if (!s.ok()) {
            *rc = lastRc();
            return kUnreadableVersion;
        }
        const int r = s.step();
        if (r != SQLITE_ROW) {
            *rc = r;
            return kUnreadableVersion;
        }
        if (s.integer(0) == 0)
            return 0;
    }
    Statement s = prepare("SELECT key, value, typeof(value) FROM meta WHERE key IN ('application', 'schema')");
    if (!s.ok()) {
        *rc = lastRc();
        return kUnreadableVersion;
    }
    bool ours = false;
    int version = kUnreadableVersion;
    int r;
    // Both rows are read whatever their order. The typeof test refuses a schema stored as text
    // such as '2'.
    while ((r = s.step()) == SQLITE_ROW) {
        if (s.text(0) == QLatin1String("application"))
            ours = s.text(1) == QLatin1String(kApplication);
        else if (s.text(2) == QLatin1String("integer") && s.int64(1) >= 1 && s.int64(1) < 1000000)
            version = int(s.int64(1));
    }
    if (r != SQLITE_DONE) {
        *rc = r;
        return kUnreadableVersion;
    }
    if (!ours)
        return kForeignMeta;
    return version;
}

bool HistoryStore::prepareFile()
{
    const bool record = m_options.mode == Mode::Record;
    QStringList tables;
    int rc = SQLITE_OK;
    {
        // An empty list of tables means a newly made or empty file, which is taken as version 0.
        Statement s = prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
        if (!s.ok()) {
            rc = lastRc();
        } else {
            while ((rc = s.step()) == SQLITE_ROW)
                tables << s.text(0);
            if (rc == SQLITE_DONE)
                rc = SQLITE_OK;
        }
    }
    int version = 0;
    if (rc == SQLITE_OK && !tables.isEmpty())
        version = readVersion(&rc);

    // Damage, or a file that is ours with an unreadable schema. When recording, the file is moved
    // aside and openFile(true) makes a fresh one, running prepareFile() again on it; a query store
    // only refuses.
    if (isDamage(rc) || (rc == SQLITE_OK && version == kUnreadableVersion)) {
        const QString why = rc != SQLITE_OK ? QString::fromUtf8(sqlite3_errstr(rc))
                                            : QStringLiteral("its schema version cannot be read");
        if (!record) {
            m_error = QStringLiteral("%1 is damaged: %2").arg(m_path, why);
            m_message = QStringLiteral("%1 is damaged (%2).").arg(m_path, why);
            closeConnection();
            m_status = Status::Refused;
            return false;
        }
        return moveAside(why) && openFile(true);
    }
    if (rc != SQLITE_OK) {
        fail(QStringLiteral("reading %1").arg(m_path), rc);
        closeConnection();
        // A lock leaves the store Closed, so a later open can try again. Other read errors stop a
        // recording store or refuse a query store.
        m_status = isBusy(rc) ? Status::Closed : (record ? Status::Stopped : Status::Refused);
        m_message = QStringLiteral("Site history: %1 cannot be read (%2).").arg(m_path, m_error);
        return false;
    }
    // A file with tables but no meta table, or with a meta table of another application, is never
    // written to or migrated.
    if (version == kForeignMeta || (!tables.isEmpty() && !tables.contains(QStringLiteral("meta")))) {
        closeConnection();
        m_status = Status::Refused;
        m_error = QStringLiteral("%1 is a database of another program").arg(m_path);
        m_message = QStringLiteral("%1 is not a site history file (it holds the tables of another program); the "
                                   "site history is not recorded into it. Choose another file.")
                        .arg(m_path);
        return false;
    }

    if (version > kSchemaVersion) {
        // Written by a newer program: read it, never change it.
        m_message = QStringLiteral("%1 was written by a newer version of the program (schema %2; this one knows "
                                   "up to %3). It is opened read-only and nothing is recorded into it.")
                        .arg(m_path)
                        .arg(version)
                        .arg(kSchemaVersion);
        // A recording store reopens the file read-only with the mode switched to Query. The
        // message is saved and put back so the notice survives the reopen.
        if (record) {
            closeConnection();
            const QString message = m_message;
            m_options.mode = Mode::Query;
            if (!openFile(false))
                return false;
            m_message = message;
        }
        m_fileVersion = version;
        m_status = Status::ReadOnlyNewer;
        return true;
    }

    if (!record) {
        // Query mode never migrates, so it refuses both an empty file and an older schema.
        if (tables.isEmpty() || version < kSchemaVersion) {
            closeConnection();
            m_status = Status::Refused;
            m_error = tables.isEmpty() ? QStringLiteral("%1 holds no site history").arg(m_path)
                                       : QStringLiteral("%1 has the older schema %2: record into it once to bring "
                                                        "it up to date")
                                             .arg(m_path)
                                             .arg(version);
            return false;
        }
        m_fileVersion = version;
        return true;
    }

    // Recording: WAL (set when the file is made; kept), foreign keys, the size limit.
    bool wal = false;
    {
        Statement s = prepare("PRAGMA journal_mode");
        // journal_mode reports the current mode. WAL is kept in the file itself, so it is set only
        // when the file does not have it yet.
        wal = s.ok() && s.step() == SQLITE_ROW && s.text(0).compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    }
    if (!wal && !exec("PRAGMA journal_mode = WAL"))
        return false;
    // foreign_keys is a setting of the connection, not of the file, so it is turned on at every
    // open; mergeStandIn()'s final DELETE depends on it.
    if (!exec("PRAGMA foreign_keys = ON") || !exec("PRAGMA synchronous = NORMAL"))
        return false;
    if (m_options.maxPages > 0) {
        // Once the file reaches this many pages, writes fail with SQLITE_FULL, which fail()
        // reports as the size limit being reached.
        const QByteArray pragma = "PRAGMA max_page_count = " + QByteArray::number(m_options.maxPages);
        if (!exec(pragma.constData()))
            return false;
    }
    // Runs only when the file is older than this program. A newer file already returned above.
    if (version < kSchemaVersion && !migrate())
        return false;
    // migrate() may already have set m_fileVersion from a file another program brought up to date;
    // max keeps the higher value.
    if (m_status == Status::Ready)
        m_fileVersion = std::max(m_fileVersion, kSchemaVersion);
    return m_status == Status::Ready || m_status == Status::ReadOnlyNewer;
}

bool HistoryStore::migrate()
{
    // In one write transaction, reading the version again inside it: another
    // program may have made or migrated the file since it was opened.
    return inTransaction(QStringLiteral("bringing %1 up to date").arg(m_path), [this]() -> int {
        int rc = SQLITE_OK;
        const int version = readVersion(&rc);
        if (rc != SQLITE_OK)
            return rc;
        // A file that turned foreign or unreadable between the open and this lock is reported as
        // SQLITE_CORRUPT. fail() then marks the store Damaged, which startOver() can act on.
        if (version < 0)
            return SQLITE_CORRUPT;
        if (version >= kSchemaVersion) {
            m_fileVersion = version;
            return SQLITE_OK;
        }
        // A file at version 1 runs only kSchemaSteps[1]. A new file at version 0 runs both: step 1
        // makes the tables, step 2 alters them.
        for (int v = version + 1; v <= kSchemaVersion; ++v) {
            // Each step is a text of several statements run in order. An error ends the lambda,
            // and inTransaction() rolls back every step, so a file is never left half migrated.
            rc = sqlite3_exec(m_db, kSchemaSteps[v - 1], nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK)
                return rc;
        }
        // key is meta's primary key, so REPLACE overwrites existing rows and leaves exactly one
        // 'application' and one 'schema' row.
        Statement s = prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('application', ?1), ('schema', ?2)");
        if (!s.ok())
            return lastRc();
        s.bind(1, QString::fromLatin1(kApplication)).bind(2, kSchemaVersion);
        rc = s.step();
        if (rc != SQLITE_DONE)
            return rc;
        m_fileVersion = kSchemaVersion;
        return SQLITE_OK;
    });
}

void HistoryStore::closeConnection(bool checkpoint)
{
    // A damaged file is closed as it is: its journal goes with it, nothing is copied into it.
    if (m_db && !checkpoint)
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Cached statements are finalized before the close, so the connection really closes. The visit
    // and firmware caches are cleared because their ids belong to the file being closed.
    for (sqlite3_stmt *s : qAsConst(m_statements))
        sqlite3_finalize(s);
    m_statements.clear();
    m_visitSite.clear();
    m_storedFirmware.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void HistoryStore::close()
{
    closeConnection();
    m_status = Status::Closed;
}

bool HistoryStore::moveAside(const QString &why)
{
    closeConnection(false);
    // Names become <path>.damaged-<stamp>, then <path>.damaged-<stamp>-2, -3 and so on while such
    // a file exists.
    QString target = m_path + QStringLiteral(".damaged-") + nowStamp();
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = m_path + QStringLiteral(".damaged-") + nowStamp() + QStringLiteral("-%1").arg(n);
    QFile file(m_path);
    if (!file.rename(target)) {
        m_status = Status::Stopped;
        m_error = QStringLiteral("%1 is damaged (%2) and cannot be moved aside: %3").arg(m_path, why, file.errorString());
        m_message = QStringLiteral("Recording of the site history stopped: %1 is damaged (%2) and cannot be moved "
                                   "aside (%3). It was left as it is.")
                        .arg(m_path, why, file.errorString());
        return false;
    }
    // The journal files belong to the damaged file: a new file must not pick them up.
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        QFile journal(m_path + suffix);
        // Each journal is renamed next to the moved file, or deleted if it cannot be renamed. Only
        // when both fail does recording stop, since a new file must not start from the old
        // journal.
        if (journal.exists() && !journal.rename(target + suffix) && !journal.remove()) {
            m_status = Status::Stopped;
            m_message = QStringLiteral("Recording of the site history stopped: %1 was damaged (%2) and moved aside "
                                       "to %3, but its journal %4 cannot be moved (%5).")
                            .arg(m_path, why, target, journal.fileName(), journal.errorString());
            return false;
        }
    }
    qCWarning(lcHistory) << "damaged history file moved aside:" << m_path << "->" << target << why;
    m_message = QStringLiteral("%1 is damaged (%2): it was moved aside to %3 and a new history file was started.")
                    .arg(m_path, why, target);
    // Closed, so the openFile() that follows starts from a clean state.
    m_status = Status::Closed;
    return true;
}

bool HistoryStore::startOver()
{
    // Only a recording store that fail() marked Damaged may start over. The reason of the damage
    // stays in m_error and is reused in the names and messages.
    if (m_status != Status::Damaged || m_options.mode != Mode::Record)
        return false;
    return moveAside(m_error) && openFile(true);
}

// ---------------------------------------------------------------------------
// Plumbing
// ---------------------------------------------------------------------------

int HistoryStore::lastRc() const
{
    // With no connection, SQLITE_MISUSE is returned so callers still get a code that is not OK.
    return m_db ? sqlite3_extended_errcode(m_db) : SQLITE_MISUSE;
}

HistoryStore::Statement HistoryStore::prepare(const char *sql)
{
    if (!m_db)
        return Statement(nullptr);
    // A reference into the cache: the first call with this text prepares it with the persistent
    // hint, and later calls reuse the handle. On failure the entry is removed, so the next call
    // tries again, and m_error holds SQLite's words.
    sqlite3_stmt *&s = m_statements[sql];
    if (!s && sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_finalize(s);
        s = nullptr;
        m_statements.remove(sql);
        return Statement(nullptr);
    }
    return Statement(s);
}

bool HistoryStore::exec(const char *sql)
{
    if (!m_db)
        return false;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    // fail() always returns false, so this is true only for SQLITE_OK.
    return rc == SQLITE_OK || fail(QString::fromLatin1(sql), rc);
}

bool HistoryStore::fail(const QString &what, int rc, const QString &words)
{
    QString why = words;
    // "not an error" is SQLite's text for OK, which appears when the message was read after the
    // error was cleared. In that case the connection's current message or the code's generic text
    // is used.
    if (why.isEmpty() || why == QLatin1String("not an error"))
        why = m_db && sqlite3_errcode(m_db) != SQLITE_OK ? QString::fromUtf8(sqlite3_errmsg(m_db))
                                                          : QString::fromUtf8(sqlite3_errstr(rc));
    m_error = QStringLiteral("%1: %2").arg(what, why);
    qCDebug(lcHistory) << "history:" << m_error << rc;
    // Only a recording store that is Ready changes state. Query stores, and stores already stopped
    // or damaged, only keep the error text.
    if (m_options.mode != Mode::Record || m_status != Status::Ready)
        return false;
    if (isDamage(rc)) {
        m_status = Status::Damaged;
        return false;
    }
    if (!stopsRecording(rc))
        return false; // busy or a single failed statement: the next cycle tries again
    QString reason;
    switch (rc & 0xFF) {
    case SQLITE_FULL:
        reason = m_options.maxPages > 0 ? QStringLiteral("the file reached its size limit")
                                        : QStringLiteral("the disk is full");
        break;
    case SQLITE_READONLY:
        reason = QStringLiteral("the file or its folder is read-only");
        break;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        reason = QStringLiteral("the file cannot be opened for writing");
        break;
    default:
        reason = QStringLiteral("the disk reported an error (%1)").arg(QString::fromUtf8(sqlite3_errstr(rc)));
        break;
    }
    m_status = Status::Stopped;
    m_message = QStringLiteral("Recording of the site history stopped: %1 (%2). Live data goes on.").arg(reason, m_path);
    qCWarning(lcHistory) << m_message;
    return false;
}

template<typename F>
bool HistoryStore::inTransaction(const QString &what, F &&work)
{
    // Nothing is begun unless canRecord() allows it. The error text tells a closed store apart
    // from one opened only for reading.
    if (!canRecord()) {
        m_error = m_db ? QStringLiteral("%1: the file is not open for recording").arg(what)
                       : QStringLiteral("%1: no history file is open").arg(what);
        return false;
    }
    // IMMEDIATE takes the write lock at once, waiting up to the busy timeout, so the work reads
    // and writes one consistent state and cannot fail halfway for a lock.
    int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        // The work returns SQLITE_OK or the first error it met. On an error nothing is committed.
        rc = work();
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        // SQLite's words before the rollback replaces them.
        const QString error = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString();
        // Autocommit being off means a transaction is still open after a failed work or COMMIT.
        // When SQLite has already rolled back on its own, no second ROLLBACK is sent.
        if (m_db && !sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        fail(what, rc, error);
        return false;
    }
    return true;
}

namespace {

/// SQLITE_OK when a statement ran to its end, else its error.
int done(int rc)
{
    // ROW counts as success too, so a statement that yields a row on its first step is still taken
    // as having run.
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

} // namespace

// ---------------------------------------------------------------------------
// Recording
// ---------------------------------------------------------------------------

qint64 HistoryStore::siteOf(qint64 visitId)
{
    // Visit-to-site pairs are cached, so recording every poll cycle does not query the visit
    // table. 0 means no such visit, and the callers refuse to record.
    const auto it = m_visitSite.constFind(visitId);
    if (it != m_visitSite.cend())
        return it.value();
    Statement s = prepare("SELECT site_id FROM visit WHERE id = ?1");
    if (!s.ok())
        return 0;
    s.bind(1, visitId);
    if (s.step() != SQLITE_ROW)
        return 0;
    const qint64 site = s.int64(0);
    m_visitSite.insert(visitId, site);
    return site;
}

qint64 HistoryStore::beginVisit(const VisitStart &v)
{
    // An empty key, either no serial or one with unusable characters, takes the branch below that
    // makes a site row of its own.
    const QString key = siteKey(v.serial);
    qint64 visitId = 0;
    qint64 siteId = 0;
    const bool ok = inTransaction(QStringLiteral("beginning a visit"), [&]() -> int {
        int rc;
        if (!key.isEmpty()) {
            {
                Statement find = prepare("SELECT id FROM site WHERE serial = ?1");
                if (!find.ok())
                    return lastRc();
                find.bind(1, key);
                rc = find.step();
                if (rc == SQLITE_ROW)
                    siteId = find.int64(0);
                else if (rc != SQLITE_DONE)
                    return rc;
            }
            if (siteId) {
                // max keeps last_seen from moving back when a visit begins with an earlier clock
                // than one already stored.
                Statement seen = prepare("UPDATE site SET last_seen = max(last_seen, ?2) WHERE id = ?1");
                if (!seen.ok())
                    return lastRc();
                rc = done(seen.bind(1, siteId).bind(2, v.started).step());
                if (rc != SQLITE_OK)
                    return rc;
            } else {
                Statement add = prepare("INSERT INTO site (serial, stand_in, label, first_seen, last_seen) "
                                        "VALUES (?1, 0, '', ?2, ?2)");
                if (!add.ok())
                    return lastRc();
                rc = done(add.bind(1, key).bind(2, v.started).step());
                if (rc != SQLITE_OK)
                    return rc;
                // The rowid of the row just inserted, read inside the same transaction so no other
                // insert comes between.
                siteId = sqlite3_last_insert_rowid(m_db);
            }
        } else {
            // No readable serial number: a stand-in of its own, to be merged into a site later.
            const QString when = QDateTime::fromMSecsSinceEpoch(v.started).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
            Statement add = prepare("INSERT INTO site (serial, stand_in, label, first_seen, last_seen) "
                                    "VALUES (NULL, 1, ?1, ?2, ?2)");
            if (!add.ok())
                return lastRc();
            rc = done(add.bind(1, QStringLiteral("Stand-in: no serial number (%1)").arg(when)).bind(2, v.started).step());
            if (rc != SQLITE_OK)
                return rc;
            siteId = sqlite3_last_insert_rowid(m_db);
        }
        // ended starts equal to started and closed at 0. Snapshots move ended forward and
        // endVisit() sets closed.
        Statement visit = prepare("INSERT INTO visit (site_id, started, ended, closed, role, program, clock_offset_ms, "
                                  "uid, laptop, recorded_by) VALUES (?1, ?2, ?2, 0, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!visit.ok())
            return lastRc();
        visit.bind(1, siteId).bind(2, v.started).bind(3, v.role).bind(4, v.program).bindOptional(5, v.clockOffsetMs);
        // m_laptop and m_user, when set, replace the host and login names found on this machine.
        visit.bind(6, newUid()).bind(7, m_laptop.isEmpty() ? thisLaptop() : m_laptop);
        visit.bind(8, m_user.isEmpty() ? thisUser() : m_user);
        rc = done(visit.step());
        if (rc != SQLITE_OK)
            return rc;
        visitId = sqlite3_last_insert_rowid(m_db);
        return SQLITE_OK;
    });
    if (!ok)
        return 0;
    // The cache is filled only after the commit, so a rolled-back visit never appears in it.
    m_visitSite.insert(visitId, siteId);
    return visitId;
}

bool HistoryStore::endVisit(qint64 visitId, TimeMs at)
{
    const qint64 site = siteOf(visitId);
    if (!site) {
        m_error = QStringLiteral("no visit %1").arg(visitId);
        return false;
    }
    return inTransaction(QStringLiteral("ending a visit"), [&]() -> int {
        // max keeps a later time already written by a snapshot, e.g. when the end time given is
        // earlier than the last poll.
        Statement v = prepare("UPDATE visit SET ended = max(ended, ?2), closed = 1 WHERE id = ?1");
        if (!v.ok())
            return lastRc();
        int rc = done(v.bind(1, visitId).bind(2, at).step());
        if (rc != SQLITE_OK)
            return rc;
        Statement s = prepare("UPDATE site SET last_seen = max(last_seen, ?2) WHERE id = ?1");
        if (!s.ok())
            return lastRc();
        return done(s.bind(1, site).bind(2, at).step());
    });
}

bool HistoryStore::setClockOffset(qint64 visitId, qint64 offsetMs)
{
    // An id with no visit updates no row, and the result is still true.
    return inTransaction(QStringLiteral("storing the clock offset"), [&]() -> int {
        Statement v = prepare("UPDATE visit SET clock_offset_ms = ?2 WHERE id = ?1");
        if (!v.ok())
            return lastRc();
        return done(v.bind(1, visitId).bind(2, offsetMs).step());
    });
}

// Called inside recordSnapshot()'s transaction, so it opens none of its own. The upsert changes a
// row only when the version differs, so t keeps the time a version was first seen during the
// visit.
bool HistoryStore::storeFirmware(qint64 visitId, TimeMs t, const QMap<QString, QString> &firmware)
{
    Statement s = prepare("INSERT INTO firmware (visit_id, component, version, t) VALUES (?1, ?2, ?3, ?4) "
                          "ON CONFLICT (visit_id, component) DO UPDATE SET version = excluded.version, t = excluded.t "
                          "WHERE version <> excluded.version");
    if (!s.ok())
        return false;
    for (auto it = firmware.cbegin(); it != firmware.cend(); ++it) {
        s.bind(1, visitId).bind(2, it.key()).bind(3, it.value()).bind(4, t);
        const int rc = s.step();
        // The statement is reused for the next component, so it is reset before being bound again.
        sqlite3_reset(s.get());
        if (done(rc) != SQLITE_OK)
            return false;
    }
    return true;
}

qint64 HistoryStore::recordSnapshot(qint64 visitId, const Snapshot &snap)
{
    const qint64 site = siteOf(visitId);
    if (!site) {
        m_error = QStringLiteral("no visit %1").arg(visitId);
        return 0;
    }
    qint64 snapshotId = 0;
    // Compared with the last firmware stored for this visit: when every poll reports the same
    // versions, they are written once. After a reopen the cache is empty, so the first snapshot
    // writes again, and the upsert leaves equal versions unchanged.
    const bool firmwareChanged = !snap.firmware.isEmpty() && m_storedFirmware.value(visitId) != snap.firmware;
    const bool ok = inTransaction(QStringLiteral("recording a poll cycle"), [&]() -> int {
        const SystemValues &sys = snap.system;
        {
            Statement s = prepare("INSERT INTO snapshot (visit_id, site_id, t, state, towers, fault_bits, fault_towers, "
                                  "offline_towers, device_clock, uid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
            if (!s.ok())
                return lastRc();
            // The tower count given by the system, or else the number of towers listed. An unbound
            // state (below 0) stays NULL because the bindings were cleared.
            s.bind(1, visitId).bind(2, site).bind(3, snap.time).bind(5, sys.towers > 0 ? sys.towers : snap.towers.size());
            if (sys.state >= 0)
                s.bind(4, sys.state);
            // The fault bits are stored through a signed 64-bit cast; loadSnapshot() casts them
            // back to the same bits.
            s.bind(6, qint64(sys.faultBits)).bind(7, qint64(sys.faultTowers)).bind(8, qint64(sys.offlineTowers));
            if (snap.deviceClock.isValid())
                s.bind(9, deviceSeconds(snap.deviceClock));
            s.bind(10, newUid());
            const int rc = done(s.step());
            if (rc != SQLITE_OK)
                return rc;
            snapshotId = sqlite3_last_insert_rowid(m_db);
        }
        {
            Statement v = prepare("INSERT INTO value (site_id, device, t, snapshot_id, state, soc, soh, voltage, "
                                  "battery_voltage, current, max_cell, min_cell, max_temp, min_temp) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
            if (!v.ok())
                return lastRc();
            v.bind(1, site).bind(3, snap.time).bind(4, snapshotId);
            // The statement is reset but its bindings are not cleared between rows, so state is
            // set to NULL explicitly. Otherwise a tower without a state would inherit the previous
            // row's state.
            auto row = [&](int device, int state, int soc, int soh, int voltage, int battery, int current, int maxCell,
                           int minCell, int maxTemp, int minTemp) {
                v.bind(2, device).bind(6, soc).bind(7, soh).bind(8, voltage).bind(9, battery).bind(10, current);
                v.bind(11, maxCell).bind(12, minCell).bind(13, maxTemp).bind(14, minTemp);
                if (state >= 0)
                    v.bind(5, state);
                else
                    v.bindNull(5);
                const int rc = v.step();
                sqlite3_reset(v.get());
                return done(rc);
            };
            // Device 0 is the system row; each tower is stored under its own number.
            int rc = row(0, sys.state, sys.socTenths, sys.sohTenths, sys.voltageTenths, sys.batteryVoltageTenths,
                         sys.currentTenths, sys.maxCellMv, sys.minCellMv, sys.maxTempC, sys.minTempC);
            for (int i = 0; rc == SQLITE_OK && i < snap.towers.size(); ++i) {
                const TowerValues &t = snap.towers.at(i);
                rc = row(t.number, t.state, t.socTenths, t.sohTenths, t.voltageTenths, t.batteryVoltageTenths,
                         t.currentTenths, t.maxCellMv, t.minCellMv, t.maxTempC, t.minTempC);
            }
            if (rc != SQLITE_OK)
                return rc;
        }
        {
            Statement c = prepare("INSERT INTO cells (snapshot_id, tower, cells_per_module, sensors_per_module, "
                                  "modules, voltages, temperatures) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            if (!c.ok())
                return lastRc();
            c.bind(1, snapshotId);
            for (const TowerValues &t : snap.towers) {
                // voltages lives until this pass of the loop ends, after the step, as the static
                // blob binding requires.
                const QByteArray voltages = int16Blob(t.cellsMv);
                c.bind(2, t.number).bind(3, t.cellsPerModule).bind(4, t.sensorsPerModule).bind(5, t.modules);
                c.bindBlob(6, voltages.constData(), voltages.size());
                c.bindBlob(7, t.temperaturesC.constData(), t.temperaturesC.size());
                const int rc = done(c.step());
                sqlite3_reset(c.get());
                if (rc != SQLITE_OK)
                    return rc;
            }
        }
        {
            // ended only moves forward, so a snapshot with an older time does not shorten the
            // visit.
            Statement v = prepare("UPDATE visit SET ended = ?2 WHERE id = ?1 AND ended < ?2");
            if (!v.ok())
                return lastRc();
            const int rc = done(v.bind(1, visitId).bind(2, snap.time).step());
            if (rc != SQLITE_OK)
                return rc;
        }
        // On a failed firmware write the whole poll cycle rolls back, so no snapshot is left
        // without its firmware.
        if (firmwareChanged && !storeFirmware(visitId, snap.time, snap.firmware))
            return lastRc();
        return SQLITE_OK;
    });
    if (!ok)
        return 0;
    // The cache is updated only after the commit, so a failed cycle writes the firmware again next
    // time.
    if (firmwareChanged)
        m_storedFirmware.insert(visitId, snap.firmware);
    return snapshotId;
}

int HistoryStore::recordEvents(qint64 visitId, const QVector<EventRecord> &events)
{
    const qint64 site = siteOf(visitId);
    if (!site) {
        m_error = QStringLiteral("no visit %1").arg(visitId);
        return -1;
    }
    // Returns how many records were new, or -1 when nothing could be stored.
    int stored = 0;
    const bool ok = inTransaction(QStringLiteral("storing log records"), [&]() -> int {
        stored = 0;
        Statement s = prepare("INSERT OR IGNORE INTO event (site_id, source, stamp, code, data, time, visit_id) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!s.ok())
            return lastRc();
        for (const EventRecord &e : events) {
            // Records of fewer than 7 bytes lack a code byte and are skipped without counting.
            if (e.record.size() < 7)
                continue;
            // Pads with zeros or cuts to exactly 32 bytes: stamp in bytes 0..5, code in byte 6,
            // data in bytes 7..31.
            const QByteArray record = e.record.leftJustified(32, '\0', true);
            s.bind(1, site).bind(2, e.source).bindBlob(3, record.constData(), 6);
            s.bind(4, int(quint8(record.at(6)))).bindBlob(5, record.constData() + 7, 25);
            const std::optional<qint64> time = recordSeconds(record);
            if (time)
                s.bind(6, *time);
            else
                s.bindNull(6);
            s.bind(7, visitId);
            const int rc = done(s.step());
            sqlite3_reset(s.get());
            if (rc != SQLITE_OK)
                return rc;
            // A duplicate is ignored by the UNIQUE constraint and changes no row. Reading the same
            // 50 log records again therefore returns 0.
            stored += sqlite3_changes(m_db);
        }
        return SQLITE_OK;
    });
    return ok ? stored : -1;
}

qint64 HistoryStore::recordAction(qint64 visitId, const Action &a)
{
    const qint64 site = siteOf(visitId);
    if (!site) {
        m_error = QStringLiteral("no visit %1").arg(visitId);
        return 0;
    }
    qint64 id = 0;
    const bool ok = inTransaction(QStringLiteral("recording an action"), [&]() -> int {
        Statement s = prepare("INSERT INTO action (visit_id, site_id, t, kind, target, value_before, value_after, "
                              "outcome, detail, role, uid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        if (!s.ok())
            return lastRc();
        // Kind and outcome are stored as names, which actions() turns back into values.
        s.bind(1, visitId).bind(2, site).bind(3, a.time).bind(4, actionKindName(a.kind)).bind(5, a.target);
        s.bind(6, a.before).bind(7, a.after).bind(8, outcomeName(a.outcome)).bind(9, a.detail).bind(10, a.role);
        s.bind(11, newUid());
        const int rc = done(s.step());
        id = sqlite3_last_insert_rowid(m_db);
        return rc;
    });
    return ok ? id : 0;
}

// ---------------------------------------------------------------------------
// Editing
// ---------------------------------------------------------------------------

bool HistoryStore::setLabel(qint64 siteId, const QString &label)
{
    bool found = false;
    const bool ok = inTransaction(QStringLiteral("changing a label"), [&]() -> int {
        // Leaving label_time unchanged lets the trigger of kSchemaStep2 stamp the change with the
        // current time.
        Statement s = prepare("UPDATE site SET label = ?2 WHERE id = ?1");
        if (!s.ok())
            return lastRc();
        const int rc = done(s.bind(1, siteId).bind(2, label).step());
        // Exactly one changed row tells that the site exists. An unknown id commits nothing and
        // returns false with m_error set.
        found = sqlite3_changes(m_db) == 1;
        return rc;
    });
    if (ok && !found)
        m_error = QStringLiteral("no site %1").arg(siteId);
    return ok && found;
}

bool HistoryStore::mergeStandIn(qint64 standIn, qint64 into)
{
    const std::optional<SiteInfo> from = siteById(standIn);
    const std::optional<SiteInfo> to = siteById(into);
    // Only a site without a serial may be merged, and only into another existing site.
    if (!from || !to || standIn == into || !from->standIn) {
        m_error = !from || !to ? QStringLiteral("no such site")
                 : standIn == into ? QStringLiteral("a site cannot be merged into itself")
                                   : QStringLiteral("only a stand-in site can be merged into another site");
        return false;
    }
    // Every reference to the old site is moved before it is deleted. The DELETE comes last because
    // foreign keys are on and would refuse a site still referenced. Events are copied with OR
    // IGNORE and then deleted, because a record held by both sites would break the UNIQUE
    // constraint on an UPDATE.
    static const char *const steps[] = {
        "UPDATE visit SET site_id = ?2 WHERE site_id = ?1",
        "UPDATE snapshot SET site_id = ?2 WHERE site_id = ?1",
        "UPDATE value SET site_id = ?2 WHERE site_id = ?1",
        "INSERT OR IGNORE INTO event (site_id, source, stamp, code, data, time, visit_id) "
        "SELECT ?2, source, stamp, code, data, time, visit_id FROM event WHERE site_id = ?1 ORDER BY id",
        "DELETE FROM event WHERE site_id = ?1",
        "UPDATE action SET site_id = ?2 WHERE site_id = ?1",
        "UPDATE site SET first_seen = min(first_seen, (SELECT first_seen FROM site WHERE id = ?1)), "
        "last_seen = max(last_seen, (SELECT last_seen FROM site WHERE id = ?1)) WHERE id = ?2",
        "DELETE FROM site WHERE id = ?1",
    };
    // All steps share one transaction, so a failure leaves both sites as they were.
    const bool ok = inTransaction(QStringLiteral("merging a stand-in site"), [&]() -> int {
        for (const char *sql : steps) {
            Statement s = prepare(sql);
            if (!s.ok())
                return lastRc();
            const int rc = done(s.bind(1, standIn).bind(2, into).step());
            if (rc != SQLITE_OK)
                return rc;
        }
        return SQLITE_OK;
    });
    // Visits may now belong to another site, so the cache is cleared whatever the outcome and is
    // rebuilt from the file.
    m_visitSite.clear();
    return ok;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

namespace {

// Eight columns in the order siteFrom() reads them. The last seen time also counts the latest
// visit end, so ongoing visits show up even before last_seen is updated.
const char *const kSiteColumns =
    "SELECT s.id, s.serial, s.stand_in, s.label, s.first_seen, "
    "max(s.last_seen, coalesce((SELECT max(ended) FROM visit WHERE site_id = s.id), 0)), "
    "coalesce((SELECT towers FROM snapshot WHERE site_id = s.id ORDER BY t DESC LIMIT 1), 0), "
    "(SELECT count(*) FROM visit WHERE site_id = s.id) FROM site s ";

} // namespace

namespace {

template<typename S>
SiteInfo siteFrom(const S &s)
{
    SiteInfo i;
    i.id = s.int64(0);
    i.serial = s.text(1);
    i.standIn = s.integer(2) != 0;
    i.label = s.text(3);
    i.firstSeen = s.int64(4);
    i.lastSeen = s.int64(5);
    i.towers = s.integer(6);
    i.visits = s.integer(7);
    return i;
}

} // namespace

QList<SiteInfo> HistoryStore::sites()
{
    // Column 6 is the last seen time, so the most recently seen site comes first, and ties follow
    // the id.
    static const QByteArray sql = QByteArray(kSiteColumns) + "ORDER BY 6 DESC, s.id";
    QList<SiteInfo> out;
    Statement s = prepare(sql.constData());
    if (!s.ok())
        return out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        out << siteFrom(s);
    if (rc != SQLITE_DONE)
        fail(QStringLiteral("listing the sites"), rc);
    return out;
}

std::optional<SiteInfo> HistoryStore::siteById(qint64 id)
{
    static const QByteArray sql = QByteArray(kSiteColumns) + "WHERE s.id = ?1";
    Statement s = prepare(sql.constData());
    if (!s.ok())
        return std::nullopt;
    s.bind(1, id);
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    return siteFrom(s);
}

std::optional<SiteInfo> HistoryStore::findSite(const QString &key)
{
    // "#12" looks up site id 12. "#" followed by anything that is not a number finds nothing.
    if (key.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        const qint64 id = key.mid(1).toLongLong(&ok);
        return ok ? siteById(id) : std::nullopt;
    }
    static const QByteArray sql = QByteArray(kSiteColumns) + "WHERE s.serial = ?1";
    Statement s = prepare(sql.constData());
    if (!s.ok())
        return std::nullopt;
    // The key is cleaned the same way as when recording, so spaces around a typed serial still
    // match.
    s.bind(1, siteKey(key));
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    return siteFrom(s);
}

QList<VisitInfo> HistoryStore::visits(qint64 siteId)
{
    QList<VisitInfo> out;
    Statement s = prepare("SELECT v.id, v.site_id, v.started, v.ended, v.closed, v.role, v.program, v.clock_offset_ms, "
                          "(SELECT count(*) FROM snapshot WHERE visit_id = v.id), "
                          "(SELECT count(*) FROM event WHERE visit_id = v.id), "
                          "(SELECT count(*) FROM action WHERE visit_id = v.id), "
                          "coalesce(v.uid, ''), v.laptop, v.recorded_by, v.origin <> '' "
                          "FROM visit v WHERE v.site_id = ?1 ORDER BY v.started, v.id");
    if (!s.ok())
        return out;
    s.bind(1, siteId);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        VisitInfo v;
        v.id = s.int64(0);
        v.siteId = s.int64(1);
        v.started = s.int64(2);
        v.ended = s.int64(3);
        v.closed = s.integer(4) != 0;
        v.role = s.text(5);
        v.program = s.text(6);
        v.clockOffsetMs = s.optional(7);
        v.snapshots = s.integer(8);
        v.events = s.integer(9);
        v.actions = s.integer(10);
        v.uid = s.text(11);
        v.laptop = s.text(12);
        v.user = s.text(13);
        // A visit with a non-empty origin was pulled from a server, not recorded here.
        v.pulled = s.integer(14) != 0;
        out << v;
    }
    if (rc != SQLITE_DONE)
        fail(QStringLiteral("listing the visits"), rc);
    return out;
}

QVector<TrendPoint> HistoryStore::trend(const TrendQuery &q)
{
    const SeriesSql *series = nullptr;
    // Only series listed in kSeriesSql have a query; any other gives an empty trend, as does a
    // range whose start is after its end.
    for (const SeriesSql &s : kSeriesSql) {
        if (s.series == q.series)
            series = &s;
    }
    if (!series || q.from > q.to)
        return {};

    // The span of the stored points in the range: the buckets cover what is there.
    TimeMs first = 0;
    TimeMs last = 0;
    {
        // The first and last stored times inside the range. The buckets then span the data itself:
        // a one-day range holding one hour of values is split over that hour only.
        Statement s = prepare("SELECT t FROM value WHERE site_id = ?1 AND device = ?2 AND t >= ?3 AND t <= ?4 "
                              "ORDER BY t LIMIT 1");
        if (!s.ok())
            return {};
        s.bind(1, q.siteId).bind(2, q.tower).bind(3, q.from).bind(4, q.to);
        if (s.step() != SQLITE_ROW)
            return {};
        first = s.int64(0);
    }
    {
        Statement s = prepare("SELECT t FROM value WHERE site_id = ?1 AND device = ?2 AND t >= ?3 AND t <= ?4 "
                              "ORDER BY t DESC LIMIT 1");
        if (!s.ok())
            return {};
        s.bind(1, q.siteId).bind(2, q.tower).bind(3, q.from).bind(4, q.to);
        if (s.step() != SQLITE_ROW)
            return {};
        last = s.int64(0);
    }

    Statement s = prepare(series->sql);
    if (!s.ok())
        return {};
    // first and last lie inside from..to, so the same rows are selected.
    s.bind(1, q.siteId).bind(2, q.tower).bind(3, first).bind(4, last);
    const double divisor = series->divisor;
    QVector<TrendPoint> out;
    int rc;
    // Zero or fewer points asks for every stored value without reduction.
    if (q.points <= 0) {
        while ((rc = s.step()) == SQLITE_ROW)
            out.append({s.int64(0), double(s.int64(1)) / divisor});
    } else {
        // MinMaxReducer gets the exact span of the stored data and the number of points asked for.
        MinMaxReducer reducer(first, last, q.points);
        while ((rc = s.step()) == SQLITE_ROW)
            reducer.add(s.int64(0), double(s.int64(1)) / divisor);
        out = reducer.finish();
    }
    if (rc != SQLITE_DONE) {
        fail(QStringLiteral("reading a trend"), rc);
        return {};
    }
    return out;
}

QList<EventInfo> HistoryStore::events(const EventQuery &q)
{
    QList<EventInfo> out;
    // A negative source or code means any. A NULL bound (?4 or ?5 left unbound) means no limit on
    // that side. Events without a time sort last.
    Statement s = prepare("SELECT id, source, stamp, code, data, time, visit_id FROM event "
                          "WHERE site_id = ?1 AND (?2 < 0 OR source = ?2) AND (?3 < 0 OR code = ?3) "
                          "AND (?4 IS NULL OR time >= ?4) AND (?5 IS NULL OR time <= ?5) "
                          "ORDER BY time IS NULL, time, id LIMIT ?6");
    if (!s.ok())
        return out;
    // A limit of -1 means no limit to SQLite.
    s.bind(1, q.siteId).bind(2, q.source).bind(3, q.code).bind(6, q.limit > 0 ? qint64(q.limit) : qint64(-1));
    if (q.from.isValid())
        s.bind(4, deviceSeconds(q.from));
    if (q.to.isValid())
        s.bind(5, deviceSeconds(q.to));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        EventInfo e;
        e.id = s.int64(0);
        e.source = s.integer(1);
        e.code = s.integer(3);
        // The 32-byte record is rebuilt from its three stored parts in recording order: stamp,
        // code, data.
        e.record = s.blob(2) + char(e.code) + s.blob(4);
        if (!s.isNull(5))
            e.time = deviceTimeOfSeconds(s.int64(5));
        e.visitId = s.int64(6);
        out << e;
    }
    if (rc != SQLITE_DONE)
        fail(QStringLiteral("reading the events"), rc);
    return out;
}

QList<ActionInfo> HistoryStore::actions(qint64 visitId)
{
    QList<ActionInfo> out;
    Statement s = prepare("SELECT id, visit_id, t, kind, target, value_before, value_after, outcome, detail, role "
                          "FROM action WHERE visit_id = ?1 ORDER BY t, id");
    if (!s.ok())
        return out;
    s.bind(1, visitId);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        ActionInfo a;
        a.id = s.int64(0);
        a.visitId = s.int64(1);
        a.time = s.int64(2);
        // A kind name this program does not know is shown as SettingsWrite.
        a.kind = actionKindFromName(s.text(3)).value_or(ActionKind::SettingsWrite);
        a.target = s.text(4);
        a.before = s.text(5);
        a.after = s.text(6);
        a.outcome = s.text(7);
        a.detail = s.text(8);
        a.role = s.text(9);
        out << a;
    }
    if (rc != SQLITE_DONE)
        fail(QStringLiteral("reading the actions"), rc);
    return out;
}

QMap<QString, QString> HistoryStore::firmware(qint64 visitId)
{
    QMap<QString, QString> out;
    Statement s = prepare("SELECT component, version FROM firmware WHERE visit_id = ?1");
    if (!s.ok())
        return out;
    s.bind(1, visitId);
    while (s.step() == SQLITE_ROW)
        out.insert(s.text(0), s.text(1));
    return out;
}

std::optional<Snapshot> HistoryStore::snapshotAt(qint64 siteId, TimeMs before)
{
    qint64 id = 0;
    {
        // The latest snapshot at or before the time. id breaks a tie between two snapshots of the
        // same millisecond.
        Statement s = prepare("SELECT id FROM snapshot WHERE site_id = ?1 AND t <= ?2 ORDER BY t DESC, id DESC LIMIT 1");
        if (!s.ok())
            return std::nullopt;
        s.bind(1, siteId).bind(2, before);
        if (s.step() != SQLITE_ROW)
            return std::nullopt;
        id = s.int64(0);
    }
    return loadSnapshot(id);
}

std::optional<Snapshot> HistoryStore::loadSnapshot(qint64 snapshotId)
{
    Snapshot snap;
    qint64 siteId = 0;
    qint64 visitId = 0;
    {
        Statement s = prepare("SELECT sn.t, sn.visit_id, sn.site_id, sn.state, sn.towers, sn.fault_bits, "
                              "sn.fault_towers, sn.offline_towers, sn.device_clock, coalesce(site.serial, '') "
                              "FROM snapshot sn JOIN site ON site.id = sn.site_id WHERE sn.id = ?1");
        if (!s.ok())
            return std::nullopt;
        s.bind(1, snapshotId);
        if (s.step() != SQLITE_ROW)
            return std::nullopt;
        snap.time = s.int64(0);
        visitId = s.int64(1);
        siteId = s.int64(2);
        // NULL state becomes -1, the value recordSnapshot() leaves unstored.
        snap.system.state = s.isNull(3) ? -1 : s.integer(3);
        snap.system.towers = s.integer(4);
        snap.system.faultBits = quint64(s.int64(5));
        snap.system.faultTowers = quint32(s.int64(6));
        snap.system.offlineTowers = quint32(s.int64(7));
        if (!s.isNull(8))
            snap.deviceClock = deviceTimeOfSeconds(s.int64(8));
        snap.serial = s.text(9);
    }
    QMap<int, TowerValues> towers;
    {
        Statement s = prepare("SELECT device, state, soc, soh, voltage, battery_voltage, current, max_cell, min_cell, "
                              "max_temp, min_temp FROM value WHERE site_id = ?1 AND device IN (0, 1, 2, 3, 4, 5, 6) "
                              "AND t = ?2 AND snapshot_id = ?3");
        if (!s.ok())
            return std::nullopt;
        s.bind(1, siteId).bind(2, snap.time).bind(3, snapshotId);
        while (s.step() == SQLITE_ROW) {
            const int device = s.integer(0);
            const int state = s.isNull(1) ? -1 : s.integer(1);
            if (device == 0) {
                SystemValues &v = snap.system;
                v.state = state;
                v.socTenths = s.integer(2);
                v.sohTenths = s.integer(3);
                v.voltageTenths = s.integer(4);
                v.batteryVoltageTenths = s.integer(5);
                v.currentTenths = s.integer(6);
                v.maxCellMv = s.integer(7);
                v.minCellMv = s.integer(8);
                v.maxTempC = s.integer(9);
                v.minTempC = s.integer(10);
            } else {
                // Towers are gathered in a map by number, so the value and cells rows of the same
                // tower end up in one entry, and the towers come out sorted by number.
                TowerValues &t = towers[device];
                t.number = device;
                t.state = state;
                t.socTenths = s.integer(2);
                t.sohTenths = s.integer(3);
                t.voltageTenths = s.integer(4);
                t.batteryVoltageTenths = s.integer(5);
                t.currentTenths = s.integer(6);
                t.maxCellMv = s.integer(7);
                t.minCellMv = s.integer(8);
                t.maxTempC = s.integer(9);
                t.minTempC = s.integer(10);
            }
        }
    }
    {
        Statement s = prepare("SELECT tower, cells_per_module, sensors_per_module, modules, voltages, temperatures "
                              "FROM cells WHERE snapshot_id = ?1");
        if (!s.ok())
            return std::nullopt;
        s.bind(1, snapshotId);
        while (s.step() == SQLITE_ROW) {
            TowerValues &t = towers[s.integer(0)];
            t.number = s.integer(0);
            t.cellsPerModule = s.integer(1);
            t.sensorsPerModule = s.integer(2);
            t.modules = s.integer(3);
            t.cellsMv = int16FromBlob(s.blob(4));
            const QByteArray temps = s.blob(5);
            t.temperaturesC.resize(temps.size());
            // The temperature blob is copied back byte for byte, as recordSnapshot() stored it.
            std::memcpy(t.temperaturesC.data(), temps.constData(), size_t(temps.size()));
        }
    }
    for (const TowerValues &t : qAsConst(towers))
        snap.towers.append(t);
    // The firmware of the snapshot's visit, not of the moment of the snapshot.
    snap.firmware = firmware(visitId);
    return snap;
}

qint64 HistoryStore::count(const QString &table)
{
    // The name is only matched against this list and never put into SQL. An unknown name, or a
    // failed count, gives -1.
    static const char *const tables[] = {"meta", "site", "visit", "snapshot", "value", "cells", "firmware", "event", "action"};
    static const char *const queries[] = {
        "SELECT count(*) FROM meta", "SELECT count(*) FROM site", "SELECT count(*) FROM visit",
        "SELECT count(*) FROM snapshot", "SELECT count(*) FROM value", "SELECT count(*) FROM cells",
        "SELECT count(*) FROM firmware", "SELECT count(*) FROM event", "SELECT count(*) FROM action"};
    for (size_t i = 0; i < sizeof(tables) / sizeof(tables[0]); ++i) {
        if (table == QLatin1String(tables[i])) {
            Statement s = prepare(queries[i]);
            return s.ok() && s.step() == SQLITE_ROW ? s.int64(0) : -1;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Since the last visit
// ---------------------------------------------------------------------------

namespace {

std::optional<SinceLast::Cell> weakestCell(const TowerValues &t)
{
    if (t.cellsMv.isEmpty())
        return std::nullopt;
    // The lowest voltage wins, and the first index wins a tie because the comparison is strict.
    int index = 0;
    for (int i = 1; i < t.cellsMv.size(); ++i) {
        if (t.cellsMv.at(i) < t.cellsMv.at(index))
            index = i;
    }
    SinceLast::Cell c;
    c.index = index;
    c.mv = t.cellsMv.at(index);
    if (t.cellsPerModule > 0) {
        // Module and cell are counted from 1: index 17 with 16 cells per module is module 2, cell
        // 2. With cellsPerModule at 0 the two fields keep their defaults.
        c.module = index / t.cellsPerModule + 1;
        c.cell = index % t.cellsPerModule + 1;
    }
    return c;
}

/// Highest minus lowest cell, from the cell list when there is one.
std::optional<double> cellSpread(const TowerValues &t)
{
    // From cells of 3300, 3312 and 3295 mV the spread is 17 mV. With no cell list the stored
    // extremes are used, and when both are 0 there is no reading at all.
    if (!t.cellsMv.isEmpty()) {
        const auto [lo, hi] = std::minmax_element(t.cellsMv.cbegin(), t.cellsMv.cend());
        return double(*hi - *lo);
    }
    if (t.maxCellMv || t.minCellMv)
        return double(t.maxCellMv - t.minCellMv);
    return std::nullopt;
}

// The pointer points into the optional's snapshot and is valid only while that snapshot lives.
const TowerValues *towerOf(const std::optional<Snapshot> &s, int number)
{
    if (!s)
        return nullptr;
    for (const TowerValues &t : s->towers) {
        if (t.number == number)
            return &t;
    }
    return nullptr;
}

} // namespace

SinceLast HistoryStore::sinceLast(qint64 siteId)
{
    SinceLast out;
    out.siteId = siteId;
    // Connections close to each other form one site visit.
    QList<QList<VisitInfo>> groups;
    TimeMs groupEnd = 0;
    for (const VisitInfo &v : visits(siteId)) {
        // Visits are sorted by start. A visit starting by kSiteVisitGapMs after the latest end so
        // far joins the group; one starting 1 ms later opens a new group.
        if (groups.isEmpty() || v.started > groupEnd + kSiteVisitGapMs) {
            groups.append(QList<VisitInfo>());
            groupEnd = v.ended;
        }
        groups.last().append(v);
        groupEnd = std::max(groupEnd, v.ended);
    }
    if (groups.isEmpty())
        return out;
    // The last group is the current site visit, and the one before it the last visit. A site with
    // a single group has no last visit.
    out.currentVisit = groups.last();
    if (groups.size() >= 2)
        out.lastVisit = groups.at(groups.size() - 2);

    auto endOf = [](const QList<VisitInfo> &g) {
        TimeMs end = 0;
        for (const VisitInfo &v : g)
            end = std::max(end, v.ended);
        return end;
    };
    // The latest known clock offset of the group, or 0 when no connection measured one.
    auto offsetOf = [](const QList<VisitInfo> &g) {
        for (int i = g.size() - 1; i >= 0; --i) {
            if (g.at(i).clockOffsetMs)
                return *g.at(i).clockOffsetMs;
        }
        return qint64(0);
    };
    const TimeMs currentEnd = endOf(out.currentVisit);
    const std::optional<Snapshot> now = snapshotAt(siteId, currentEnd);
    std::optional<Snapshot> then;
    if (!out.lastVisit.isEmpty())
        then = snapshotAt(siteId, endOf(out.lastVisit));

    // Towers: SOH, cell spread and the weakest cell, then and now.
    QList<int> numbers;
    // Tower numbers from both snapshots, so a tower seen only then or only now still gets a row
    // with one side empty.
    const std::optional<Snapshot> *both[] = {&then, &now};
    for (const std::optional<Snapshot> *s : both) {
        if (!*s)
            continue;
        for (const TowerValues &t : (*s)->towers) {
            if (!numbers.contains(t.number))
                numbers << t.number;
        }
    }
    std::sort(numbers.begin(), numbers.end());
    for (int n : qAsConst(numbers)) {
        SinceLast::Tower t;
        t.number = n;
        if (const TowerValues *a = towerOf(then, n)) {
            // SOH is stored in tenths and shown as a percentage: 987 gives 98.7.
            t.soh.then = a->sohTenths / 10.0;
            t.cellSpread.then = cellSpread(*a);
            t.weakestThen = weakestCell(*a);
        }
        if (const TowerValues *b = towerOf(now, n)) {
            t.soh.now = b->sohTenths / 10.0;
            t.cellSpread.now = cellSpread(*b);
            t.weakestNow = weakestCell(*b);
        }
        out.towers << t;
    }
    // Without an earlier visit only the towers can be reported.
    if (out.lastVisit.isEmpty())
        return out;

    // Firmware: the versions at the end of each site visit.
    auto versionsOf = [this](const QList<VisitInfo> &g) {
        QMap<QString, QString> versions;
        for (const VisitInfo &v : g) {
            const QMap<QString, QString> f = firmware(v.id);
            for (auto it = f.cbegin(); it != f.cend(); ++it)
                versions.insert(it.key(), it.value());
        }
        return versions;
    };
    const QMap<QString, QString> before = versionsOf(out.lastVisit);
    const QMap<QString, QString> after = versionsOf(out.currentVisit);
    QStringList components = before.keys();
    for (const QString &c : after.keys()) {
        if (!components.contains(c))
            components << c;
    }
    std::sort(components.begin(), components.end());
    for (const QString &c : qAsConst(components)) {
        // Only a component present in both visits with different versions counts. One added or
        // dropped is not listed.
        if (before.contains(c) && after.contains(c) && before.value(c) != after.value(c))
            out.firmware << SinceLast::Firmware{c, before.value(c), after.value(c)};
    }

    // Events: per source and code, stored up to the end of the last visit and
    // after it (device time), as counts and per day.
    const qint64 split = laptopToDeviceSeconds(endOf(out.lastVisit), offsetOf(out.lastVisit));
    const qint64 nowDevice = laptopToDeviceSeconds(currentEnd, offsetOf(out.currentVisit));
    // Each comparison gives 1 or 0, so the sums count the events on each side of the split.
    // min(time) is the first occurrence of the code.
    Statement s = prepare("SELECT source, code, sum(time <= ?2), sum(time > ?2), min(time) FROM event "
                          "WHERE site_id = ?1 AND time IS NOT NULL GROUP BY source, code ORDER BY source, code");
    if (s.ok()) {
        s.bind(1, siteId).bind(2, split);
        while (s.step() == SQLITE_ROW) {
            SinceLast::EventCount e;
            e.source = s.integer(0);
            e.code = s.integer(1);
            e.before = s.integer(2);
            e.since = s.integer(3);
            // Both spans are at least one day. Ten events over 20 days before the split are 0.5 a
            // day. Three events in the two days since are 1.5 a day, which is above 0.5 ×
            // kMoreFrequent = 0.625, so the code is reported.
            const double daysBefore = std::max(1.0, double(split - s.int64(4)) / 86400.0);
            const double daysSince = std::max(1.0, double(nowDevice - split) / 86400.0);
            e.perDayBefore = e.before / daysBefore;
            e.perDaySince = e.since / daysSince;
            e.isNew = e.before == 0;
            if (e.since > 0 && (e.isNew || e.perDaySince > e.perDayBefore * kMoreFrequent)) {
                EventInfo name;
                name.source = e.source;
                name.code = e.code;
                // The description comes from a record with only the code set, so it depends only
                // on source and code.
                name.record = QByteArray(6, '\0') + char(e.code) + QByteArray(25, '\0');
                e.description = name.row().value(2);
                out.events << e;
            }
        }
    }

    // The actions of every connection of the last site visit, in visit order.
    for (const VisitInfo &v : qAsConst(out.lastVisit))
        out.lastActions << actions(v.id);
    return out;
}

QString statusName(HistoryStore::Status status)
{
    switch (status) {
    case HistoryStore::Status::Closed:
        return QStringLiteral("closed");
    case HistoryStore::Status::Ready:
        return QStringLiteral("ready");
    case HistoryStore::Status::ReadOnlyNewer:
        return QStringLiteral("read-only (newer schema)");
    case HistoryStore::Status::Refused:
        return QStringLiteral("not a history file");
    case HistoryStore::Status::Stopped:
        return QStringLiteral("stopped");
    case HistoryStore::Status::Damaged:
        return QStringLiteral("damaged");
    }
    // Reached only for a value outside the enumeration; it gives an empty name.
    return QString();
}

} // namespace History
