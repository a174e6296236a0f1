// SPDX-License-Identifier: GPL-3.0-or-later
// The workbook component: column names, the ranges of the log export, the
// sheet layout, the annotation of exported and foreign workbooks, atomic
// saving and a reader that survives damaged files. Files are also read back
// with openpyxl where it is installed.

#include <QtTest>

#include <QBuffer>
#include <QTemporaryDir>


#include <csignal>
#include <sys/resource.h>

#include "export/annotation.h"
#include "export/excel.h"
#include "export/logworkbook.h"
#include "export/xlsxpackage.h"
#include "export/xmltokenizer.h"
#include "export/ziparchive.h"
#include "live/celltable.h"
#include "workbookreader.h"

namespace {

// An unreadable file gives an empty array, so byte comparisons against a snapshot fail in the test
// instead of stopping it.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// The tables the export writes, as the system model hands them over.
LogWorkbook &book()
{
    // One static table set is shared by all test functions; init resets it before each one so
    // tables from one test do not reach the next.
    static LogWorkbook tables;
    return tables;
}

/// book() for a workbook of towerCount towers.
LogWorkbook towers(int towerCount)
{
    // Works on a copy of the shared tables, so setting towerCount leaves book() itself unchanged.
    LogWorkbook b = book();
    b.towerCount = towerCount;
    return b;
}

/// Log rows as the logs page shows them: header and n records.
QList<QStringList> logTable(int n, int code = 1, const QString &data = QStringLiteral("05 00 00 "))
{
    // Seconds cycle through i % 60, for example i = 61 gives "09:07:01". Each record fills the
    // same four columns as the header: time, code, "Power OFF" and the data text.
    QList<QStringList> rows{LogWorkbook::logHeader()};
    for (int i = 0; i < n; ++i)
        rows << QStringList{QStringLiteral("2024-03-05 09:07:%1").arg(i % 60, 2, 10, QLatin1Char('0')),
                            QString::number(code), QStringLiteral("Power OFF"), data};
    return rows;
}

QList<QStringList> infoTable(int blocks)
{
    // A header plus one row per block, with codes counting up from 128: blocks = 4 gives 128 to
    // 131.
    QList<QStringList> rows{{QStringLiteral("Code"), QStringLiteral("RealTime data")}};
    for (int i = 0; i < blocks; ++i)
        rows << QStringList{QString::number(128 + i), QStringLiteral("01 0A ")};
    return rows;
}

QVariant variantRows(const QList<QStringList> &rows)
{
    // Builds the nested QVariantList shape that Excel::writeSheet takes for its tables.
    QVariantList list;
    for (const QStringList &r : rows) {
        QVariantList cells;
        for (const QString &t : r)
            cells << t;
        list << QVariant(cells);
    }
    return list;
}

QByteArray zipOf(const QList<QPair<QString, QByteArray>> &parts)
{
    return Zip::archiveOf(parts);
}

void writeZip(const QString &path, const QList<QPair<QString, QByteArray>> &parts)
{
    QFile f(path);
    // A QVERIFY in a void helper returns only from the helper, and the calling test carries on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(zipOf(parts));
}

QByteArray zipPart(const QString &path, const QString &name)
{
    Zip::Reader zip;
    QString error;
    QByteArray data;
    // Reads with a limit of 1 << 30 bytes. A failure to open, find or read gives an empty array,
    // which the byte comparisons then report.
    if (!zip.open(fileBytes(path), &error) || !zip.read(zip.find(name), &data, 1 << 30, &error))
        return QByteArray();
    return data;
}

/// The archive with a 32-bit field of the entry name changed in its local and central header
/// (local offset 14 is the CRC, 22 the size; the central header has them 2 bytes further on).
QByteArray withHeaderField(QByteArray zip, const QByteArray &name, int localOffset, quint32 value)
{
    // Stores value little-endian in the four bytes from at, the way ZIP header fields are stored.
    const auto put = [&zip, value](int at) {
        for (int b = 0; b < 4; ++b)
            zip[at + b] = char((value >> (8 * b)) & 0xff);
    };
    // The name follows each local header after 30 fixed bytes and each central directory entry
    // after 46. The signature at that distance tells which header it is, and any other occurrence
    // of the name is left alone.
    for (int at = zip.indexOf(name); at >= 0; at = zip.indexOf(name, at + 1)) {
        if (at >= 30 && zip.mid(at - 30, 4) == QByteArray("PK\x03\x04", 4))
            put(at - 30 + localOffset);
        else if (at >= 46 && zip.mid(at - 46, 4) == QByteArray("PK\x01\x02", 4))
            put(at - 46 + localOffset + 2);
    }
    return zip;
}

// A workbook as another spreadsheet program saves it: absolute part targets,
// inline and rich-text strings, a custom style, and an extra sheet with a formula.
const char kContentTypes[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/worksheets/sheet3.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>)";
const char kRootRels[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/xl/workbook.xml"/></Relationships>)";
const char kWorkbook[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Basic" sheetId="1" r:id="rId1"/><sheet name="BMU" sheetId="2" r:id="rId2"/><sheet name="Notes" sheetId="3" r:id="rId3"/></sheets></workbook>)";
// Sheet 3's target is relative while the other targets are absolute, so both ways of resolving a
// part target are exercised.
const char kWorkbookRels[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet3.xml"/><Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="/xl/styles.xml"/><Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="/xl/sharedStrings.xml"/></Relationships>)";
const char kStyles[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy/mm/dd hh:mm:ss"/></numFmts><fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="3"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs></styleSheet>)";
// count and uniqueCount claim 999999 although only two items follow, so the reader must go by the
// items themselves. The first item is rich text with a phonetic run; it should read as "Power
// OFF".
const char kShared[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="999999" uniqueCount="999999"><si><r><rPr><b/></rPr><t>Power</t></r><r><t xml:space="preserve"> OFF</t></r><rPh sb="0" eb="1"><t>x</t></rPh></si><si><t>Code</t></si></sst>)";
const char kSheetBasic[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>)";
// Row 1 is the header with E1 left empty. A2 and A3 use style 1, which applies number format 164
// (yyyy/mm/dd hh:mm:ss). C2 refers to shared string 0, and row 3 has no description.
const char kSheetBmu[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:G3"/><sheetData><row r="1" spans="1:7"><c r="A1" t="inlineStr" s="2"><is><t>Date&amp;Time</t></is></c><c r="B1" t="s" s="2"><v>1</v></c><c r="C1" t="inlineStr"><is><t>Description</t></is></c><c r="D1" t="inlineStr"><is><t>Data</t></is></c><c r="F1" t="inlineStr"><is><t>Code</t></is></c><c r="G1" t="inlineStr"><is><t>RealTime data</t></is></c></row><row r="2" spans="1:7"><c r="A2" s="1"><v>45356.379884259258</v></c><c r="B2"><v>1</v></c><c r="C2" t="s"><v>0</v></c><c r="D2" t="inlineStr"><is><t>05 00 00 </t></is></c><c r="F2" t="inlineStr"><is><t>2</t></is></c><c r="G2" t="inlineStr"><is><t>01 0A </t></is></c></row><row r="3"><c r="A3" s="1"><v>45356.4</v></c><c r="B3"><v>1</v></c><c r="D3" t="inlineStr"><is><t>09 </t></is></c></row></sheetData><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>)";
// A formula with its cached value 3, used to check that formulas outlive a patch.
const char kSheetNotes[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1"><f>1+2</f><v>3</v></c><c r="B1" t="inlineStr"><is><t>my note</t></is></c></row></sheetData></worksheet>)";

QList<QPair<QString, QByteArray>> foreignParts()
{
    // Tests replace parts by their index in this list: 2 is the workbook, 7 the BMU sheet and 8
    // the Notes sheet.
    return {{"[Content_Types].xml", kContentTypes},    {"_rels/.rels", kRootRels},
            {"xl/workbook.xml", kWorkbook},            {"xl/_rels/workbook.xml.rels", kWorkbookRels},
            {"xl/styles.xml", kStyles},                {"xl/sharedStrings.xml", kShared},
            {"xl/worksheets/sheet1.xml", kSheetBasic}, {"xl/worksheets/sheet2.xml", kSheetBmu},
            {"xl/worksheets/sheet3.xml", kSheetNotes}};
}

} // namespace

class TestExcel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void columnName_data();
    void columnName();
    void writeRowRange();
    void writeSheetRanges();
    void nullInformationLeavesSheetEmpty();
    void exportLayoutTwoTowers();
    void exportLogRanges();
    void exportText();
    void exportRefusesXls();
    void annotateExamples();
    void progressMovesByHundredths();
    void annotateSkipsHeaderRow();
    void annotateMovesRealtimeTable();
    void annotateStopsOnEmptySheet();
    void annotateOnlyBasicUnchanged();
    void annotateForeignWorkbook();
    void failedSaveKeepsOriginal();
    void saveIntoMissingFolder();
    void formattingOnlyOnCreatedWorkbooks();
    void damagedFilesAreRefused_data();
    void damagedFilesAreRefused();
    void zipGuards_data();
    void zipGuards();
    void packageSizeLimits();
    void patchKeepsEverythingElse();
    void sheetXmlForms_data();
    void sheetXmlForms();
    void xmlEscaping_data();
    void xmlEscaping();
    void editsOfOpenedWorkbook();
    void plainWorkbookReadBack();
    void textsTypedIn_data();
    void textsTypedIn();

private:
    // Set once in initTestCase. When it is false, each test returns before its openpyxl read-back
    // half.
    bool m_openpyxl = false;
    // One temporary folder for the whole run; tests reuse file names in it, and some remove a file
    // first.
    QTemporaryDir m_dir;
};

void TestExcel::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The warning text shows the check: whether openpyxl can be imported by /usr/bin/python3.
    m_openpyxl = WorkbookReader::available();
    if (!m_openpyxl)
        qWarning("openpyxl is not importable by /usr/bin/python3: independent read-back checks are skipped");
}

void TestExcel::init()
{
    // Clears the shared export tables before each test function.
    book() = LogWorkbook();
}

void TestExcel::columnName_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("name");
    // Column 0 has no name. The names count in bijective base 26: 27 gives "AA", 702 = 26*26 + 26
    // gives "ZZ", and 703 = 26*26 + 26 + 1 gives "AAA".
    QTest::newRow("0") << 0 << QString();
    QTest::newRow("1") << 1 << "A";
    QTest::newRow("26") << 26 << "Z";
    QTest::newRow("27") << 27 << "AA";
    QTest::newRow("52") << 52 << "AZ";
    QTest::newRow("53") << 53 << "BA";
    QTest::newRow("702") << 702 << "ZZ";
    QTest::newRow("703") << 703 << "AAA";
}

void TestExcel::columnName()
{
    QFETCH(int, column);
    QFETCH(QString, name);
    QCOMPARE(Excel::columnName(column), name);
    if (column > 0) {
        int r = 0, c = 0;
        // Round trip: the name with row 1 appended must parse back to the same column.
        QVERIFY(Xlsx::parseCell(name + "1", &r, &c));
        QCOMPARE(c, column);
    }
}

void TestExcel::writeRowRange()
{
    // Row 3, columns 5 to 8 gives E3:H3.
    QCOMPARE(Excel::rowRangeName(3, 5, 8), QStringLiteral("E3:H3"));
    Excel x;
    const QString path = m_dir.filePath("row.xlsx");
    QVERIFY(x.create(path));
    x.writeRow(3, 5, 8, QVariantList{"a", "b", "c", "d"});
    int row, column, rows, columns;
    // usedRange gives the first row and column followed by the extent: one row and four columns.
    x.usedRange(&row, &column, &rows, &columns);
    QCOMPARE(QList<int>({row, column, rows, columns}), QList<int>({3, 5, 1, 4}));
    QVERIFY(x.save());
    if (!m_openpyxl)
        return;
    const QJsonObject book = WorkbookReader::read(path);
    QCOMPARE(book.value("Sheet1").toObject().value("dims").toString(), QStringLiteral("E3:H3"));
    QCOMPARE(WorkbookReader::text(book, "Sheet1", "H3"), QStringLiteral("d"));
}

void TestExcel::writeSheetRanges()
{
    Excel x;
    const QString path = m_dir.filePath("ranges.xlsx");
    QVERIFY(x.create(path));
    // The log table (header plus 24 records, 25 rows) goes to A:D and the information table
    // (header plus 9 blocks, 10 rows) to F:G.
    x.writeSheet(1, variantRows(logTable(24)), variantRows(infoTable(9)));
    // 10 information rows in F1:G10, 25 log rows in A1:D25, nothing else.
    QCOMPARE(x.cellText(10, 7), QStringLiteral("01 0A "));
    QVERIFY(x.cellText(11, 6).isEmpty());
    QCOMPARE(x.cellText(25, 3), QStringLiteral("Power OFF"));
    QVERIFY(x.cellText(26, 1).isEmpty());
    // Column E stays empty on every log row, as the gap between the two tables.
    for (int r = 1; r <= 25; ++r)
        QVERIFY(x.cellText(r, 5).isEmpty());
    QVERIFY(x.save());
    if (!m_openpyxl)
        return;
    const QJsonObject book = WorkbookReader::read(path);
    const QJsonObject cells = WorkbookReader::cells(book, "Sheet1");
    // The used range covers both tables, from A1 to G25.
    QCOMPARE(book.value("Sheet1").toObject().value("dims").toString(), QStringLiteral("A1:G25"));
    QVERIFY(cells.contains("G10") && !cells.contains("G11") && !cells.contains("F11"));
    QVERIFY(cells.contains("D25") && !cells.contains("A26"));
    // Real date-times shown as yyyy/mm/dd hh:mm:ss; codes as numbers.
    QCOMPARE(cells.value("A2").toObject().value("t").toString(), QStringLiteral("datetime"));
    QCOMPARE(cells.value("A2").toObject().value("v").toString(), QStringLiteral("2024-03-05 09:07:00"));
    QCOMPARE(cells.value("A2").toObject().value("f").toString(), QStringLiteral("yyyy/mm/dd hh:mm:ss"));
    // The code "1" is stored as an integer, not as text.
    QCOMPARE(cells.value("B2").toObject().value("t").toString(), QStringLiteral("int"));
    QCOMPARE(cells.value("A1").toObject().value("v").toString(), QStringLiteral("Date&Time"));
    QCOMPARE(cells.value("D2").toObject().value("v").toString(), QStringLiteral("05 00 00 "));
}

void TestExcel::nullInformationLeavesSheetEmpty()
{
    Excel x;
    QVERIFY(x.create(m_dir.filePath("null.xlsx")));
    // A null information table makes writeSheet write nothing, not even the five log rows it was
    // given.
    x.writeSheet(1, variantRows(logTable(5)), QVariant());
    int row, column, rows, columns;
    x.usedRange(&row, &column, &rows, &columns);
    QCOMPARE(rows, 0);
    QVERIFY(x.readSheet(1).toList().isEmpty());
}

void TestExcel::exportLayoutTwoTowers()
{
    // Three log tables for two towers: one BMU sheet and two BMS sheets, each with a realtime
    // table under keys 0 to 2.
    book().logTables = {logTable(3), logTable(2, 7, "00"), logTable(1, 5, "00")};
    for (int k = 0; k <= 2; ++k)
        book().realtimeTables.insert(k, infoTable(4));
    const QString path = m_dir.filePath("two.xlsx");
    Excel x;
    // exportLogs saves and then closes the workbook, so isOpen is false afterwards.
    QVERIFY2(x.exportLogs(towers(2), path), qPrintable(x.lastError()));
    QVERIFY(!x.isOpen());

    Excel back;
    QVERIFY(back.open(path));
    // Sheet 1, "Basic", is created empty, followed by BMU and one BMSn sheet per tower.
    QCOMPARE(back.sheetCount(), 4);
    QCOMPARE(QStringList({back.sheetName(1), back.sheetName(2), back.sheetName(3), back.sheetName(4)}),
             QStringList({"Basic", "BMU", "BMS1", "BMS2"}));
    QVERIFY(back.readSheet(1).toList().isEmpty());
    if (!m_openpyxl)
        return;
    const QJsonObject book = WorkbookReader::read(path);
    QCOMPARE(book.value("sheets").toVariant().toStringList(), QStringList({"Basic", "BMU", "BMS1", "BMS2"}));
    QVERIFY(WorkbookReader::cells(book, "Basic").isEmpty());
    // BMU has 3 records plus a header (4 rows) but 4 blocks plus a header (5 rows) in F:G, so its
    // range is A1:G5.
    QCOMPARE(book.value("BMU").toObject().value("dims").toString(), QStringLiteral("A1:G5"));
    QCOMPARE(WorkbookReader::text(book, "BMS1", "B2"), QStringLiteral("7"));
    QCOMPARE(WorkbookReader::text(book, "BMS2", "G1"), QStringLiteral("RealTime data"));
}

void TestExcel::exportLogRanges()
{
    // Three tabs holding 0, 5 and 2 rows: A1:D1, A1:D6 and A1:D3 (header included).
    book().logTables = {logTable(0), logTable(5), logTable(2)};
    for (int k = 0; k <= 2; ++k)
        book().realtimeTables.insert(k, infoTable(0));
    const QString path = m_dir.filePath("ranges3.xlsx");
    Excel x;
    QVERIFY(x.exportLogs(towers(2), path));
    Excel back;
    QVERIFY(back.open(path));
    // Sheets 2 to 4 hold 0, 5 and 2 records; adding the header gives 1, 6 and 3 rows.
    const int expected[] = {1, 6, 3};
    for (int s = 2; s <= 4; ++s) {
        back.selectSheet(s);
        int row, rows;
        // The span starts at row 1, and its last row must have data in column D, so the span is
        // not padded with empty rows.
        back.usedRowSpan(&row, &rows);
        QCOMPARE(row, 1);
        QCOMPARE(rows, expected[s - 2]);
        QVERIFY(!back.cellText(rows, 4).isEmpty());
    }
}

void TestExcel::exportText()
{
    book().logTables = {logTable(2), logTable(1)};
    book().realtimeTables.insert(0, infoTable(1));
    book().realtimeTables.insert(1, infoTable(1));
    const QString path = m_dir.filePath("logs.txt");
    Excel x;
    QVERIFY(x.exportLogs(towers(1), path));
    // The text export ends lines with CRLF and separates cells with tabs; each sheet begins with a
    // line holding its name.
    const QStringList lines = QString::fromUtf8(fileBytes(path)).split("\r\n");
    QCOMPARE(lines.value(0), QStringLiteral("Basic"));
    // Basic has no cells, so an empty line follows its name.
    QCOMPARE(lines.value(1), QString());
    QCOMPARE(lines.value(2), QStringLiteral("BMU"));
    // Two tabs between "Data" and "Code" stand for the empty column E.
    QCOMPARE(lines.value(3), QStringLiteral("Date&Time\tCode\tDescription\tData\t\tCode\tRealTime data"));
    // Date-times are written with slashes, as the workbook's number format shows them.
    QCOMPARE(lines.value(4).split('\t').mid(0, 2), QStringList({"2024/03/05 09:07:00", "1"}));
    QVERIFY(lines.contains(QStringLiteral("BMS1")));
}

void TestExcel::exportRefusesXls()
{
    book().logTables = {logTable(1)};
    const QString path = m_dir.filePath("old.xls");
    Excel x;
    // An .xls name is refused before anything is written, and the error names the extension.
    QVERIFY(!x.exportLogs(towers(0), path));
    QVERIFY(x.lastError().contains(".xls"));
    QVERIFY(!QFileInfo::exists(path));
    // A cancelled dialog gives an empty name: nothing happens.
    QVERIFY(x.exportLogs(towers(0), QString()));
}

void TestExcel::annotateExamples()
{
    // BMU code 1 with data 05 00 -> "Inverter Requires"; a BMS row with code 7 gets nothing.
    book().logTables = {logTable(1, 1, "05 00 00 "), logTable(1, 7, "01 02 ")};
    book().realtimeTables.insert(0, infoTable(2));
    book().realtimeTables.insert(1, infoTable(2));
    const QString path = m_dir.filePath("annot.xlsx");
    Excel x;
    QVERIFY(x.exportLogs(towers(1), path));
    // annotateWorkbook opens the saved file through x and writes detail texts beside the log rows.
    const AnnotationResult r = annotateWorkbook(x, path);
    QVERIFY2(r.ok, qPrintable(r.message));
    // rows counts the rows that got details (1); records counts every log row (2).
    QCOMPARE(r.rows, 1);
    QVERIFY(r.message.contains("Only cell values were written"));
    // The row without details is counted, so the numbers add up for the user.
    QCOMPARE(r.records, 2);
    QVERIFY2(r.message.contains("1 of the 2 log rows have no details for their code"), qPrintable(r.message));

    Excel back;
    QVERIFY(back.open(path));
    back.selectSheet(2);
    // Details start in column E, next to the record's data in D.
    QCOMPARE(back.cellText(2, 5), QStringLiteral("Inverter Requires"));
    back.selectSheet(3);
    QCOMPARE(back.cellText(2, 4), QStringLiteral("01 02 "));
    QVERIFY(back.cellText(2, 5).isEmpty());
    QCOMPARE(back.cellText(2, 6), QStringLiteral("128")); // realtime table untouched beside an empty detail
    if (!m_openpyxl)
        return;
    const QJsonObject book = WorkbookReader::read(path);
    QCOMPARE(WorkbookReader::text(book, "BMU", "E2"), QStringLiteral("Inverter Requires"));
    // After annotation the date cell still reads as a datetime, so its style survived.
    QCOMPARE(WorkbookReader::cells(book, "BMU").value("A2").toObject().value("t").toString(), QStringLiteral("datetime"));
    QVERIFY(!WorkbookReader::cells(book, "BMS1").contains("E2"));
}

// The export and the annotation report their progress at least at every
// hundredth of the work, so the dialog's bar and words move steadily.
void TestExcel::progressMovesByHundredths()
{
    book().logTables = {logTable(1), logTable(500)};
    book().realtimeTables.insert(0, infoTable(2));
    book().realtimeTables.insert(1, infoTable(2));
    const QString path = m_dir.filePath("progress.xlsx");
    // Each callback records (done, total). The export and the annotation can report several
    // stretches of work, each with its own total.
    QList<QPair<qint64, qint64>> saved;
    Excel x;
    x.setProgress([&saved](qint64 done, qint64 total) { saved.append({done, total}); });
    QVERIFY(x.exportLogs(towers(1), path));
    QList<QPair<qint64, qint64>> annotated;
    Excel y;
    const AnnotationResult r =
        annotateWorkbook(y, path, [&annotated](qint64 done, qint64 total) { annotated.append({done, total}); });
    QVERIFY2(r.ok, qPrintable(r.message));

    // Only the steps that share the final total are checked, and each may advance by at most total
    // / 100 + 1. For example, a total of 1000 allows steps of up to 11.
    for (const auto *steps : {&saved, &annotated}) {
        QVERIFY(!steps->isEmpty());
        const qint64 total = steps->last().second;
        // The final report reaches the total.
        QCOMPARE(steps->last().first, total);
        qint64 before = 0;
        for (const auto &step : *steps) {
            if (step.second != total)
                continue; // another sheet's steps
            QVERIFY2(step.first - before <= total / 100 + 1,
                     qPrintable(QStringLiteral("%1 -> %2 of %3").arg(before).arg(step.first).arg(total)));
            before = step.first;
        }
    }
}

void TestExcel::annotateSkipsHeaderRow()
{
    book().logTables = {logTable(1, 1, "05 ")};
    book().realtimeTables.insert(0, infoTable(1));
    const QString path = m_dir.filePath("header.xlsx");
    Excel x;
    QVERIFY(x.exportLogs(towers(0), path));
    QVERIFY(annotateWorkbook(x, path).ok);
    Excel back;
    QVERIFY(back.open(path));
    back.selectSheet(2);
    // The header's "Code" is no code: no "Power ON" detail lands in row 1.
    QVERIFY(back.cellText(1, 5).isEmpty());
    // Row 1 of column F keeps the realtime table's header.
    QCOMPARE(back.cellText(1, 6), QStringLiteral("Code"));
    QCOMPARE(back.cellText(2, 5), QStringLiteral("Inverter Requires"));
}

void TestExcel::annotateMovesRealtimeTable()
{
    // "Power ON" (code 0) has seven detail texts: E..K. The realtime table moves to L:M.
    QList<QStringList> logs = logTable(2, 0, "01 02 03 01 04 05 06 07 ");
    // The second record gets code 7, which has no details.
    logs[2][1] = "7"; // a BMU row without details keeps nothing in F:G either
    book().logTables = {logs};
    book().realtimeTables.insert(0, infoTable(4));
    const QString path = m_dir.filePath("move.xlsx");
    Excel x;
    QVERIFY(x.exportLogs(towers(0), path));
    const AnnotationResult r = annotateWorkbook(x, path);
    QVERIFY2(r.ok, qPrintable(r.message));
    // movedTables counts the realtime tables that had to move because details reached their
    // columns.
    QCOMPARE(r.movedTables, 1);
    QVERIFY(r.message.contains("L:M"));

    Excel back;
    QVERIFY(back.open(path));
    back.selectSheet(2);
    QCOMPARE(back.cellText(2, 5), QStringLiteral("From Bootloader Jump into"));
    // Column 11 (K) holds the last of the seven details of the Power ON row.
    QCOMPARE(back.cellText(2, 11), QStringLiteral("Boot Version:7"));
    QCOMPARE(back.cellText(1, 12), QStringLiteral("Code"));
    QCOMPARE(back.cellText(1, 13), QStringLiteral("RealTime data"));
    for (int row = 2; row <= 5; ++row) {
        // The moved rows keep their order and codes: row 2 holds 128 and row 5 holds 131 (126 +
        // row).
        QCOMPARE(back.cellText(row, 12), QString::number(126 + row));
        QCOMPARE(back.cellText(row, 13), QStringLiteral("01 0A "));
    }
    // Nothing stale left where the table was.
    QVERIFY(back.cellText(1, 6).isEmpty());
    QVERIFY(back.cellText(3, 6).isEmpty());
    QVERIFY(back.cellText(5, 7).isEmpty());

    // Annotating again finds the table out of reach and leaves it there.
    const AnnotationResult again = annotateWorkbook(x, path);
    QVERIFY(again.ok);
    // On the second pass L:M is clear of the details, so nothing moves.
    QCOMPARE(again.movedTables, 0);
}

void TestExcel::annotateStopsOnEmptySheet()
{
    // BMS1 has no realtime entry, so its sheet is empty: the annotation stops unsaved, and says so.
    book().logTables = {logTable(1), logTable(1)};
    book().realtimeTables.insert(0, infoTable(1));
    const QString path = m_dir.filePath("empty.xlsx");
    Excel x;
    QVERIFY(x.exportLogs(towers(1), path));
    // A snapshot of the exported file, used to prove that the failed annotation wrote nothing.
    const QByteArray before = fileBytes(path);
    const AnnotationResult r = annotateWorkbook(x, path);
    QVERIFY(!r.ok);
    QVERIFY2(r.message.contains("\"BMS1\"") && r.message.contains("empty") && r.message.contains("Nothing was written"),
             qPrintable(r.message));
    QCOMPARE(fileBytes(path), before);
}

void TestExcel::annotateOnlyBasicUnchanged()
{
    const QString path = m_dir.filePath("basic.xlsx");
    Excel x;
    QVERIFY(x.create(path));
    // A workbook whose only sheet is Basic has no log sheet to annotate.
    QVERIFY(x.setSheetName("Basic"));
    QVERIFY(x.save());
    const QByteArray before = fileBytes(path);
    const AnnotationResult r = annotateWorkbook(x, path);
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(r.message.contains("unchanged"));
    // The file is byte for byte the same, so no save happened when there was nothing to change.
    QCOMPARE(fileBytes(path), before);
}

void TestExcel::annotateForeignWorkbook()
{
    const QString path = m_dir.filePath("foreign.xlsx");
    // The foreign workbook is written directly as a ZIP, without going through Excel.
    writeZip(path, foreignParts());
    Excel x;
    const AnnotationResult r = annotateWorkbook(x, path);
    // The "Notes" sheet holds no code column and is annotated as a BMS sheet (code 0 from A1's row).
    QVERIFY2(r.ok, qPrintable(r.message));

    // Untouched parts are byte for byte the same; the formula sheet too, apart from what was written.
    QCOMPARE(zipPart(path, "xl/styles.xml"), QByteArray(kStyles));
    QCOMPARE(zipPart(path, "xl/sharedStrings.xml"), QByteArray(kShared));
    QCOMPARE(zipPart(path, "xl/worksheets/sheet1.xml"), QByteArray(kSheetBasic));
    const QByteArray bmu = zipPart(path, "xl/worksheets/sheet2.xml");
    QVERIFY(bmu.contains("<pageMargins"));
    // The date cell's text, style attribute included, is exactly as in kSheetBmu, so the patch
    // rewrote only the cells it touched.
    QVERIFY(bmu.contains("<c r=\"A2\" s=\"1\"><v>45356.379884259258</v></c>")); // date cell and its style kept
    QVERIFY(zipPart(path, "xl/worksheets/sheet3.xml").contains("<f>1+2</f>"));

    Excel back;
    QVERIFY(back.open(path));
    back.selectSheet(2);
    QCOMPARE(back.cellText(2, 3), QStringLiteral("Power OFF")); // rich text read as one text
    QCOMPARE(back.cellText(2, 5), QStringLiteral("Inverter Requires"));
    // Row 3's data "09 " gives a different reason text from row 2's "05".
    QCOMPARE(back.cellText(3, 5), QStringLiteral("Inverter command resets")); // reason 09
    QVERIFY(back.cellText(1, 5).isEmpty());
    QCOMPARE(back.cellText(1, 6), QStringLiteral("Code")); // one-item details leave F:G alone
    if (!m_openpyxl)
        return;
    QString error;
    const QJsonObject book = WorkbookReader::read(path, &error);
    QVERIFY2(!book.isEmpty(), qPrintable(error));
    QCOMPARE(book.value("sheets").toVariant().toStringList(), QStringList({"Basic", "BMU", "Notes"}));
    // openpyxl reports the formula itself rather than its cached value 3.
    QCOMPARE(WorkbookReader::text(book, "Notes", "A1"), QStringLiteral("=1+2"));
    QCOMPARE(WorkbookReader::text(book, "Notes", "B1"), QStringLiteral("my note"));
    QCOMPARE(WorkbookReader::text(book, "BMU", "E2"), QStringLiteral("Inverter Requires"));
    QCOMPARE(WorkbookReader::cells(book, "BMU").value("A2").toObject().value("t").toString(), QStringLiteral("datetime"));
    QCOMPARE(WorkbookReader::text(book, "BMU", "G2"), QStringLiteral("01 0A "));
}

void TestExcel::failedSaveKeepsOriginal()
{
    book().logTables = {logTable(2)};
    book().realtimeTables.insert(0, infoTable(1));
    const QString path = m_dir.filePath("keep.xlsx");
    Excel x;
    QVERIFY(x.exportLogs(towers(0), path));
    const QByteArray before = fileBytes(path);
    QVERIFY(!before.isEmpty());

    // A much larger workbook on a disk that has room for little more than the first one.
    QList<QStringList> many = logTable(5000);
    for (int i = 1; i < many.size(); ++i)
        many[i][3] = QString::number(i * 7919, 16);
    book().logTables = {many};
    // With SIGXFSZ ignored, a write past the file size limit fails with an error instead of ending
    // the test process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // The limit leaves only 512 bytes beyond the size of the first export, so the larger save
    // fails partway through.
    small.rlim_cur = before.size() + 512;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = x.exportLogs(towers(0), path);
    // The old limit is restored at once so the test's own later writes are not cut short.
    setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(!ok);
    QVERIFY2(x.lastError().contains("The file on disk was not changed"), qPrintable(x.lastError()));
    QCOMPARE(fileBytes(path), before);
    // The temporary file of the atomic save, named ".~keep..." in the same folder, must be gone
    // after the failure.
    const QStringList left = QDir(m_dir.path()).entryList({".~keep*"}, QDir::Files | QDir::Hidden);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));

    // The same for an annotation save.
    book().logTables = {logTable(3000, 0, "01 02 03 01 04 05 06 07 ")};
    QVERIFY(x.exportLogs(towers(0), path));
    const QByteArray exported = fileBytes(path);
    // Annotating 3000 Power ON rows adds seven details to each row, far more than the 1024 spare
    // bytes allow.
    small.rlim_cur = exported.size() + 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const AnnotationResult r = annotateWorkbook(x, path);
    setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(!r.ok);
    QVERIFY2(r.message.contains("The file on disk was not changed"), qPrintable(r.message));
    QCOMPARE(fileBytes(path), exported);
}

void TestExcel::saveIntoMissingFolder()
{
    book().logTables = {logTable(1)};
    book().realtimeTables.insert(0, infoTable(1));
    Excel x;
    const QString path = m_dir.filePath("no/such/folder/x.xlsx");
    // A folder that does not exist is not created, and the export reports "Could not save".
    QVERIFY(!x.exportLogs(towers(0), path));
    QVERIFY2(x.lastError().startsWith("Could not save"), qPrintable(x.lastError()));
    QVERIFY(!QFileInfo::exists(path));
}

void TestExcel::formattingOnlyOnCreatedWorkbooks()
{
    const QString path = m_dir.filePath("fmt.xlsx");
    Excel x;
    QVERIFY(x.create(path));
    x.setCellText(1, 1, "a");
    x.setCellText(2, 1, "a");
    x.setCellText(3, 1, "b");
    // Merges the equal texts in A1 and A2 into the range A1:A2 that the saved XML shows; A3
    // differs, so it stays out.
    x.mergeEqualNeighbours(1, 1);
    x.setBold("A1:B2", true);
    x.setBackgroundColor(3, 1, 0xFF0000);
    x.setColumnWidth(2, 30);
    QVERIFY(x.insertSheet("First"));
    QCOMPARE(x.sheetName(1), QStringLiteral("First"));
    // ':' is not allowed in a sheet name, so the insertion is refused.
    QVERIFY(!x.insertSheet("Bad:name"));
    QVERIFY(x.deleteSheet("First"));
    QVERIFY(x.save());
    // After the merge, the lower cell of the range reads as empty.
    QVERIFY(x.cellText(2, 1).isEmpty()); // merged away
    QVERIFY(zipPart(path, "xl/worksheets/sheet1.xml").contains("<mergeCell ref=\"A1:A2\"/>"));

    Excel opened;
    QVERIFY(opened.open(path));
    opened.selectSheet(1);
    // On an opened workbook, formatting is refused with an error and sheet insertion fails. Cell
    // values still save, and the existing merge is kept.
    opened.setBold("A1", true);
    QVERIFY(opened.lastError().contains("only cell values are written"));
    QVERIFY(!opened.insertSheet("New"));
    opened.setCellText(5, 5, "value");
    QVERIFY(opened.save());
    QVERIFY(zipPart(path, "xl/worksheets/sheet1.xml").contains("<mergeCell ref=\"A1:A2\"/>"));
    Excel back;
    QVERIFY(back.open(path));
    back.selectSheet(1);
    QCOMPARE(back.cellText(5, 5), QStringLiteral("value"));
}

void TestExcel::damagedFilesAreRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("opens");
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("text") << QByteArray("not a zip at all") << false;
    // Only eight bytes: the local header signature and its version, with nothing after them.
    QTest::newRow("zip header only") << QByteArray("PK\x03\x04\x14\x00\x00\x00", 8) << false;

