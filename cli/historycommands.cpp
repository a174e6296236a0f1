// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl history: the site history file from the command line.

#include <QCommandLineParser>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

#include "cli/commands.h"
#include "cli/ctlsession.h"
#include "cli/jsonout.h"
#include "history/historystore.h"

using namespace History;

namespace {

/// Description, --help and --history of every history command.
void setUp(QCommandLineParser &p, const char *description)
{
    // The exit codes in this text are the ones the run functions return: ExitOk, ExitUsage for bad
    // arguments or an unknown site, and ExitFile when the file cannot be opened or a change fails.
    p.setApplicationDescription(QString::fromUtf8(description)
                                + "\n\nExit codes: 0 done, 1 bad arguments or no such site, 5 the history file cannot be\n"
                                  "read (or, for label and merge, written).");
    p.addHelpOption();
    // The default value means p.value("history") always gives a path, even without --history, so
    // every command falls back to HistoryStore::defaultFileName() in the current folder.
    p.addOption({"history", "The history file (default: history.sqlite in the current folder).", "file",
                 HistoryStore::defaultFileName()});
}

void addSiteOption(QCommandLineParser &p)
{
    p.addOption({"site", "The site: its serial number, or #ID (stand-ins have no serial number).", "sn"});
}

int usage(const QString &text)
{
    // Prints the reason and returns ExitUsage (1), so a caller can write "return usage(...)" in
    // one step.
    printError(text);
    return ExitUsage;
}

/// Opens the file for reading; false (exit 5) after printing why.
bool openForQuery(HistoryStore &store, const QCommandLineParser &p)
{
    HistoryStore::Options o;
    o.mode = HistoryStore::Mode::Query;
    // When the store leaves no error text, a generic "cannot read" message naming the path is
    // printed, so the user never sees an empty error.
    if (store.open(p.value("history"), o))
        return true;
    printError(store.errorText().isEmpty() ? QString("cannot read %1").arg(p.value("history")) : store.errorText());
    return false;
}

/// Opens an existing file for a change; false (exit 5) after printing why.
bool openForChange(HistoryStore &store, const QCommandLineParser &p)
{
    const QString path = p.value("history");
    // A path that is not an existing regular file is refused before any open, so label and merge
    // act only on a history file that is already there.
    if (!QFileInfo(path).isFile()) {
        printError(QString("no history file %1").arg(path));
        return false;
    }
    // The result of open is not checked; canRecord() decides whether the store can take a change.
    store.open(path);
    if (store.canRecord())
        return true;
    // The store's pending message is preferred, and errorText is the fallback when no message was
    // queued.
    const QString message = store.takeMessage();
    printError(!message.isEmpty() ? message : store.errorText());
    return false;
}

/// The site of --site; exit code 1 when it is missing or unknown.
std::optional<SiteInfo> siteOption(HistoryStore &store, const QCommandLineParser &p, const QString &option = "site")
{
    // An empty value counts as missing, so "--site=" fails with the same "is required" message.
    if (!p.isSet(option) || p.value(option).isEmpty()) {
        printError(QString("--%1 is required").arg(option));
        return std::nullopt;
    }
    // The lookup takes the raw text, which may be a serial number or "#ID" as the --site help
    // says; the same function serves --into through the option parameter.
    const std::optional<SiteInfo> site = store.findSite(p.value(option));
    if (!site)
        printError(QString("no site %1 in %2").arg(p.value(option), p.value("history")));
    return site;
}

/// Opens the file for reading and finds the site of --site: ExitOk, or the
/// exit code after printing why.
int querySite(HistoryStore &store, const QCommandLineParser &p, std::optional<SiteInfo> &site)
{
    if (!openForQuery(store, p))
        return ExitFile;
    site = siteOption(store, p);
    // Open failures give ExitFile (5) and a missing or unknown site gives ExitUsage (1), matching
    // the exit codes printed by --help.
    return site ? ExitOk : ExitUsage;
}

QJsonValue isoTime(TimeMs ms)
{
    // Epoch milliseconds become ISO 8601 text in UTC, so every time in the JSON output is UTC.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

QJsonValue siteJson(const SiteInfo &s)
{
    // The JSON key "lastVisit" carries the field lastSeen.
    return QJsonObject{{"id", double(s.id)},
                       {"serial", s.serial},
                       {"standIn", s.standIn},
                       {"label", s.label},
                       {"firstSeen", isoTime(s.firstSeen)},
                       {"lastVisit", isoTime(s.lastSeen)},
                       {"towers", s.towers},
                       {"visits", s.visits}};
}

QJsonObject visitJson(const VisitInfo &v)
{
    return QJsonObject{{"id", double(v.id)},
                       {"started", isoTime(v.started)},
                       {"ended", isoTime(v.ended)},
                       {"closed", v.closed},
                       {"role", v.role},
                       {"program", v.program},
                       {"clockOffsetS", v.clockOffsetMs ? QJsonValue(double(*v.clockOffsetMs) / 1000.0)
                                                        : QJsonValue(QJsonValue::Null)},
                       {"snapshots", v.snapshots},
                       {"events", v.events},
                       {"actions", v.actions},
                       {"laptop", v.laptop},
                       {"user", v.user},
                       {"pulled", v.pulled}};
}

/**
 * --from / --to: "yyyy-MM-dd" or "yyyy-MM-ddTHH:mm[:ss]"; a date alone means
 * its first (from) or last (to) moment. The fields are returned as they are
 * written; the caller decides whose clock they are.
 */
bool whenOption(const QCommandLineParser &p, const char *name, bool end, QDateTime *out)
{
    // An unset option leaves *out untouched, so the caller's invalid QDateTime means "no bound"
    // and the function still returns true.
    if (!p.isSet(name))
        return true;
    const QString text = p.value(name);
    const QDate day = QDate::fromString(text, "yyyy-MM-dd");
    // A date alone is tried first; with end set it becomes 23:59:59.999 of that day, otherwise
    // 00:00 of that day.
    if (day.isValid()) {
        *out = QDateTime(day, end ? QTime(23, 59, 59, 999) : QTime(0, 0), Qt::UTC);
        return true;
    }
    // The form with seconds is tried before the form without them, so both "THH:mm:ss" and
    // "THH:mm" are accepted.
    QDateTime t = QDateTime::fromString(text, "yyyy-MM-ddTHH:mm:ss");
    if (!t.isValid())
        t = QDateTime::fromString(text, "yyyy-MM-ddTHH:mm");
    if (!t.isValid()) {
        printError(QString("--%1 must be a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM[:SS]").arg(name));
        return false;
    }
    *out = QDateTime(t.date(), t.time(), Qt::UTC);
    return true;
}

/// Wall-clock fields of this computer's local time as laptop time.
TimeMs localMs(const QDateTime &fields)
{
    // The fields are reinterpreted as this computer's local time and turned into epoch
    // milliseconds, which is the laptop time that trend points carry.
    return QDateTime(fields.date(), fields.time(), Qt::LocalTime).toMSecsSinceEpoch();
}

bool intOption(const QCommandLineParser &p, const char *name, int low, int high, int *out)
{
    // An unset option keeps the value already in *out, so query defaults survive; a set value must
    // parse as an integer within low..high inclusive.
    if (!p.isSet(name))
        return true;
    bool ok = false;
    *out = p.value(name).toInt(&ok);
    if (!ok || *out < low || *out > high) {
        printError(QString("--%1 must be a number %2..%3").arg(name).arg(low).arg(high));
        return false;
    }
    return true;
}

QJsonValue optionalNumber(const std::optional<double> &v, int decimals)
{
    if (!v)
        return QJsonValue(QJsonValue::Null);
    // Rounds half away from zero at the given number of decimals: 97.456 with decimals 1 gives f =
    // 10, round(974.56) = 975, and the result is 97.5.
    const double f = std::pow(10.0, decimals);
    return std::round(*v * f) / f;
}

QJsonObject changeJson(const SinceLast::Change &c, int decimals)
{
    // then, now and change are rounded alike, and any of them that is empty becomes JSON null.
    return QJsonObject{{"then", optionalNumber(c.then, decimals)},
                       {"now", optionalNumber(c.now, decimals)},
                       {"change", optionalNumber(c.change(), decimals)}};
}

QJsonValue cellJson(const std::optional<SinceLast::Cell> &c)
{
    // A missing weakest cell is written as null rather than as an empty object.
    if (!c)
        return QJsonValue(QJsonValue::Null);
    return QJsonObject{{"index", c->index}, {"module", c->module}, {"cell", c->cell}, {"mv", c->mv}};
}

QJsonValue siteVisitJson(const QList<VisitInfo> &visits)
{
    // With no visits the whole field is null, which the since-last help describes as "null when
    // there was none".
    if (visits.isEmpty())
        return QJsonValue(QJsonValue::Null);
    QJsonArray ids;
    // The span runs from the earliest start to the latest end. For example, visits started at 1000
    // and 500 ms and ended at 2000 and 1500 ms give started 500 and ended 2000. ended starts at 0
    // because times are epoch milliseconds.
    TimeMs started = visits.first().started;
    TimeMs ended = 0;
    for (const VisitInfo &v : visits) {
        ids.append(double(v.id));
        started = std::min(started, v.started);
        ended = std::max(ended, v.ended);
    }
    return QJsonObject{{"started", isoTime(started)}, {"ended", isoTime(ended)}, {"visits", ids}};
}

} // namespace

int runHistorySites(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl history sites [--history FILE]\n\n"
             "One line per site, the latest visit first:\n"
             "  {\"id\", \"serial\", \"standIn\", \"label\", \"firstSeen\", \"lastVisit\", \"towers\", \"visits\"}\n"
             "Times are UTC (ISO 8601). A stand-in (a system without a readable serial number) has an\n"
             "empty serial and is named by #ID.");
    p.process(args);
    HistoryStore store;
    // A file that cannot be opened for reading ends the command with ExitFile before anything is
    // printed.
    if (!openForQuery(store, p))
        return ExitFile;
    // Sites are printed in the order store.sites() returns them, one JSON object per line.
    for (const SiteInfo &s : store.sites())
        printLine(jsonLine(siteJson(s).toObject()));
    return ExitOk;
}

