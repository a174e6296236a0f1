// SPDX-License-Identifier: GPL-3.0-or-later
// bmusim: the BMU simulator. Serves a scenario on 127.0.0.1 for the tool,
// bmuctl and the tests.

#include "bmuversion.h"
#include "sim/cloudserver.h"
#include "sim/scenario.h"
#include "sim/simserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace {

/// The three-tower scenario next to the working folder or the executable.
QString defaultScenario()
{
    // The candidates are tried in this order: the working folder, one level above the executable,
    // a scenarios folder next to it, an installed share/bmutool layout, then two levels up. The
    // first file that exists wins, and its path comes back absolute.
    const QString name = QStringLiteral("sim/scenarios/three-towers.json");
    const QString appDir = QCoreApplication::applicationDirPath();
    const QStringList candidates = {
        QDir::current().filePath(name),
        QDir(appDir).filePath(QStringLiteral("../") + name),
        QDir(appDir).filePath(QStringLiteral("scenarios/three-towers.json")),
        QDir(appDir).filePath(QStringLiteral("../share/bmutool/scenarios/three-towers.json")),
        QDir(appDir).filePath(QStringLiteral("../../") + name),
    };
    for (const QString &c : candidates) {
        if (QFileInfo::exists(c))
            return QFileInfo(c).absoluteFilePath();
    }
    // An empty path means no candidate exists, and main then stops with exit code 2 and asks for
    // --scenario.
    return QString();
}

// Returns true without touching *out when the option is absent, so the caller's default stays.
// When it is given, the value must parse as an int of 0 or more. For example, "--drop-every 3"
// stores 3, while "-1", "abc" or "3.5" print a message and return false.
bool readCount(const QCommandLineParser &p, const QString &name, int *out)
{
    if (!p.isSet(name))
        return true;
    bool ok = false;
    const int v = p.value(name).toInt(&ok);
    // toInt fails for text that is not a whole number or does not fit an int, so ok catches both
    // as well as the sign.
    if (!ok || v < 0) {
        std::fprintf(stderr, "bmusim: --%s needs a whole number of 0 or more\n", qPrintable(name));
        return false;
    }
    *out = v;
    return true;
}

} // namespace

