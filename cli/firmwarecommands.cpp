// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl fw-check, fw-list and update.

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <charconv>
#include <cstdio>

#include "app/core/session.h"
#include "cli/commands.h"
#include "cli/ctlsession.h"
#include "cli/historyrecording.h"
#include "cli/jsonout.h"
#include "link/timings.h"
#include "model/systemmodel.h"
#include "update/firmwarefiles.h"
#include "update/firmwareupdater.h"

namespace {

/// Exit code of an update run that ended with "Update Fail: ...".
constexpr int ExitUpdateFailed = 5;

/// Reads a firmware file given on the command line; false (exit 1) when it cannot be read.
bool readImage(const QStringList &positional, QString *baseName, QByteArray *data)
{
    // Zero or several positional arguments are refused before any file is opened.
    if (positional.size() != 1) {
        printError("give exactly one firmware file");
        return false;
    }
    QFile file(positional.first());
    // A path that names a directory is refused even if open succeeded.
    if (!file.open(QIODevice::ReadOnly) || QFileInfo(file).isDir()) {
        printError(QString("cannot read %1: %2").arg(positional.first(), file.errorString()));
        return false;
    }
    *data = file.readAll();
    // readAll returns whatever it read even when reading fails partway. The error state is checked
    // separately, so a partial image is never accepted.
    if (file.error() != QFileDevice::NoError) {
        printError(QString("cannot read %1: %2").arg(positional.first(), file.errorString()));
        return false;
    }
    *baseName = FirmwareFiles::baseNameOf(QFileInfo(file).fileName());
    return true;
}

/**
 * Every protocol time length of the link multiplied by factor (at least 1 ms).
 * A factor of 0 leaves out the waits before the start command and after the
 * last packet and keeps every time limit as it is.
 */
void scaleTimings(double factor)
{
    // A factor of 0 only sets the settle wait to zero. Any other factor scales the six listed
    // fields and leaves firmwareSettleMs as it is.
    Timings &t = Timings::current();
    if (factor == 0) {
        t.firmwareSettleMs = 0;
        return;
    }
    // Each field is rounded and kept at 1 ms or more. For example, 3130 × 0.5 gives 1565, and 2000
    // × 0.0001 gives 0.2, which rounds to 0 and is raised to 1.
    for (int *field : {&t.pollPeriodMs, &t.firmwareStepMs, &t.firmwareReadAckMs, &t.upgradeCommandMs,
                       &t.operationWatchMs, &t.unlockRereadMs})
        *field = std::max(1, int(std::lround(*field * factor)));
}

/// One JSON object with its keys in the order given (the documented order).
QByteArray orderedLine(const QList<QPair<QString, QJsonValue>> &fields)
{
    // The line is built by hand because QJsonObject keeps its keys sorted. For example, the fields
    // file "x" then accepted true give {"file":"x","accepted":true}, in the given order.
    QByteArray line = "{";
    for (const auto &f : fields) {
        if (line.size() > 1)
            line += ',';
        appendJsonString(line, f.first);
        line += ':';
        appendJsonValue(line, f.second);
    }
    return line + '}';
}

QString oneLine(QString text)
{
    // CRLF is replaced first so that it becomes a single space. For example, "a\r\nb" becomes "a
    // b"; a lone "\r" is left as it is.
    return text.replace("\r\n", " ").replace('\n', ' ');
}

} // namespace

int runFwCheck(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl fw-check FILE\n\n"
        "Checks a firmware file as the update does: accepted when it has 1 to 12,582,720 bytes and its\n"
        "CRC-16/USB (four upper-case hex digits, low byte first) equals the last field of its name.\n"
        "Prints {\"file\": name without .bin, \"accepted\": true|false, \"crc\": \"C8B4\", \"size\": n}.\n"
        "Exit 0 when accepted, 4 when refused, 1 when the file cannot be read.");
    p.addHelpOption();
    p.addPositionalArgument("FILE", "Firmware image (.bin).");
    p.process(args);

    QString name;
    QByteArray data;
    if (!readImage(p.positionalArguments(), &name, &data))
        return ExitUsage;
    const FirmwareFiles::Check check = FirmwareFiles::checkImage(name, data);
    printLine(orderedLine({{"file", name},
                           {"accepted", check.accepted()},
                           {"crc", check.crc},
                           {"size", double(check.size)}}));
    if (!check.accepted()) {
        printError(QString("%1 refused: %2").arg(name, FirmwareFiles::verdictText(check, FirmwareFiles::nameFields(name).at(3))));
        // A refused image returns ExitDevice, which is documented as exit 4; an unreadable file
        // returned ExitUsage above.
        return ExitDevice;
    }
    return ExitOk;
}

