// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl download: the firmware cloud download of the update page.

#include <QCommandLineParser>
#include <QEventLoop>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include "cli/commands.h"
#include "cli/ctlsession.h"
#include "cli/jsonout.h"
#include "link/timings.h"
#include "update/clouddownload.h"

// Returns ExitOk, ExitDevice, ExitUsage or ExitConnection according to the outcome that
// CloudDownload reports, as the help text describes. Bad options are refused before any network
// object is created.
int runDownload(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl download [--base URL] --dir DIR [--ca-file PEM] [--stall-ms MS]\n\n"
        "Asks the firmware cloud at URL (the \"domain\" of setting.ini; default "
        + CloudDownload::defaultBaseAddress()
        + ") for its file list and downloads every listed file into DIR, as the update page's\n"
          "Download button does. Prints {\"text\": \"...\"} for every text the page would show and\n"
          "{\"file\": n, \"of\": N} as the files are tried. The cloud's certificate must be trusted by\n"
          "the system or by the authority in --ca-file (the \"caFile\" of setting.ini); an address that is\n"
          "not https:// is refused.\n"
          "Exit 0 on \"Download successfully~\"; 2 when the list fails or is empty or the cloud is not\n"
          "trusted; 4 when some files failed; 1 for bad options, an address that is not https://,\n"
          "an unreadable --ca-file or DIR.");
    p.addHelpOption();
    p.addOption({"base", "Address of the firmware cloud, https://host[:port] (plain http is refused).", "url"});
    p.addOption({"dir", "Firmware directory the files go to (created when missing).", "dir"});
    p.addOption({"ca-file", "PEM file of a private certificate authority to trust.", "pem"});
    p.addOption({"stall-ms", "Give a request up after this long without data (default 30000).", "ms"});
    p.process(args);

    // The address is checked before its trailing slashes are stripped. The check therefore sees
    // exactly what the user typed or the default.
    QString base = CloudDownload::defaultBaseAddress();
    if (p.isSet("base"))
        base = p.value("base");
    // Firmware comes only over verified TLS: a plain http:// cloud is refused here already.
    const QString refused = CloudDownload::addressProblem(base);
    if (!refused.isEmpty()) {
        printError("--base: " + refused);
        return ExitUsage;
    }
    while (base.endsWith('/'))
        base.chop(1);
    // A missing --dir gives an empty value, so this one test covers both a missing option and an
    // empty one.
    if (p.value("dir").isEmpty()) {
        printError("--dir is required");
        return ExitUsage;
    }
    if (p.isSet("stall-ms")) {
        bool ok = false;
        const int ms = p.value("stall-ms").toInt(&ok);
        if (!ok || ms <= 0) {
            printError("--stall-ms must be a positive number");
            return ExitUsage;
        }
        // Timings::current() is shared state. The stall limit is written before the download
        // object is created and started.
        Timings::current().cloudStallMs = ms;
    }

    QNetworkAccessManager listManager;
    QNetworkAccessManager downloadManager;
    // The file list and the file downloads each get their own network manager.
    CloudDownload download(&listManager, &downloadManager);
    download.connectReplies();

    QEventLoop loop;
    // Aborted is the fallback. If finished is never emitted, the switch below reaches its default
    // branch and returns ExitConnection.
    CloudDownload::Outcome outcome = CloudDownload::Outcome::Aborted;
    int lastIndex = -1;
    QObject::connect(&download, &CloudDownload::textChanged, [](const QString &text, CloudDownload::Tone) {
        printLine(jsonLine({{"text", text}}));
    });
    // progressChanged can repeat the same file index. lastIndex makes each file print only once,
    // and a report with a count of zero or less prints nothing.
    QObject::connect(&download, &CloudDownload::progressChanged, [&lastIndex](int index, int count, qint64, qint64) {
        if (count <= 0 || index == lastIndex)
            return;
        lastIndex = index;
        printLine(jsonLine({{"file", index}, {"of", count}}));
    });
    QObject::connect(&download, &CloudDownload::finished, [&](CloudDownload::Outcome o) {
        outcome = o;
        loop.quit();
    });
    download.start({base, p.value("ca-file"), p.value("dir")});
    // start may end the download before it returns. finished then quits a loop that is not running
    // yet, and exec would never return, so the loop is entered only while the download is still
    // running.
    if (download.isRunning())
        loop.exec();

    switch (outcome) {
    case CloudDownload::Outcome::Success: return ExitOk;
    case CloudDownload::Outcome::Partial: return ExitDevice;
    case CloudDownload::Outcome::Setup: return ExitUsage;
    // Aborted and any other outcome fall through to here.
    default: return ExitConnection;
    }
}
