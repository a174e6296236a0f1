// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl: the command-line companion of the service tool, on the same core.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "bmuversion.h"
#include "cli/commands.h"
#include "cli/ctlsession.h"

namespace {

// One table entry: the command's words as typed, the function that runs it, and its line in the
// usage text.
struct Command {
    QStringList words;
    int (*run)(const QStringList &);
    const char *summary;
};

// Built once, on first use. Its order is the order of the usage text and of --list-commands, and
// in main() the first entry whose words match wins.
const QList<Command> &commands()
{
    static const QList<Command> list{
        {{"poll"}, runPoll, "poll --host H --port P [--cycles N] [--interval-ms MS]   poll cycles, one JSON line per device map"},
        {{"decode-values"}, runDecodeValues, "decode-values                      decode raw block maps given as JSON lines on stdin"},
        {{"send"}, runSend, "send --host H --port P HEX                append the CRC, send, print the answer"},
        {{"config", "get"}, runConfigGet, "config get --host H --port P              read the inverter link configuration"},
        {{"config", "set"}, runConfigSet, "config set --host H --port P --inverter NAME [...]   write it, then set the clock"},
        {{"product-info"}, runProductInfo, "product-info --host H --port P            read the product information record"},
        {{"soc", "get"}, runSocGet, "soc get --host H --port P                 read SOC and SOH"},
        {{"soc", "set"}, runSocSet, "soc set --host H --port P --soc X --soh Y calibrate SOC and SOH"},
        {{"clock", "set"}, runClockSet, "clock set --host H --port P [--at T]     set the device clock"},
        {{"clear-logs"}, runClearLogs, "clear-logs --host H --port P              clear the event logs"},
        {{"serial", "set"}, runSerialSet, "serial set --host H --port P SN          write the product serial number"},
        {{"logs"}, runLogs, "logs --host H --port P --source N --from D --to D   read an event log, one JSON line per row"},
        {{"passwd"}, runPasswd, "passwd --role partner|admin | --entry N  store a password (read from the terminal or stdin) in Config.ini"},
        {{"fw-check"}, runFwCheck, "fw-check FILE                             check a firmware file's size and checksum"},
        {{"fw-list"}, runFwList, "fw-list FILE                              print the transfer list of a firmware file"},
        {{"update"}, runUpdate, "update --host H --port P [--dir DIR] [--target All|BMU|BMS|PT] [--role partner|admin] [--time-scale F]   firmware update"},
        {{"download"}, runDownload, "download --base URL --dir DIR [--ca-file PEM]   fetch the firmware files of the cloud"},
        {{"decode-log"}, runDecodeLog, "decode-log --source N                     decode log records given on stdin"},
        {{"export"}, runExport, "export --host H --port P --from D --to D --out FILE   read every log and write a workbook (.xlsx/.txt)"},
        {{"annotate"}, runAnnotate, "annotate FILE.xlsx                        write the decoded details into an exported workbook"},
        {{"history", "sites"}, runHistorySites, "history sites [--history FILE]            the sites of the site history, one JSON line each"},
        {{"history", "visits"}, runHistoryVisits, "history visits --site SN                  the visits of a site"},
        {{"history", "trend"}, runHistoryTrend, "history trend --site SN --series S [--tower N] [--from D --to D] [--points N]   a trend, one line per point"},
        {{"history", "events"}, runHistoryEvents, "history events --site SN [--source N] [--code C] [--from D --to D]   the stored events"},
        {{"history", "since-last"}, runHistorySinceLast, "history since-last --site SN              what changed since the last visit"},
        {{"history", "label"}, runHistoryLabel, "history label --site SN TEXT              set the label of a site"},
        {{"history", "merge"}, runHistoryMerge, "history merge --site #ID --into SN        merge a stand-in site into a site"},
        {{"history", "migrate"}, runHistoryMigrate, "history migrate --to URL [--ca-file PEM]  make or update the team's shared history on a PostgreSQL server"},
        {{"history", "push"}, runHistoryPush, "history push --to URL [--ca-file PEM]     send what the server does not have yet"},
        {{"history", "pull"}, runHistoryPull, "history pull --from URL [--site SN]       bring in what other laptops sent"},
        {{"history", "sync-status"}, runHistorySyncStatus, "history sync-status                       when the file last pushed and pulled"},
        {{"report"}, runReport, "report --host H --port P [--history FILE] --out FILE.pdf|.html   findings and the service report of this visit"},
    };
    return list;
}

// The core's debug lines (frame dumps) stay out of the way unless asked for.
void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    // Read once, at the first message.
    static const bool debug = qEnvironmentVariableIntValue("BMUCTL_DEBUG") != 0;
    // Debug lines are dropped unless BMUCTL_DEBUG is a nonzero number; warnings and worse always
    // go to stderr.
    if (type == QtDebugMsg && !debug)
        return;
    // The message and its newline go out in a single fwrite.
    const QByteArray line = msg.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

// Goes to stderr when no command was given (exit code 1) and to stdout when help was asked for
// (exit code 0).
void printUsage(FILE *to)
{
    QByteArray text = "Usage: bmuctl COMMAND [options]   (bmuctl COMMAND --help for the options)\n\nCommands:\n";
    for (const Command &c : commands())
        text += "  " + QByteArray(c.summary) + '\n';
    text += "\nTime options of the device commands (for tests and slow links): --connect-ms,\n"
            "--unlock-reread-ms, --op-timeout-ms; poll and logs also take --answer-timeout-ms.\n"
            "poll, logs, update, config set, soc set, clock set, clear-logs, serial set and report take\n"
            "--history FILE: what they read or did is recorded into that site history.\n"
            "BMUCTL_DEBUG=1 in the environment shows the link's debug lines on stderr.\n"
            "\nExit codes: 0 done, 1 bad arguments, 2 connection refused or lost, 3 no answer in time,\n"
            "4 refused write or unusable answer (also: some files failed), 5 a file could not be written\n"
            "(also: the firmware update failed).\n"
            "Each command's --help and the manual page (man bmuctl) say which of them it uses.\n"
            "\n  --version                                 print the version\n";
    std::fwrite(text.constData(), 1, size_t(text.size()), to);
}

/// The commands whose first word is `word` ("config" -> config get, config set).
QList<Command> commandsStartingWith(const QString &word)
{
    // Keeps the table order, so "config" gives config get before config set.
    QList<Command> found;
    for (const Command &c : commands()) {
        if (c.words.first() == word)
            found << c;
    }
    return found;
}

} // namespace

