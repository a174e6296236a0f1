#include "export/excel.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryFile>

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include "export/logworkbook.h"
#include "export/xlsxpackage.h"
#include "export/zipfile.h"

using Xlsx::Value;

namespace {

QString now()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

/// Columns wider than this are not made wider by fitting (the spreadsheet's own limit is 255).
constexpr double MaxFitWidth = 100.0;
const char *const DateFormat = "yyyy/mm/dd hh:mm:ss";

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

/// Moves the finished temporary file over the target in one step.
bool replaceFile(const QString &from, const QString &to, QString *error)
{
#ifdef Q_OS_WIN
    if (!MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                     reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = QStringLiteral("the file is in use by another program or cannot be replaced (error %1)")
                     .arg(GetLastError());
        return false;
    }
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
#endif
    return true;
}

} // namespace

struct Excel::Style
{
    bool bold = false;
    int fontSize = 0;
    bool center = false;
    bool verticalCenter = false;
    bool wrap = false;
    qint64 background = -1;
    qint64 fontColor = -1;
    qint64 border = -1;
    QString numberFormat;

    bool isDefault() const { return *this == Style(); }
    bool operator==(const Style &o) const
    {
        return bold == o.bold && fontSize == o.fontSize && center == o.center && verticalCenter == o.verticalCenter
               && wrap == o.wrap && background == o.background && fontColor == o.fontColor && border == o.border
               && numberFormat == o.numberFormat;
    }
    QString key() const
    {
        return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
            .arg(bold)
            .arg(fontSize)
            .arg(center)
            .arg(verticalCenter)
            .arg(wrap)
            .arg(background)
            .arg(fontColor)
            .arg(border)
            .arg(numberFormat);
    }
    /// o's settings laid over this one's.
    Style over(const Style &o) const
    {
        Style s = *this;
        s.bold |= o.bold;
        if (o.fontSize)
            s.fontSize = o.fontSize;
        s.center |= o.center;
        s.verticalCenter |= o.verticalCenter;
        s.wrap |= o.wrap;
        if (o.background >= 0)
            s.background = o.background;
        if (o.fontColor >= 0)
            s.fontColor = o.fontColor;
        if (o.border >= 0)
            s.border = o.border;
        if (!o.numberFormat.isEmpty())
            s.numberFormat = o.numberFormat;
        return s;
    }
};

struct Excel::Sheet
{
    struct Merge
    {
        int top, left, bottom, right;
    };
    QString name;
    int part = -1;       ///< worksheet index in the opened package
    bool loaded = true;  ///< cells read from the package
    Xlsx::CellMap cells;
    /// Opened workbooks: cells changed since open or the last save, in the order they were set
    /// (a later entry for a cell wins); kept sorted and single from time to time.
    Xlsx::CellList edits;
    int compacted = 0; ///< length of edits after the last compaction
    int applied = 0;   ///< edits already applied to cells (the rest are applied before cells are read)
    QHash<qint64, Style> styles;
    QMap<int, Style> columnStyles;
    QMap<int, double> widths;
    QMap<int, double> heights;
    QList<Merge> merges;
    bool autoFit = false;
};

Excel::Excel() = default;

Excel::~Excel()
{
    quit();
}

bool Excel::fail(const QString &message)
{
    m_error = message;
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << message;
    return false;
}

Excel::Sheet *Excel::sheet() const
{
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
    quit();
    m_error.clear();
    QFile file(path);
    if (path.isEmpty() || !file.exists())
        return fail(QStringLiteral("The file %1 does not exist.").arg(QDir::toNativeSeparators(path)));
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("The file %1 cannot be read: %2.").arg(QDir::toNativeSeparators(path), file.errorString()));
    const Xlsx::Limits limits;
    if (file.size() > limits.maxTotalBytes)
        return fail(QStringLiteral("The file %1 is too large to open.").arg(QDir::toNativeSeparators(path)));
    auto package = std::make_unique<Xlsx::Package>();
    QString error;
    if (!package->load(file.readAll(), &error, limits))
        return fail(QStringLiteral("The file %1 cannot be opened: %2.").arg(QDir::toNativeSeparators(path), error));
    for (int i = 0; i < package->sheets().size(); ++i) {
        auto *s = new Sheet;
        s->name = package->sheets().at(i).name;
        s->part = i;
        s->loaded = false;
        m_sheets.append(s);
    }
    m_package = std::move(package);
    m_path = path;
    m_current = m_sheets.isEmpty() ? -1 : 0;
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << "sheets" << m_sheets.size();
    return true;
}

bool Excel::create(const QString &path)
{
    if (QFileInfo::exists(path))
        return fail(QStringLiteral("The file %1 exists already.").arg(QDir::toNativeSeparators(path)));
    quit();
    m_error.clear();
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
    qDeleteAll(m_sheets);
    m_sheets.clear();
    m_package.reset();
    m_current = -1;
    m_path.clear();
}

