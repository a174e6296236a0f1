// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QString>

#include <memory>

#include "history/historytypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace History {

/**
 * The site history file: one SQLite database ("history.sqlite") that
 * remembers every system the program has talked to.
 *
 * Tables (schema version kSchemaVersion, the layout in README.md):
 * meta (schema version), site (one per BMU serial number), visit (one per
 * connection), snapshot (a recorded poll cycle), value (the summary row of
 * the system, device 0, and of each tower per snapshot, clustered by site,
 * device and time so that a trend is one range scan), cells (cell voltages
 * as little-endian int16 and temperatures as int8 per tower and snapshot),
 * firmware (the running versions of each visit), event (every log record
 * read, once per site, source and record), action (service actions),
 * sync_visit (how far each visit was pushed to a team's server, TeamSync).
 * Visits, snapshots and actions carry a UUID made when they are recorded
 * (uid), so that every copy of the history knows them as the same rows.
 *
 * The file follows SQLite's rules for a file format: WAL journal (set when
 * the file is made), foreign keys on, a busy timeout so that two programs
 * recording into one file wait for each other, one transaction per unit of
 * work (a cycle, a log page, an action), and every value a bound parameter.
 *
 * Opening:
 * - a missing or empty file is made (Mode::Record) at the current schema;
 *   an older one is migrated step by step;
 * - a file of a newer schema is opened read-only (status ReadOnlyNewer) and
 *   never changed; queries still work;
 * - a file that is not a database or whose meta table is unreadable is
 *   closed, moved aside to "<name>.damaged-<yyyyMMdd-HHmmss>" (with its -wal
 *   and -shm) and a new file is started; message() names the moved file.
 *   Damage SQLite finds later, while writing, sets status Damaged: the
 *   caller (the recorder) calls startOver(), which does the same, and begins
 *   its visit again in the new file;
 * - an SQLite database of another program (tables but no meta) is left
 *   alone: status Refused;
 * - when the file cannot be made or written (read-only folder or file, full
 *   disk, size limit) the store stops recording (status Stopped) with a
 *   message; queries of what is there go on.
 *
 * Mode::Query opens an existing file read-only and never makes, migrates or
 * moves anything.
 *
 * A store is used from one thread at a time (the recorder's worker or the
 * caller's thread); it is not a QObject and emits nothing.
 */
class HistoryStore
{
public:
    /// The schema this program writes.
    static constexpr int kSchemaVersion = 2;
    /// Default file name in the working folder.
    static QString defaultFileName() { return QStringLiteral("history.sqlite"); }
    /// Connections of one site closer than this belong to the same site visit ("since the last visit").
    static constexpr qint64 kSiteVisitGapMs = 4LL * 3600 * 1000;
    /// How long a writer waits for another program's transaction.
    static constexpr int kBusyTimeoutMs = 10000;

    enum class Mode {
        Record, ///< make, migrate and write
        Query,  ///< read an existing file; never change it
    };

    enum class Status {
        Closed,
        Ready,         ///< open; writable in Mode::Record
        ReadOnlyNewer, ///< a newer schema: queries only
        Refused,       ///< not a history file (another program's database), or none in Mode::Query
        Stopped,       ///< recording stopped (file cannot be made or written); queries may go on
        Damaged,       ///< SQLite found the file damaged while writing: startOver() moves it aside
    };

    struct Options
    {
        Mode mode = Mode::Record;
        /// Largest file size in database pages (PRAGMA max_page_count); 0 = no limit.
        int maxPages = 0;
        /// SQLite VFS to open the file through; empty = the default (tests name a failing one).
        QByteArray vfs;
    };

    HistoryStore();
    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    /**
     * Opens (and in Mode::Record makes or migrates) the file. True when the
     * file can be read: status Ready or ReadOnlyNewer (or Stopped after a
     * file that exists could not be written). message() says what the user
     * should know (read-only, moved aside, stopped); errorText() why it failed.
     */
    bool open(const QString &path, const Options &options);
    bool open(const QString &path) { return open(path, Options()); }
    void close();
    /// Moves a damaged file aside and starts a new one (Mode::Record); true when the new one is ready.
    bool startOver();

    Status status() const { return m_status; }
    bool isOpen() const { return m_db != nullptr; }
    /// True while recording is possible.
    bool canRecord() const { return m_db && m_status == Status::Ready && m_options.mode == Mode::Record; }
    QString path() const { return m_path; }
    /// The schema version of the open file.
    int schemaVersion() const { return m_fileVersion; }
    /**
     * The last thing the user must be told, for the message box or standard
     * error: "... was written by a newer version ...", "... is damaged: moved
     * aside to ...", "Recording of the site history stopped: ...". Empty when
     * there is nothing to tell. takeMessage() hands it over once.
     */
    QString message() const { return m_message; }
    QString takeMessage();
    /// Why the last call failed (SQLite's words and the file).
    QString errorText() const { return m_error; }