int runHistoryVisits(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl history visits --site SN [--history FILE]\n\n"
             "One line per visit (connection) of the site, the oldest first:\n"
             "  {\"id\", \"started\", \"ended\", \"closed\", \"role\", \"program\", \"clockOffsetS\", \"snapshots\",\n"
             "   \"events\", \"actions\", \"laptop\", \"user\", \"pulled\"}\n"
             "\"closed\" is false for a visit that was cut short (its end is then its last record);\n"
             "\"clockOffsetS\" is the device clock minus this computer's (null when not read);\n"
             "\"laptop\" and \"user\" recorded the visit; \"pulled\" is true for a visit another laptop\n"
             "recorded, brought in by bmuctl history pull.");
    addSiteOption(p);
    p.process(args);
    HistoryStore store;
    std::optional<SiteInfo> site;
    // querySite has already printed the reason when it returns a code other than ExitOk.
    if (const int code = querySite(store, p, site); code != ExitOk)
        return code;
    for (const VisitInfo &v : store.visits(site->id))
        printLine(jsonLine(visitJson(v)));
    return ExitOk;
}

int runHistoryTrend(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl history trend --site SN --series soc|voltage|current|maxtemp|cellspread|maxcell|mincell\n"
             "                     [--tower N] [--from D --to D] [--points N] [--history FILE]\n\n"
             "One line per point, oldest first: {\"ms\": laptop time in ms since 1970, \"t\": UTC, \"value\": v}.\n"
             "Units: soc %, voltage V (pack), current A, maxtemp °C, cellspread / maxcell / mincell mV.\n"
             "Without --tower the system values (the BMU's), with --tower N those of tower N.\n"
             "--from / --to are dates or times of this computer (YYYY-MM-DD[THH:MM[:SS]]). The series is\n"
             "reduced to at most --points points (default 2000; 0 = every stored point): the range is cut\n"
             "into points/2 buckets and of each the lowest and the highest point are kept.");
    addSiteOption(p);
    p.addOption({"series", "soc, voltage, current, maxtemp, cellspread, maxcell or mincell.", "name"});
    p.addOption({"tower", "Tower 1..6 (default: the system values).", "n"});
    p.addOption({"from", "First day or time.", "date"});
    p.addOption({"to", "Last day or time.", "date"});
    p.addOption({"points", "At most this many points (default 2000, 0 = all).", "n", "2000"});
    p.process(args);

    // The series name is checked before any other option, so a bad --series fails even if the file
    // or site is also wrong.
    const std::optional<Series> series = seriesFromName(p.value("series"));
    if (!series)
        return usage("--series must be soc, voltage, current, maxtemp, cellspread, maxcell or mincell");
    TrendQuery q;
    q.series = *series;
    QDateTime from;
    QDateTime to;
    // --tower is limited to 1..kMaxTowers and --points to 0..10000000. The first bad option stops
    // the chain, so only its message is printed.
    if (!intOption(p, "tower", 1, kMaxTowers, &q.tower) || !intOption(p, "points", 0, 10000000, &q.points)
        || !whenOption(p, "from", false, &from) || !whenOption(p, "to", true, &to))
        return ExitUsage;
    // --from and --to are written in this computer's local time, so they are converted with
    // localMs. Without them q.from and q.to keep the TrendQuery defaults.
    if (from.isValid())
        q.from = localMs(from);
    if (to.isValid())
        q.to = localMs(to);
    // This check runs before the file is opened, so a reversed range costs no file access.
    if (q.from > q.to)
        return usage("--from must not lie after --to");

    HistoryStore store;
    std::optional<SiteInfo> site;
    if (const int code = querySite(store, p, site); code != ExitOk)
        return code;
    q.siteId = site->id;
    QByteArray line;
    for (const TrendPoint &t : store.trend(q)) {
        // The JSON line is built by hand for each point. "ms" is the raw laptop time, "t" is the
        // same instant in UTC with milliseconds, and the value is written with up to 10
        // significant digits.
        line = "{\"ms\":" + QByteArray::number(t.time) + ",\"t\":\""
            + QDateTime::fromMSecsSinceEpoch(t.time, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1() + "\",\"value\":"
            + QByteArray::number(t.value, 'g', 10) + '}';
        printLine(line);
    }
    return ExitOk;
}