bool Excel::loadSheet(int index)
{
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

namespace {

/// A temporary file beside target that becomes target only when complete.
struct StagedFile
{
    explicit StagedFile(const QString &target)
        : target(target)
        , temp(QFileInfo(target).absolutePath() + QStringLiteral("/.~") + QFileInfo(target).fileName()
               + QStringLiteral(".XXXXXX"))
    {
    }
    bool open(QString *error)
    {
        if (!QFileInfo(QFileInfo(target).absolutePath()).isDir()) {
            *error = QStringLiteral("the folder %1 does not exist")
                         .arg(QDir::toNativeSeparators(QFileInfo(target).absolutePath()));
            return false;
        }
        if (!temp.open()) {
            *error = temp.errorString();
            return false;
        }
        return true;
    }
    bool commit(QString *error)
    {
        const QFileDevice::Permissions perms = QFileInfo::exists(target)
                                                   ? QFile::permissions(target)
                                                   : (QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                      | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        if (temp.isOpen()) {
            if (!temp.flush()) {
                *error = temp.errorString();
                return false;
            }
            temp.close();
        }
        if (QFileInfo(temp.fileName()).size() == 0) {
            *error = QStringLiteral("nothing could be written");
            return false;
        }
        QFile::setPermissions(temp.fileName(), perms);
        if (!replaceFile(temp.fileName(), target, error))
            return false;
        temp.setAutoRemove(false);
        return true;
    }
    QString target;
    QTemporaryFile temp;
};

QString saveError(const QString &path, const QString &reason)
{
    return QStringLiteral("Could not save %1: %2. The file on disk was not changed.")
        .arg(QDir::toNativeSeparators(path), reason);
}

} // namespace

namespace {
/// Edits ordered by cell, each cell once with its last value.
Xlsx::CellList sortedEdits(const Xlsx::CellList &edits)
{
    // Keys with their place in the list: sorting these small pairs keeps the order of set calls per cell.
    QVector<QPair<qint64, int>> order(edits.size());
    bool sorted = true;
    for (int i = 0; i < edits.size(); ++i) {
        order[i] = {edits.at(i).first, i};
        sorted &= i == 0 || edits.at(i - 1).first < edits.at(i).first;
    }
    if (sorted)
        return edits;
    std::sort(order.begin(), order.end());
    Xlsx::CellList result;
    result.reserve(order.size());
    for (int i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order.at(i + 1).first == order.at(i).first)
            continue; // a later edit of the same cell wins
        result.append(edits.at(order.at(i).second));
    }
    return result;
}
} // namespace

void Excel::applyEdits(Sheet *s)
{
    for (; s->applied < s->edits.size(); ++s->applied) {
        const auto &edit = s->edits.at(s->applied);
        if (edit.second.isEmpty())
            s->cells.remove(edit.first);
        else
            s->cells.insert(edit.first, edit.second);
    }
}

void Excel::compactEdits(Sheet *s)
{
    applyEdits(s);
    s->edits = sortedEdits(s->edits);
    s->applied = s->compacted = s->edits.size();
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
    bool plain = true; // no formatting but number formats of whole columns
    for (const Sheet *s : qAsConst(m_sheets)) {
        streamed &= s->merges.isEmpty() && s->heights.isEmpty() && s->styles.isEmpty();
        for (auto it = s->columnStyles.cbegin(); it != s->columnStyles.cend(); ++it) {
            Style formatOnly;
            formatOnly.numberFormat = it.value().numberFormat;
            plain &= it.value() == formatOnly;
        }
    }
    if (streamed && plain) {
        if (!writePlain(&staged.temp, &error))
            return fail(saveError(path, error));
        if (!staged.commit(&error))
            return fail(saveError(path, error));
        return true;
    }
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
            if (m_progress && (++done & 0x3fff) == 0)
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
    // The writer does not notice every failed write: only a complete archive goes over the target.
    {
        QFile written(staged.temp.fileName());
        Zip::Reader check;
        if (!written.open(QIODevice::ReadOnly) || !check.open(written.readAll(), &error))
            return fail(saveError(path, QStringLiteral("the file could not be written completely (disk full?)")));
    }
    if (!staged.commit(&error))
        return fail(saveError(path, error));
    return true;
}


namespace {

const char *const MainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char *const RelationshipsNamespace = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const char *const XmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";

void appendXmlText(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters other than tab and line breaks are not allowed in XML 1.0.
            if (uchar(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                out += c;
        }
    }
}

void appendColumn(QByteArray &out, int column)
{
    char letters[4];
    int n = 0;
    for (; column > 0 && n < 4; ++n) {
        const int r = (column - 1) % 26;
        letters[n] = char('A' + r);
        column = (column - 1) / 26;
    }
    while (n > 0)
        out += letters[--n];
}

void appendNumber(QByteArray &out, double d)
{
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
        out += QByteArray::number(qint64(d));
        return;
    }
    out += QString::number(d, 'g', QLocale::FloatingPointShortest).toLatin1();
}

/// Column width as the spreadsheet stores it: whole pixels of a 7-pixel digit plus 5 pixels of padding.
double storedWidth(double width)
{
    const double digit = 7.0, padding = 5.0;
    const quint32 pixels = width < 1.0 ? quint32(width * (digit + padding) + 0.5) : quint32(width * digit + 0.5) + quint32(padding);
    return double(quint32(double(pixels) / digit * 256.0)) / 256.0;
}

} // namespace