    QTest::newRow("no workbook part") << zipOf({{"a.txt", "x"}}) << false;
    QList<QPair<QString, QByteArray>> parts = foreignParts();
    // A row past the grid, column ZZZZ, shared string indexes out of range or negative, and a
    // cut-off ending. The workbook still opens, and the cells that cannot be placed are dropped.
    parts[7].second = "<worksheet><sheetData><row r=\"99999999\"><c r=\"ZZZZ1\"><v>1</v></c><c r=\"A1\" t=\"s\">"
                      "<v>12345678</v></c><c t=\"s\"><v>-1</v></c></row><row><c><v>oops";
    QTest::newRow("damaged sheet") << zipOf(parts) << true;
    parts = foreignParts();
    parts[6].second = QByteArray("<sst count=\"2000000000\"><si><t>only one</t></si>");
    QTest::newRow("shared strings count lies") << zipOf(parts) << true;
    parts = foreignParts();
    // The prefix r: is used without a namespace declaration, so the workbook part is refused.
    parts[2].second = "<workbook><sheets><sheet name=\"x\" r:id=\"rId9\"/>";
    QTest::newRow("undeclared prefix") << zipOf(parts) << false;
    QByteArray truncated = zipOf(foreignParts());
    // Cutting off the last third removes the central directory at the end of the archive.
    truncated.chop(truncated.size() / 3);
    QTest::newRow("truncated") << truncated << false;
}