int runFwList(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl fw-list FILE\n\n"
        "Prints the transfer list of a firmware file exactly as the update builds it, one element per\n"
        "line: the start command first, then the packets of 192 bytes. A refused file prints nothing\n"
        "on standard output and the reason on standard error (exit 4); exit 1 when it cannot be read.");
    p.addHelpOption();
    p.addPositionalArgument("FILE", "Firmware image (.bin).");
    p.process(args);

    QString name;
    QByteArray data;
    if (!readImage(p.positionalArguments(), &name, &data))
        return ExitUsage;
    QString reason;
    // An empty list is the only sign that the image was refused, and reason then holds the cause.
    const QStringList list = FirmwareFiles::buildTransferList(name, data, &reason);
    if (list.isEmpty()) {
        printError(QString("%1 refused: %2").arg(name, reason));
        return ExitDevice;
    }
    // Each element is written raw as Latin-1 with its own newline, and stdout is flushed once
    // after the last element.
    for (const QString &element : list) {
        const QByteArray bytes = element.toLatin1();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return ExitOk;
}

int runUpdate(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl update --host H --port P [--dir DIR] [--target All|BMU|BMS|PT] [--role partner|admin]\n"
        "              [--time-scale F]\n\n"
        "Connects, unlocks, polls one cycle for the system data (what \"Read\" gives the update page)\n"
        "and runs the firmware update as the page does: the images chosen from the firmware folder are\n"
        "sent one after the other. One JSON object per line:\n"
        "  {\"text\": \"...\"}            every line the page writes into its text box\n"
        "  {\"packet\": n, \"of\": N}     packet n of N sent\n"
        "Without --dir the folder of the role is used, as the login sets it (working folder + /files,\n"
        "or /test for admin); admin also sends images that are not newer than the running ones.\n"
        "Exit 0 when the run ends with \"All of firmwares are updated Successfully\", 5 on \"Update Fail\",\n"
        "2 when the connection fails or is lost before the run, 3 when the device does not answer\n"
        "before the run, 4 when the system data names no images to choose from.\n"
        "With --history FILE the poll cycle and every image sent (the running and the new image, the\n"
        "outcome) are recorded into the site history.");
    p.addHelpOption();
    CtlSession::addConnectionOptions(p);
    CliHistory::addOption(p);
    p.addOption({"dir", "Firmware folder (default: the role's folder under the working folder).", "dir"});
    p.addOption({"target", "Images to update: All, BMU, BMS or PT (default All).", "target", "All"});
    p.addOption({"role", "partner or admin (default partner).", "role", "partner"});
    p.addOption({"time-scale",
                 "Multiply every protocol time length (2000, 3130, 5000 ms, the poll period) by F. F = 0 leaves\n"
                 "out the waits before the start command and after the last packet and keeps the time limits.",
                 "F", "1"});
    p.addOption({"answer-timeout-ms",
                 "Before the run: give up when the device does not answer for this long (default 15000, scaled).",
                 "ms"});
    p.process(args);

    bool ok = false;
    const double scale = p.value("time-scale").toDouble(&ok);
    // !(scale >= 0) also refuses NaN, and a value above 100, infinity included, is refused as
    // well.
    if (!ok || !(scale >= 0) || scale > 100) {
        printError("--time-scale must be a number from 0 to 100");
        return ExitUsage;
    }
    const QString target = p.value("target");
    if (!QStringList{"All", "BMU", "BMS", "PT"}.contains(target)) {
        printError("--target must be All, BMU, BMS or PT");
        return ExitUsage;
    }
    // The role is compared in lower case, so "ADMIN" selects "Admin" and anything else except
    // partner is refused.
    const QString roleOption = p.value("role").toLower();
    if (roleOption != "partner" && roleOption != "admin") {
        printError("--role must be partner or admin");
        return ExitUsage;
    }
    const QString role = roleOption == "admin" ? "Admin" : "Partner";
    // The scale first: explicit per-timer options then win.
    scaleTimings(scale);
    CtlSession s;
    if (!s.takeOptions(p))
        return ExitUsage;
    // The default answer limit is 15000 ms times the scale, and a scale of 0 counts as 1. For
    // example, a scale of 2 gives 30000 ms and 0 gives 15000 ms; a scale of 0.00001 rounds to 0,
    // which the std::max below raises to 1.
    int answerTimeout = int(std::lround(15000 * (scale > 0 ? scale : 1)));
    if (p.isSet("answer-timeout-ms")) {
        // An explicit --answer-timeout-ms is used as given and is not multiplied by the scale.
        answerTimeout = p.value("answer-timeout-ms").toInt(&ok);
        if (!ok || answerTimeout <= 0) {
            printError("--answer-timeout-ms must be a positive number of milliseconds");
            return ExitUsage;
        }
    }
    answerTimeout = std::max(answerTimeout, 1);
    const QString dir = p.isSet("dir") ? p.value("dir") : Session::firmwareDirectoryFor(role, QDir::currentPath());

    // The session's model holds the system data of the poll and the action of
    // every image sent, as the program's own update does; with --history it
    // records both into the site history.
    SystemModel &model = s.model();
    // The login and the history are set up before open, and the history visit begins only once the
    // connection has succeeded.
    model.setLogin(role, dir);
    CliHistory history;
    history.take(p, s, role);
    if (!s.open())
        return s.exitCode();
    history.beginVisit();
    LinkEngine &engine = s.engine();

    // --- one poll cycle: the system data of the page's "Read" ---------------------
    bool polled = false;
    bool silent = false;
    // Both this handler and the silence handler are kept as connections so they can be removed
    // once the poll is over, before the update starts.
    const QMetaObject::Connection cycleDone =
        QObject::connect(&engine, &LinkEngine::pollCycleFinished, &s, [&](int) {
            polled = true;
            engine.receive_data(0);
            // changed is emitted after each flag is set, so the wait below re-checks its condition
            // at once.
            emit s.changed();
        });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    watchdog.setInterval(answerTimeout);
    // The watchdog starts at the first write that finds it idle and stops only on a good frame.
    // Later writes do not restart it, so silence is measured from the oldest unanswered write, and
    // bad frames do not count as answers.
    QObject::connect(&engine, &LinkEngine::frameWritten, &watchdog, [&watchdog]() {
        if (!watchdog.isActive())
            watchdog.start();
    });
    QObject::connect(&engine, &LinkEngine::frameReceived, &watchdog, [&watchdog](const QByteArray &, bool good) {
        if (good)
            watchdog.stop();
    });
    const QMetaObject::Connection silence = QObject::connect(&watchdog, &QTimer::timeout, &s, [&]() {
        silent = true;
        emit s.changed();
    });
    engine.receive_data(1);
    // INT_MAX leaves the time limit to the watchdog. A false result means the session ended the
    // wait itself, for example because the connection failed, and its exit code is returned.
    if (!s.waitUntil([&]() { return polled || silent; }, INT_MAX, QString()))
        return s.exitCode();
    if (silent) {
        printError(QString("no answer from %1:%2 for %3 ms").arg(s.host()).arg(s.port()).arg(answerTimeout));
        return ExitTimeout;
    }
    // After this the frame handlers may still start or stop the watchdog during the update, but
    // its timeout no longer reaches the silent flag.
    QObject::disconnect(cycleDone);
    QObject::disconnect(silence);
    watchdog.stop();

    // --- the update run ----------------------------------------------------------
    FirmwareUpdater updater;
    updater.setFirmwareDir(dir);
    // The model is read each time the updater asks, not copied here.
    updater.setSystemDataSource([&model] { return model.workingList(); });
    int packets = 0;
    bool ended = false;
    FirmwareUpdater::RunResult result = FirmwareUpdater::RunResult::Failed;
    QString failure;

    // One action per image in the model: the image running, the image sent and how it ended.
    int imageAction = 0;
    // Connected before the engine's startFirmwareTransfer, so the action is begun before the
    // transfer starts. Qt calls direct connections in the order they were made.
    QObject::connect(&updater, &FirmwareUpdater::transferReady, &s, [&](const QList<QByteArray> &) {
        // QList::value returns an empty string when targetIndex is outside targets.
        const QString running = updater.targets().value(updater.targetIndex());
        imageAction = model.beginAction(ServiceAction::firmwareImage(running, updater.findLatest(running)));
    });
    QObject::connect(&engine, &LinkEngine::signal_update_done, &s, [&](bool ok, const QString &info) {
        // imageAction 0 means no action is open. A result without a begun image is not recorded,
        // and each action is finished only once.
        if (imageAction == 0)
            return;
        // The whole image arrived but the device's answer did not: not known to have failed.
        const ServiceAction::Outcome outcome = ok ? ServiceAction::Outcome::Done
                                              : info == LinkEngine::kFirmwareAnswerLost ? ServiceAction::Outcome::TimedOut
                                                                                        : ServiceAction::Outcome::Failed;
        model.finishAction(imageAction, outcome, oneLine(info));
        imageAction = 0;
    });
    // The update-done handler above was connected before the updater's slot. The action is
    // therefore finished before the updater can move on to the next image and overwrite
    // imageAction.
    QObject::connect(&updater, &FirmwareUpdater::transferReady, &engine, &LinkEngine::startFirmwareTransfer);
    QObject::connect(&engine, &LinkEngine::signal_update_done, &updater, &FirmwareUpdater::slot_update_done);
    QObject::connect(&updater, &FirmwareUpdater::textAppended, &s,
                     [](const QString &line) { printLine(orderedLine({{"text", line}})); });
    // packets holds the total N printed in every packet line.
    QObject::connect(&updater, &FirmwareUpdater::progressReset, &s, [&packets](int n) { packets = n; });
    // The widest line fits the buffer. "{\"packet\":" is 10 bytes and an int is at most 11, which
    // stays under 24; adding ",\"of\":" and another 11 gives 38, under 48; "}" makes 39 of 64.
    QObject::connect(&engine, &LinkEngine::signal_updating, &s,
                     [&packets](int n, int) {
                         // One line per packet: 65,536 of them for the largest image.
                         char line[64];
                         char *d = line;
                         const auto text = [&d](const char *t) {
                             while (*t)
                                 *d++ = *t++;
                         };
                         text("{\"packet\":");
                         d = std::to_chars(d, line + 24, n).ptr;
                         text(",\"of\":");
                         d = std::to_chars(d, line + 48, packets).ptr;
                         *d++ = '}';
                         // fromRawData does not copy, and line stays alive until printLine
                         // returns.
                         printLine(QByteArray::fromRawData(line, int(d - line)));
                     });
    QObject::connect(&updater, &FirmwareUpdater::messageRequested, &s, [](const QString &kind, const QString &text) {
        printError(kind + ": " + oneLine(text));
    });
    QObject::connect(&engine, &LinkEngine::messageRequested, &s, [](const QString &kind, const QString &text) {
        printError(kind + ": " + oneLine(text));
    });

    QEventLoop loop;
    QObject::connect(&updater, &FirmwareUpdater::runEnded, &loop, [&](FirmwareUpdater::RunResult r) {
        ended = true;
        result = r;
        loop.quit();
    });

    // The link ends a transfer that its device leaves unanswered or whose
    // connection drops; should it not, bmuctl gives up after the link's own
    // longest supervision has passed twice without a frame from the device.
    const Timings &t = Timings::current();
    // The guard is twice one step, plus six times the longer of the step and the upgrade command,
    // plus another step. For example, a step of 2000 ms and a command of 5000 ms give 2 × (2000 +
    // 30000 + 2000) = 68000 ms.
    const int guardMs =
        2 * (t.firmwareStepMs + 6 * std::max(t.firmwareStepMs, t.upgradeCommandMs) + t.firmwareStepMs);
    // The guard is not restarted per frame (a transfer has tens of thousands):
    // when it fires, it is armed again for what is left since the last frame.
    QTimer guard;
    guard.setSingleShot(true);
    guard.setInterval(guardMs);
    QElapsedTimer sinceFrame;
    sinceFrame.start();
    // Any received frame, good or bad, resets the quiet time.
    QObject::connect(&engine, &LinkEngine::frameReceived, &guard, [&sinceFrame]() { sinceFrame.start(); });
    QObject::connect(&engine, &LinkEngine::linkDisconnected, &guard, [&guard]() {
        if (!guard.isActive())
            guard.start();
    });
    QObject::connect(&guard, &QTimer::timeout, &loop, [&]() {
        const qint64 quiet = sinceFrame.elapsed();
        // While connected, the guard is re-armed for the time still left. For example, with a
        // 68000 ms guard and the last frame 50000 ms ago, it restarts with 18000 ms.
        if (engine.isConnected() && quiet < guardMs) {
            guard.start(int(guardMs - quiet));
            return;
        }
        if (!engine.isConnected())
            failure = QString("connection to %1:%2 lost").arg(s.host()).arg(s.port());
        else
            failure = QString("no answer from %1:%2 for %3 ms during the update").arg(s.host()).arg(s.port()).arg(guardMs);
        loop.quit();
    });

    guard.start();
    // startUpdate may emit runEnded before it returns. ended then skips the loop, as in the poll
    // above.
    updater.startUpdate(role == "Admin", target);
    if (!ended)
        loop.exec();

    // Only the guard can quit the loop without ended being set. Its failure text is printed, and
    // any image still open is recorded as TimedOut.
    if (!ended) {
        printError(failure);
        if (imageAction != 0)
            model.finishAction(imageAction, ServiceAction::Outcome::TimedOut, failure);
        return ExitUpdateFailed;
    }
    switch (result) {
    case FirmwareUpdater::RunResult::Succeeded:
        return ExitOk;
    case FirmwareUpdater::RunResult::Failed:
        return ExitUpdateFailed;
    // Missing system data and a list of three or fewer names both mean there is nothing to choose
    // from, so both return ExitDevice.
    case FirmwareUpdater::RunResult::NoSystemData:
    case FirmwareUpdater::RunResult::TooFewNames:
        printError("the system data names three or fewer firmware images: nothing to choose from");
        return ExitDevice;
    }
    // Reached only for a result outside the enumerators listed above.
    return ExitUpdateFailed;
}
