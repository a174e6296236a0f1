// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl history migrate | push | pull | sync-status: the site history shared
// with a service team on a PostgreSQL server.

#include <QCommandLineParser>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

#include "cli/commands.h"
#include "cli/ctlsession.h"
#include "cli/jsonout.h"
#include "history/historystore.h"
#include "history/teamsync.h"

using namespace History;

namespace {

// Appended to the help text of all four history commands. sync-status takes only this text,
// because it never reaches a server.
const char kExitCodes[] =
    "\n\nExit codes: 0 done, 1 bad arguments or a refused server address, 2 the server cannot be\n"
    "reached or refused the login or its certificate, 4 the server refused (a schema of another\n"
    "version, missing rights), 5 the history file cannot be read or written.";

// Appended after the description of migrate, push and pull, the three commands that take a server
// address.
const char kServerHelp[] =
    "\n\nThe server address is a PostgreSQL URL without a password, postgresql://USER@HOST[:PORT]/DATABASE.\n"
    "The password comes from your password file (~/.pgpass, or the file PGPASSFILE names; one line\n"
    "host:port:database:user:password, chmod 600); the program stores none. Every server but\n"
    "127.0.0.1 is reached over TLS with sslmode=verify-full: --ca-file names the authority that\n"
    "signed the server's certificate (default: ~/.postgresql/root.crt).";

// The address option is "to" for migrate and push and "from" for pull, and each of them also gets
// --ca-file.
void addServerOptions(QCommandLineParser &p, const char *name, const char *what)
{
    p.addOption({name, what, "url"});
    p.addOption({"ca-file", "The certificate authority of the server (PEM).", "pem"});
}

// Turns a sync failure into the exit code that kExitCodes lists. Schema, Server and Stopped all
// give 4, a refused address gives 1, a connection failure gives 2 and a file failure gives 5.
int exitOf(const SyncResult &r)
{
    switch (r.failure) {
    case SyncResult::Failure::None:
        return ExitOk;
    case SyncResult::Failure::Address:
        return ExitUsage;
    case SyncResult::Failure::Connection:
        return ExitConnection;
    case SyncResult::Failure::Schema:
    case SyncResult::Failure::Server:
    case SyncResult::Failure::Stopped:
        return ExitDevice;
    case SyncResult::Failure::File:
        return ExitFile;
    }
    // Reached only with a value outside the named cases.
    return ExitDevice;
}

// sites and visits go in as they are. The other three counts are converted to double, which holds
// whole numbers exactly up to 2^53.
QJsonObject countsJson(const SyncCounts &c)
{
    return QJsonObject{{"sites", c.sites},
                       {"visits", c.visits},
                       {"snapshots", double(c.snapshots)},
                       {"events", double(c.events)},
                       {"actions", double(c.actions)}};
}

/// Options shared by push and pull; false (after printing why) when they are wrong.
bool syncOptions(const QCommandLineParser &p, const char *name, SyncOptions *o)
{
    // An option given empty, as in "--to=", counts as missing, just like no option at all.
    if (!p.isSet(name) || p.value(name).isEmpty()) {
        printError(QString("--%1 is required: the server's address postgresql://USER@HOST[:PORT]/DATABASE").arg(name));
        return false;
    }
    o->server.url = p.value(name);
    o->server.caFile = p.value("ca-file");
    // Without --batch, batchSnapshots keeps the value SyncOptions starts with. Example: "--batch
    // 0" parses but is below 1, and "--batch 10k" does not parse; both end here, and the caller
    // returns exit code 1.
    if (p.isSet("batch")) {
        bool ok = false;
        o->batchSnapshots = p.value("batch").toInt(&ok);
        if (!ok || o->batchSnapshots < 1 || o->batchSnapshots > 1000000) {
            printError("--batch must be a number 1..1000000");
            return false;
        }
    }
    // Progress after each batch that reached both sides: a line at once, so that whoever
    // reads it knows what is safe.
    o->progress = [](const SyncProgress &s) {
        // site is left out when it is empty and total when it is zero or less, so a step with no
        // known total gives only step and done.
        QJsonObject line{{"step", stepName(s.step)}, {"done", double(s.done)}};
        if (!s.site.isEmpty())
            line.insert("site", s.site);
        if (s.total > 0)
            line.insert("total", double(s.total));
        printLine(jsonLine(line));
        // main() makes stdout fully buffered when it is not a terminal. Without this flush a
        // progress line could sit in the 64 KiB buffer until the command ends.
        std::fflush(stdout);
        return true;
    };
    return true;
}

// Prints the one result line on stdout, then the same error or notes as plain text on stderr.
// countsName is "sent" for push and "received" for pull.
int finish(const SyncResult &r, const char *countsName)
{
    QJsonObject line{{"server", r.server}, {countsName, countsJson(r.counts)}};
    // Notes go into the JSON line whether the sync worked or not. On stderr they appear only after
    // a success, where no error is printed.
    if (!r.notes.isEmpty())
        line.insert("notes", QJsonArray::fromStringList(r.notes));
    if (!r.ok())
        line.insert("error", r.error);
    printLine(jsonLine(line));
    if (!r.ok())
        printError(r.error);
    else
        for (const QString &n : r.notes)
            printError(n);
    return exitOf(r);
}

} // namespace

