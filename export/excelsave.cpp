// SPDX-License-Identifier: GPL-3.0-or-later
// Saving a workbook: an opened one spliced and copied, a created one written by libxlsxwriter,
// or the same cells as tab-separated text; always through a temporary file in the target's folder.
#include "export/excel.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>

#include <xlsxwriter.h>

#include <cerrno>
#include <cstring>

#include "export/excelsheet.h"
#include "export/stagedfile.h"
#include "export/ziparchive.h"

using ExcelParts::DateFormat;
using ExcelParts::now;
using ExcelParts::sortedEdits;
using Xlsx::Value;

namespace {

/// Columns wider than this are not made wider by fitting (the spreadsheet's own limit is 255).
constexpr double MaxFitWidth = 100.0;

/// Display width of a text in character units: wide (CJK) characters count twice.
int textWidth(const QString &text)
{
    int best = 0;
    int width = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('\n')) {
            best = qMax(best, width);
            width = 0;
            continue;
        }
        const ushort u = c.unicode();
        width += (u >= 0x1100 && (u <= 0x115F || (u >= 0x2E80 && u <= 0xA4CF) || (u >= 0xAC00 && u <= 0xD7A3)
                                  || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFF60)))
                     ? 2
                     : 1;
    }
    return qMax(best, width);
}

QString saveError(const QString &path, const QString &reason)
{
    return QStringLiteral("Could not save %1: %2. The file on disk was not changed.")
        .arg(QDir::toNativeSeparators(path), reason);
}

/// True when the archive is whole and each of its XML parts ends with the end tag of its first element.
bool completeArchive(const QByteArray &bytes)
{
    Zip::Reader zip;
    QString error;
    if (!zip.open(bytes, &error, Zip::Reader::Strict))
        return false;
    for (int i = 0; i < zip.count(); ++i) {
        // Every part is read to its end (which checks it against its CRC); of XML parts the
        // beginning and the last bytes are kept.
        const bool xml = zip.names().at(i).endsWith(QLatin1String(".xml")) || zip.names().at(i).endsWith(QLatin1String(".rels"));
        QByteArray head;
        QByteArray tail;
        const bool read = zip.scan(i, 1LL << 30, [&](const char *data, int size) {
            if (xml && head.size() < 1024)
                head.append(data, qMin(size, 1024 - head.size()));
            if (xml)
                tail = (tail + QByteArray::fromRawData(data + qMax(0, size - 64), qMin(size, 64))).right(64);
            return true;
        }, &error);
        if (!read)
            return false;
        if (!xml)
            continue;
        // The first element after the declaration; a part cut short lacks its end tag.
        int open = head.indexOf('<');
        while (open >= 0 && open + 1 < head.size() && (head.at(open + 1) == '?' || head.at(open + 1) == '!'))
            open = head.indexOf('<', open + 1);
        if (open < 0)
            return false;
        int nameEnd = open + 1;
        while (nameEnd < head.size() && head.at(nameEnd) != ' ' && head.at(nameEnd) != '>' && head.at(nameEnd) != '/'
               && head.at(nameEnd) != '\r' && head.at(nameEnd) != '\n')
            ++nameEnd;
        const QByteArray root = head.mid(open + 1, nameEnd - open - 1);
        tail = tail.trimmed();
        if (root.isEmpty() || nameEnd == head.size()
            || !(tail.endsWith("</" + root + '>') || (tail.endsWith("/>") && head.indexOf('<', open + 1) < 0)))
            return false;
    }
    return true;
}

} // namespace

bool Excel::save()
{
    return saveAs(m_path);
}

