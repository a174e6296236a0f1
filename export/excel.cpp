// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/excel.h"
#include "export/excelsheet.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "export/logworkbook.h"
#include "export/xlsxpackage.h"
#include "live/celltable.h"

using Xlsx::Value;

namespace ExcelParts {

// Current local time as text; it is used only to stamp the debug lines.
QString now()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A spreadsheet number-format code, not a Qt pattern; writeSheet puts it on column A of every log
// sheet.
const char *const DateFormat = "yyyy/mm/dd hh:mm:ss";

} // namespace ExcelParts

using ExcelParts::DateFormat;
using ExcelParts::now;

Excel::Excel() = default;

Excel::~Excel()
{
    quit();
}

// Keeps the message for lastError(), logs it and returns false, so callers can write "return
// fail(...)".
bool Excel::fail(const QString &message)
{
    m_error = message;
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << message;
    return false;
}

Excel::Sheet *Excel::sheet() const
{
    // An index of -1 or one out of range gives null. applyEdits is static and takes the non-const
    // Sheet pointer, so this const getter can still bring pending edits into the cell map.
    Sheet *s = m_current >= 0 && m_current < m_sheets.size() ? m_sheets.at(m_current) : nullptr;
    // Cells written to an opened workbook reach its cell map only when it is read.
    if (s && s->applied < s->edits.size())
        applyEdits(s);
    return s;
}

// ---------------------------------------------------------------------------
// Workbook
// ---------------------------------------------------------------------------

bool Excel::open(const QString &path)
{
    // The old workbook is dropped first, so a failed open leaves no workbook and isOpen() is
    // false.
    quit();
    m_error.clear();
    QFile file(path);
    if (path.isEmpty() || !file.exists())
        return fail(QStringLiteral("The file %1 does not exist.").arg(QDir::toNativeSeparators(path)));
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("The file %1 cannot be read: %2.").arg(QDir::toNativeSeparators(path), file.errorString()));
    // The size is checked before readAll(), so an oversized file is never read into memory; the
    // same limits then bound the package parser.
    const Xlsx::Limits limits;
    if (file.size() > limits.maxTotalBytes)
        return fail(QStringLiteral("The file %1 is too large to open.").arg(QDir::toNativeSeparators(path)));
    auto package = std::make_unique<Xlsx::Package>();
    QString error;
    if (!package->load(file.readAll(), &error, limits))
        return fail(QStringLiteral("The file %1 cannot be opened: %2.").arg(QDir::toNativeSeparators(path), error));
    // Only names and part indexes are recorded; cells stay unread (loaded is false) until
    // loadSheet runs for that sheet.
    for (int i = 0; i < package->sheets().size(); ++i) {
        auto *s = new Sheet;
        s->name = package->sheets().at(i).name;
        s->part = i;
        s->loaded = false;
        m_sheets.append(s);
    }
    // The package is kept only after every sheet is listed, so a failed load leaves m_package
    // null.
    m_package = std::move(package);
    m_path = path;
    // A package with no sheets leaves m_current at -1, and isOpen() reports false.
    m_current = m_sheets.isEmpty() ? -1 : 0;
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << "sheets" << m_sheets.size();
    return true;
}

bool Excel::create(const QString &path)
{
    // Existence is checked before quit(), so a refused create keeps the workbook that is open.
    if (QFileInfo::exists(path))
        return fail(QStringLiteral("The file %1 exists already.").arg(QDir::toNativeSeparators(path)));
    quit();
    m_error.clear();
    // No package is set, which marks the workbook as created: needCreated() lets every sheet and
    // format operation through.
    auto *s = new Sheet;
    s->name = QStringLiteral("Sheet1");
    m_sheets.append(s);
    m_current = 0;
    m_path = path;
    return true;
}

bool Excel::isOpen() const
{
    return !m_sheets.isEmpty();
}

bool Excel::isOpenedFile() const
{
    return m_package != nullptr;
}

QString Excel::path() const
{
    return m_path;
}

void Excel::quit()
{
    // m_sheets owns its Sheet objects through raw pointers; they are deleted here and nowhere else
    // except the sheet-removal paths.
    qDeleteAll(m_sheets);
    m_sheets.clear();
    m_package.reset();
    m_current = -1;
    m_path.clear();
}

bool Excel::loadSheet(int index)
{
    // QList::value gives null for an index out of range, so a bad index returns false without
    // calling fail().
    Sheet *s = m_sheets.value(index);
    if (!s)
        return false;
    if (s->loaded)
        return true;
    QString error;
    Xlsx::CellMap cells;
    if (!m_package->readCells(s->part, &cells, &error))
        return fail(QStringLiteral("The sheet %1 cannot be read: %2.").arg(s->name, error));
    // Edits made before the sheet was read stay on top.
    s->cells = cells;
    s->applied = 0;
    applyEdits(s);
    s->loaded = true;
    return true;
}

