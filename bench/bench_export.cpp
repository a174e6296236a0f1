// SPDX-License-Identifier: GPL-3.0-or-later
// The workbook export and annotation: six log tables of 10,000 rows (the BMU
// and five towers) with their realtime tables exported to a workbook (goal
// 1 s), then that workbook annotated in place (goal 2 s); each beside a bare
// libxlsxwriter loop that writes the same cells (the floor).

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include "bench/benchcommon.h"
#include "export/annotation.h"
#include "export/excel.h"
#include "export/logworkbook.h"
#include "export/xlsxpackage.h"
#include "live/celltable.h"
#include "logs/logdecoder.h"

namespace {

const char *const kBench = "bench_export";
// One BMU table plus five tower tables; the workbook's tower count at 613 is this minus one, so 5.
constexpr int kTables = 6;
// Data rows per log table; the header row comes on top, so each table holds 10,001 rows.
constexpr int kRows = 10000;

/// Log tables as the logs page holds them: header and decoded records, codes and data varied.
QList<QList<QStringList>> logTables()
{
    // Row i takes code bmuCodes[i % 16] in table 0 (the BMU) and bmsCodes[i % 12] in every tower
    // table, so each list repeats through all 10,000 rows.
    static const int bmuCodes[] = {0, 1, 2, 3, 4, 32, 36, 37, 38, 42, 46, 64, 68, 71, 76, 77};
    static const int bmsCodes[] = {0, 1, 2, 3, 4, 5, 9, 10, 11, 12, 100, 101};
    quint32 seed = 12345;
    // A linear congruential step with a fixed seed, so every run builds the same bytes; it returns
    // bits 16 to 23 of the new seed, a value from 0 to 255 that fills two hex digits.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0xff;
    };
    QList<QList<QStringList>> tables;
    for (int t = 0; t < kTables; ++t) {
        QList<QStringList> rows{LogWorkbook::logHeader()};
        for (int i = 0; i < kRows; ++i) {
            const int code = t == 0 ? bmuCodes[i % 16] : bmsCodes[i % 12];
            // Six two-digit hex fields follow the "18": for i = 13 in table 0 they are 02, 0e, 0d,
            // 0d, 1f (91 % 60 = 31) and 47 (code 71), then 25 random bytes add 50 digits, 64
            // digits in all.
            QString record = QStringLiteral("18%1%2%3%4%5%6")
                                 .arg(1 + i % 12, 2, 16, QLatin1Char('0'))
                                 .arg(1 + i % 28, 2, 16, QLatin1Char('0'))
                                 .arg(i % 24, 2, 16, QLatin1Char('0'))
                                 .arg(i % 60, 2, 16, QLatin1Char('0'))
                                 .arg((i * 7) % 60, 2, 16, QLatin1Char('0'))
                                 .arg(code, 2, 16, QLatin1Char('0'));
            for (int b = 0; b < 25; ++b)
                record += QStringLiteral("%1").arg(next(), 2, 16, QLatin1Char('0'));
            // Upper-cased to match the record texts the link delivers; source t selects BMU names
            // for table 0 and BMS names for the others.
            rows << LogDecoder::decodeLogRecord(t, record.toUpper());
        }
        tables << rows;
    }
    return tables;
}

// A realtime table of a header and 24 rows with codes 128 to 151, all carrying the same data text.
QList<QStringList> infoTable()
{
    QList<QStringList> rows{{QStringLiteral("Code"), QStringLiteral("RealTime data")}};
    for (int b = 0; b < 24; ++b)
        rows << QStringList{QString::number(128 + b), QStringLiteral("01 0A 33 44 55 66 77 ")};
    return rows;
}

/// The cells of a workbook, sheet by sheet, as our reader sees them.
struct SheetCells
{
    QString name;
    Xlsx::CellMap cells;
};