    /// Who records the visits begun from now on: the laptop's host name and the
    /// user's login name. Empty (the default): this computer and the user running
    /// the program.
    void setRecorder(const QString &laptop, const QString &user)
    {
        m_laptop = laptop;
        m_user = user;
    }

    // --- recording (each one transaction) ----------------------------------------------
    /// Begins a visit of the system with v.serial (a new stand-in site when the
    /// serial is empty or unreadable). Returns the visit id, 0 on failure.
    qint64 beginVisit(const VisitStart &v);
    /// Closes a visit at the given time.
    bool endVisit(qint64 visitId, TimeMs at);
    /// Sets the visit's device clock offset.
    bool setClockOffset(qint64 visitId, qint64 offsetMs);
    /// Records one poll cycle into the visit (its site), with the running
    /// firmware. Returns the snapshot id, 0 on failure.
    qint64 recordSnapshot(qint64 visitId, const Snapshot &s);
    /// Stores the log records the site has not stored yet (same source,
    /// time, code and data are stored once). Returns the number stored, -1 on failure.
    int recordEvents(qint64 visitId, const QVector<EventRecord> &events);
    /// Records a service action. Returns its id, 0 on failure.
    qint64 recordAction(qint64 visitId, const Action &a);

    // --- editing ---------------------------------------------------------------------
    /// Sets the label of a site (any text, kept as it is given).
    bool setLabel(qint64 siteId, const QString &label);
    /**
     * Moves everything of a stand-in site (visits, snapshots, events,
     * actions) into the site `into` and deletes the stand-in. Events the
     * target already has are kept once. Refused (false) when `standIn` is
     * not a stand-in or the two are the same site.
     */
    bool mergeStandIn(qint64 standIn, qint64 into);

    // --- queries ---------------------------------------------------------------------
    QList<SiteInfo> sites();
    /// A site by its serial number, or by "#<id>" (stand-ins have no serial).
    std::optional<SiteInfo> findSite(const QString &key);
    std::optional<SiteInfo> siteById(qint64 id);
    /// The visits of a site, oldest first.
    QList<VisitInfo> visits(qint64 siteId);
    /// A series reduced to at most q.points points: the time range cut into
    /// q.points / 2 buckets, of each the lowest and the highest point in time
    /// order, so that no peak is lost.
    QVector<TrendPoint> trend(const TrendQuery &q);
    /// Stored events of a site, oldest first (device time, then the order they were stored).
    QList<EventInfo> events(const EventQuery &q);
    /// The actions of a visit.
    QList<ActionInfo> actions(qint64 visitId);
    /// The firmware versions last seen in a visit: component -> version.
    QMap<QString, QString> firmware(qint64 visitId);
    /// What changed since the site visit before the latest one.
    SinceLast sinceLast(qint64 siteId);
    /// The latest snapshot of a site up to `before` (inclusive), with its towers and cells.
    std::optional<Snapshot> snapshotAt(qint64 siteId, TimeMs before);
    /// Rows of a table (tests and the file growth benchmark).
    qint64 count(const QString &table);

    /// The SQLite connection (tests).
    sqlite3 *handle() const { return m_db; }

    /// A serial number as the history keys it: trimmed; empty when it has no
    /// printable text (no bytes, only blanks, control characters or bytes that
    /// are not UTF-8), which makes a stand-in site.
    static QString siteKey(const QString &serial);

private:
    class Statement;

    bool openFile(bool create);
    bool prepareFile();
    int readVersion(int *rc);
    bool migrate();
    bool moveAside(const QString &why);
    void closeConnection(bool checkpoint = true);
    bool fail(const QString &what, int rc, const QString &words = QString());
    int lastRc() const;
    Statement prepare(const char *sql);
    bool exec(const char *sql);
    /// Runs work (returning an SQLite result code) in one write transaction;
    /// rolls back and records the failure when anything fails.
    template<typename F>
    bool inTransaction(const QString &what, F &&work);

    qint64 siteOf(qint64 visitId);
    bool storeFirmware(qint64 visitId, TimeMs t, const QMap<QString, QString> &firmware);
    std::optional<Snapshot> loadSnapshot(qint64 snapshotId);

    sqlite3 *m_db = nullptr;
    QString m_path;
    Options m_options;
    Status m_status = Status::Closed;
    int m_fileVersion = 0;
    QString m_message;
    QString m_error;
    QHash<const char *, sqlite3_stmt *> m_statements;
    /// Firmware last stored per visit, so that an unchanged map costs nothing.
    QHash<qint64, QMap<QString, QString>> m_storedFirmware;
    /// Site of each visit this store wrote to.
    QHash<qint64, qint64> m_visitSite;
    QString m_laptop;
    QString m_user;
};

/// The text of a status for messages ("ready", "read-only (newer schema)", ...).
QString statusName(HistoryStore::Status status);

} // namespace History
