// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl poll and bmuctl decode-values.

#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QTimer>

#include <climits>
#include <cstdio>

#include "cli/commands.h"
#include "cli/ctlsession.h"
#include "cli/devicereads.h"
#include "cli/decoderhook.h"
#include "cli/historyrecording.h"
#include "cli/jsonout.h"
#include "link/timings.h"

namespace {

// Gives JSON null where decode() returns no values, so every output line still carries a "values"
// key.
QJsonValue valuesJson(ValuesDecoder &decoder, int index, const QMap<QString, QVariant> &raw)
{
    const std::optional<QMap<QString, QVariant>> values = decoder.decode(index, raw);
    if (!values)
        return QJsonValue(QJsonValue::Null);
    return valuesToJson(*values);
}

// Any text that is not an integer, or any value of zero or less (for example "--cycles 0" or
// "--cycles abc"), prints the error and returns false. *out is written even then, so callers must
// test the result and not the value.
bool positiveInt(const QCommandLineParser &p, const char *name, int *out)
{
    bool ok = false;
    *out = p.value(name).toInt(&ok);
    if (!ok || *out <= 0) {
        printError(QString("--%1 must be a positive number").arg(name));
        return false;
    }
    return true;
}

/// The link's counters as one JSON object, keys sorted as QJsonDocument writes them.
void appendHealthJson(QByteArray &out, const LinkEngine::Health &h)
{
    // The counter "lastRoundTripMs" is written under the key "roundTripMs". A renamed or new key
    // has to be placed so that the alphabetical order stays intact.
    out += "{\"completeCycles\":";
    out += QByteArray::number(h.completeCycles);
    out += ",\"crcErrors\":";
    out += QByteArray::number(h.crcErrors);
    out += ",\"longestRoundTripMs\":";
    out += QByteArray::number(h.longestRoundTripMs);
    out += ",\"resends\":";
    out += QByteArray::number(h.resends);
    out += ",\"roundTripMs\":";
    out += QByteArray::number(h.lastRoundTripMs);
    out += ",\"timeouts\":";
    out += QByteArray::number(h.timeouts);
    out += ",\"unexpectedAnswers\":";
    out += QByteArray::number(h.unexpectedAnswers);
    out += '}';
}

} // namespace

// Checks the options, sets the shared poll period and opens the session. It then hands pollCycles
// a callback that prints one line per device map. It returns ExitUsage for bad options, the
// session's code when opening fails, and otherwise ExitOk or the code pollCycles reports.
int runPoll(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl poll --host HOST --port PORT [--cycles N] [--interval-ms MS]\n\n"
        "Connects, unlocks the device as the program does, polls N complete cycles and prints one\n"
        "JSON object per line for every device map, in the order they are read:\n"
        "  {\"cycle\": c, \"index\": i, \"raw\": {...}, \"values\": {...} or null}\n"
        "Cycles count from 1; index 0 is the BMU, 1..6 the towers. A new cycle starts one poll period\n"
        "after the previous one started. Every line also carries \"health\": the link's counters since\n"
        "connecting (CRC errors, time-outs, resends, unexpected answers, complete cycles, last and longest\n"
        "round trip).\n"
        "A request without an answer within --op-timeout-ms is asked again before its cycle is given\n"
        "up. Exit 0 after N cycles; 2 when the connection fails or is lost, 3 when no cycle completes\n"
        "within the answer time-out.\n"
        "With --history FILE every complete cycle is also recorded into the site history.");
    p.addHelpOption();
    CtlSession::addConnectionOptions(p);
    CliHistory::addOption(p);
    p.addOption({"cycles", "Complete poll cycles to run (default 1).", "n", "1"});
    p.addOption({"interval-ms", "Poll period in milliseconds (default 10000).", "ms", "10000"});
    p.addOption({"answer-timeout-ms", "Give up when the device does not answer for this long (default 15000).",
                 "ms", "15000"});
    p.process(args);

    CtlSession s;
    int cycles = 0;
    int interval = 0;
    int answerTimeout = 0;
    // The checks short-circuit, so only the first bad option is reported.
    if (!positiveInt(p, "cycles", &cycles) || !positiveInt(p, "interval-ms", &interval)
        || !positiveInt(p, "answer-timeout-ms", &answerTimeout) || !s.takeOptions(p))
        return ExitUsage;
    // The shared timing is written before the session opens, and pollCycles reads it back as the
    // period.
    Timings::current().pollPeriodMs = interval;
    CliHistory history;
    // With --history the session's model follows the poll and records each complete cycle.
    history.take(p, s);
    // A failed open leaves its exit code in the session.
    if (!s.open())
        return s.exitCode();
    history.beginVisit();

    ValuesDecoder decoder;
    int exitCode = ExitOk;
    QByteArray line;
    line.reserve(64 * 1024); // kept from line to line
    const bool ok = pollCycles(s, cycles, answerTimeout, [&](int index, const QMap<QString, QVariant> &raw) {
        // Written directly, keys in the order QJsonDocument sorts them: a
        // poll prints a line per device map, and building QJsonObjects of the
        // raw and named maps cost several times the link's own work.
        line.resize(0);
        // The cycle number is the engine's number at the moment the map arrives.
        line += "{\"cycle\":";
        line += QByteArray::number(s.engine().pollCycleNumber());
        line += ",\"health\":";
        appendHealthJson(line, s.engine().health());
        line += ",\"index\":";
        line += QByteArray::number(index);
        line += ",\"raw\":";
        appendMapJson(line, raw, false);
        line += ",\"values\":";
        // One decoder serves every map of the run, so any state it keeps carries over from cycle
        // to cycle.
        const std::optional<QMap<QString, QVariant>> values = decoder.decode(index, raw);
        if (values)
            appendMapJson(line, *values, true);
        else
            line += "null";
        line += '}';
        printLine(line);
    }, &exitCode);
    return ok ? ExitOk : exitCode;
}