// ---------------------------------------------------------------------------
// Sheets
// ---------------------------------------------------------------------------

int Excel::sheetCount() const
{
    return m_sheets.size();
}

bool Excel::selectSheet(int index)
{
    // Indexes are 1-based here, while m_sheets is 0-based.
    if (index < 1 || index > m_sheets.size())
        return false;
    m_current = index - 1;
    return loadSheet(m_current);
}

bool Excel::selectSheet(const QString &name)
{
    for (int i = 0; i < m_sheets.size(); ++i) {
        // Names match case-insensitively, and the first match wins.
        if (m_sheets.at(i)->name.compare(name, Qt::CaseInsensitive) == 0)
            return selectSheet(i + 1);
    }
    return false;
}

QString Excel::sheetName() const
{
    return sheet() ? sheet()->name : QString();
}

QString Excel::sheetName(int index) const
{
    // Converts to a 0-based index; index 0 or one past the end gives null and an empty name.
    const Sheet *s = m_sheets.value(index - 1);
    return s ? s->name : QString();
}

bool Excel::needCreated(const char *operation)
{
    if (!isOpen())
        return fail(QStringLiteral("No workbook is open."));
    if (m_package) {
        // Refused on opened workbooks, where only cell values are written back.
        return fail(QStringLiteral("%1 applies to workbooks this program creates; in an opened workbook only cell "
                                   "values are written.")
                        .arg(QLatin1String(operation)));
    }
    return true;
}

namespace {
bool validSheetName(const QString &name)
{
    // A name needs 1 to 31 characters, none of [ ] : * ? / \, and no apostrophe at its start or
    // end; for example "Q1/Q2" is refused.
    static const QRegularExpression bad(QStringLiteral("[\\[\\]:*?/\\\\]"));
    return !name.isEmpty() && name.size() <= 31 && !name.contains(bad) && !name.startsWith(QLatin1Char('\''))
           && !name.endsWith(QLatin1Char('\''));
}
} // namespace

bool Excel::setSheetName(const QString &name)
{
    if (!needCreated("Renaming a sheet") || !sheet())
        return false;
    if (!validSheetName(name))
        return fail(QStringLiteral("\"%1\" cannot be a sheet name.").arg(name));
    // Duplicates are compared case-insensitively, skipping the current sheet, so renaming a sheet
    // to a different casing of its own name works.
    for (const Sheet *s : qAsConst(m_sheets)) {
        if (s != sheet() && s->name.compare(name, Qt::CaseInsensitive) == 0)
            return fail(QStringLiteral("A sheet \"%1\" exists already.").arg(name));
    }
    sheet()->name = name;
    return true;
}

bool Excel::insertSheet(const QString &name)
{
    if (!needCreated("Inserting a sheet"))
        return false;
    auto *s = new Sheet;
    // The sheet gets a placeholder name and becomes current first, because setSheetName renames
    // sheet() and checks it against all the others.
    s->name = QStringLiteral("Sheet%1").arg(m_sheets.size() + 1);
    m_sheets.prepend(s);
    m_current = 0;
    // If the name is refused, the new sheet is removed again and the error of setSheetName stays
    // in lastError(); m_current stays 0, which is now the former first sheet.
    if (!setSheetName(name)) {
        const QString error = m_error;
        delete m_sheets.takeFirst();
        m_error = error;
        return false;
    }
    return true;
}

bool Excel::appendSheet(const QString &name)
{
    if (!needCreated("Appending a sheet"))
        return false;
    auto *s = new Sheet;
    s->name = QStringLiteral("Sheet%1").arg(m_sheets.size() + 1);
    m_sheets.append(s);
    m_current = m_sheets.size() - 1;
    if (!setSheetName(name)) {
        const QString error = m_error;
        delete m_sheets.takeLast();
        // After a failed append, the last sheet becomes current, not the one that was current
        // before the call.
        m_current = m_sheets.size() - 1;
        m_error = error;
        return false;
    }
    return true;
}

bool Excel::deleteSheet(const QString &name)
{
    for (int i = 0; i < m_sheets.size(); ++i) {
        if (m_sheets.at(i)->name.compare(name, Qt::CaseInsensitive) == 0)
            return deleteSheet(i + 1);
    }
    return false;
}

bool Excel::deleteSheet(int index)
{
    // needCreated also fails when no workbook is open. An index out of range returns false without
    // setting an error.
    if (!needCreated("Deleting a sheet") || index < 1 || index > m_sheets.size())
        return false;
    if (m_sheets.size() == 1)
        return fail(QStringLiteral("A workbook keeps at least one sheet."));
    delete m_sheets.takeAt(index - 1);
    // Keeps m_current in range when the last sheet goes. After an earlier sheet is removed, the
    // same number now names the sheet that followed it.
    m_current = qMin(m_current, m_sheets.size() - 1);
    return true;
}

