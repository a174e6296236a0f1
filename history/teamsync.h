// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "history/historytypes.h"
#include "history/pgconnection.h"

namespace History {

/// What a sync reports while it works (after each batch the server took).
struct SyncProgress
{
    enum class Step {
        Sites,     ///< sites, visits and firmware sent or read
        Snapshots, ///< a batch of poll cycles
        Events,    ///< a batch of log records
        Actions,   ///< service actions
    };
    Step step = Step::Sites;
    QString site;        ///< the serial number the batch belongs to (empty for several)
    qint64 done = 0;     ///< rows of this step done so far
    qint64 total = 0;    ///< rows of this step in this sync (0 when not known)
};
/// "sites", "snapshots", "events", "actions".
QString stepName(SyncProgress::Step step);

struct SyncOptions
{
    PgAddress server;
    /// Poll cycles per batch (one server transaction each); a cut sync loses at most one batch.
    int batchSnapshots = 10000;
    /// Log records or actions per batch.
    int batchRows = 20000;
    /**
     * Called after each batch that reached both sides. Returning false stops
     * the sync there (result stopped): what was sent stays, the next sync
     * goes on from there.
     */
    std::function<bool(const SyncProgress &)> progress;
};

/// Rows new to the receiving side.
struct SyncCounts
{
    int sites = 0;
    int visits = 0;
    qint64 snapshots = 0;
    qint64 events = 0;
    qint64 actions = 0;
};

struct SyncResult
{
    enum class Failure {
        None,
        Address,    ///< the address is refused (a password in it, no TLS to a server not on 127.0.0.1)
        Connection, ///< cannot connect: unreachable, TLS, login
        Schema,     ///< the server's schema is missing, older (and not ours to migrate) or newer
        Server,     ///< the server refused or lost a statement
        File,       ///< the local history file cannot be read or written
        Stopped,    ///< the progress callback stopped it
    };
    Failure failure = Failure::None;
    bool ok() const { return failure == Failure::None; }
    QString error;       ///< what the user should know, in clear words
    QString server;      ///< host:port/database
    SyncCounts counts;   ///< rows the other side did not have (push: the server; pull: the file)
    QStringList notes;   ///< things left alone: stand-in sites not pushed, sites the server does not know
};

/// When this history file last synced, from its meta table.
struct LastSync
{
    TimeMs push = 0;     ///< 0 = never
    TimeMs pull = 0;
    QString server;      ///< host:port/database of the last sync
    TimeMs latest() const { return std::max(push, pull); }
};

/**
 * The shared history of a service team: the local history file synced with
 * a PostgreSQL server the company runs.
 *
 * The local file stays where everything is recorded first; push() sends what
 * the server does not have yet, pull() brings the records other laptops sent.
 * Both are idempotent and order-free: visits, snapshots and actions are known
 * by the UUID they got when they were recorded, events by their content
 * (site serial, source, time stamp, code and data). On the server each batch
 * is one transaction whose rows the server already has are skipped; on the
 * file each site pulled is one transaction, and the visits of this file
 * remember how far they were pushed (sync_visit). A sync cut anywhere (the
 * connection lost, the program killed) leaves both sides consistent and the
 * next one completes it.
 *
 * The server's schema ("bmuhistory") has versioned migrations of its own.
 * migrateServer() makes or migrates it; push() and pull() migrate it too
 * when the connected role owns the schema, and otherwise only check it. A
 * server of a newer schema is refused before anything is written.
 *
 * Every call blocks until it is done (the GUI calls it from a worker thread);
 * one TeamSync is used from one thread at a time.
 */
class TeamSync
{
public:
    /// The server schema this program writes.
    static constexpr int kServerSchemaVersion = 1;
    /// The name of the schema on the server.
    static QString schemaName() { return QStringLiteral("bmuhistory"); }

    explicit TeamSync(const QString &historyPath);
    ~TeamSync();
    TeamSync(const TeamSync &) = delete;
    TeamSync &operator=(const TeamSync &) = delete;

    /// Sends every record of the file the server does not have yet. Stand-in
    /// sites (no serial number) are not sent: merge them into a site first.
    SyncResult push(const SyncOptions &options);
    /**
     * Brings the records of the site with this serial number that other
     * laptops sent into the file (their visits marked as pulled, with who
     * recorded them). An empty serial: every site the file knows.
     */
    SyncResult pull(const SyncOptions &options, const QString &serial = QString());
    /// Makes the server's schema or brings it up to date (a connection of its owner).
    SyncResult migrateServer(const SyncOptions &options);

    /// The last push and pull of the file (0 when never); none when it cannot be read.
    LastSync lastSync() const;

private:
    class Impl;
    QString m_path;
};

} // namespace History
