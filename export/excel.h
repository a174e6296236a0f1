// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

struct LogWorkbook;

#include <functional>
#include <memory>

namespace Xlsx {
class Package;
struct Value;
}

/**
 * The spreadsheet component: workbooks as .xlsx files, without any
 * spreadsheet application.
 *
 * A workbook is either created here (create(), exportLogs()) and written
 * with every formatting operation by libxlsxwriter when it is saved (sheets
 * without merges, row heights or formats of single cells row by row, in its
 * constant-memory mode), or an existing file
 * opened with open(). An opened workbook is changed in place: save() writes
 * only the cell values set since open() into its worksheets and copies every
 * other part of the file unchanged (other sheets, formulas, styles, charts).
 * Formatting and sheet operations (fonts, colours, merges, widths, sheet
 * insert/delete/rename) apply to created workbooks only; on an opened one
 * they do nothing and lastError() says so.
 *
 * Texts written into a cell become numbers when they read back as the same
 * text ("12", "-3.5"; not "007"), and, in created workbooks, date-times
 * "yyyy-MM-dd HH:mm:ss" become real date-times, as a spreadsheet program
 * does when a text is typed in.
 *
 * Saving is atomic: the workbook goes to a temporary file in the target's
 * folder that is renamed over the target only when it is complete. A failed
 * save leaves the file on disk as it was and returns false with the reason
 * in lastError().
 *
 * Rows and columns count from 1; sheets are numbered from 1 in sheet order.
 * Not thread-safe; one thread may use one object at a time.
 *
 * The operations live in excel.cpp (workbook, sheets, the log export),
 * excelcells.cpp (reading and writing cells), excelformat.cpp (formatting)
 * and excelsave.cpp (saving, atomically through stagedfile.*).
 */
class Excel
{
public:
    /// Called while saving and exporting with the work done and the whole work.
    using Progress = std::function<void(qint64 done, qint64 total)>;

    Excel();
    ~Excel();
    Excel(const Excel &) = delete;
    Excel &operator=(const Excel &) = delete;

    // ---- workbook ----
    /// Opens an existing .xlsx file; false (and no workbook) when it is missing or unreadable.
    bool open(const QString &path);
    /// A new workbook with one sheet "Sheet1" to be saved at path; an existing file is left alone (false).
    bool create(const QString &path);
    bool isOpen() const;
    /// True for a workbook opened from a file: only cell values are written to it.
    bool isOpenedFile() const;
    QString path() const;
    /// Saves to the workbook's own path.
    bool save();
    /// Saves to path (atomically); the workbook's path becomes path.
    bool saveAs(const QString &path);
    /// Drops the workbook without saving.
    void quit();
    /// Same as quit(): releases everything.
    void release() { quit(); }
    /// Why the last operation that returned false failed (empty after success).
    QString lastError() const { return m_error; }
    void setProgress(Progress progress) { m_progress = std::move(progress); }

    // ---- sheets ----
    int sheetCount() const;
    /// Makes sheet index (1-based) the current sheet.
    bool selectSheet(int index);
    bool selectSheet(const QString &name);
    int currentSheet() const { return m_current + 1; }
    QString sheetName() const;
    QString sheetName(int index) const;
    bool setSheetName(const QString &name);
    /// Inserts a sheet before the first one and makes it current.
    bool insertSheet(const QString &name);
    /// Appends a sheet after the last one and makes it current.
    bool appendSheet(const QString &name);
    bool deleteSheet(const QString &name);
    bool deleteSheet(int index);

    // ---- reading ----
    /**
     * The used range of sheet index as rows (QVariantList of QVariantList,
     * one entry per cell of the range; empty cells are invalid QVariants,
     * date-times QDateTime, numbers double, texts QString); the sheet becomes
     * current. An empty sheet gives an empty list.
     */
    QVariant readSheet(int index);
    /// First row and column of the used range of the current sheet and its size; all 0 when empty.
    void usedRange(int *row, int *column, int *rows, int *columns) const;
    void usedRowSpan(int *firstRow, int *rows) const;
    void usedColumnSpan(int *firstColumn, int *columns) const;
    /// Each row of a used range value as the texts of its first four cells.
    static QList<QStringList> rowsAsTexts(const QVariant &usedRange);

