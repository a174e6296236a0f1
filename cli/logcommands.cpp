// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl logs and bmuctl decode-log.

#include <QCommandLineParser>
#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimer>

#include <climits>

#include "cli/commands.h"
#include "cli/ctlsession.h"
#include "cli/devicereads.h"
#include "cli/historyrecording.h"
#include "cli/jsonout.h"
#include "logs/logdecoder.h"

namespace {

// --source has no default. When it is missing, the empty value fails to parse and the command ends
// with exit code 1.
bool sourceOption(const QCommandLineParser &p, int *source)
{
    bool ok = false;
    *source = p.value("source").toInt(&ok);
    if (!ok || *source < 0 || *source > 6) {
        printError("--source must be 0 (the BMU) or 1..6 (a tower)");
        return false;
    }
    return true;
}

} // namespace

void addLogReadOptions(QCommandLineParser &p)
{
    p.addOption({"from", "First day, YYYY-MM-DD.", "date"});
    p.addOption({"to", "Last day, YYYY-MM-DD.", "date"});
    p.addOption({"answer-timeout-ms", "Give up when the device does not answer for this long (default 15000).",
                 "ms", "15000"});
}

// Both dates must be strict YYYY-MM-DD, and a missing option gives an invalid date. from equal to
// to is allowed and reads a single day.
bool takeLogReadOptions(const QCommandLineParser &p, QDate *from, QDate *to, int *answerTimeoutMs)
{
    *from = QDate::fromString(p.value("from"), "yyyy-MM-dd");
    *to = QDate::fromString(p.value("to"), "yyyy-MM-dd");
    if (!from->isValid() || !to->isValid()) {
        printError("--from and --to must be dates YYYY-MM-DD");
        return false;
    }
    if (*from > *to) {
        printError("--from must not lie after --to");
        return false;
    }
    bool ok = false;
    *answerTimeoutMs = p.value("answer-timeout-ms").toInt(&ok);
    // The default "15000" comes from addLogReadOptions(), so only a value given on the command
    // line can fail here; 0 or a negative value is refused.
    if (!ok || *answerTimeoutMs <= 0) {
        printError("--answer-timeout-ms must be a positive number");
        return false;
    }
    return true;
}

// Counts the pages of one source's log read, and hands them to records and onPage when those are
// given. It runs until the read's chain ends or the device falls silent. It returns false with
// *exitCode set when the read stopped early.
bool readLogRecords(CtlSession &s, int source, const QDate &from, const QDate &to, int answerTimeout,
                    QStringList *records, int *exitCode, const std::function<void(const QString &page)> &onPage)
{
    int recordCount = 0;
    bool ended = false;
    LinkEngine::Outcome outcome = LinkEngine::Outcome::Done;
    int pages = 0;
    const QMetaObject::Connection pageConnection = QObject::connect(
        &s.engine(), &LinkEngine::logs_data_From_TCP, &s, [&](int index, const QString &text) {
            // Pages of other sources and the end marker are not records, so they neither count nor
            // restart the answer time-out.
            if (index != source || text == LinkEngine::kLogsDoneMarker)
                return;
            // Integer division: a tail shorter than one record adds nothing to the count.
            recordCount += text.size() / LogDecoder::RecordDigits;
            if (records)
                *records += LogDecoder::splitLogPage(text);
            if (onPage)
                onPage(text);
            ++pages;
            emit s.changed();
        });
    const QMetaObject::Connection endConnection = QObject::connect(
        &s.engine(), &LinkEngine::chainEnded, &s, [&](LinkEngine::Chain chain, LinkEngine::Outcome how, int) {
            if (chain != LinkEngine::Chain::LogRead)
                return;
            ended = true;
            outcome = how;
            emit s.changed();
        });
    s.engine().readLogs(source, from, to);
    // The read ends by itself (its last page, or a lost page after its
    // restarts); a device that sends no page for the answer time-out ends it too.
    bool answering = true;
    // Each wait gives up after answerTimeout without a new page, but it starts over with every
    // page. The limit is therefore on the gap between pages, not on the whole read. Example: 100
    // pages two seconds apart finish under the 15000 ms default.
    while (answering && !ended) {
        const int before = pages;
        answering = s.waitUntil([&]() { return ended || pages > before; }, answerTimeout,
                                QString("no answer from %1:%2 for %3 ms").arg(s.host()).arg(s.port()).arg(answerTimeout));
    }
    // The handlers capture this function's locals by reference, so they must be disconnected
    // before it returns.
    QObject::disconnect(pageConnection);
    QObject::disconnect(endConnection);
    // The device fell silent: the session holds the exit code for the time-out handed to
    // waitUntil.
    if (!answering) {
        *exitCode = s.exitCode();
        return false;
    }
    // A chain that ended without Done: a lost connection gives exit code 2, and a refusal or a
    // stop gives 3. The count in the message says how many records came before the stop.
    if (outcome != LinkEngine::Outcome::Done) {
        printError(QString("the log read stopped after %1 records: %2")
                       .arg(recordCount)
                       .arg(outcome == LinkEngine::Outcome::Disconnected ? QString("connection lost")
                            : outcome == LinkEngine::Outcome::Refused   ? QString("the device refused the request")
                                                                        : QString("the device stopped answering")));
        *exitCode = outcome == LinkEngine::Outcome::Disconnected ? ExitConnection : ExitTimeout;
        return false;
    }
    return true;
}

