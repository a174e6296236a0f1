#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include "export/zipfile.h"

class QIODevice;

/**
 * Reading and patching an existing .xlsx package (a zip of XML parts), for
 * workbooks this program did not write itself or wrote earlier.
 *
 * Reading finds the workbook part through the package relationships, its
 * worksheets through the workbook relationships (absolute and relative
 * targets), and reads every cell value: shared strings (plain and rich
 * text), inline strings, formula results, numbers, booleans and errors.
 *
 * Patching changes only the cells asked for: a worksheet part gets those
 * cells added, replaced or removed by splicing its XML text, and every other
 * part of the package is copied byte for byte, so other sheets, formulas,
 * styles and charts stay as they were.
 *
 * Malformed input never crashes or hangs the reader: every part is read
 * with a size limit, counts claimed by the file are never trusted for
 * allocation, and cells outside the sheet grid are refused.
 */
namespace Xlsx {

/// The largest row and column a worksheet has.
constexpr int MaxRow = 1048576;
constexpr int MaxColumn = 16384;

/// Size limits for reading a package.
struct Limits
{
    qint64 maxPartBytes = 256LL * 1024 * 1024;  ///< one uncompressed part
    qint64 maxTotalBytes = 1024LL * 1024 * 1024; ///< all parts read together
    qint64 maxCells = 20 * 1000 * 1000;          ///< cells of one sheet
};

/// One cell value.
struct Value
{
    enum Kind : quint8 { Empty, Number, Text, Bool, DateTime, Error };
    Kind kind = Empty;
    double number = 0; ///< Number, Bool (0/1), DateTime (days since 1899-12-30)
    QString text;      ///< Text, Error

    static Value ofNumber(double d)
    {
        Value v;
        v.kind = Number;
        v.number = d;
        return v;
    }
    static Value ofText(const QString &t)
    {
        Value v;
        v.kind = t.isEmpty() ? Empty : Text;
        v.text = t;
        return v;
    }
    bool isEmpty() const { return kind == Empty; }
    /// The value as a spreadsheet shows it by default (numbers shortest, dates "yyyy/MM/dd HH:mm:ss").
    QString toText() const;
    bool operator==(const Value &o) const { return kind == o.kind && number == o.number && text == o.text; }
};

} // namespace Xlsx

Q_DECLARE_TYPEINFO(Xlsx::Value, Q_MOVABLE_TYPE);

namespace Xlsx {

/// Cells of one sheet by key(row, column): ordered by row, then column.
using CellMap = QMap<qint64, Value>;
/// Cells as a list ordered by key(row, column), each key once (an edit list).
using CellList = QVector<QPair<qint64, Value>>;
inline qint64 key(int row, int column) { return (qint64(row) << 15) | qint64(column); }
inline int keyRow(qint64 k) { return int(k >> 15); }
inline int keyColumn(qint64 k) { return int(k & 0x7fff); }

/// "A".."Z", "AA".. for column 1..; empty below 1.
QString columnName(int column);
/// "E3" for row 3, column 5.
QString cellName(int row, int column);
/// Parses "E3" (either case, optional "$"); false when it is not a cell inside the grid.
bool parseCell(const QString &text, int *row, int *column);
/// Parses a column name ("E"); 0 when it is not one inside the grid.
int parseColumn(const QString &letters);

/// One worksheet of a package.
struct SheetPart
{
    QString name;
    QString part; ///< path of the worksheet part inside the zip ("xl/worksheets/sheet1.xml")
};

/// An existing workbook file read into memory.
class Package
{
public:
    /// Reads the package from its bytes; false with *error when it is no readable workbook.
    bool load(const QByteArray &bytes, QString *error, const Limits &limits = Limits());

    const QList<SheetPart> &sheets() const { return m_sheets; }
    /// Reads the cells of sheet i (0-based); false with *error for an unreadable part.
    bool readCells(int sheet, CellMap *cells, QString *error) const;

    /**
     * Writes the package to out with the cells of edits changed (an Empty
     * value removes the cell). Sheets are indexes into sheets(). Every part
     * that is not edited is copied unchanged. False with *error on failure.
     */
    bool write(QIODevice *out, const QMap<int, CellList> &edits, QString *error) const;
    bool write(QIODevice *out, const QMap<int, CellMap> &edits, QString *error) const;
    /**
     * Takes the bytes of a package this one wrote with write() as its own:
     * the parts are found again, while the workbook, its sheets and the
     * shared strings (which write() does not change) are kept as read.
     * False (and nothing changed) when bytes hold no such package.
     */
    bool rebase(const QByteArray &bytes, QString *error);

private:
    bool readPart(const QString &name, QByteArray *data, QString *error) const;

    QByteArray m_bytes;
    Zip::Reader m_zip;
    Limits m_limits;
    mutable qint64 m_readTotal = 0;
    QSet<QString> m_entries;
    QString m_workbookPart;
    QStringList m_sharedStrings;
    QList<SheetPart> m_sheets;
};

/**
 * Splices the cells of edits into the XML text of a worksheet part. Existing
 * cells keep their style; *formulaReplaced tells whether a replaced or
 * removed cell held a formula. False with *error when the part cannot be
 * understood.
 */
bool patchSheetXml(const QByteArray &xml, const CellMap &edits, QByteArray *out, bool *formulaReplaced,
                   QString *error);
bool patchSheetXml(const QByteArray &xml, const CellList &edits, QByteArray *out, bool *formulaReplaced,
                   QString *error);

/// Days since 1899-12-30 of a date and time (the spreadsheet's serial date).
double serialFromDateTime(const QDateTime &dt);
QDateTime dateTimeFromSerial(double serial);

} // namespace Xlsx