bool Excel::writePlain(QIODevice *out, QString *error)
{
    // Number formats: one cell format per distinct format text (index 0: none).
    QStringList formats;
    auto formatIndex = [&formats](const QString &format) {
        if (format.isEmpty())
            return 0;
        int i = formats.indexOf(format);
        if (i < 0) {
            formats << format;
            i = formats.size() - 1;
        }
        return i + 1;
    };
    const int dateFormat = formatIndex(QString::fromLatin1(DateFormat));

    QHash<QString, int> stringIndex;
    QByteArray strings;
    qint64 stringCount = 0;
    QVector<QByteArray> sheetXml;
    qint64 total = 0;
    for (const Sheet *s : qAsConst(m_sheets))
        total += s->cells.size();
    qint64 done = 0;

    for (int n = 0; n < m_sheets.size(); ++n) {
        const Sheet *s = m_sheets.at(n);
        QByteArray x;
        x.reserve(int(qMin<qint64>(qint64(s->cells.size()) * 40 + 1024, 1 << 30)));
        x += XmlDeclaration;
        x += "<worksheet xmlns=\"";
        x += MainNamespace;
        x += "\" xmlns:r=\"";
        x += RelationshipsNamespace;
        x += "\"><dimension ref=\"";
        int row = 0, column = 0, rows = 0, columns = 0;
        if (!s->cells.isEmpty()) {
            int minColumn = Xlsx::MaxColumn, maxColumn = 0;
            for (auto it = s->cells.cbegin(); it != s->cells.cend(); ++it) {
                minColumn = qMin(minColumn, Xlsx::keyColumn(it.key()));
                maxColumn = qMax(maxColumn, Xlsx::keyColumn(it.key()));
            }
            row = Xlsx::keyRow(s->cells.firstKey());
            rows = Xlsx::keyRow(s->cells.lastKey()) - row + 1;
            column = minColumn;
            columns = maxColumn - minColumn + 1;
            appendColumn(x, column);
            x += QByteArray::number(row);
            if (rows > 1 || columns > 1) {
                x += ':';
                appendColumn(x, column + columns - 1);
                x += QByteArray::number(row + rows - 1);
            }
        } else {
            x += "A1";
        }
        x += "\"/><sheetViews><sheetView ";
        if (n == 0)
            x += "tabSelected=\"1\" ";
        x += "workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";

        // Columns: widths, and number formats of whole columns.
        const QMap<int, double> widths = columnWidths(s);
        QMap<int, int> columnFormat;
        for (auto it = s->columnStyles.cbegin(); it != s->columnStyles.cend(); ++it) {
            if (const int f = formatIndex(it.value().numberFormat))
                columnFormat.insert(it.key(), f);
        }
        QList<int> described = widths.keys();
        for (auto it = columnFormat.cbegin(); it != columnFormat.cend(); ++it) {
            if (!widths.contains(it.key()))
                described << it.key();
        }
        std::sort(described.begin(), described.end());
        if (!described.isEmpty()) {
            x += "<cols>";
            for (const int c : qAsConst(described)) {
                const double width = widths.value(c, LXW_DEF_COL_WIDTH);
                x += "<col min=\"" + QByteArray::number(c) + "\" max=\"" + QByteArray::number(c) + "\" width=\"";
                appendNumber(x, storedWidth(width));
                x += '"';
                if (const int f = columnFormat.value(c))
                    x += " style=\"" + QByteArray::number(f) + '"';
                if (width == 0)
                    x += " hidden=\"1\"";
                if (widths.contains(c))
                    x += " customWidth=\"1\"";
                x += "/>";
            }
            x += "</cols>";
        }

        // Cells, row by row (the map is ordered by row, then column).
        if (s->cells.isEmpty()) {
            x += "<sheetData/>";
        } else {
            x += "<sheetData>";
            int openRow = 0;
            QByteArray rowText;
            for (auto it = s->cells.cbegin(); it != s->cells.cend(); ++it) {
                const int r = Xlsx::keyRow(it.key());
                const int c = Xlsx::keyColumn(it.key());
                const Value &v = it.value();
                if (r != openRow) {
                    if (openRow)
                        x += "</row>";
                    rowText = QByteArray::number(r);
                    x += "<row r=\"" + rowText + "\">";
                    openRow = r;
                }
                int f = columnFormat.value(c);
                if (!f && v.kind == Value::DateTime)
                    f = dateFormat;
                x += "<c r=\"";
                appendColumn(x, c);
                x += rowText;
                x += '"';
                if (f)
                    x += " s=\"" + QByteArray::number(f) + '"';
                switch (v.kind) {
                case Value::Number:
                case Value::DateTime:
                    x += "><v>";
                    appendNumber(x, v.number);
                    x += "</v></c>";
                    break;
                case Value::Bool:
                    x += v.number != 0 ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
                    break;
                case Value::Text:
                case Value::Error: {
                    const QString text = v.text.left(32767);
                    auto found = stringIndex.constFind(text);
                    if (found == stringIndex.constEnd()) {
                        found = stringIndex.insert(text, stringIndex.size());
                        const bool blankEnds = !text.isEmpty() && (text.at(0).isSpace() || text.at(text.size() - 1).isSpace());
                        strings += blankEnds ? "<si><t xml:space=\"preserve\">" : "<si><t>";
                        appendXmlText(strings, text);
                        strings += "</t></si>";
                    }
                    ++stringCount;
                    x += " t=\"s\"><v>" + QByteArray::number(found.value()) + "</v></c>";
                    break;
                }
                case Value::Empty:
                    x += "/>";
                    break;
                }
                if (m_progress && (++done & 0x3fff) == 0)
                    m_progress(done, total);
            }
            x += "</row></sheetData>";
        }
        x += "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
             "</worksheet>";
        sheetXml.append(x);
    }

    // The package parts.
    const int sheets = m_sheets.size();
    QByteArray types = QByteArray(XmlDeclaration)
                       + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                         "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    for (int n = 1; n <= sheets; ++n) {
        types += "<Override PartName=\"/xl/worksheets/sheet" + QByteArray::number(n)
                 + ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    }
    types += "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    if (!stringIndex.isEmpty())
        types += "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
    types += "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
             "</Types>";

    const QByteArray rootRels = QByteArray(XmlDeclaration)
                                + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                  "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
                                  "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" Target=\"docProps/app.xml\"/>"
                                  "</Relationships>";
    const QByteArray app = QByteArray(XmlDeclaration)
                           + "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
                             "<Application>Microsoft Excel</Application></Properties>";

    QByteArray workbook = QByteArray(XmlDeclaration) + "<workbook xmlns=\"" + MainNamespace + "\" xmlns:r=\""
                          + RelationshipsNamespace + "\"><bookViews><workbookView/></bookViews><sheets>";
    QByteArray workbookRels = QByteArray(XmlDeclaration)
                              + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (int n = 1; n <= sheets; ++n) {
        workbook += "<sheet name=\"";
        appendXmlText(workbook, m_sheets.at(n - 1)->name);
        workbook += "\" sheetId=\"" + QByteArray::number(n) + "\" r:id=\"rId" + QByteArray::number(n) + "\"/>";
        workbookRels += "<Relationship Id=\"rId" + QByteArray::number(n)
                        + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                          "Target=\"worksheets/sheet"
                        + QByteArray::number(n) + ".xml\"/>";
    }
    workbook += "</sheets></workbook>";
    workbookRels += "<Relationship Id=\"rId" + QByteArray::number(sheets + 1)
                    + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                      "Target=\"styles.xml\"/>";
    if (!stringIndex.isEmpty()) {
        workbookRels += "<Relationship Id=\"rId" + QByteArray::number(sheets + 2)
                        + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
                          "Target=\"sharedStrings.xml\"/>";
    }
    workbookRels += "</Relationships>";

    QByteArray styles = QByteArray(XmlDeclaration) + "<styleSheet xmlns=\"" + MainNamespace + "\">";
    if (!formats.isEmpty()) {
        styles += "<numFmts count=\"" + QByteArray::number(formats.size()) + "\">";
        for (int i = 0; i < formats.size(); ++i) {
            styles += "<numFmt numFmtId=\"" + QByteArray::number(164 + i) + "\" formatCode=\"";
            appendXmlText(styles, formats.at(i));
            styles += "\"/>";
        }
        styles += "</numFmts>";
    }
    styles += "<fonts count=\"1\"><font><sz val=\"11\"/><color rgb=\"FF000000\"/><name val=\"Calibri\"/>"
              "<family val=\"2\"/></font></fonts>"
              "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
              "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
              "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
              "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
              "<cellXfs count=\""
              + QByteArray::number(formats.size() + 1) + "\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>";
    for (int i = 0; i < formats.size(); ++i) {
        styles += "<xf numFmtId=\"" + QByteArray::number(164 + i)
                  + "\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>";
    }
    styles += "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
              "<dxfs count=\"0\"/><tableStyles count=\"0\"/></styleSheet>";

    QByteArray sst;
    if (!stringIndex.isEmpty()) {
        sst = QByteArray(XmlDeclaration) + "<sst xmlns=\"" + MainNamespace + "\" count=\"" + QByteArray::number(stringCount)
              + "\" uniqueCount=\"" + QByteArray::number(stringIndex.size()) + "\">" + strings + "</sst>";
        strings.clear();
    }

    // The large parts are packed side by side.
    QStringList names{QStringLiteral("[Content_Types].xml"), QStringLiteral("_rels/.rels"),
                      QStringLiteral("docProps/app.xml"), QStringLiteral("xl/workbook.xml"),
                      QStringLiteral("xl/_rels/workbook.xml.rels"), QStringLiteral("xl/styles.xml")};
    QVector<QByteArray> parts{types, rootRels, app, workbook, workbookRels, styles};
    if (!sst.isEmpty()) {
        names << QStringLiteral("xl/sharedStrings.xml");
        parts << sst;
        sst.clear();
    }
    for (int n = 1; n <= sheets; ++n) {
        names << QStringLiteral("xl/worksheets/sheet%1.xml").arg(n);
        parts << sheetXml.at(n - 1);
    }
    sheetXml.clear();
    const QVector<Zip::Packed> packed = Zip::packAll(parts);
    parts.clear();
    Zip::Writer zip(out);
    const QDateTime when = QDateTime::currentDateTime();
    for (int i = 0; i < names.size(); ++i) {
        if (!zip.addPacked(names.at(i), packed.at(i), when)) {
            *error = out->errorString().isEmpty() ? QStringLiteral("the file cannot be written") : out->errorString();
            return false;
        }
    }
    if (!zip.finish()) {
        *error = out->errorString().isEmpty() ? QStringLiteral("the file cannot be written") : out->errorString();
        return false;
    }
    if (m_progress)
        m_progress(total, total);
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
    if (index < 1 || index > m_sheets.size())
        return false;
    m_current = index - 1;
    return loadSheet(m_current);
}