// Loads the whole file into a package and reads each sheet's cells into a map keyed by cell
// position, keeping the sheet order and names.
QList<SheetCells> readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    Xlsx::Package package;
    QString error;
    package.load(f.readAll(), &error);
    QList<SheetCells> sheets;
    for (int s = 0; s < package.sheets().size(); ++s) {
        SheetCells sc;
        sc.name = package.sheets().at(s).name;
        package.readCells(s, &sc.cells, &error);
        sheets << sc;
    }
    return sheets;
}

/// The floor: libxlsxwriter alone writing the given cells (numbers as numbers, column A dates formatted).
void bareWrite(const QString &path, const QList<SheetCells> &sheets, bool constantMemory = false)
{
    lxw_workbook_options options{};
    options.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
    lxw_workbook *wb = workbook_new_opt(QFile::encodeName(path).constData(), &options);
    lxw_format *date = workbook_add_format(wb);
    format_set_num_format(date, "yyyy/mm/dd hh:mm:ss");
    for (const SheetCells &s : sheets) {
        lxw_worksheet *ws = workbook_add_worksheet(wb, s.name.toUtf8().constData());
        for (auto it = s.cells.cbegin(); it != s.cells.cend(); ++it) {
            // The reader's keys count rows and columns from 1 and libxlsxwriter counts from 0, so
            // key row 1, column 1 becomes cell (0, 0).
            const lxw_row_t r = lxw_row_t(Xlsx::keyRow(it.key()) - 1);
            const lxw_col_t c = lxw_col_t(Xlsx::keyColumn(it.key()) - 1);
            // Only numbers in column A get the date format; other numbers and all texts are
            // written without a format.
            if (it.value().kind == Xlsx::Value::Number)
                worksheet_write_number(ws, r, c, it.value().number, c == 0 ? date : nullptr);
            else
                worksheet_write_string(ws, r, c, it.value().text.toUtf8().constData(), nullptr);
        }
    }
    // Closing is what writes the file to disk, so it belongs inside the timed run.
    workbook_close(wb);
}