void TestExcel::damagedFilesAreRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, opens);
    const QString path = m_dir.filePath("damaged.xlsx");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    Excel x;
    QCOMPARE(x.open(path), opens);
    if (!opens) {
        QVERIFY(!x.lastError().isEmpty());
        // The error names the file that could not be opened.
        QVERIFY(x.lastError().contains("damaged.xlsx"));
        return;
    }
    // Each sheet is read just to show that reading it does not crash.
    for (int s = 1; s <= x.sheetCount(); ++s)
        x.readSheet(s);
    // Cells outside the grid were dropped; nothing else matters but surviving.
    QVERIFY(x.cellText(99999999, 1).isEmpty());
}

void TestExcel::zipGuards_data()
{
    // One part of 100,000 bytes that packs small; each row damages or limits its reading.
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("error");
    const QByteArray big(100000, 'a');
    // The small second part shows that a failed read of one entry does not spoil reading the
    // others.
    const QByteArray zip = zipOf({{"part.xml", big}, {"other.xml", "x"}});
    // A limit equal to the part's size passes, and one byte less fails.
    QTest::newRow("whole") << zip << qint64(100000) << QString();
    QTest::newRow("over the limit") << zip << qint64(99999) << "larger than this program reads";
    // Offset 14 is the CRC field. A wrong value fails the read with a "checksum" error.
    QTest::newRow("checksum") << withHeaderField(zip, "part.xml", 14, 0x12345678) << qint64(1 << 20) << "checksum";
    // A size the header claims is no bound: unpacking stops at the limit, and the data (whose
    // checksum matches) comes out at its real size.
    const QByteArray lies = withHeaderField(zip, "part.xml", 22, 10);
    QTest::newRow("size claimed small, limit") << lies << qint64(1000) << "larger than this program reads";
    QTest::newRow("size claimed small") << lies << qint64(1 << 20) << QString();
    // A huge claimed size is ignored as well: unpacking stops at the real end of the data, which
    // fits the 100000 limit.
    QTest::newRow("size claimed huge") << withHeaderField(zip, "part.xml", 22, 0xfffffff0u) << qint64(100000) << QString();
}