// Counts finished cycles through the engine's cycle-end signal, starts polling with
// receive_data(1) and waits for the next cycle to finish until the count reaches `cycles`. The
// lambdas capture `finished`, `cycles` and `onMap` by reference. Both connections are therefore
// dropped before returning, so no lambda can run after these locals are gone. On failure *exitCode
// takes the session's code.
bool pollCycles(CtlSession &s, int cycles, int answerTimeout,
                const std::function<void(int, const QMap<QString, QVariant> &)> &onMap, int *exitCode)
{
    LinkEngine &engine = s.engine();
    int finished = 0;

    const QMetaObject::Connection maps = QObject::connect(
        &engine, &LinkEngine::send_Data_ToInfo_from_TCP, &s,
        [&](int index, const QMap<QString, QVariant> &raw) { onMap(index, raw); });
    // Once the wanted count is reached, receive_data(0) is issued, the counterpart of the
    // receive_data(1) that starts the poll. changed() is emitted on every finished cycle, the last
    // one included.
    const QMetaObject::Connection cycleEnds = QObject::connect(&engine, &LinkEngine::pollCycleFinished, &s, [&](int) {
        if (++finished >= cycles)
            engine.receive_data(0);
        emit s.changed();
    });

    // Every cycle ends by itself (its answers, or its time-outs after the
    // resends); a device that answers nothing for the answer time-out ends
    // the run.
    engine.receive_data(1);
    // The poll period: a complete cycle may wait for it before the next one starts.
    const int period = Timings::current().pollPeriodMs;
    bool ok = true;
    // Each wait lasts until one more cycle finishes. The first wait allows only the answer
    // time-out; later ones add the period, because a cycle may wait that long before it starts.
    // Example: a time-out of 15000 and a period of 10000 give 15000 ms, then 25000 ms per wait.
    while (ok && finished < cycles) {
        const int before = finished;
        const QString silent = QString("no answer from %1:%2 for %3 ms").arg(s.host()).arg(s.port()).arg(answerTimeout);
        // A false result ends the loop, and the session then holds the exit code.
        ok = s.waitUntil([&]() { return finished > before; }, answerTimeout + (before > 0 ? period : 0), silent);
    }
    // Disconnected on both the success path and the failure path.
    QObject::disconnect(maps);
    QObject::disconnect(cycleEnds);
    if (!ok) {
        *exitCode = s.exitCode();
        return false;
    }
    return true;
}

// Reads stdin one line at a time and skips blank lines. The first malformed line ends the run with
// ExitUsage; lines already printed stay printed. A single decoder serves all lines.
int runDecodeValues(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl decode-values\n\n"
        "Reads JSON lines {\"index\": i, \"raw\": {...}} from standard input, decodes each raw block\n"
        "map in order (the decoder's state is carried from line to line) and prints\n"
        "{\"index\": i, \"values\": {...} or null} per line.");
    p.addHelpOption();
    p.process(args);

    ValuesDecoder decoder;
    QTextStream in(stdin);
    int lineNumber = 0;
    QString text;
    // Blank lines are counted as well, so an error names the line's real position in the input.
    while (in.readLineInto(&text)) {
        ++lineNumber;
        if (text.trimmed().isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
        // "index" must be a JSON number and "raw" an object; anything else stops the whole run.
        if (!doc.isObject() || !doc.object().value("index").isDouble() || !doc.object().value("raw").isObject()) {
            printError(QString("line %1: expected {\"index\": i, \"raw\": {...}}").arg(lineNumber));
            return ExitUsage;
        }
        const int index = doc.object().value("index").toInt();
        QJsonObject line;
        line.insert("index", index);
        line.insert("values", valuesJson(decoder, index, rawFromJson(doc.object().value("raw").toObject())));
        printLine(jsonLine(line));
    }
    return ExitOk;
}
