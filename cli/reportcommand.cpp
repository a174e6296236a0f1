// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl report: one visit's service report, PDF or HTML.

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <memory>

#include "cli/commands.h"
#include "cli/ctlsession.h"
#include "cli/devicereads.h"
#include "cli/historyrecording.h"
#include "history/cyclesnapshot.h"
#include "history/historystore.h"
#include "link/timings.h"
#include "logs/logdecoder.h"
#include "model/systemmodel.h"
#include "report/reportcollect.h"
#include "report/reportwriter.h"
#include "report/visitsource.h"

#ifndef BMU_PROGRAM_VERSION
// Without a defined version, the report's program field reads "bmuctl 0".
#define BMU_PROGRAM_VERSION "0"
#endif

// Runs in this order: check the options and read the thresholds, connect and read the identity,
// poll, pick the log window, read each source's log, finish the history, collect and write the
// report, then print a one-line JSON summary.
int runReport(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl report --host HOST --port PORT [--history FILE] --out FILE.pdf|FILE.html\n\n"
        "Connects, polls one cycle (or --cycles N), reads the event logs of the BMU and of every tower\n"
        "for the last --log-days days (default: since the last visit, at least the days of recurring\n"
        "codes), works out the findings and writes the service report: site and serial number, visit,\n"
        "firmware, system values, a table per tower, the cell overview, trend charts, the findings\n"
        "(section \"Findings\"), the events since the last visit and the actions of this visit.\n"
        "With --history FILE the past visits of the site come from that site history, and this visit\n"
        "is recorded into it. The thresholds of the findings are group [findings] of --settings\n"
        "(default setting.ini in the current folder). The file is replaced only when the new report\n"
        "is complete. Exit 0 written; 1 usage; 2 connection; 3 no answer; 5 the file could not be written.");
    p.addHelpOption();
    CtlSession::addConnectionOptions(p);
    CliHistory::addOption(p);
    p.addOption({"out", "The report file: .pdf or .html.", "file"});
    p.addOption({"cycles", "Complete poll cycles to run (default 1).", "n", "1"});
    p.addOption({"interval-ms", "Poll period in milliseconds (default 10000).", "ms", "10000"});
    p.addOption({"answer-timeout-ms", "Give up when the device does not answer for this long (default 15000).", "ms",
                 "15000"});
    p.addOption({"log-days", "Days of event log to read (default: since the last visit, at least recurDays).", "n"});
    p.addOption({"role", "partner or admin: the visit's role and firmware folder (default partner).", "role",
                 "partner"});
    p.addOption({"dir", "Firmware folder to compare the running firmware with (default: files/ or test/ by role).",
                 "dir"});
    p.addOption({"settings", "The INI file with the [findings] thresholds (default setting.ini).", "file",
                 "setting.ini"});
    p.process(args);

    const QString out = p.value("out");
    Report::Format format;
    // An empty --out and a name formatOf rejects both end with ExitUsage before any connection is
    // made.
    if (out.isEmpty() || !Report::formatOf(out, &format)) {
        printError("--out FILE.pdf or --out FILE.html is required");
        return ExitUsage;
    }
    bool ok = false;
    const int cycles = p.value("cycles").toInt(&ok);
    if (!ok || cycles <= 0) {
        printError("--cycles must be a positive number");
        return ExitUsage;
    }
    const int interval = p.value("interval-ms").toInt(&ok);
    if (!ok || interval <= 0) {
        printError("--interval-ms must be a positive number");
        return ExitUsage;
    }
    // Set as soon as the interval is valid, before the session exists.
    Timings::current().pollPeriodMs = interval;
    const int answerTimeout = p.value("answer-timeout-ms").toInt(&ok);
    if (!ok || answerTimeout <= 0) {
        printError("--answer-timeout-ms must be a positive number");
        return ExitUsage;
    }
    int logDays = -1;
    if (p.isSet("log-days")) {
        logDays = p.value("log-days").toInt(&ok);
        // 0 is accepted: the window then runs from the device's today to the device's today.
        if (!ok || logDays < 0 || logDays > 3650) {
            printError("--log-days must be a number 0..3650");
            return ExitUsage;
        }
    }
    const QString role = p.value("role").toLower();
    if (role != "partner" && role != "admin") {
        printError("--role must be partner or admin");
        return ExitUsage;
    }
    // The capitalised name goes to the history and to the report, while the lower-case role picks
    // the firmware folder.
    const QString roleName = role == "admin" ? QStringLiteral("Admin") : QStringLiteral("Partner");

    QStringList notes;
    // Notes from reading the settings are both printed here and carried into the report through
    // in.notes.
    const Findings::Thresholds thresholds = Findings::Thresholds::read(p.value("settings"), &notes);
    for (const QString &n : notes)
        printError(n);

    CtlSession s;
    // The model of the connected system holds the cycle and the log rows;
    // the report takes them from it as the program does.
    SystemModel &model = s.model();
    Report::VisitSource visit(&model);
    // The counters are read from the engine whenever the visit source calls this. `visit` is
    // declared after `s`, so it is destroyed first, and the captured session never goes away under
    // it.
    visit.setLinkCounters([&s]() -> std::optional<Findings::LinkCounters> {
        const LinkEngine::Health h = s.engine().health();
        return Findings::LinkCounters{h.crcErrors, h.timeouts, h.resends, h.completeCycles};
    });
    if (!s.takeOptions(p))
        return s.exitCode();
    CliHistory history;
    history.take(p, s, roleName);
    // Taken before connecting. It serves both as the reference point of the log window and as the
    // report's visit start.
    const qint64 visitStartMs = CliHistory::now();
    // The three steps short-circuit, and a failure returns the session's own exit code.
    if (!s.open() || !s.learnScrambling() || !history.readIdentity(s))
        return s.exitCode();
    history.beginVisit();

    int exitCode = ExitOk;
    if (!pollCycles(s, cycles, answerTimeout, [](int, const QMap<QString, QVariant> &) {}, &exitCode))
        return exitCode;
    // pollCycles can succeed while the model still holds no complete cycle; that case ends with
    // ExitTimeout.
    if (!visit.hasCycle()) {
        printError("no complete poll cycle");
        return ExitTimeout;
    }
    const History::Snapshot cycle = Report::VisitSource::snapshotOf(model.lastCycle());

    // Which days of logs: since the last visit (from the history), at least the recurrence window.
    std::unique_ptr<History::HistoryStore> store;
    // Opens the history in query mode, and only with --history. When opening fails, the error is
    // printed and `store` stays empty, so the report goes on without past visits. The lambda is
    // called twice: once for the log window and once for collect.
    auto openStore = [&]() {
        if (!p.isSet("history"))
            return;
        store = std::make_unique<History::HistoryStore>();
        History::HistoryStore::Options o;
        o.mode = History::HistoryStore::Mode::Query;
        if (!store->open(p.value("history"), o)) {
            printError("history: " + store->errorText());
            store.reset();
        }
    };
    // The device's clock sets the window when it is valid; otherwise the computer's date is used.
    const QDate deviceToday = cycle.deviceClock.isValid() ? cycle.deviceClock.date() : QDate::currentDate();
    int days = logDays >= 0 ? logDays : thresholds.recurDays;
    if (logDays < 0) {
        openStore();
        if (store) {
            if (const auto site = store->findSite(History::HistoryStore::siteKey(cycle.serial))) {
                const QList<History::VisitInfo> visits = store->visits(site->id);
                for (const History::VisitInfo &v : visits) {
                    // Visits that ended less than kSiteVisitGapMs before this start are skipped.
                    // Example: a visit that ended 302400000 ms (3.5 days) earlier gives 302400000
                    // / 86400000 = 3, plus 1 = 4 days. The +1 covers the partial day that the
                    // division drops, and days becomes max(recurDays, 4).
                    if (v.ended < visitStartMs - History::HistoryStore::kSiteVisitGapMs)
                        days = std::max<qint64>(days, (visitStartMs - v.ended) / 86400000 + 1);
                }
            }
        }
        // The computed window has the same cap as --log-days.
        days = std::min(days, 3650);
        // Closed here and opened again later for collect.
        store.reset();
    }
    // Source 0 is the BMU and 1..towers are the towers, so the loop runs towers + 1 times, capped
    // by kMaxTowers.
    const int towers = std::min(cycle.system.towers, History::kMaxTowers);
    for (int source = 0; source <= towers; ++source) {
        QStringList pages;
        // Pages are gathered even when the read fails. They are recorded and handed to the model
        // before the failure returns, so partial logs stay in the history.
        const bool read = readLogRecords(s, source, deviceToday.addDays(-days), deviceToday, answerTimeout, nullptr,
                                         &exitCode, [&pages](const QString &page) { pages.append(page); });
        history.recordLogPages(source, pages);
        QList<QStringList> rows;
        for (const QString &page : pages) {
            for (const History::EventRecord &r : History::eventsFromPage(source, page))
                rows << LogDecoder::decodeLogRecord(source, QString::fromLatin1(r.record.toHex().toUpper()));
        }
        model.addLogRows(source, rows);
        if (!read)
            return exitCode;
    }
    history.finish();

    Report::CollectInput in = visit.input();
    // The input is taken from the model first, and only then is the link dropped; nothing below
    // reads from the device.
    s.engine().abortConnection();
    // This command does nothing to the device: the firmware at the start of
    // the stay and its actions are those the site history holds of the
    // commands before it.
    in.firmwareAtStart.reset();
    in.actions.reset();
    in.visitStartMs = visitStartMs;
    in.thresholds = thresholds;
    in.notes = notes;
    in.firmwareFolder = p.isSet("dir") ? p.value("dir")
                                       : QDir::current().filePath(role == "admin" ? QStringLiteral("test")
                                                                                  : QStringLiteral("files"));
    const QDir folder(in.firmwareFolder);
    // Only files ending in ".bin" count (any case), sorted by name without regard to case.
    // completeBaseName drops just the last suffix: "fw.v2.bin" gives "fw.v2".
    for (const QFileInfo &fi : folder.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase)) {
        if (fi.suffix().compare(QLatin1String("bin"), Qt::CaseInsensitive) == 0)
            in.firmwareFiles << fi.completeBaseName();
    }
    openStore();
    // Null without --history or after a failed open; the unique_ptr keeps the store alive through
    // collect.
    in.store = store.get();
    in.role = roleName;
    in.program = QStringLiteral("bmuctl " BMU_PROGRAM_VERSION);
    // Taken after the logs are read, so it is later than visitStartMs.
    in.nowMs = CliHistory::now();
    const Report::ReportData data = Report::collect(in);
    QString error;
    // Any write failure ends with ExitFile and the writer's error text.
    if (!Report::write(data, out, &error)) {
        printError(error);
        return ExitFile;
    }
    // The summary line holds the report's absolute path, the serial, each finding's severity, rule
    // and title, and the number of events.
    QJsonObject line;
    line.insert("report", QFileInfo(out).absoluteFilePath());
    line.insert("serial", data.serial);
    QJsonArray findings;
    for (const Findings::Finding &f : data.findings) {
        QJsonObject o;
        o.insert("severity", Findings::severityName(f.severity));
        o.insert("rule", f.rule);
        o.insert("title", f.title);
        findings.append(o);
    }
    line.insert("findings", findings);
    line.insert("events", data.events.size());
    printLine(QJsonDocument(line).toJson(QJsonDocument::Compact));
    return ExitOk;
}