int runHistoryEvents(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl history events --site SN [--source N] [--code C] [--from D --to D] [--history FILE]\n\n"
             "One line per stored event of the site, oldest first (device time):\n"
             "  {\"id\", \"source\", \"time\", \"code\", \"description\", \"data\", \"detail\": [...], \"visit\"}\n"
             "\"time\", \"code\", \"description\" and \"data\" are the texts of the logs table, \"detail\" the\n"
             "decoded data bytes; \"visit\" is the visit that read the record first. --from / --to are\n"
             "dates or times of the device clock (YYYY-MM-DD[THH:MM[:SS]]).");
    addSiteOption(p);
    p.addOption({"source", "0 the BMU, 1..6 a tower.", "n"});
    p.addOption({"code", "Event code (decimal).", "c"});
    p.addOption({"from", "First day or time (device clock).", "date"});
    p.addOption({"to", "Last day or time (device clock).", "date"});
    p.process(args);

    EventQuery q;
    // --source is 0..kMaxTowers (0 is the BMU) and --code must fit 0..255. The dates stay as
    // device-clock fields in the query and are not converted to laptop time.
    if (!intOption(p, "source", 0, kMaxTowers, &q.source) || !intOption(p, "code", 0, 255, &q.code)
        || !whenOption(p, "from", false, &q.from) || !whenOption(p, "to", true, &q.to))
        return ExitUsage;
    // The order is compared only when both bounds are given; either bound alone is always
    // accepted.
    if (q.from.isValid() && q.to.isValid() && q.from > q.to)
        return usage("--from must not lie after --to");
    HistoryStore store;
    std::optional<SiteInfo> site;
    if (const int code = querySite(store, p, site); code != ExitOk)
        return code;
    q.siteId = site->id;
    for (const EventInfo &e : store.events(q)) {
        // From the text row, "time", "description" and "data" take columns 0, 2 and 3. The code
        // comes from the numeric field instead, and a shorter row gives empty strings.
        const QStringList row = e.row();
        printLine(jsonLine({{"id", double(e.id)},
                            {"source", e.source},
                            {"time", row.value(0)},
                            {"code", e.code},
                            {"description", row.value(2)},
                            {"data", row.value(3)},
                            {"detail", QJsonArray::fromStringList(e.detail())},
                            {"visit", double(e.visitId)}}));
    }
    return ExitOk;
}

