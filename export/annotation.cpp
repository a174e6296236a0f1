// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/annotation.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QVector>

#include "export/cellgrid.h"
#include "logs/logdecoder.h"

namespace {

// Column B of the log's header row holds CodeHeader. The realtime table's header is a CodeHeader
// cell with RealtimeHeader directly to its right, on the first row of the used range.
const QString CodeHeader = QStringLiteral("Code");
const QString RealtimeHeader = QStringLiteral("RealTime data");

/// The code of a row's column B: its number, 0 when it is not one.
int codeOf(const QVariant &v)
{
    // A numeric cell arrives as a double, and int() truncates it, so 12.0 and 12.7 both give 12.
    // Anything else is read as trimmed text, where " 7 " gives 7 and "abc" gives 0.
    if (v.type() == QVariant::Double)
        return int(v.toDouble());
    bool ok = false;
    const int code = v.toString().trimmed().toInt(&ok);
    return ok ? code : 0;
}

} // namespace

// Sheets are processed one after another, and the workbook is saved once at the end. Every path
// after a successful open calls excel.quit(). A failure on any sheet returns before the save is
// reached.
AnnotationResult annotateWorkbook(Excel &excel, const QString &path, const Excel::Progress &progress)
{
    AnnotationResult result;
    const QString shown = QDir::toNativeSeparators(path);
    if (!excel.open(path)) {
        result.message = excel.lastError();
        return result;
    }
    const int n = excel.sheetCount();
    QStringList moved;
    // Sheet 1 is never looked at. With fewer than two sheets the loop does not run, sheets stays
    // 0, and the save still happens.
    for (int s = 2; s <= n; ++s) {
        // The sheet's cells are looked at where they are; no copy of its used range is made.
        int firstRow = 0, firstColumn = 0, rowCount = 0, columns = 0;
        const bool readable = excel.selectSheet(s);
        if (readable)
            excel.usedRange(&firstRow, &firstColumn, &rowCount, &columns);
        // A used range only a damaged file claims: readSheet refuses it and says why.
        const bool tooLarge = readable && Xlsx::exceedsCellLimit(rowCount, columns)
                              && excel.readSheet(s).toList().isEmpty();
        // A sheet that cannot be selected, that has no rows, or whose oversized range readSheet
        // refuses stops the whole run here. For example, 5,000,000 rows by 5 columns is 25,000,000
        // cells, which is over the limit. Excel's own error text is preferred over the generic
        // message.
        if (!readable || rowCount == 0 || tooLarge) {
            result.message = excel.lastError().isEmpty()
                                 ? QStringLiteral("The sheet \"%1\" (sheet %2) of %3 is empty, so the annotation stopped "
                                                  "there. Nothing was written to the file.")
                                       .arg(excel.sheetName(s))
                                       .arg(s)
                                       .arg(shown)
                                 : excel.lastError() + QStringLiteral(" Nothing was written to the file.");
            excel.quit();
            return result;
        }
        ++result.sheets;
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "rowCount =" << rowCount;

        QVector<QPair<int, QStringList>> details; // by row, top to bottom
        int widest = 0;
        // With 250 rows, step is 2 and progress is called at rows 0, 2, …, 248. Below 100 rows,
        // rowCount / 100 is 0, and qMax makes it 1, which also keeps the modulo below from
        // dividing by zero.
        const int step = qMax(1, rowCount / 100);
        for (int i = 0; i < rowCount; ++i) {
            if (progress && i % step == 0)
                progress(i, rowCount);
            // The used range may start below row 1, so rows are counted from firstRow.
            const int row = firstRow + i;
            const QVariant b = excel.cellValue(row, 2);
            if (b.type() == QVariant::String && b.toString() == CodeHeader)
                continue; // the header row holds no record
            if (!b.isValid())
                continue; // below the last record, beside a longer realtime table
            // Every row with anything in column B counts as a record, even when codeOf turns its
            // value into 0.
            ++result.records;
            const int code = codeOf(b);
            const QString data = excel.cellText(row, 4);
            // Sheet 2 is decoded as BMU records; every later sheet is decoded as BMS records.
            QStringList detail = s == 2 ? LogDecoder::decodeBmuDetail(code, data)
                                        : LogDecoder::decodeBmsDetail(code, data);
            if (detail.isEmpty())
                continue;
            widest = qMax(widest, detail.size());
            details.append({row, std::move(detail)});
        }

        // The realtime table sits right of column E; move it out of the details' way.
        for (int c = 5; c < firstColumn + columns && widest > 0; ++c) {
            if (excel.cellText(firstRow, c) != CodeHeader || excel.cellText(firstRow, c + 1) != RealtimeHeader)
                continue;
            // Details fill columns E through 4 + widest. For example, with widest 3 they fill E:G:
            // a table at H (8 > 7) stays where it is, while a table at F moves to 5 + 3 = 8, which
            // is H:I.
            if (c > 4 + widest)
                break; // out of reach
            const int to = 5 + widest;
            // The whole table is read before anything is cleared or written, because the source
            // and target columns can overlap. For example, with widest 1 a table at E:F moves to
            // F:G.
            QList<QPair<QVariant, QVariant>> table;
            for (int i = 0; i < rowCount; ++i)
                table.append({excel.cellValue(firstRow + i, c), excel.cellValue(firstRow + i, c + 1)});
            for (int i = 0; i < rowCount; ++i) {
                excel.clearContents(firstRow + i, c);
                excel.clearContents(firstRow + i, c + 1);
            }
            // Only cells that hold something, or held something, are touched.
            for (int i = 0; i < rowCount; ++i) {
                for (int k = 0; k < 2; ++k) {
                    const QVariant &v = k == 0 ? table.at(i).first : table.at(i).second;
                    // An invalid value is written only where the target cell currently holds
                    // something. This clears leftovers such as source cells that were just
                    // emptied, and cells that stay empty are not touched.
                    if (v.isValid() || excel.cellValue(firstRow + i, to + k).isValid())
                        excel.setCellValue(firstRow + i, to + k, v);
                }
            }
            ++result.movedTables;
            moved << QStringLiteral("\"%1\" to %2:%3")
                         .arg(excel.sheetName(s), Excel::columnName(to), Excel::columnName(to + 1));
            // Only the first matching table on a sheet is moved.
            break;
        }

        // The details are written after the move, so the copy never reads details as table values.
        for (const auto &d : qAsConst(details))
            excel.writeRowTexts(d.first, 5, d.second);
        result.rows += details.size();
        // This final call reports the sheet as complete even when rowCount is not a multiple of
        // step.
        if (progress)
            progress(rowCount, rowCount);
    }

    if (!excel.save()) {
        result.message = excel.lastError();
        excel.quit();
        return result;
    }
    excel.quit();
    result.ok = true;
    if (result.sheets == 0) {
        result.message = QStringLiteral("%1 has no log sheets after the first sheet: there was nothing to annotate, "
                                        "and the file is unchanged.")
                             .arg(shown);
        return result;
    }
    result.message = QStringLiteral("Annotated %1 rows on %2 sheets of %3. Only cell values were written; the "
                                    "rest of the workbook is kept as it was.")
                         .arg(result.rows)
                         .arg(result.sheets)
                         .arg(shown);
    // For example, 120 records and 100 annotated rows add "20 of the 120".
    if (result.records > result.rows)
        result.message += QStringLiteral(" %1 of the %2 log rows have no details for their code and were left as they "
                                         "are.")
                              .arg(result.records - result.rows)
                              .arg(result.records);
    if (!moved.isEmpty())
        result.message += QStringLiteral(" The realtime table moved to make room for the details: %1.")
                              .arg(moved.join(QStringLiteral(", ")));
    return result;
}