int runLogs(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl logs --host H --port P --source N --from YYYY-MM-DD --to YYYY-MM-DD\n\n"
        "Reads the event log of source N (0 the BMU, 1..6 a tower) for the date range, page by page\n"
        "newest first as the program does, and prints one line {\"row\": [date-time, code, description,\n"
        "data]} per record in the order the logs table shows them from top to bottom, then\n"
        "{\"done\": true, \"rows\": n}.\n"
        "With --history FILE the records read are also stored in the site history (each record once).\n\n"
        "Exit codes: 0 done, 1 bad arguments, 2 connection failed or lost, 3 no answer in time.");
    p.addHelpOption();
    CtlSession::addConnectionOptions(p);
    p.addOption({"source", "0 for the BMU, 1..6 for a tower.", "n"});
    addLogReadOptions(p);
    CliHistory::addOption(p);
    p.process(args);

    int source = 0;
    if (!sourceOption(p, &source))
        return ExitUsage;
    QDate from;
    QDate to;
    int answerTimeout = 0;
    if (!takeLogReadOptions(p, &from, &to, &answerTimeout))
        return ExitUsage;

    CtlSession s;
    if (!s.takeOptions(p))
        return s.exitCode();
    CliHistory history;
    history.take(p, s);
    // Each step needs the one before it: the link must be open and its scrambling learnt before
    // the device identity can be read. Any failure leaves its exit code in the session.
    if (!s.open() || !s.learnScrambling() || !history.readIdentity(s))
        return s.exitCode();
    history.beginVisit();

    // The pages are kept as they come and their rows made after the read, in one
    // buffer for all lines (and where each line lies in it).
    QByteArray text;
    QVector<QPair<int, int>> lines;
    int exitCode = ExitOk;
    QStringList pages;
    // records is null because the rows are built below from the kept pages, not from split
    // strings.
    const bool read = readLogRecords(s, source, from, to, answerTimeout, nullptr, &exitCode,
                                     [&pages](const QString &page) { pages.append(page); });
    // What was read is kept, also when the read stopped early.
    history.recordLogPages(source, pages);
    for (const QString &page : pages) {
        const QStringView records(page);
        // The loop condition drops a tail shorter than one record. Example: a page two and a half
        // records long gives two rows.
        for (int i = 0; i + LogDecoder::RecordDigits <= records.size(); i += LogDecoder::RecordDigits) {
            const int start = text.size();
            text += "{\"row\":";
            LogDecoder::appendRecordJson(text, source, records.mid(i, LogDecoder::RecordDigits));
            text += '}';
            // Only each line's offset and length are kept. The loop below wraps those bytes with
            // fromRawData, which copies nothing, so text must stay unchanged while they are
            // printed.
            lines.append({start, text.size() - start});
        }
    }
    // Each record goes on top of the table: the newest received is shown first.
    for (int i = lines.size() - 1; i >= 0; --i)
        printLine(QByteArray::fromRawData(text.constData() + lines.at(i).first, lines.at(i).second));
    // Rows read before a failure are shown too; the error says why the read stopped.
    if (!read)
        return exitCode;
    // Reached only after a complete read; rows equals the number of row lines printed above.
    printLine(jsonLine({{"done", true}, {"rows", lines.size()}}));
    return ExitOk;
}

int runDecodeLog(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl decode-log --source N\n\n"
        "Reads log records of 64 hex digits from standard input, one per line, and prints per record\n"
        "{\"row\": [date-time, code, description, data], \"detail\": [texts]} (BMU details for source 0,\n"
        "tower details for 1..6).");
    p.addHelpOption();
    p.addOption({"source", "0 for the BMU, 1..6 for a tower.", "n"});
    p.process(args);
    int source = 0;
    if (!sourceOption(p, &source))
        return ExitUsage;

    // Compiled once, because it is static. Each line is trimmed before the match, so surrounding
    // spaces are allowed.
    static const QRegularExpression record("^[0-9A-Fa-f]{64}$");
    QTextStream in(stdin);
    QString line;
    int lineNumber = 0;
    // Blank lines are skipped but still counted, so the number in an error is the line's place in
    // the input. The first bad line ends the command with exit code 1, after the records before it
    // have already been printed.
    while (in.readLineInto(&line)) {
        ++lineNumber;
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (!record.match(line).hasMatch()) {
            printError(QString("line %1: a record is 64 hex digits").arg(lineNumber));
            return ExitUsage;
        }
        const QStringList row = LogDecoder::decodeLogRecord(source, line);
        // value() gives an empty string when the row is too short, and a missing code then reads
        // as 0.
        const int code = row.value(1).toInt();
        // The detail decoder follows --source: 0 uses the BMU decoder, 1..6 the tower decoder.
        const QStringList detail = source == 0 ? LogDecoder::decodeBmuDetail(code, row.value(3))
                                               : LogDecoder::decodeBmsDetail(code, row.value(3));
        QByteArray out = "{\"detail\":"; // keys in the order a JSON object writes them
        appendJsonStrings(out, detail);
        out += ",\"row\":";
        appendJsonStrings(out, row);
        out += '}';
        printLine(out);
    }
    return ExitOk;
}