// The total across all sheets is the work count behind the cells/s figures.
qint64 cellCount(const QList<SheetCells> &sheets)
{
    qint64 n = 0;
    for (const SheetCells &s : sheets)
        n += s.cells.size();
    return n;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Bench::silenceDebugOutput();
    // The temporary folder, with every workbook in it, is removed when main returns.
    QTemporaryDir dir;
    const QString exported = dir.filePath(QStringLiteral("export.xlsx"));
    const QString floorPath = dir.filePath(QStringLiteral("floor.xlsx"));

    // What the system model hands the export: one device's log and realtime tables.
    LogWorkbook book;
    book.towerCount = kTables - 1;
    book.logTables = logTables();
    // Every source, BMU and towers alike, gets the same realtime table.
    for (int k = 0; k < kTables; ++k)
        book.realtimeTables.insert(k, infoTable());

    // "bench_export export" or "bench_export annotate" measures one side only (for profiling).
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    // Export.
    Excel excel;
    // In annotate-only mode the export runs once, untimed, only to give the annotation its input
    // workbook.
    if (only == QLatin1String("annotate"))
        excel.exportLogs(book, exported);
    else {
    const Bench::Result exportRun = Bench::run([&] { excel.exportLogs(book, exported); }, 300);
    // Each run overwrites the same file, so these are the cells of the last export; the floor then
    // writes exactly them.
    const QList<SheetCells> exportCells = readAll(exported);
    const qint64 exportCellCount = cellCount(exportCells);
    const Bench::Result exportFloor = Bench::run([&] { bareWrite(floorPath, exportCells); }, 300);
    // libxlsxwriter at its fastest: row by row, texts inline, no cell table kept.
    const Bench::Result exportFloorStreamed = Bench::run([&] { bareWrite(floorPath, exportCells, true); }, 300);
    // ratio_to_floor above 1 means the export is that many times slower than bare libxlsxwriter;
    // file_kib is divided as an integer before it becomes a double.
    Bench::report(kBench, QStringLiteral("export_6x10000_rows"), exportRun, double(exportCellCount),
                  QStringLiteral("cells/s"),
                  {{QStringLiteral("ms"), exportRun.nsPerOp() / 1e6},
                   {QStringLiteral("goal_ms"), 1000},
                   {QStringLiteral("floor_ms"), exportFloor.nsPerOp() / 1e6},
                   {QStringLiteral("ratio_to_floor"), exportRun.nsPerOp() / exportFloor.nsPerOp()},
                   {QStringLiteral("file_kib"), double(QFileInfo(exported).size() / 1024)}});
    Bench::report(kBench, QStringLiteral("export_floor_bare_libxlsxwriter"), exportFloor, double(exportCellCount),
                  QStringLiteral("cells/s"),
                  {{QStringLiteral("ms"), exportFloor.nsPerOp() / 1e6},
                   {QStringLiteral("constant_memory_ms"), exportFloorStreamed.nsPerOp() / 1e6}});
    }
    if (only == QLatin1String("export"))
        return 0;

    // Annotation of a fresh copy of that workbook each time.
    const QString work = dir.filePath(QStringLiteral("annotate.xlsx"));
    AnnotationResult last;
    const Bench::Result annotateRun = Bench::run(
        [&] {
            // Annotation changes the file in place, so every run starts from a fresh copy;
            // QFile::copy does not overwrite an existing file, hence the remove first.
            QFile::remove(work);
            QFile::copy(exported, work);
            Excel x;
            // Only the result of the final run is kept; a failure is printed but does not change
            // the exit code.
            last = annotateWorkbook(x, work);
        },
        300);
    if (!last.ok)
        std::fprintf(stderr, "annotation failed: %s\n", qPrintable(last.message));
    // BENCH_EXPORT_KEEP=<folder> keeps both workbooks there for a look.
    const QString keep = qEnvironmentVariable("BENCH_EXPORT_KEEP");
    // Copies land in the given folder; files already there under those names are not replaced.
    if (!keep.isEmpty()) {
        QFile::copy(exported, QDir(keep).filePath(QStringLiteral("export.xlsx")));
        QFile::copy(work, QDir(keep).filePath(QStringLiteral("annotated.xlsx")));
    }
    if (only == QLatin1String("annotate")) {
        // No cells are read back in this mode, so the run count 1 stands in as the work count.
        Bench::report(kBench, QStringLiteral("annotate_6x10000_rows"), annotateRun, 1, QStringLiteral("runs"),
                      {{QStringLiteral("ms"), annotateRun.nsPerOp() / 1e6}, {QStringLiteral("goal_ms"), 2000}});
        return 0;
    }
    // The last annotated copy is what the annotation floor rewrites.
    const QList<SheetCells> annotatedCells = readAll(work);
    const qint64 annotatedCellCount = cellCount(annotatedCells);
    const Bench::Result annotateFloor = Bench::run([&] { bareWrite(floorPath, annotatedCells); }, 300);
    Bench::report(kBench, QStringLiteral("annotate_6x10000_rows"), annotateRun, double(annotatedCellCount),
                  QStringLiteral("cells/s"),
                  {{QStringLiteral("ms"), annotateRun.nsPerOp() / 1e6},
                   {QStringLiteral("goal_ms"), 2000},
                   {QStringLiteral("floor_ms"), annotateFloor.nsPerOp() / 1e6},
                   {QStringLiteral("ratio_to_floor"), annotateRun.nsPerOp() / annotateFloor.nsPerOp()},
                   {QStringLiteral("rows_annotated"), last.rows}});
    Bench::report(kBench, QStringLiteral("annotate_floor_bare_libxlsxwriter"), annotateFloor,
                  double(annotatedCellCount), QStringLiteral("cells/s"),
                  {{QStringLiteral("ms"), annotateFloor.nsPerOp() / 1e6}});
    // The exit code stays 0 even when the annotation failed.
    return 0;
}