int runHistorySinceLast(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl history since-last --site SN [--history FILE]\n\n"
             "What changed since the last visit, as one JSON line. A site visit is a run of connections\n"
             "less than 4 hours apart; \"lastVisit\" is the one before the latest (null when there was\n"
             "none) and \"currentVisit\" the latest.\n"
             "  \"towers\": per tower \"soh\" (%) and \"cellSpread\" (mV) as {\"then\", \"now\", \"change\"}, and\n"
             "            \"weakestCell\" {\"then\", \"now\"}: {\"module\", \"cell\", \"index\", \"mv\"};\n"
             "  \"firmware\": [{\"component\", \"then\", \"now\"}] versions that changed;\n"
             "  \"events\": [{\"source\", \"code\", \"description\", \"since\", \"before\", \"perDaySince\",\n"
             "              \"perDayBefore\", \"new\"}] codes new or more frequent since the last visit;\n"
             "  \"actions\": the service actions of the last visit.");
    addSiteOption(p);
    p.process(args);
    HistoryStore store;
    std::optional<SiteInfo> site;
    if (const int code = querySite(store, p, site); code != ExitOk)
        return code;
    // All comparison logic lives in sinceLast; this command only turns its result into one JSON
    // line.
    const SinceLast s = store.sinceLast(site->id);

    QJsonArray towers;
    for (const SinceLast::Tower &t : s.towers) {
        QJsonObject weakest{{"then", cellJson(t.weakestThen)}, {"now", cellJson(t.weakestNow)}};
        // SoH is rounded to 0.1 % and the cell spread to whole mV through optionalNumber.
        towers.append(QJsonObject{{"tower", t.number},
                                  {"soh", changeJson(t.soh, 1)},
                                  {"cellSpread", changeJson(t.cellSpread, 0)},
                                  {"weakestCell", weakest}});
    }
    QJsonArray firmware;
    for (const SinceLast::Firmware &f : s.firmware)
        firmware.append(QJsonObject{{"component", f.component}, {"then", f.then}, {"now", f.now}});
    QJsonArray events;
    for (const SinceLast::EventCount &e : s.events) {
        events.append(QJsonObject{{"source", e.source},
                                  {"code", e.code},
                                  {"description", e.description},
                                  {"since", e.since},
                                  {"before", e.before},
                                  {"perDaySince", optionalNumber(e.perDaySince, 3)},
                                  {"perDayBefore", optionalNumber(e.perDayBefore, 3)},
                                  {"new", e.isNew}});
    }
    QJsonArray actions;
    for (const ActionInfo &a : s.lastActions) {
        actions.append(QJsonObject{{"time", isoTime(a.time)},
                                   {"kind", actionKindName(a.kind)},
                                   {"target", a.target},
                                   {"before", a.before},
                                   {"after", a.after},
                                   {"outcome", a.outcome},
                                   {"detail", a.detail},
                                   {"role", a.role}});
    }
    // The whole report is one JSON object printed as a single line, with the site described as in
    // "history sites".
    printLine(jsonLine({{"site", siteJson(*site)},
                        {"lastVisit", siteVisitJson(s.lastVisit)},
                        {"currentVisit", siteVisitJson(s.currentVisit)},
                        {"towers", towers},
                        {"firmware", firmware},
                        {"events", events},
                        {"actions", actions}}));
    return ExitOk;
}