int main(int argc, char *argv[])
{
    // Installed first, so that every later message passes through it.
    qInstallMessageHandler(messageHandler);
    // Unless asked for, the debug lines of the core are not even formatted.
    if (qEnvironmentVariableIntValue("BMUCTL_DEBUG") == 0)
        QLoggingCategory::setFilterRules(QStringLiteral("bmu.*.debug=false"));
    // The plain event dispatcher: bmuctl needs no GLib main loop, and each
    // wake-up of GLib's costs more than handling a poll answer.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // Rows and progress lines to a pipe or a file go out in large writes (see
    // printLine()); a terminal keeps its line buffering.
    static char outBuffer[1 << 16]; // glibc takes the size only with a buffer
    // setvbuf has to come before anything is written to stdout, so it runs before the application
    // object exists.
    if (!isatty(fileno(stdout)))
        std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    // The report paints pictures and lays out pages: it needs a GUI
    // application, on no screen unless one is asked for. Every other command
    // keeps the plain core application.
    std::unique_ptr<QCoreApplication> app;
    // argv is read directly because the application object, which would parse the arguments, is
    // not made yet, and its type depends on the command.
    if (argc > 1 && std::strcmp(argv[1], "report") == 0) {
        // A QT_QPA_PLATFORM that is already set is kept, so a real screen can still be asked for.
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName("bmuctl");
    QCoreApplication::setApplicationVersion(BMU_VERSION);

    const QStringList args = QCoreApplication::arguments();
    // "bmuctl" alone is an error with exit code 1. "bmuctl --help", "-h" or "help" prints the same
    // text with exit code 0.
    if (args.size() < 2 || args.at(1) == "--help" || args.at(1) == "-h" || args.at(1) == "help") {
        printUsage(args.size() < 2 ? stderr : stdout);
        return args.size() < 2 ? ExitUsage : ExitOk;
    }
    if (args.at(1) == "--version" || args.at(1) == "-v") {
        std::printf("bmuctl %s\n", BMU_VERSION);
        return ExitOk;
    }
    // Not in the usage text: the build reads the command table through it to
    // write the shell completion and to check the manual page.
    if (args.at(1) == "--list-commands") {
        for (const Command &c : commands())
            std::printf("%s\n", qPrintable(c.words.join(' ')));
        return ExitOk;
    }
    // Example: "bmuctl history push --to URL" matches the words "history push". args must hold
    // more entries than the words, counting the program name at index 0, so "bmuctl history" alone
    // matches nothing here.
    for (const Command &c : commands()) {
        if (args.size() <= c.words.size() || args.mid(1, c.words.size()) != c.words)
            continue;
        QStringList rest = args.mid(1 + c.words.size());
        // The parser skips the first element as the program name, so the command's own options
        // start right after it. That element becomes the program path followed by the command's
        // words, e.g. "history push".
        rest.prepend(args.at(0) + ' ' + c.words.join(' '));
        return c.run(rest);
    }
    // "bmuctl config" or "bmuctl config --help": the commands of that word.
    const QList<Command> family = commandsStartingWith(args.at(1));
    // Only a word that begins multi-word commands gets this list. A lone one-word command such as
    // "poll" would already have matched above.
    if (!family.isEmpty() && family.first().words.size() > 1) {
        // Example: "bmuctl config --help" prints config get and config set on stdout with exit
        // code 0. "bmuctl config" or "bmuctl config frob" prints an error and the same list on
        // stderr with exit code 1.
        const bool help = args.size() == 3 && (args.at(2) == "--help" || args.at(2) == "-h");
        if (!help)
            printError("unknown command: " + args.mid(1).join(' '));
        QByteArray text = "Usage: bmuctl COMMAND [options]   (bmuctl COMMAND --help for the options)\n\nCommands:\n";
        for (const Command &c : family)
            text += "  " + QByteArray(c.summary) + '\n';
        std::fwrite(text.constData(), 1, size_t(text.size()), help ? stdout : stderr);
        return help ? ExitOk : ExitUsage;
    }
    // args.at(1) is neither a command nor the first word of one.
    printError("unknown command: " + args.mid(1).join(' '));
    printUsage(stderr);
    return ExitUsage;
}