void TestExcel::zipGuards()
{
    QFETCH(QByteArray, zip);
    QFETCH(qint64, limit);
    QFETCH(QString, error);
    Zip::Reader reader;
    QString why;
    QVERIFY2(reader.open(zip, &why), qPrintable(why));
    QByteArray data;
    // The name is looked up in another case, and it still finds "part.xml".
    const bool ok = reader.read(reader.find("PART.xml"), &data, limit, &why);
    QCOMPARE(ok, error.isEmpty());
    if (ok) {
        QCOMPARE(data, QByteArray(100000, 'a'));
    } else {
        QVERIFY2(why.contains(error) && why.contains("part.xml"), qPrintable(why));
        // On failure the output stays empty rather than partly filled.
        QVERIFY(data.isEmpty());
    }
    // Other parts read as before.
    QVERIFY(reader.read(reader.find("other.xml"), &data, 10, &why));
    QCOMPARE(data, QByteArray("x"));
}

void TestExcel::packageSizeLimits()
{
    // Limits per part and for all parts read together, whatever the headers claim.
    const QByteArray zip = zipOf(foreignParts());
    QString error;
    Xlsx::Limits limits;
    limits.maxPartBytes = 600;
    Xlsx::Package package;
    // The load fails because one part (846 bytes) is over the 600-byte limit per part.
    QVERIFY(!package.load(zip, &error, limits)); // the workbook's relationships are 846 bytes
    QVERIFY2(error.contains("larger than this program reads"), qPrintable(error));

    limits = Xlsx::Limits();
    limits.maxTotalBytes = 2500; // relationships, workbook, shared strings and a small sheet: 1907 bytes
    QVERIFY2(package.load(zip, &error, limits), qPrintable(error));
    Xlsx::CellMap cells;
    QVERIFY(package.readCells(0, &cells, &error)); // the small "Basic" sheet
    // After Basic, the BMU sheet's 989 bytes would take the total to 2896, over the 2500-byte
    // limit.
    QVERIFY(!package.readCells(1, &cells, &error)); // 989 bytes more
    QVERIFY2(error.contains("larger than this program reads"), qPrintable(error));

    limits = Xlsx::Limits();
    limits.maxCells = 5;
    QVERIFY(package.load(zip, &error, limits));
    // The BMU sheet holds 15 cells: 6 in row 1, 6 in row 2 and 3 in row 3, far above 5.
    QVERIFY(!package.readCells(1, &cells, &error)); // the "BMU" sheet holds 15 cells
    QVERIFY2(error.contains("more cells"), qPrintable(error));
}