// Startup runs in this order: parse options, copy them into SimOptions, load the scenario and
// apply its overrides, pick the clock, listen, optionally start the cloud, print the ports, then
// run the event loop. Argument and scenario errors exit with 2, and failures to listen or start
// the cloud exit with 1.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bmusim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BMU_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "BMU simulator: answers the tool's frames on 127.0.0.1 like a BMU with its towers.\n"
        "With --port 0 a free port is chosen and printed on the first line of standard output."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {QStringLiteral("port"), QStringLiteral("TCP port on 127.0.0.1 (default 8080; 0 picks a free one)."),
         QStringLiteral("N"), QStringLiteral("8080")},
        {QStringLiteral("scenario"), QStringLiteral("Scenario file (JSON; default sim/scenarios/three-towers.json)."),
         QStringLiteral("FILE")},
        {QStringLiteral("clock"), QStringLiteral("Device clock at start, yyyy-MM-ddTHH:mm:ss (default: the "
                                                 "scenario's clock, else now)."),
         QStringLiteral("TIME")},
        {QStringLiteral("firmware-dir"), QStringLiteral("Folder for received firmware images (default: working "
                                                        "folder)."),
         QStringLiteral("DIR")},
        {QStringLiteral("split"), QStringLiteral("Send every answer in two TCP writes with a gap.")},
        {QStringLiteral("split-gap-ms"), QStringLiteral("Gap between the two writes of --split (default 30)."),
         QStringLiteral("N")},
        {QStringLiteral("delay-ms"), QStringLiteral("Delay every answer by N ms."), QStringLiteral("N")},
        {QStringLiteral("drop-every"), QStringLiteral("Leave every Nth request unanswered."), QStringLiteral("N")},
        {QStringLiteral("corrupt-every"), QStringLiteral("Send every Nth answer with a bad CRC."),
         QStringLiteral("N")},
        {QStringLiteral("refuse-writes"), QStringLiteral("Refuse every write with function 0x90.")},
        {QStringLiteral("lose-fw-ack-every"), QStringLiteral("Take every Nth firmware packet but lose its "
                                                             "acknowledgement."),
         QStringLiteral("N")},
        {QStringLiteral("ignore-fw-start"), QStringLiteral("Never answer a firmware start command.")},
        {QStringLiteral("close-after"), QStringLiteral("Close the connection after N answers."),
         QStringLiteral("N")},
        {QStringLiteral("echo-length"), QStringLiteral("Short answers (last pages) keep the asked length in "
                                                       "their header.")},
        {QStringLiteral("split-bytes"), QStringLiteral("Send every answer one byte per TCP write.")},
        {QStringLiteral("delay-every"), QStringLiteral("Delay only every Nth answer by --delay-ms."), QStringLiteral("N")},
        {QStringLiteral("join-every"), QStringLiteral("Send every Nth answer in one write behind a copy of the one "
                                                      "before."),
         QStringLiteral("N")},
        {QStringLiteral("duplicate-every"), QStringLiteral("Send every Nth answer twice."), QStringLiteral("N")},
        {QStringLiteral("garbage-every"), QStringLiteral("Put stray bytes like a frame start before every Nth "
                                                         "answer."),
         QStringLiteral("N")},
        {QStringLiteral("foreign-every"), QStringLiteral("Answer every Nth request as another device (valid CRC)."),
         QStringLiteral("N")},
        {QStringLiteral("long-length-every"), QStringLiteral("Every Nth answer announces 32 bytes more than it "
                                                             "carries."),
         QStringLiteral("N")},
        {QStringLiteral("corrupt-data"), QStringLiteral("--corrupt-every damages a data byte instead of the CRC.")},
        {QStringLiteral("close-mid-answer-after"), QStringLiteral("Send half of the Nth answer, then close the "
                                                                  "connection."),
         QStringLiteral("N")},
        {QStringLiteral("mute"), QStringLiteral("Take requests but never answer.")},
        {QStringLiteral("verbose"), QStringLiteral("Print every frame on standard error.")},
        {QStringLiteral("age-days"), QStringLiteral("Age the system by N days: its clock N days later, logs for those "
                                                    "days, SOH fallen, one cell drifted low."),
         QStringLiteral("N")},
        // The firmware cloud over HTTPS; its port is printed on the second line of standard output.
        {QStringLiteral("cloud-port"), QStringLiteral("Also serve the firmware cloud over HTTPS on this port of "
                                                      "127.0.0.1 (0 picks a free one)."),
         QStringLiteral("N")},
        {QStringLiteral("cloud-dir"), QStringLiteral("Folder of the firmware files the cloud offers."),
         QStringLiteral("DIR")},
        {QStringLiteral("cert"), QStringLiteral("Server certificate of the cloud (PEM)."), QStringLiteral("PEM")},
        {QStringLiteral("key"), QStringLiteral("Private key of that certificate (PEM)."), QStringLiteral("PEM")},
        {QStringLiteral("cloud-fail-file"), QStringLiteral("A download of this file answers 500."),
         QStringLiteral("NAME")},
        {QStringLiteral("cloud-cut-short"), QStringLiteral("A download of this file stops after half its bytes."),
         QStringLiteral("NAME")},
        {QStringLiteral("cloud-hostile"), QStringLiteral("Add this name (e.g. ../escape.bin) to the file list."),
         QStringLiteral("NAME")},
        {QStringLiteral("cloud-empty-list"), QStringLiteral("The cloud lists no files.")},
    });
    // process() answers --help and --version itself and ends the program on unknown options, so
    // the code below sees only known ones.
    parser.process(app);

    // Flag options without a value map straight to booleans; isSet is false when the flag is
    // absent.
    SimOptions options;
    options.split = parser.isSet(QStringLiteral("split"));
    options.refuseWrites = parser.isSet(QStringLiteral("refuse-writes"));
    options.verbose = parser.isSet(QStringLiteral("verbose"));
    options.ignoreFirmwareStart = parser.isSet(QStringLiteral("ignore-fw-start"));
    options.splitBytes = parser.isSet(QStringLiteral("split-bytes"));
    options.corruptData = parser.isSet(QStringLiteral("corrupt-data"));
    options.mute = parser.isSet(QStringLiteral("mute"));
    options.firmwareDir = parser.value(QStringLiteral("firmware-dir"));
    // The parser's "8080" default is not read back: isSet is false without --port, so readCount
    // leaves this 8080 in place.
    int port = 8080;
    // The || chain stops at the first bad count, so only that option's message is printed before
    // exiting with 2. Options that are not given keep SimOptions' own defaults.
    if (!readCount(parser, QStringLiteral("port"), &port) || !readCount(parser, QStringLiteral("split-gap-ms"), &options.splitGapMs)
        || !readCount(parser, QStringLiteral("delay-ms"), &options.delayMs)
        || !readCount(parser, QStringLiteral("drop-every"), &options.dropEvery)
        || !readCount(parser, QStringLiteral("corrupt-every"), &options.corruptEvery)
        || !readCount(parser, QStringLiteral("close-after"), &options.closeAfter)
        || !readCount(parser, QStringLiteral("lose-fw-ack-every"), &options.loseFirmwareAckEvery)
        || !readCount(parser, QStringLiteral("delay-every"), &options.delayEvery)
        || !readCount(parser, QStringLiteral("join-every"), &options.joinEvery)
        || !readCount(parser, QStringLiteral("duplicate-every"), &options.duplicateEvery)
        || !readCount(parser, QStringLiteral("garbage-every"), &options.garbageEvery)
        || !readCount(parser, QStringLiteral("foreign-every"), &options.foreignEvery)
        || !readCount(parser, QStringLiteral("long-length-every"), &options.longLengthEvery)
        || !readCount(parser, QStringLiteral("close-mid-answer-after"), &options.closeMidAnswerAfter))
        return 2;
    // readCount has already ruled out negatives, so only the upper bound is left; 0 stays valid
    // and lets the server pick a free port.
    if (port > 65535) {
        std::fprintf(stderr, "bmusim: --port must be 0..65535\n");
        return 2;
    }

    // An explicit --scenario is used as given and is not checked for existence here; fromFile
    // reports a missing file.
    QString scenarioPath = parser.value(QStringLiteral("scenario"));
    if (scenarioPath.isEmpty()) {
        scenarioPath = defaultScenario();
        if (scenarioPath.isEmpty()) {
            std::fprintf(stderr, "bmusim: sim/scenarios/three-towers.json not found; name a scenario with "
                                 "--scenario FILE\n");
            return 2;
        }
    }
    Scenario scenario;
    QString error;
    // fromFile already puts the path in front of the error text, so it is printed unchanged.
    if (!Scenario::fromFile(scenarioPath, &scenario, &error)) {
        std::fprintf(stderr, "bmusim: %s\n", qPrintable(error));
        return 2;
    }

    // This flag can only switch echoing on; a scenario that sets echoRequestedLength true cannot
    // be turned off from the command line.
    if (parser.isSet(QStringLiteral("echo-length")))
        scenario.echoRequestedLength = true;
    // Read after the scenario is loaded, so --age-days replaces scenario.ageDays only when given.
    // The 3650 ceiling matches the range allowed for logs.days.
    if (!readCount(parser, QStringLiteral("age-days"), &scenario.ageDays))
        return 2;
    if (scenario.ageDays > 3650) {
        std::fprintf(stderr, "bmusim: --age-days must be 0..3650\n");
        return 2;
    }

    // The clock comes first from --clock, then from the scenario's clock, and otherwise from the
    // current local time. A scenario without a clock leaves an invalid QDateTime, which falls
    // through to now.
    QDateTime clock = scenario.clock;
    if (parser.isSet(QStringLiteral("clock"))) {
        // Qt::ISODate accepts forms such as 2024-01-31T12:00:00; anything that does not parse
        // leaves an invalid date and exits with 2.
        clock = QDateTime::fromString(parser.value(QStringLiteral("clock")), Qt::ISODate);
        if (!clock.isValid()) {
            std::fprintf(stderr, "bmusim: --clock expects yyyy-MM-ddTHH:mm:ss\n");
            return 2;
        }
    }
    if (!clock.isValid())
        clock = QDateTime::currentDateTime();

    // The port was checked to be 0..65535 above, so the cast to quint16 cannot truncate.
    SimServer server(scenario, options, clock);
    if (!server.listen(static_cast<quint16>(port), &error)) {
        std::fprintf(stderr, "bmusim: cannot listen on 127.0.0.1:%d: %s\n", port, qPrintable(error));
        return 1;
    }
    // The cloud options and the CloudServer object are always built, but the server is configured
    // and started only when --cloud-port is given.
    CloudOptions cloudOptions;
    cloudOptions.dir = parser.value(QStringLiteral("cloud-dir"));
    cloudOptions.failFile = parser.value(QStringLiteral("cloud-fail-file"));
    cloudOptions.cutShortFile = parser.value(QStringLiteral("cloud-cut-short"));
    cloudOptions.hostileName = parser.value(QStringLiteral("cloud-hostile"));
    cloudOptions.emptyList = parser.isSet(QStringLiteral("cloud-empty-list"));
    cloudOptions.verbose = options.verbose;
    CloudServer cloud(cloudOptions);
    const bool withCloud = parser.isSet(QStringLiteral("cloud-port"));
    if (withCloud) {
        int cloudPort = 0;
        // A negative or non-numeric --cloud-port prints readCount's message and then this range
        // message as well.
        if (!readCount(parser, QStringLiteral("cloud-port"), &cloudPort) || cloudPort > 65535) {
            std::fprintf(stderr, "bmusim: --cloud-port must be 0..65535\n");
            return 2;
        }
        // The cloud serves files from --cloud-dir, so a missing or non-folder path is rejected
        // before any certificate is loaded.
        if (cloudOptions.dir.isEmpty() || !QFileInfo(cloudOptions.dir).isDir()) {
            std::fprintf(stderr, "bmusim: --cloud-port needs --cloud-dir with an existing folder\n");
            return 2;
        }
        // The certificate and key must load before start; if setCertificate fails, the || skips
        // start and its error is printed.
        if (!cloud.setCertificate(parser.value(QStringLiteral("cert")), parser.value(QStringLiteral("key")), &error)
            || !cloud.start(static_cast<quint16>(cloudPort), &error)) {
            std::fprintf(stderr, "bmusim: cloud: %s\n", qPrintable(error));
            return 1;
        }
    }

    // Standard output carries only port numbers: the simulator's port on the first line and the
    // cloud's on the second when enabled. server.port() gives the real port even with --port 0.
    // The flush makes the lines reach a reading process before the event loop begins.
    std::fprintf(stdout, "%u\n", static_cast<unsigned>(server.port()));
    if (withCloud)
        std::fprintf(stdout, "%u\n", static_cast<unsigned>(cloud.port()));
    std::fflush(stdout);
    // Everything meant for people goes to standard error, so a parent reading standard output sees
    // nothing but the port lines.
    if (withCloud)
        std::fprintf(stderr, "bmusim: firmware cloud https://127.0.0.1:%u serving %s\n",
                     static_cast<unsigned>(cloud.port()), qPrintable(cloudOptions.dir));
    // The clock is read from the server's model rather than the local clock variable, so the line
    // shows what the device will report, which may differ from the value passed in, for example
    // with --age-days.
    std::fprintf(stderr, "bmusim: scenario \"%s\" (%d towers) on 127.0.0.1:%u, clock %s\n",
                 qPrintable(scenario.name), scenario.towers.size(), static_cast<unsigned>(server.port()),
                 qPrintable(server.model().clock().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    if (scenario.ageDays > 0)
        std::fprintf(stderr, "bmusim: aged by %d days\n", scenario.ageDays);
    std::fflush(stderr);
    // The event loop serves connections until the application quits, and its result becomes the
    // exit code.
    return app.exec();
}