int runHistoryLabel(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl history label --site SN TEXT [--history FILE]\n\n"
             "Sets the label of the site (e.g. \"Smith Road, garage\"; an empty TEXT removes it) and prints\n"
             "{\"site\": id, \"serial\": SN, \"label\": TEXT}.");
    addSiteOption(p);
    p.addPositionalArgument("text", "The label.");
    p.process(args);
    // Exactly one positional argument is required. An empty quoted string still counts as one, and
    // it clears the label.
    if (p.positionalArguments().size() != 1)
        return usage("give the label as one argument (quote it)");
    HistoryStore store;
    // openForChange refuses a missing file, so labelling never starts a new history file.
    if (!openForChange(store, p))
        return ExitFile;
    const std::optional<SiteInfo> site = siteOption(store, p);
    if (!site)
        return ExitUsage;
    const QString label = p.positionalArguments().first();
    if (!store.setLabel(site->id, label)) {
        printError(store.takeMessage().isEmpty() ? store.errorText() : store.message());
        return ExitFile;
    }
    // The label is echoed as given, not read back from the store.
    printLine(jsonLine({{"site", double(site->id)}, {"serial", site->serial}, {"label", label}}));
    return ExitOk;
}

int runHistoryMerge(const QStringList &args)
{
    QCommandLineParser p;
    setUp(p, "bmuctl history merge --site #ID --into SN [--history FILE]\n\n"
             "Moves everything of the stand-in site #ID (a system whose serial number could not be read)\n"
             "into the site SN and removes the stand-in; prints {\"merged\": ID, \"into\": SN}. Only a\n"
             "stand-in can be merged.");
    addSiteOption(p);
    p.addOption({"into", "The site that takes the stand-in's records.", "sn"});
    p.process(args);
    HistoryStore store;
    if (!openForChange(store, p))
        return ExitFile;
    const std::optional<SiteInfo> from = siteOption(store, p);
    if (!from)
        return ExitUsage;
    // --into is looked up like --site, so it also accepts a serial number or "#ID", and it is
    // required.
    const std::optional<SiteInfo> into = siteOption(store, p, "into");
    if (!into)
        return ExitUsage;
    if (!from->standIn || from->id == into->id)
        return usage(QString("%1 is not a stand-in site: only a stand-in can be merged into another site")
                         .arg(p.value("site")));
    // If the merge fails, the store's error text is printed and the command exits with ExitFile.
    if (!store.mergeStandIn(from->id, into->id)) {
        printError(store.errorText());
        return ExitFile;
    }
    printLine(jsonLine({{"merged", double(from->id)}, {"into", into->serial}}));
    return ExitOk;
}