void TestExcel::patchKeepsEverythingElse()
{
    // A prefixed namespace, a self-closing row, a cell without a reference and a formula cell replaced.
    const QByteArray xml = "<?xml version=\"1.0\"?>\r\n<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/"
                           "spreadsheetml/2006/main\"><x:dimension ref=\"A1:B2\"/><x:sheetData><x:row r=\"1\"><x:c "
                           "r=\"A1\" s=\"4\"><x:f>2*3</x:f><x:v>6</x:v></x:c><x:c><x:v>7</x:v></x:c></x:row>"
                           "<x:row r=\"3\"/></x:sheetData><!-- kept --></x:worksheet>";
    Xlsx::CellMap edits;
    // key(row, column). (1,1) replaces the formula cell in A1 and keeps its style s="4". (2,3)
    // creates row 2 with C2. (3,2) and (3,3) fill the self-closing row 3. The empty Value at (1,2)
    // removes B1, the second cell of row 1, which has no reference.
    edits.insert(Xlsx::key(1, 1), Xlsx::Value::ofText("a<&>"));
    edits.insert(Xlsx::key(2, 3), Xlsx::Value::ofNumber(1.5));
    edits.insert(Xlsx::key(3, 2), Xlsx::Value::ofText("new"));
    edits.insert(Xlsx::key(3, 3), Xlsx::Value::ofText(" blank kept"));
    edits.insert(Xlsx::key(1, 2), Xlsx::Value());
    QByteArray out;
    bool formula = false;
    QString error;
    QVERIFY2(Xlsx::patchSheetXml(xml, edits, &out, &formula, &error), qPrintable(error));
    // Set because a formula cell was overwritten.
    QVERIFY(formula);
    // The dimension grows to A1:C3. The CRLF after the declaration and the comment after sheetData
    // are kept, and a text with a leading blank gets xml:space="preserve".
    QCOMPARE(out, QByteArray("<?xml version=\"1.0\"?>\r\n<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/"
                             "spreadsheetml/2006/main\"><x:dimension ref=\"A1:C3\"/><x:sheetData><x:row r=\"1\">"
                             "<x:c r=\"A1\" s=\"4\" t=\"inlineStr\"><x:is><x:t>a&lt;&amp;&gt;"
                             "</x:t></x:is></x:c></x:row><x:row r=\"2\"><x:c r=\"C2\"><x:v>1.5</x:v></x:c></x:row>"
                             "<x:row r=\"3\"><x:c r=\"B3\" t=\"inlineStr\"><x:is><x:t>new</x:t></x:is></x:c>"
                             "<x:c r=\"C3\" t=\"inlineStr\"><x:is><x:t xml:space=\"preserve\"> blank kept</x:t>"
                             "</x:is></x:c></x:row></x:sheetData><!-- kept --></x:worksheet>"));
}

