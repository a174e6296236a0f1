// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

#include "export/cellvalue.h"
#include "export/ziparchive.h"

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
 *
 * Where the work is done: the zip container through libzip in ziparchive.*,
 * the XML bytes in xmltokenizer.*, the relationships between parts in
 * packagerels.*, reading the package and its cells in cellreader.cpp,
 * splicing a worksheet in sheetsplicer.cpp, writing the package again in
 * packagewriter.cpp; cell names and values in cellgrid.* and cellvalue.*.
 */
namespace Xlsx {

/// Size limits for reading a package.
struct Limits
{
    qint64 maxPartBytes = 256LL * 1024 * 1024;  ///< one uncompressed part
    qint64 maxTotalBytes = 1024LL * 1024 * 1024; ///< all parts read together
    qint64 maxCells = MaxCells;                  ///< cells of one sheet
};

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

    std::unique_ptr<Zip::Reader> m_zip = std::make_unique<Zip::Reader>();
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

} // namespace Xlsx