bool Excel::selectSheet(const QString &name)
{
    for (int i = 0; i < m_sheets.size(); ++i) {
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
    const Sheet *s = m_sheets.value(index - 1);
    return s ? s->name : QString();
}

bool Excel::needCreated(const char *operation)
{
    if (!isOpen())
        return fail(QStringLiteral("No workbook is open."));
    if (m_package) {
        return fail(QStringLiteral("%1 applies to workbooks this program creates; in an opened workbook only cell "
                                   "values are written.")
                        .arg(QLatin1String(operation)));
    }
    return true;
}

namespace {
bool validSheetName(const QString &name)
{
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
    s->name = QStringLiteral("Sheet%1").arg(m_sheets.size() + 1);
    m_sheets.prepend(s);
    m_current = 0;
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
    if (!needCreated("Deleting a sheet") || index < 1 || index > m_sheets.size())
        return false;
    if (m_sheets.size() == 1)
        return fail(QStringLiteral("A workbook keeps at least one sheet."));
    delete m_sheets.takeAt(index - 1);
    m_current = qMin(m_current, m_sheets.size() - 1);
    return true;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

QVariant Excel::variantOf(const Value &v) const
{
    switch (v.kind) {
    case Value::Empty:
        return QVariant();
    case Value::Number:
        return v.number;
    case Value::Bool:
        return v.number != 0;
    case Value::DateTime:
        return Xlsx::dateTimeFromSerial(v.number);
    case Value::Text:
    case Value::Error:
        return v.text;
    }
    return QVariant();
}

void Excel::usedRange(int *row, int *column, int *rows, int *columns) const
{
    *row = *column = *rows = *columns = 0;
    const Sheet *s = sheet();
    if (!s || s->cells.isEmpty())
        return;
    int minColumn = Xlsx::MaxColumn, maxColumn = 0;
    for (auto it = s->cells.cbegin(); it != s->cells.cend(); ++it) {
        minColumn = qMin(minColumn, Xlsx::keyColumn(it.key()));
        maxColumn = qMax(maxColumn, Xlsx::keyColumn(it.key()));
    }
    *row = Xlsx::keyRow(s->cells.firstKey());
    *rows = Xlsx::keyRow(s->cells.lastKey()) - *row + 1;
    *column = minColumn;
    *columns = maxColumn - minColumn + 1;
}

void Excel::usedRowSpan(int *firstRow, int *rows) const
{
    int c = 0, cs = 0;
    usedRange(firstRow, &c, rows, &cs);
}

void Excel::usedColumnSpan(int *firstColumn, int *columns) const
{
    int r = 0, rs = 0;
    usedRange(&r, firstColumn, &rs, columns);
}

QVariant Excel::readSheet(int index)
{
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << "sheet_count=" << m_sheets.size();
    if (!selectSheet(index))
        return QVariant();
    int row = 0, column = 0, rows = 0, columns = 0;
    usedRange(&row, &column, &rows, &columns);
    if (rows == 0)
        return QVariantList();
    // The whole rectangle is handed out: refuse one that only a damaged or hostile file would claim.
    if (qint64(rows) * qint64(columns) > 20LL * 1000 * 1000) {
        fail(QStringLiteral("The used range of sheet %1 is too large to read.").arg(sheet()->name));
        return QVariant();
    }
    QVariantList result;
    result.reserve(rows);
    const Sheet *s = sheet();
    auto it = s->cells.cbegin();
    for (int r = row; r < row + rows; ++r) {
        QVariantList line;
        line.reserve(columns);
        for (int c = column; c < column + columns; ++c)
            line.append(QVariant());
        for (; it != s->cells.cend() && Xlsx::keyRow(it.key()) == r; ++it)
            line[Xlsx::keyColumn(it.key()) - column] = variantOf(it.value());
        result.append(QVariant(line));
    }
    return result;
}

QList<QStringList> Excel::rowsAsTexts(const QVariant &usedRange)
{
    QList<QStringList> rows;
    const QVariantList list = usedRange.toList();
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << now() << "rowCount =" << list.size();
    for (const QVariant &row : list) {
        const QVariantList cells = row.toList();
        QStringList texts;
        for (int c = 0; c < 4; ++c) {
            const QVariant v = cells.value(c);
            if (v.type() == QVariant::Double)
                texts << QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
            else if (v.type() == QVariant::DateTime)
                texts << v.toDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
            else
                texts << v.toString();
        }
        rows << texts;
    }
    return rows;
}

// ---------------------------------------------------------------------------
// Cells
// ---------------------------------------------------------------------------

QString Excel::columnName(int column)
{
    return Xlsx::columnName(column);
}

QString Excel::rowRangeName(int row, int firstColumn, int lastColumn)
{
    return columnName(firstColumn) + QString::number(row) + QLatin1Char(':') + columnName(lastColumn)
           + QString::number(row);
}

Value Excel::valueFromVariant(const QVariant &v) const
{
    switch (int(v.type())) {
    case QVariant::Invalid:
        return Value();
    case QVariant::Bool: {
        Value b;
        b.kind = Value::Bool;
        b.number = v.toBool() ? 1 : 0;
        return b;
    }
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::LongLong:
    case QVariant::ULongLong:
    case QVariant::Double:
    case QMetaType::Float:
        return Value::ofNumber(v.toDouble());
    case QVariant::DateTime:
    case QVariant::Date:
        if (m_package)
            return Value::ofText(v.toDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")));
        else {
            Value d;
            d.kind = Value::DateTime;
            d.number = Xlsx::serialFromDateTime(v.toDateTime());
            return d;
        }
    default:
        break;
    }
    return valueFromText(v.toString());
}

Value Excel::valueFromText(const QString &text) const
{
    if (text.isEmpty())
        return Value();
    // A text that reads back as the same number is a number, as when it is typed in.
    const QChar first = text.at(0);
    if (text.size() > 24 || !(first.isDigit() || first == QLatin1Char('-')))
        return Value::ofText(text);
    // Whole numbers without leading zeros (the usual case) need no round trip through a double's text.
    {
        const int n = text.size();
        const int sign = first == QLatin1Char('-') ? 1 : 0;
        if (n - sign >= 1 && n - sign <= 15 && (text.at(sign) != QLatin1Char('0') || (n == 1 && sign == 0))) {
            qint64 whole = 0;
            int i = sign;
            for (; i < n; ++i) {
                const ushort u = text.at(i).unicode();
                if (u < '0' || u > '9')
                    break;
                whole = whole * 10 + (u - '0');
            }
            // Only where the number's own shortest text has these digits: "1000000" reads back as
            // "1e+06" and stays a text, as on the general path below.
            int trailingZeros = 0;
            while (trailingZeros < n - sign - 1 && text.at(n - 1 - trailingZeros) == QLatin1Char('0'))
                ++trailingZeros;
            if (i == n && n - sign <= qMax(n - sign - trailingZeros, 6))
                return Value::ofNumber(double(sign ? -whole : whole));
        }
    }
    bool numeric = true;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || u == '.' || u == '-' || u == '+' || u == 'e' || u == 'E')) {
            numeric = false;
            break;
        }
    }
    if (numeric) {
        bool ok = false;
        const double d = text.toDouble(&ok);
        if (ok && QString::number(d, 'g', QLocale::FloatingPointShortest) == text)
            return Value::ofNumber(d);
        return Value::ofText(text);
    }
    // "yyyy-MM-dd HH:mm:ss" (or with "/") is a date-time in a workbook made here.
    if (!m_package && text.size() == 19) {
        static const char shape[] = "dddd-dd-dd dd:dd:dd";
        bool dateShape = true;
        for (int i = 0; i < 19 && dateShape; ++i) {
            const ushort u = text.at(i).unicode();
            dateShape = shape[i] == 'd' ? (u >= '0' && u <= '9')
                                        : (u == ushort(shape[i]) || (shape[i] == '-' && u == '/'));
        }
        if (dateShape) {
            const QDate date(text.midRef(0, 4).toInt(), text.midRef(5, 2).toInt(), text.midRef(8, 2).toInt());
            const QTime time(text.midRef(11, 2).toInt(), text.midRef(14, 2).toInt(), text.midRef(17, 2).toInt());
            if (date.isValid() && time.isValid()) {
                Value d;
                d.kind = Value::DateTime;
                d.number = Xlsx::serialFromDateTime(QDateTime(date, time));
                return d;
            }
        }
    }
    return Value::ofText(text);
}

void Excel::setValue(int row, int column, const Value &value)
{
    Sheet *s = m_current >= 0 && m_current < m_sheets.size() ? m_sheets.at(m_current) : nullptr;
    if (!s || row < 1 || row > Xlsx::MaxRow || column < 1 || column > Xlsx::MaxColumn)
        return;
    const qint64 k = Xlsx::key(row, column);
    if (m_package) {
        // Only noted here; the cell map catches up when the sheet is read (sheet()).
        s->edits.append({k, value});
        if (s->edits.size() >= 2 * s->compacted + (1 << 20))
            compactEdits(s); // bounds the list when the same cells are written again and again
        return;
    }
    if (value.isEmpty())
        s->cells.remove(k);
    else
        s->cells.insert(k, value);
}

void Excel::writeRow(int row, int firstColumn, int lastColumn, const QVariant &values)
{
    const QVariantList list = values.type() == QVariant::List ? values.toList()
                              : values.type() == QVariant::StringList
                                  ? [&] {
                                        QVariantList l;
                                        for (const QString &t : values.toStringList())
                                            l << t;
                                        return l;
                                    }()
                                  : QVariantList{values};
    for (int c = firstColumn; c <= lastColumn; ++c)
        setValue(row, c, valueFromVariant(list.value(c - firstColumn)));
}

void Excel::writeRowTexts(int row, int firstColumn, const QStringList &texts)
{
    for (int i = 0; i < texts.size(); ++i)
        setValue(row, firstColumn + i, valueFromText(texts.at(i)));
}

void Excel::writeRange(int row, int column, const QVariant &rows)
{
    const QVariantList list = rows.toList();
    for (int r = 0; r < list.size(); ++r) {
        const QVariantList cells = list.at(r).toList();
        for (int c = 0; c < cells.size(); ++c)
            setValue(row + r, column + c, valueFromVariant(cells.at(c)));
    }
}

void Excel::setCellText(int row, int column, const QString &text)
{
    setValue(row, column, valueFromVariant(text));
}

void Excel::setCellValue(int row, int column, const QVariant &value)
{
    setValue(row, column, valueFromVariant(value));
}

namespace {
/// A range text ("A1", "A1:C3", "A:A", "3:3") as rows and columns; false when it is none.
bool parseRange(const QString &range, int *top, int *left, int *bottom, int *right)
{
    const QStringList ends = range.trimmed().remove(QLatin1Char('$')).split(QLatin1Char(':'));
    if (ends.isEmpty() || ends.size() > 2)
        return false;
    int r[2] = {0, 0}, c[2] = {0, 0};
    for (int i = 0; i < ends.size(); ++i) {
        const QString &e = ends.at(i);
        if (Xlsx::parseCell(e, &r[i], &c[i]))
            continue;
        if (const int col = Xlsx::parseColumn(e)) { // whole column
            c[i] = col;
            r[i] = i == 0 ? 1 : Xlsx::MaxRow;
            continue;
        }
        bool ok = false;
        const int row = e.toInt(&ok); // whole row
        if (!ok || row < 1 || row > Xlsx::MaxRow)
            return false;
        r[i] = row;
        c[i] = i == 0 ? 1 : Xlsx::MaxColumn;
    }
    if (ends.size() == 1) {
        r[1] = r[0];
        c[1] = c[0];
        if (Xlsx::parseColumn(ends.at(0)))
            r[1] = Xlsx::MaxRow;
    }
    *top = qMin(r[0], r[1]);
    *bottom = qMax(r[0], r[1]);
    *left = qMin(c[0], c[1]);
    *right = qMax(c[0], c[1]);
    return true;
}
} // namespace

void Excel::setCellText(const QString &range, const QString &text)
{
    int t, l, b, r;
    if (!parseRange(range, &t, &l, &b, &r) || qint64(b - t + 1) * (r - l + 1) > 1000000)
        return;
    const Value v = valueFromVariant(text);
    for (int row = t; row <= b; ++row)
        for (int c = l; c <= r; ++c)
            setValue(row, c, v);
}

QVariant Excel::cellValue(int row, int column) const
{
    const Sheet *s = sheet();
    return s ? variantOf(s->cells.value(Xlsx::key(row, column))) : QVariant();
}

QVariant Excel::cellValue(const QString &range) const
{
    int t, l, b, r;
    if (!parseRange(range, &t, &l, &b, &r))
        return QVariant();
    return cellValue(t, l);
}

QString Excel::cellText(int row, int column) const
{
    const Sheet *s = sheet();
    return s ? s->cells.value(Xlsx::key(row, column)).toText() : QString();
}

void Excel::clearContents(int row, int column)
{
    if (sheet() && sheet()->cells.contains(Xlsx::key(row, column)))
        setValue(row, column, Value());
}

void Excel::clearContents(const QString &range)
{
    int t, l, b, r;
    Sheet *s = sheet();
    if (!s || !parseRange(range, &t, &l, &b, &r))
        return;
    QList<qint64> keys;
    for (auto it = s->cells.lowerBound(Xlsx::key(t, 0)); it != s->cells.cend() && Xlsx::keyRow(it.key()) <= b; ++it) {
        const int c = Xlsx::keyColumn(it.key());
        if (c >= l && c <= r)
            keys << it.key();
    }
    for (qint64 k : qAsConst(keys))
        setValue(Xlsx::keyRow(k), Xlsx::keyColumn(k), Value());
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

void Excel::styleCell(int row, int column, const std::function<void(Style &)> &change, const char *operation)
{
    if (!needCreated(operation) || !sheet() || row < 1 || column < 1 || row > Xlsx::MaxRow || column > Xlsx::MaxColumn)
        return;
    change(sheet()->styles[Xlsx::key(row, column)]);
}

void Excel::styleRange(const QString &range, const std::function<void(Style &)> &change, const char *operation)
{
    int t, l, b, r;
    if (!needCreated(operation) || !sheet() || !parseRange(range, &t, &l, &b, &r))
        return;
    if (t == 1 && b == Xlsx::MaxRow) { // whole columns
        for (int c = l; c <= r; ++c)
            change(sheet()->columnStyles[c]);
        return;
    }
    if (qint64(b - t + 1) * (r - l + 1) > 1000000)
        return;
    for (int row = t; row <= b; ++row)
        for (int c = l; c <= r; ++c)
            change(sheet()->styles[Xlsx::key(row, c)]);
}

void Excel::mergeCells(int topRow, int leftColumn, int bottomRow, int rightColumn)
{
    mergeCells(columnName(leftColumn) + QString::number(topRow) + QLatin1Char(':') + columnName(rightColumn)
               + QString::number(bottomRow));
}

void Excel::mergeCells(const QString &range)
{
    int t, l, b, r;
    if (!needCreated("Merging cells") || !sheet() || !parseRange(range, &t, &l, &b, &r) || (t == b && l == r))
        return;
    styleRange(range, [](Style &s) { s.verticalCenter = true, s.wrap = true; }, "Merging cells");
    Sheet *s = sheet();
    // A merged cell shows its top-left value only; overlapping merges are replaced.
    for (int i = s->merges.size() - 1; i >= 0; --i) {
        const Sheet::Merge &m = s->merges.at(i);
        if (!(m.bottom < t || m.top > b || m.right < l || m.left > r))
            s->merges.removeAt(i);
    }
    const Value first = s->cells.value(Xlsx::key(t, l));
    clearContents(range);
    setValue(t, l, first);
    s->merges.append({t, l, b, r});
}

void Excel::setBold(int row, int column, bool bold)
{
    styleCell(row, column, [bold](Style &s) { s.bold = bold; }, "Bold");
}
void Excel::setBold(const QString &range, bool bold)
{
    styleRange(range, [bold](Style &s) { s.bold = bold; }, "Bold");
}
void Excel::setFontSize(int row, int column, int size)
{
    styleCell(row, column, [size](Style &s) { s.fontSize = size; }, "Font size");
}
void Excel::setFontSize(const QString &range, int size)
{
    styleRange(range, [size](Style &s) { s.fontSize = size; }, "Font size");
}
void Excel::setCenter(int row, int column)
{
    styleCell(row, column, [](Style &s) { s.center = true; }, "Centring");
}
void Excel::setCenter(const QString &range)
{
    styleRange(range, [](Style &s) { s.center = true; }, "Centring");
}
void Excel::setWrapText(int row, int column, bool wrap)
{
    styleCell(row, column, [wrap](Style &s) { s.wrap = wrap; }, "Wrapping text");
}
void Excel::setWrapText(const QString &range, bool wrap)
{
    styleRange(range, [wrap](Style &s) { s.wrap = wrap; }, "Wrapping text");
}
void Excel::setBackgroundColor(int row, int column, quint32 rgb)
{
    styleCell(row, column, [rgb](Style &s) { s.background = rgb & 0xffffff; }, "A background colour");
}
void Excel::setBackgroundColor(const QString &range, quint32 rgb)
{
    styleRange(range, [rgb](Style &s) { s.background = rgb & 0xffffff; }, "A background colour");
}
void Excel::setFontColor(int row, int column, quint32 rgb)
{
    styleCell(row, column, [rgb](Style &s) { s.fontColor = rgb & 0xffffff; }, "A font colour");
}
void Excel::setFontColor(const QString &range, quint32 rgb)
{
    styleRange(range, [rgb](Style &s) { s.fontColor = rgb & 0xffffff; }, "A font colour");
}
void Excel::setBorderColor(const QString &range, quint32 rgb)
{
    styleRange(range, [rgb](Style &s) { s.border = rgb & 0xffffff; }, "A border colour");
}
void Excel::setNumberFormat(const QString &range, const QString &format)
{
    styleRange(range, [format](Style &s) { s.numberFormat = format; }, "A number format");
}

void Excel::setColumnWidth(int column, double width)
{
    if (needCreated("A column width") && sheet() && column >= 1 && column <= Xlsx::MaxColumn)
        sheet()->widths.insert(column, qBound(0.0, width, 255.0));
}

void Excel::setRowHeight(int row, double height)
{
    if (needCreated("A row height") && sheet() && row >= 1 && row <= Xlsx::MaxRow)
        sheet()->heights.insert(row, qBound(0.0, height, 409.0));
}

void Excel::autoFitRow(int row)
{
    if (!needCreated("Fitting a row") || !sheet())
        return;
    int lines = 1;
    const Sheet *s = sheet();
    for (auto it = s->cells.lowerBound(Xlsx::key(row, 0)); it != s->cells.cend() && Xlsx::keyRow(it.key()) == row; ++it)
        lines = qMax(lines, it.value().toText().count(QLatin1Char('\n')) + 1);
    setRowHeight(row, 15.0 * lines);
}

void Excel::autoFitColumns()
{
    if (needCreated("Fitting columns") && sheet())
        sheet()->autoFit = true;
}

void Excel::mergeEqualNeighbours(int column, int firstRow)
{
    if (!needCreated("Merging cells") || !sheet())
        return;
    int row = 0, rows = 0;
    usedRowSpan(&row, &rows);
    const int last = row + rows - 1;
    int runStart = firstRow;
    for (int r = firstRow + 1; r <= last + 1; ++r) {
        if (r <= last && cellText(r, column) == cellText(runStart, column))
            continue;
        if (r - 1 > runStart)
            mergeCells(runStart, column, r - 1, column);
        runStart = r;
    }
}

// ---------------------------------------------------------------------------
// The log export
// ---------------------------------------------------------------------------

void Excel::writeSheet(int sheetIndex, const QVariant &logRows, const QVariant &infoRows)
{
    if (!infoRows.isValid())
        return; // no realtime table for this sheet: the sheet stays empty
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
    if (path.isEmpty())
        return true;
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("xls")) {
        return fail(QStringLiteral("The .xls format (Excel 97-2003) is not written by this program. "
                                   "Choose .xlsx (a workbook) or .txt (tab-separated text)."));
    }
    quit();
    auto *basic = new Sheet;
    basic->name = QStringLiteral("Basic");
    m_sheets.append(basic);
    m_current = 0;
    appendSheet(QStringLiteral("BMU"));
    for (int k = 1; k <= towerCount; ++k)
        appendSheet(QStringLiteral("BMS%1").arg(k));

    const int tables = tableList.size();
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
    for (int c = 2; c <= m + 1 && c <= sheetCount(); ++c) {
        const QString key = QStringLiteral("BMS%1").arg(c - 2);
        const auto info = infoStore.constFind(key);
        writeSheet(c, toVariant(logs.value(key)), info == infoStore.constEnd() ? QVariant() : toVariant(info.value()));
    }
    const bool ok = saveAs(path);
    const QString error = m_error;
    quit();
    m_error = error;
    return ok;
}