void TestExcel::sheetXmlForms_data()
{
    // Worksheet XML in forms other programs write; cell C1 holds "expected" when read right.
    QTest::addColumn<QByteArray>("sheetData");
    QTest::addColumn<QString>("expected");
    QTest::newRow("comment and instruction")
        << QByteArray("<row r=\"1\"><!-- <c r=\"C1\"><v>9</v></c> --><?pi x?><c r=\"C1\" t=\"str\"><v>ok</v></c></row>")
        << "ok";
    QTest::newRow("CDATA") << QByteArray("<row r=\"1\"><c r=\"C1\" t=\"str\"><v><![CDATA[a<b>&c]]></v></c></row>")
                           << "a<b>&c";
    QTest::newRow("single quotes, blanks around =")
        << QByteArray("<row r='1'><c r = 'C1' t = 'inlineStr'><is><t>x</t></is></c></row>") << "x";
    QTest::newRow("character references")
        << QByteArray("<row r=\"1\"><c r=\"C1\" t=\"str\"><v>&#65;&#x42;&lt;&amp;&gt;&quot;&apos;</v></c></row>")
        << "AB<&>\"'";
    QTest::newRow("line ends") << QByteArray("<row r=\"1\"><c r=\"C1\" t=\"str\"><v>a\r\nb\rc</v></c></row>") << "a\nb\nc";
    QTest::newRow("rich text and phonetics")
        << QByteArray("<row r=\"1\"><c r=\"C1\" t=\"inlineStr\"><is><r><t>ri</t></r><r><t>ch</t></r><rPh><t>no</t></rPh>"
                      "</is></c></row>")
        << "rich";
    // Cells without a reference take consecutive columns, so the third one is C1.
    QTest::newRow("no references") << QByteArray("<row><c/><c/><c t=\"str\"><v>third</v></c></row>") << "third";
    QTest::newRow("lower-case reference") << QByteArray("<row r=\"1\"><c r=\"c1\"><v>2.5</v></c></row>") << "2.5";
    // Reading stops before the DOCTYPE that follows the row, so C1 is read; patching the whole
    // sheet must refuse it.
    QTest::newRow("document type refused")
        << QByteArray("<row r=\"1\"><c r=\"C1\"><v>1</v></c></row><!DOCTYPE x [<!ENTITY e \"big\">]>") << "1";
    QTest::newRow("mismatched end tag") << QByteArray("<row r=\"1\"><c r=\"C1\"><v>1</v></c></rows>") << "1";
}