int runHistoryMigrate(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(QString("bmuctl history migrate --to URL [--ca-file PEM]\n\n"
                                        "Makes the shared site history (schema bmuhistory) on the server, or brings it\n"
                                        "up to this program's version. Run it once with the role that is to own the\n"
                                        "schema; technicians' roles get their rights from sql/pg-grant.sql. A schema of\n"
                                        "a newer program is left alone.")
                                + kServerHelp + kExitCodes);
    p.addHelpOption();
    addServerOptions(p, "to", "The server.");
    p.process(args);
    SyncOptions o;
    if (!syncOptions(p, "to", &o))
        return ExitUsage;
    // The empty path names no history file; migrate goes by the server options alone.
    TeamSync sync(QString{});
    const SyncResult r = sync.migrateServer(o);
    // On success it prints the schema version this program makes rather than counts, since migrate
    // moves no records.
    if (r.ok())
        printLine(jsonLine(QJsonObject{{"server", r.server}, {"schema", TeamSync::kServerSchemaVersion}}));
    else
        printError(r.error);
    return exitOf(r);
}

int runHistoryPush(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        QString("bmuctl history push [--history FILE] --to URL [--ca-file PEM] [--batch N]\n\n"
                "Sends the records of the history file the server does not have yet: sites, visits (with the\n"
                "laptop and user that recorded them), poll cycles, log records and service actions. Pushing\n"
                "again sends nothing twice; a push cut short is completed by the next one. Stand-in sites\n"
                "(no serial number) stay local until they are merged into a site.\n"
                "Progress, one line per batch the server took:  {\"step\", \"site\", \"done\", \"total\"}\n"
                "Then:  {\"server\", \"sent\": {\"sites\", \"visits\", \"snapshots\", \"events\", \"actions\"}, \"notes\"}")
        + kServerHelp + kExitCodes);
    p.addHelpOption();
    p.addOption({"history", "The history file (default: history.sqlite in the current folder).", "file",
                 HistoryStore::defaultFileName()});
    addServerOptions(p, "to", "The server.");
    p.addOption({"batch", "Poll cycles per batch (one server transaction each; default 10000).", "n"});
    p.process(args);
    SyncOptions o;
    if (!syncOptions(p, "to", &o))
        return ExitUsage;
    // --history defaults to HistoryStore::defaultFileName(), so the path is empty only when it is
    // given empty.
    TeamSync sync(p.value("history"));
    return finish(sync.push(o), "sent");
}

int runHistoryPull(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        QString("bmuctl history pull [--history FILE] --from URL [--site SN] [--ca-file PEM]\n\n"
                "Brings the records other laptops sent to the server into the history file: the visits of\n"
                "the site (marked as pulled, with the laptop and user that recorded them), their poll cycles,\n"
                "firmware and actions, and the site's log records. Without --site: every site the file knows.\n"
                "Pulling again adds nothing twice. \"since-last\" then counts every technician's visits.\n"
                "Then:  {\"server\", \"received\": {\"sites\", \"visits\", \"snapshots\", \"events\", \"actions\"}, \"notes\"}")
        + kServerHelp + kExitCodes);
    p.addHelpOption();
    p.addOption({"history", "The history file (default: history.sqlite in the current folder).", "file",
                 HistoryStore::defaultFileName()});
    addServerOptions(p, "from", "The server.");
    p.addOption({"site", "The serial number of the site to bring in (also one the file does not know yet).", "sn"});
    p.process(args);
    SyncOptions o;
    if (!syncOptions(p, "from", &o))
        return ExitUsage;
    // Without --site, an empty string goes to pull(). A given value must yield a site key, or the
    // command ends with exit code 1 before any server is reached.
    if (p.isSet("site") && HistoryStore::siteKey(p.value("site")).isEmpty()) {
        printError("--site must be a serial number");
        return ExitUsage;
    }
    TeamSync sync(p.value("history"));
    return finish(sync.pull(o, p.value("site")), "received");
}

int runHistorySyncStatus(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(QString("bmuctl history sync-status [--history FILE]\n\n"
                                        "When the history file last pushed to and pulled from a server:\n"
                                        "  {\"lastPush\", \"lastPull\", \"server\"}   (UTC, null when never)")
                                + kExitCodes);
    p.addHelpOption();
    p.addOption({"history", "The history file (default: history.sqlite in the current folder).", "file",
                 HistoryStore::defaultFileName()});
    p.process(args);
    // The file is opened in Query mode only to prove that it can be read, then closed again before
    // TeamSync reads its sync times. A file that cannot be read therefore ends with exit code 5
    // instead of printing nulls.
    HistoryStore store;
    HistoryStore::Options so;
    so.mode = HistoryStore::Mode::Query;
    if (!store.open(p.value("history"), so)) {
        // Falls back to a message of its own when the store gives no error text.
        printError(store.errorText().isEmpty() ? QString("cannot read %1").arg(p.value("history")) : store.errorText());
        return ExitFile;
    }
    store.close();
    const LastSync last = TeamSync(p.value("history")).lastSync();
    // A time of zero or less means never and becomes null. Any other time becomes UTC ISO text,
    // e.g. 86400000 ms gives "1970-01-02T00:00:00Z".
    auto when = [](TimeMs t) {
        return t > 0 ? QJsonValue(QDateTime::fromMSecsSinceEpoch(t, Qt::UTC).toString(Qt::ISODate))
                     : QJsonValue(QJsonValue::Null);
    };
    printLine(jsonLine(QJsonObject{{"lastPush", when(last.push)},
                                   {"lastPull", when(last.pull)},
                                   {"server", last.server.isEmpty() ? QJsonValue(QJsonValue::Null) : last.server}}));
    return ExitOk;
}
