// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl export and bmuctl annotate.

#include <QCommandLineParser>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include "cli/commands.h"
#include "cli/ctlsession.h"
#include "cli/devicereads.h"
#include "cli/jsonout.h"
#include "export/annotation.h"
#include "export/excel.h"
#include "logs/logdecoder.h"
#include "model/systemmodel.h"

// Returns ExitUsage for bad options, the session's exit code when connecting or reading fails,
// ExitFile when the workbook cannot be written, and ExitOk otherwise.
int runExport(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl export --host H --port P --from YYYY-MM-DD --to YYYY-MM-DD --out FILE\n\n"
        "Polls one cycle for the realtime tables, reads the event log of the BMU and of every tower\n"
        "for the date range, and writes FILE as the logs page's export does: a workbook (.xlsx) with\n"
        "the sheets Basic, BMU, BMS1.., or the same tables as tab-separated text (.txt). Progress\n"
        "as JSON lines: {\"step\": \"poll\", \"towers\": n}, {\"step\": \"logs\", \"source\": k, \"rows\": n},\n"
        "{\"step\": \"write\", \"done\": d, \"total\": t}, then {\"done\": true, \"file\": F, \"sheets\": [...]}.\n"
        "The file is replaced only when complete.\n\n"
        "Exit codes: 0 written, 1 bad arguments, 2 connection failed or lost, 3 no answer in time,\n"
        "5 the file could not be written.");
    p.addHelpOption();
    CtlSession::addConnectionOptions(p);
    addLogReadOptions(p);
    p.addOption({"out", "The file to write, .xlsx or .txt.", "file"});
    p.process(args);

    QDate from;
    QDate to;
    int answerTimeout = 0;
    if (!takeLogReadOptions(p, &from, &to, &answerTimeout))
        return ExitUsage;
    const QString out = p.value("out");
    const QString suffix = QFileInfo(out).suffix().toLower();
    // The suffix is compared in lower case, so "LOG.XLSX" is accepted. An empty --out, a .xls name
    // or a name with no suffix is refused.
    if (out.isEmpty() || (suffix != QLatin1String("xlsx") && suffix != QLatin1String("txt"))) {
        printError("--out must name a .xlsx workbook or a .txt file (.xls is not written)");
        return ExitUsage;
    }

    CtlSession s;
    // The model keeps the maps and rows of the device: the workbook is made from it.
    SystemModel &model = s.model();
    // A failure in takeOptions or open leaves its reason in the session, and exitCode returns the
    // code that matches it.
    if (!s.takeOptions(p) || !s.open())
        return s.exitCode();

    // One poll cycle: the realtime table of every device map, and the towers present.
    int towers = 0;
    int exitCode = ExitOk;
    // towers ends as the highest map index seen in the cycle. For example, maps 0, 1, 2 and 3 give
    // towers = 3, and a cycle with only the BMU map gives 0. The loop below then reads every
    // source from 0 up to that number.
    if (!pollCycles(s, 1, answerTimeout, [&](int index, const QMap<QString, QVariant> &) {
            towers = qMax(towers, index);
        }, &exitCode))
        return exitCode;
    printLine(jsonLine({{"step", "poll"}, {"towers", towers}}));

    // Every log, as the logs page shows it: the model lists the newest received on top.
    for (int source = 0; source <= towers; ++source) {
        // readLogRecords fills records page by page, newest first, and stops at the first silence
        // or link failure.
        QStringList records;
        if (!readLogRecords(s, source, from, to, answerTimeout, &records, &exitCode))
            return exitCode;
        QList<QStringList> rows;
        rows.reserve(records.size());
        for (const QString &record : qAsConst(records))
            rows << LogDecoder::decodeLogRecord(source, record);
        model.addLogRows(source, rows);
        printLine(jsonLine({{"step", "logs"}, {"source", source}, {"rows", records.size()}}));
    }

    Excel excel;
    // lastShown starts at -1, so the first report prints even when done is 0. Later reports whose
    // done value has not changed are skipped.
    qint64 lastShown = -1;
    excel.setProgress([&lastShown](qint64 done, qint64 total) {
        if (done == lastShown)
            return;
        lastShown = done;
        printLine(jsonLine({{"step", "write"}, {"done", double(done)}, {"total", double(total)}}));
    });
    // The workbook is built from the model, with one tower table for each of the towers counted in
    // the poll.
    if (!excel.exportLogs(model.logWorkbook(towers), out)) {
        printError(excel.lastError());
        return ExitFile;
    }
    // The sheet names printed here are derived from towers, not read back from the written file.
    // With towers = 2 they are Basic, BMU, BMS1 and BMS2.
    QJsonArray sheets{"Basic", "BMU"};
    for (int k = 1; k <= towers; ++k)
        sheets.append(QStringLiteral("BMS%1").arg(k));
    printLine(jsonLine({{"done", true}, {"file", QDir::toNativeSeparators(QFileInfo(out).absoluteFilePath())},
                        {"sheets", sheets}}));
    return ExitOk;
}

// Works only on a file; no device session is opened.
int runAnnotate(const QStringList &args)
{
    QCommandLineParser p;
    p.setApplicationDescription(
        "bmuctl annotate FILE.xlsx\n\n"
        "Writes the decoded details of every log record of an exported workbook from column E on\n"
        "(sheet BMU with the BMU decoder, later sheets with the tower decoder) and saves it in place.\n"
        "Only cell values are written; the rest of the workbook stays as it was. Prints\n"
        "{\"done\": true, \"rows\": n, \"sheets\": k, \"moved_tables\": m, \"message\": text}.\n\n"
        "Exit codes: 0 saved (or nothing to annotate), 1 bad arguments, 5 not annotated (the reason\n"
        "on standard error; the file is unchanged).");
    p.addHelpOption();
    p.addPositionalArgument("file", "The workbook (.xlsx).");
    p.process(args);
    // No file, or two or more files, is a usage error.
    if (p.positionalArguments().size() != 1) {
        printError("name one workbook: bmuctl annotate FILE.xlsx");
        return ExitUsage;
    }
    Excel excel;
    const AnnotationResult r = annotateWorkbook(excel, p.positionalArguments().first());
    // On success the annotation's message is still reported, inside the JSON line rather than on
    // standard error.
    if (!r.ok) {
        printError(r.message);
        return ExitFile;
    }
    printLine(jsonLine({{"done", true}, {"rows", r.rows}, {"sheets", r.sheets}, {"moved_tables", r.movedTables},
                        {"message", r.message}}));
    return ExitOk;
}