    // ---- cells ----
    /// "A".."Z", "AA"..: the bijective base-26 name of column (>= 1); empty below 1.
    static QString columnName(int column);
    /// The range text writeRow uses: "E3:H3" for row 3, columns 5..8.
    static QString rowRangeName(int row, int firstColumn, int lastColumn);
    /// Writes values (a QVariantList, or one value) into row, columns first..last.
    void writeRow(int row, int firstColumn, int lastColumn, const QVariant &values);
    /// writeRow for texts: texts into row from firstColumn on, one per cell.
    void writeRowTexts(int row, int firstColumn, const QStringList &texts);
    /// Writes rows (a QVariantList of QVariantLists) with their top-left at row, column.
    void writeRange(int row, int column, const QVariant &rows);
    void setCellText(int row, int column, const QString &text);
    void setCellText(const QString &range, const QString &text);
    void setCellValue(int row, int column, const QVariant &value);
    QVariant cellValue(int row, int column) const;
    QVariant cellValue(const QString &range) const;
    QString cellText(int row, int column) const;
    void clearContents(int row, int column);
    void clearContents(const QString &range);

    // ---- formatting (created workbooks only) ----
    void mergeCells(int topRow, int leftColumn, int bottomRow, int rightColumn);
    void mergeCells(const QString &range);
    void setBold(int row, int column, bool bold);
    void setBold(const QString &range, bool bold);
    void setFontSize(int row, int column, int size);
    void setFontSize(const QString &range, int size);
    void setCenter(int row, int column);
    void setCenter(const QString &range);
    void setWrapText(int row, int column, bool wrap);
    void setWrapText(const QString &range, bool wrap);
    /// Colours as 0xRRGGBB.
    void setBackgroundColor(int row, int column, quint32 rgb);
    void setBackgroundColor(const QString &range, quint32 rgb);
    void setFontColor(int row, int column, quint32 rgb);
    void setFontColor(const QString &range, quint32 rgb);
    void setBorderColor(const QString &range, quint32 rgb);
    /// Number format of a range ("A:A" for a whole column), e.g. "yyyy/mm/dd hh:mm:ss".
    void setNumberFormat(const QString &range, const QString &format);
    void setColumnWidth(int column, double width);
    void setRowHeight(int row, double height);
    void autoFitRow(int row);
    /// Fits every column of the current sheet to its texts when saved.
    void autoFitColumns();
    /// Walks down column from firstRow: each run of equal texts keeps its first cell and becomes one merged cell.
    void mergeEqualNeighbours(int column, int firstRow);

    // ---- the log export ----
    /**
     * Writes logRows to A1:D(n) and infoRows to F1:G(m) of sheet index; with
     * a null (invalid) infoRows nothing is written. Column A gets the format
     * "yyyy/mm/dd hh:mm:ss" and every column is fitted to its texts.
     */
    void writeSheet(int sheetIndex, const QVariant &logRows, const QVariant &infoRows);
    /**
     * Builds the workbook of the logs page from the tables of one device:
     * "Basic" (empty), "BMU", "BMS1".."BMS<towerCount>", each log sheet
     * written with writeSheet from its log table and its realtime table, and
     * saves it at path. A path ending in ".txt" gets the same tables as
     * tab-separated text, one block per sheet headed by its name; ".xls" is
     * refused. An empty path does nothing and returns true. False with
     * lastError().
     */
    bool exportLogs(const LogWorkbook &book, const QString &path);
    /// exportLogs over tables keyed "BMS<k>" (log tables, their keys in sheet order, realtime tables).
    bool exportTables(int towerCount, const QString &path, const QMap<QString, QList<QStringList>> &logs,
                      const QStringList &tables, const QMap<QString, QList<QStringList>> &info);

private:
    struct Sheet;
    struct Style;
    Sheet *sheet() const;
    bool needCreated(const char *operation);
    void setValue(int row, int column, const Xlsx::Value &value);
    Xlsx::Value valueFromVariant(const QVariant &v) const;
    Xlsx::Value valueFromText(const QString &text) const;
    QVariant variantOf(const Xlsx::Value &v) const;
    void styleRange(const QString &range, const std::function<void(Style &)> &change, const char *operation);
    void styleCell(int row, int column, const std::function<void(Style &)> &change, const char *operation);
    bool loadSheet(int index);
    bool writeCreated(const QString &path);
    bool writeOpened(const QString &path);
    static QMap<int, double> columnWidths(const Sheet *s);
    static void compactEdits(Sheet *s);
    static void applyEdits(Sheet *s);
    bool writeText(const QString &path);
    bool fail(const QString &message);

    std::unique_ptr<Xlsx::Package> m_package; ///< set for an opened workbook
    QList<Sheet *> m_sheets;
    int m_current = -1;
    QString m_path;
    QString m_error;
    Progress m_progress;
};
