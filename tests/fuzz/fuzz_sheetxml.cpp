// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry point for the worksheet XML reader and splicer: the bytes
// are a worksheet part (and, the same bytes, the shared strings part) of an
// otherwise valid workbook. The cells are read, three cells spliced in and
// one removed, and the spliced part read again. Nothing may crash, hang or
// allocate without bound.

#include <QByteArray>
#include <QDateTime>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

#include "export/xlsxpackage.h"
#include "export/ziparchive.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

QByteArray workbookWith(const QByteArray &sheet)
{
    // A fixed time: the current one costs a time zone look-up per part. The parts are stored, not
    // packed: packing is another target's work, and its memory would cost more than the rest here.
    static const QDateTime when(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    return Zip::archiveOf(
        {{QStringLiteral("xl/workbook.xml"),
          "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
          "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
          "<sheet name=\"BMU\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
         {QStringLiteral("xl/_rels/workbook.xml.rels"),
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
          "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
          "Target=\"sharedStrings.xml\"/></Relationships>"},
         {QStringLiteral("xl/worksheets/sheet1.xml"), sheet},
         {QStringLiteral("xl/sharedStrings.xml"), sheet}},
        when, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = (qInstallMessageHandler(quiet), true);
    Q_UNUSED(installed);
    const QByteArray sheet(reinterpret_cast<const char *>(data), int(size));

    Xlsx::Limits limits;
    limits.maxPartBytes = 8 * 1024 * 1024;
    limits.maxTotalBytes = 32 * 1024 * 1024;
    limits.maxCells = 200000;
    Xlsx::Package package;
    QString error;
    if (!package.load(workbookWith(sheet), &error, limits))
        return 0;
    Xlsx::CellMap cells;
    package.readCells(0, &cells, &error);

    Xlsx::CellMap edits;
    edits.insert(Xlsx::key(1, 1), Xlsx::Value());
    edits.insert(Xlsx::key(1, 5), Xlsx::Value::ofText(QStringLiteral(" a<&>b ")));
    edits.insert(Xlsx::key(2, 2), Xlsx::Value::ofNumber(2.5));
    edits.insert(Xlsx::key(7, 3), Xlsx::Value::ofText(QString::fromUtf8("\xe6\xb8\xa9")));
    QByteArray patched;
    bool formula = false;
    if (!Xlsx::patchSheetXml(sheet, edits, &patched, &formula, &error))
        return 0;
    Xlsx::Package again;
    if (again.load(workbookWith(patched), &error, limits))
        again.readCells(0, &cells, &error);
    return 0;
}