bool Excel::saveAs(const QString &path)
{
    m_error.clear();
    if (!isOpen())
        return fail(QStringLiteral("No workbook is open."));
    if (path.isEmpty())
        return fail(QStringLiteral("No file name was given."));
    bool ok = false;
    if (m_package) {
        bool changed = path != m_path;
        for (const Sheet *s : qAsConst(m_sheets))
            changed |= !s->edits.isEmpty();
        if (!changed)
            return true; // nothing to write: the file stays exactly as it is
        ok = writeOpened(path);
    } else if (QFileInfo(path).suffix().compare(QLatin1String("txt"), Qt::CaseInsensitive) == 0) {
        ok = writeText(path);
    } else {
        ok = writeCreated(path);
    }
    if (ok) {
        m_path = path;
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << "文件已保存" << path;
    }
    return ok;
}

bool Excel::writeOpened(const QString &path)
{
    QMap<int, Xlsx::CellList> edits;
    for (Sheet *s : qAsConst(m_sheets)) {
        if (s->edits.isEmpty())
            continue;
        // Sorted in place; cells not yet brought up to date are read again (with the edits) when needed.
        const bool behind = s->applied < s->edits.size();
        s->edits = sortedEdits(s->edits);
        s->compacted = s->edits.size();
        s->applied = s->edits.size();
        if (behind) {
            s->cells.clear();
            s->loaded = false;
            s->applied = 0;
        }
        edits.insert(s->part, s->edits);
    }
    StagedFile staged(path);
    QString error;
    if (!staged.open(&error))
        return fail(saveError(path, error));
    if (!m_package->write(&staged.temp, edits, &error) || !staged.commit(&error))
        return fail(saveError(path, error));

    // The saved file is the base of the next save.
    QFile saved(path);
    if (saved.open(QIODevice::ReadOnly) && m_package->rebase(saved.readAll(), &error)) {
        for (Sheet *s : qAsConst(m_sheets)) {
            // Cells not brought up to date with the edits are read again from the saved file when needed.
            if (!s->loaded || s->applied < s->edits.size()) {
                s->cells.clear();
                s->loaded = false;
            }
            s->edits.clear();
            s->applied = s->compacted = 0;
        }
    }
    return true;
}

bool Excel::writeText(const QString &path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(saveError(path, file.errorString()));
    QByteArray out;
    for (const Sheet *s : qAsConst(m_sheets)) {
        out += s->name.toUtf8() + "\r\n";
        int row = 0;
        int column = 1;
        QByteArray line;
        for (auto it = s->cells.cbegin(); it != s->cells.cend(); ++it) {
            const int r = Xlsx::keyRow(it.key());
            const int c = Xlsx::keyColumn(it.key());
            if (r != row) {
                if (row != 0)
                    out += line + "\r\n";
                for (int skip = row + 1; row != 0 && skip < r; ++skip)
                    out += "\r\n";
                row = r;
                column = 1;
                line.clear();
            }
            for (; column < c; ++column)
                line += '\t';
            QString text = it.value().toText();
            text.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
            text.replace(QLatin1Char('\n'), QLatin1Char(' '));
            line += text.toUtf8();
        }
        if (row != 0)
            out += line + "\r\n";
        out += "\r\n";
    }
    if (file.write(out) != out.size() || !file.commit())
        return fail(saveError(path, file.errorString()));
    return true;
}

QMap<int, double> Excel::columnWidths(const Sheet *s)
{
    // Fitted to the texts, then the ones set explicitly.
    QMap<int, double> widths;
    if (s->autoFit) {
        QMap<int, int> longest;
        for (auto it = s->cells.cbegin(); it != s->cells.cend(); ++it) {
            int &w = longest[Xlsx::keyColumn(it.key())];
            const Value &v = it.value();
            w = qMax(w, v.kind == Value::DateTime ? 19
                        : v.kind == Value::Text   ? textWidth(v.text)
                                                  : int(v.toText().size()));
        }
        for (auto it = longest.cbegin(); it != longest.cend(); ++it)
            widths.insert(it.key(), qMin(MaxFitWidth, it.value() * 1.1 + 2.0));
    }
    for (auto it = s->widths.cbegin(); it != s->widths.cend(); ++it)
        widths.insert(it.key(), it.value());
    return widths;
}