void TestExcel::sheetXmlForms()
{
    QFETCH(QByteArray, sheetData);
    QFETCH(QString, expected);
    QList<QPair<QString, QByteArray>> parts = foreignParts();
    const QByteArray xml = "<?xml version=\"1.0\"?>\n<worksheet xmlns=\"http://schemas.openxmlformats.org/"
                           "spreadsheetml/2006/main\"><sheetData>"
                           + sheetData + "</sheetData></worksheet>";
    // Replaces the Notes sheet, which is readCells index 2.
    parts[8].second = xml;
    Xlsx::Package package;
    QString error;
    QVERIFY2(package.load(zipOf(parts), &error), qPrintable(error));
    Xlsx::CellMap cells;
    QVERIFY2(package.readCells(2, &cells, &error), qPrintable(error));
    QCOMPARE(cells.value(Xlsx::key(1, 3)).toText(), expected);
    // Exactly one cell: comments, instructions and phonetic runs add none.
    QCOMPARE(cells.size(), 1);

    // Splicing either works on the same reading or refuses the part: never a half-written sheet.
    Xlsx::CellMap edits;
    edits.insert(Xlsx::key(1, 5), Xlsx::Value::ofText(QStringLiteral("detail")));
    QByteArray out;
    bool formula = false;
    // The rows that expect a refusal are picked by their data tag names.
    const bool damaged = QByteArray(QTest::currentDataTag()).contains("refused")
                         || QByteArray(QTest::currentDataTag()).contains("mismatched");
    QCOMPARE(Xlsx::patchSheetXml(xml, edits, &out, &formula, &error), !damaged);
    if (damaged) {
        QVERIFY(!error.isEmpty());
        return;
    }
    parts[8].second = out;
    QVERIFY2(package.load(zipOf(parts), &error), qPrintable(error));
    QVERIFY2(package.readCells(2, &cells, &error), qPrintable(error));
    QCOMPARE(cells.value(Xlsx::key(1, 3)).toText(), expected);
    QCOMPARE(cells.value(Xlsx::key(1, 5)).toText(), QStringLiteral("detail"));
}

void TestExcel::xmlEscaping_data()
{
    // UTF-8 bytes of the characters from the Unicode tables; XML 1.0 allows tab, line feed and
    // carriage return of the control characters, and neither U+FFFE nor U+FFFF.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("xml");
    QTest::newRow("plain") << "05 00 00 " << QByteArray("05 00 00 ");
    QTest::newRow("markup") << "a<b>&\"c\"'" << QByteArray("a&lt;b&gt;&amp;&quot;c&quot;'");
    // Control characters other than tab, LF and CR are dropped, so \x01 and \x1f vanish.
    QTest::newRow("control characters") << QString::fromLatin1("a\x01\tb\nc\rd\x1f") << QByteArray("a\tb\nc\rd");
    QTest::newRow("CJK") << QString::fromUtf8("温度 <") << QByteArray("\xE6\xB8\xA9\xE5\xBA\xA6 &lt;");
    QTest::newRow("Latin-1") << QString::fromUtf8("°C") << QByteArray("\xC2\xB0" "C");
    QTest::newRow("beyond the BMP") << QString::fromUcs4(U"x\U0001F600&") << QByteArray("x\xF0\x9F\x98\x80&amp;");
    QTest::newRow("not characters") << QString(QChar(0xFFFE)) + QChar(0xFFFF) + "z" << QByteArray("z");
    // A lone surrogate is written as "?".
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + "x" << QByteArray("?x");
}

void TestExcel::xmlEscaping()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, xml);
    QByteArray out("<t>");
    Xml::appendEscaped(out, text);
    QCOMPARE(out, "<t>" + xml);
    // What is written reads back as the text, less what XML cannot hold.
    out += "</t>";
    Xml::Tokenizer tokenizer(out.constData(), out.size());
    QCOMPARE(tokenizer.next(), Xml::Tokenizer::Start);
    QString back;
    QVERIFY(Xml::elementText(tokenizer, &back));
    // Reading back turns the entities into characters and a CR into LF, as XML line-end handling
    // does.
    QCOMPARE(back.toUtf8(), xml.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&amp;", "&").replace('\r', '\n'));
}