// ---------------------------------------------------------------------------
// The log export
// ---------------------------------------------------------------------------

void Excel::writeSheet(int sheetIndex, const QVariant &logRows, const QVariant &infoRows)
{
    if (!infoRows.isValid())
        return; // no realtime table for this sheet: the sheet stays empty
    // The current sheet is put back after writing, since selectSheet, autoFitColumns and
    // setNumberFormat all act on the current sheet.
    const int before = m_current;
    if (!selectSheet(sheetIndex))
        return;
    const QVariantList info = infoRows.toList();
    const QVariantList logs = logRows.toList();
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << "info rows" << info.size();
    // F1:G(m), then A1:D(n): each row of the range as wide as the range.
    for (int r = 0; r < info.size(); ++r)
        writeRow(r + 1, 6, 7, info.at(r));
    for (int r = 0; r < logs.size(); ++r)
        writeRow(r + 1, 1, 4, logs.at(r));
    autoFitColumns();
    setNumberFormat(QStringLiteral("A:A"), QString::fromLatin1(DateFormat));
    m_current = before;
}

bool Excel::exportLogs(const LogWorkbook &book, const QString &path)
{
    QMap<QString, QList<QStringList>> logs;
    QStringList tables;
    QMap<QString, QList<QStringList>> realtime;
    // Log table k is keyed "BMS<k>" from 0 up, and the key list keeps their order; realtime tables
    // get the same key form from their map keys.
    for (int k = 0; k < book.logTables.size(); ++k) {
        tables << QStringLiteral("BMS%1").arg(k);
        logs.insert(tables.last(), book.logTables.at(k));
    }
    for (auto it = book.realtimeTables.cbegin(); it != book.realtimeTables.cend(); ++it)
        realtime.insert(QStringLiteral("BMS%1").arg(it.key()), it.value());
    return exportTables(book.towerCount, path, logs, tables, realtime);
}

bool Excel::exportTables(int towerCount, const QString &path, const QMap<QString, QList<QStringList>> &logs,
                         const QStringList &tableList, const QMap<QString, QList<QStringList>> &infoStore)
{
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << path;
    m_error.clear();
    // An empty path is checked before quit(), so it leaves any open workbook as it is.
    if (path.isEmpty())
        return true;
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("xls")) {
        return fail(QStringLiteral("The .xls format (Excel 97-2003) is not written by this program. "
                                   "Choose .xlsx (a workbook) or .txt (tab-separated text)."));
    }
    // A fresh created workbook is built: sheet 1 "Basic", sheet 2 "BMU", then
    // "BMS1".."BMS<towerCount>". With m_package null after quit(), appendSheet passes needCreated.
    quit();
    auto *basic = new Sheet;
    basic->name = QStringLiteral("Basic");
    m_sheets.append(basic);
    m_current = 0;
    appendSheet(QStringLiteral("BMU"));
    for (int k = 1; k <= towerCount; ++k)
        appendSheet(QStringLiteral("BMS%1").arg(k));

    const int tables = tableList.size();
    // tableList serves only as a count here; the keys used below are rebuilt from the sheet
    // number.
    const int m = qMin(sheetCount(), tables);
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << "sheets" << sheetCount() << "tables" << m;
    auto toVariant = [](const QList<QStringList> &rows) {
        QVariantList list;
        list.reserve(rows.size());
        for (const QStringList &row : rows) {
            QVariantList cells;
            for (const QString &t : row)
                cells << t;
            list << QVariant(cells);
        }
        return QVariant(list);
    };
    // Sheet c takes key "BMS<c-2>": "BMU" gets BMS0 and "BMS1" gets BMS1. With towerCount 2 and
    // three tables, sheetCount is 4, m is 3, and c runs 2..4.
    for (int c = 2; c <= m + 1 && c <= sheetCount(); ++c) {
        const QString key = QStringLiteral("BMS%1").arg(c - 2);
        const auto info = infoStore.constFind(key);
        // Without a realtime table for the key, an invalid QVariant reaches writeSheet, which then
        // leaves that sheet empty even when logs exist.
        writeSheet(c, toVariant(logs.value(key)), info == infoStore.constEnd() ? QVariant() : toVariant(info.value()));
    }
    // The built workbook is dropped whether or not it saved, and lastError() keeps the reason
    // saveAs gave.
    const bool ok = saveAs(path);
    const QString error = m_error;
    quit();
    m_error = error;
    return ok;
}