bool Excel::writeCreated(const QString &path)
{
    StagedFile staged(path);
    QString error;
    if (!staged.open(&error))
        return fail(saveError(path, error));
    // Sheets without merges, row heights and styles of single cells are written row by row as the
    // cells come (the cell map is ordered by row): the writer then keeps no cell table of its own
    // and writes texts inline instead of collecting them in a shared table.
    bool streamed = true;
    for (const Sheet *s : qAsConst(m_sheets))
        streamed &= s->merges.isEmpty() && s->heights.isEmpty() && s->styles.isEmpty();
    const QByteArray tempName = QFile::encodeName(staged.temp.fileName());
    staged.temp.close();
    lxw_workbook_options options{};
    options.constant_memory = streamed ? LXW_TRUE : LXW_FALSE;
    options.use_zip64 = LXW_FALSE;
    lxw_workbook *wb = workbook_new_opt(tempName.constData(), &options);
    if (!wb)
        return fail(saveError(path, QStringLiteral("the workbook cannot be started")));

    QHash<QString, lxw_format *> formats;
    auto formatFor = [&](const Style &style) -> lxw_format * {
        if (style.isDefault())
            return nullptr;
        const QString k = style.key();
        if (lxw_format *f = formats.value(k))
            return f;
        lxw_format *f = workbook_add_format(wb);
        if (style.bold)
            format_set_bold(f);
        if (style.fontSize > 0)
            format_set_font_size(f, style.fontSize);
        if (style.center)
            format_set_align(f, LXW_ALIGN_CENTER);
        if (style.verticalCenter)
            format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
        if (style.wrap)
            format_set_text_wrap(f);
        if (style.background >= 0) {
            format_set_pattern(f, LXW_PATTERN_SOLID);
            format_set_bg_color(f, lxw_color_t(style.background));
        }
        if (style.fontColor >= 0)
            format_set_font_color(f, lxw_color_t(style.fontColor));
        if (style.border >= 0) {
            format_set_border(f, LXW_BORDER_THIN);
            format_set_border_color(f, lxw_color_t(style.border));
        }
        if (!style.numberFormat.isEmpty())
            format_set_num_format(f, style.numberFormat.toUtf8().constData());
        formats.insert(k, f);
        return f;
    };

    qint64 total = 0;
    for (const Sheet *s : qAsConst(m_sheets))
        total += s->cells.size();
    qint64 done = 0;
    // The caller hears of every hundredth of the cells (the dialog moves by 1 %).
    const qint64 progressStep = qMax<qint64>(1, total / 100);
    Style dateStyle;
    dateStyle.numberFormat = QString::fromLatin1(DateFormat);

    for (const Sheet *s : qAsConst(m_sheets)) {
        lxw_worksheet *ws = workbook_add_worksheet(wb, s->name.toUtf8().constData());
        if (!ws) {
            workbook_close(wb);
            return fail(saveError(path, QStringLiteral("the sheet name \"%1\" cannot be used").arg(s->name)));
        }
        const QMap<int, double> widths = columnWidths(s);
        QSet<int> columns;
        for (auto it = widths.cbegin(); it != widths.cend(); ++it)
            columns.insert(it.key());
        for (auto it = s->columnStyles.cbegin(); it != s->columnStyles.cend(); ++it)
            columns.insert(it.key());
        for (int c : qAsConst(columns)) {
            worksheet_set_column(ws, lxw_col_t(c - 1), lxw_col_t(c - 1), widths.value(c, LXW_DEF_COL_WIDTH),
                                 formatFor(s->columnStyles.value(c)));
        }
        for (auto it = s->heights.cbegin(); it != s->heights.cend(); ++it)
            worksheet_set_row(ws, lxw_row_t(it.key() - 1), it.value(), nullptr);

        auto writeCell = [&](int r, int c, const Value &v, lxw_format *f) {
            const lxw_row_t row = lxw_row_t(r - 1);
            const lxw_col_t col = lxw_col_t(c - 1);
            switch (v.kind) {
            case Value::Number:
            case Value::DateTime:
                worksheet_write_number(ws, row, col, v.number, f);
                break;
            case Value::Bool:
                worksheet_write_boolean(ws, row, col, v.number != 0, f);
                break;
            case Value::Text:
            case Value::Error:
                worksheet_write_string(ws, row, col, v.text.left(32767).toUtf8().constData(), f);
                break;
            case Value::Empty:
                if (f)
                    worksheet_write_blank(ws, row, col, f);
                break;
            }
        };
        auto styleAt = [&](qint64 k, const Value &v) {
            Style st = s->columnStyles.value(Xlsx::keyColumn(k));
            if (v.kind == Value::DateTime && st.numberFormat.isEmpty())
                st = st.over(dateStyle);
            return st.over(s->styles.value(k));
        };
        // Most cells have no style of their own: their format depends on the column and on being a date.
        QHash<int, lxw_format *> columnFormats;
        for (auto it = s->cells.cbegin(); it != s->cells.cend(); ++it) {
            lxw_format *f = nullptr;
            if (s->styles.isEmpty() || !s->styles.contains(it.key())) {
                const int slot = Xlsx::keyColumn(it.key()) * 2 + (it.value().kind == Value::DateTime ? 1 : 0);
                auto cached = columnFormats.constFind(slot);
                if (cached == columnFormats.constEnd())
                    cached = columnFormats.insert(slot, formatFor(styleAt(it.key(), it.value())));
                f = cached.value();
            } else {
                f = formatFor(styleAt(it.key(), it.value()));
            }
            writeCell(Xlsx::keyRow(it.key()), Xlsx::keyColumn(it.key()), it.value(), f);
            if (m_progress && ++done % progressStep == 0)
                m_progress(done, total);
        }
        for (auto it = s->styles.cbegin(); it != s->styles.cend(); ++it) {
            if (!s->cells.contains(it.key()))
                writeCell(Xlsx::keyRow(it.key()), Xlsx::keyColumn(it.key()), Value(), formatFor(styleAt(it.key(), Value())));
        }
        for (const Sheet::Merge &m : s->merges) {
            const qint64 k = Xlsx::key(m.top, m.left);
            const Value v = s->cells.value(k);
            lxw_format *f = formatFor(styleAt(k, v));
            worksheet_merge_range(ws, lxw_row_t(m.top - 1), lxw_col_t(m.left - 1), lxw_row_t(m.bottom - 1),
                                  lxw_col_t(m.right - 1), "", f);
            writeCell(m.top, m.left, v, f);
        }
    }
    const lxw_error result = workbook_close(wb);
    if (result != LXW_NO_ERROR) {
        const QString reason = result == LXW_ERROR_CREATING_XLSX_FILE || result == LXW_ERROR_CREATING_TMPFILE
                                       || result == LXW_ERROR_ZIP_FILE_OPERATION
                                   ? QStringLiteral("%1 (%2)").arg(QString::fromLatin1(lxw_strerror(result)),
                                                                   QString::fromLocal8Bit(std::strerror(errno)))
                                   : QString::fromLatin1(lxw_strerror(result));
        return fail(saveError(path, reason));
    }
    if (m_progress)
        m_progress(total, total);
    // The writer does not notice every failed write (nor one of the temporary files it makes each
    // part in first): only a complete archive of complete parts goes over the target.
    {
        QFile written(staged.temp.fileName());
        if (!written.open(QIODevice::ReadOnly) || !completeArchive(written.readAll()))
            return fail(saveError(path, QStringLiteral("the file could not be written completely (disk full?)")));
    }
    if (!staged.commit(&error))
        return fail(saveError(path, error));
    return true;
}