void TestExcel::editsOfOpenedWorkbook()
{
    const QString path = m_dir.filePath("edits.xlsx");
    QFile::remove(path);
    book().logTables = {logTable(3), logTable(2)};
    book().realtimeTables.insert(0, infoTable(2));
    book().realtimeTables.insert(1, infoTable(2));
    Excel created;
    QVERIFY2(created.exportLogs(towers(1), path), qPrintable(created.lastError()));

    Excel x;
    QVERIFY(x.open(path));
    QVERIFY(x.selectSheet(2));
    x.setCellText(2, 5, QStringLiteral("first"));
    x.setCellText(2, 5, QStringLiteral("second")); // the later write wins
    x.setCellText(3, 5, QStringLiteral("gone"));
    // clearContents drops the pending "gone" before anything is saved.
    x.clearContents(3, 5);
    // The text "12" is stored as a number and reads back as 12.0.
    x.setCellText(4, 9, QStringLiteral("12"));
    QCOMPARE(x.cellText(2, 5), QStringLiteral("second")); // read before saving
    QVERIFY(x.cellText(3, 5).isEmpty());
    QVERIFY(x.selectSheet(3));
    x.setCellText(1, 8, QStringLiteral("tower"));
    QVERIFY2(x.save(), qPrintable(x.lastError()));

    // After the save the same object reads the saved cells and saves again on top of them.
    QVERIFY(x.selectSheet(2));
    QCOMPARE(x.cellText(2, 5), QStringLiteral("second"));
    QCOMPARE(x.cellValue(4, 9).toDouble(), 12.0);
    QCOMPARE(x.cellText(2, 3), QStringLiteral("Power OFF"));
    x.setCellText(2, 6, QStringLiteral("again"));
    QVERIFY2(x.save(), qPrintable(x.lastError()));
    x.quit();

    Excel back;
    QVERIFY(back.open(path));
    QVERIFY(back.selectSheet(2));
    QCOMPARE(back.cellText(2, 5), QStringLiteral("second"));
    QVERIFY(back.cellText(3, 5).isEmpty());
    QCOMPARE(back.cellText(2, 6), QStringLiteral("again"));
    QCOMPARE(back.cellText(1, 1), QStringLiteral("Date&Time"));
    // The date-time text in column A was stored as a date serial number.
    QCOMPARE(back.cellValue(2, 1).toDouble(),
             Xlsx::serialFromDateTime(QDateTime(QDate(2024, 3, 5), QTime(9, 7, 0)))); // a date-time serial
    QVERIFY(back.selectSheet(3));
    QCOMPARE(back.cellText(1, 8), QStringLiteral("tower"));
    QCOMPARE(back.cellText(3, 4), QStringLiteral("05 00 00 "));
}

void TestExcel::plainWorkbookReadBack()
{
    // A workbook without formatting but a column's number format: special characters, blanks at
    // the ends, numbers, a truth value and a date-time, read back by both readers.
    const QString path = m_dir.filePath("plain.xlsx");
    QFile::remove(path);
    Excel x;
    QVERIFY(x.create(path));
    // A sheet name with XML special characters, which the workbook part must escape.
    QVERIFY(x.setSheetName(QStringLiteral("R&D <1>")));
    x.setCellText(1, 1, QStringLiteral("a<b>&\"c\""));
    x.setCellText(1, 2, QStringLiteral("  blanks  "));
    x.setCellText(2, 1, QStringLiteral("2024-03-05 09:07:02"));
    x.setCellText(2, 2, QStringLiteral("-3.25"));
    x.setCellValue(2, 3, true);
    x.setCellText(3, 2, QStringLiteral("007"));
    x.setCellText(3, 3, QString::fromUtf8("温度 °C"));
    // The same text again in another cell; both read back intact.
    x.setCellText(4, 3, QStringLiteral("a<b>&\"c\"")); // the same text again
    x.setNumberFormat(QStringLiteral("B:B"), QStringLiteral("0.00"));
    x.autoFitColumns();
    QVERIFY(x.appendSheet(QStringLiteral("Empty")));
    QVERIFY2(x.save(), qPrintable(x.lastError()));

    Excel back;
    QVERIFY(back.open(path));
    QCOMPARE(back.sheetCount(), 2);
    QCOMPARE(back.sheetName(1), QStringLiteral("R&D <1>"));
    QVERIFY(back.selectSheet(1));
    QCOMPARE(back.cellText(1, 1), QStringLiteral("a<b>&\"c\""));
    QCOMPARE(back.cellText(1, 2), QStringLiteral("  blanks  "));
    QCOMPARE(back.cellValue(2, 2).toDouble(), -3.25);
    QCOMPARE(back.cellText(3, 2), QStringLiteral("007"));
    QCOMPARE(back.cellText(3, 3), QString::fromUtf8("温度 °C"));
    QCOMPARE(back.cellText(4, 3), QStringLiteral("a<b>&\"c\""));
    QVERIFY(back.selectSheet(2));
    QCOMPARE(back.readSheet(2).toList().size(), 0);
    if (!m_openpyxl)
        return;
    QString error;
    const QJsonObject book = WorkbookReader::read(path, &error);
    QVERIFY2(!book.isEmpty(), qPrintable(error));
    QCOMPARE(book.value("sheets").toVariant().toStringList(), QStringList({"R&D <1>", "Empty"}));
    const QJsonObject cells = WorkbookReader::cells(book, "R&D <1>");
    QCOMPARE(cells.value("A2").toObject().value("t").toString(), QStringLiteral("datetime"));
    QCOMPARE(cells.value("A2").toObject().value("v").toString(), QStringLiteral("2024-03-05 09:07:02"));
    QCOMPARE(cells.value("B2").toObject().value("f").toString(), QStringLiteral("0.00"));
    QCOMPARE(cells.value("B2").toObject().value("v").toDouble(), -3.25);
    QCOMPARE(cells.value("C2").toObject().value("t").toString(), QStringLiteral("bool"));
    QCOMPARE(WorkbookReader::text(book, "R&D <1>", "B1"), QStringLiteral("  blanks  "));
    QCOMPARE(WorkbookReader::text(book, "R&D <1>", "A1"), QStringLiteral("a<b>&\"c\""));
    QCOMPARE(WorkbookReader::text(book, "R&D <1>", "C3"), QString::fromUtf8("温度 °C"));
    // openpyxl reports max_row 1 for a sheet that has no cells.
    QCOMPARE(book.value("Empty").toObject().value("max_row").toInt(), 1);
}

void TestExcel::textsTypedIn_data()
{
    // A text becomes a number only when the number's own shortest text is that text.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("number");
    // "100000" is its own shortest form. "1000000" would show as "1e+06" and "2.50" shortens to
    // "2.5", so both stay text.
    QTest::newRow("whole") << "12" << true;
    QTest::newRow("negative decimal") << "-3.5" << true;
    QTest::newRow("zero") << "0" << true;
    QTest::newRow("six digits") << "100000" << true;
    QTest::newRow("fifteen digits") << "123456789012345" << true;
    QTest::newRow("leading zeros") << "007" << false;
    QTest::newRow("shown as 1e+06") << "1000000" << false;
    QTest::newRow("negative zero") << "-0" << false;
    QTest::newRow("exponent") << "1e5" << false;
    QTest::newRow("trailing decimal zero") << "2.50" << false;
    QTest::newRow("plus sign") << "+4" << false;
}

void TestExcel::textsTypedIn()
{
    QFETCH(QString, text);
    QFETCH(bool, number);
    Excel x;
    QVERIFY(x.create(m_dir.filePath("typed.xlsx")));
    x.setCellText(1, 1, text);
    // The typed value is a double only for the number rows, yet cellText gives back the exact
    // typed text either way.
    QCOMPARE(x.cellValue(1, 1).type() == QVariant::Double, number);
    QCOMPARE(x.cellText(1, 1), text);
}

QTEST_GUILESS_MAIN(TestExcel)
#include "tst_excel.moc"
