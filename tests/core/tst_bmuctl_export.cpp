// SPDX-License-Identifier: GPL-3.0-or-later
// bmuctl export and bmuctl annotate against the simulator on 127.0.0.1:
// the progress lines, the workbook's layout and dates, the annotation, and
// the exit codes and messages of refused names, missing files and folders.

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "export/excel.h"
#include "logs/logdecoder.h"
#include "sim/scenario.h"
#include "sim/simserver.h"
#include "workbookreader.h"
#include "tests/testdirs.h"
#include "ctlrun.h"

namespace {

using Run = CtlRun;

} // namespace

// One simulator and one temporary folder serve every test in this case; both are set up in
// initTestCase and shared, so file names differ between tests.
class TestBmuctlExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exportAndAnnotate();
    void exportText();
    void refusedAndFailed_data();
    void refusedAndFailed();
    void annotateMissingFile();

private:
    // Runs bmuctl with a 120 s limit, enough for a full poll and log read.
    Run run(const QStringList &args);
    // Appends the connection settings and a date window wide enough to take every log entry of the
    // scenario.
    QStringList device(const QStringList &args) const;

    QString m_program;
    QTemporaryDir m_dir;
    std::unique_ptr<SimServer> m_server;
};

void TestBmuctlExport::initTestCase()
{
    m_program = TestDirs::binaryDir() + "/bmuctl";
    QVERIFY2(QFileInfo::exists(m_program), "build the bmuctl target first");
    QVERIFY(m_dir.isValid());
    Scenario scenario;
    QString error;
    QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &scenario, &error),
             qPrintable(error));
    // The server listens on port 0, so the port is chosen at run time and device() asks for it on
    // each call.
    m_server = std::make_unique<SimServer>(scenario, SimOptions());
    QVERIFY(m_server->listen(0));
}

QStringList TestBmuctlExport::device(const QStringList &args) const
{
    return args + QStringList{"--host", "127.0.0.1", "--port", QString::number(m_server->port()),
                              "--unlock-reread-ms", "20", "--from", "2000-01-01", "--to", "2099-12-31"};
}

Run TestBmuctlExport::run(const QStringList &args)
{
    CtlRunOptions o;
    o.timeoutMs = 120000;
    return runCtl(m_program, args, o);
}

void TestBmuctlExport::exportAndAnnotate()
{
    const QString path = m_dir.filePath("cli.xlsx");
    const Run r = run(device({"export", "--out", path}));
    QCOMPARE(r.code, 0);
    QVERIFY(r.lines.size() >= 6);
    // The line order is one poll line, then one "logs" line for each source 0..3, then the final
    // "done" line with the sheet names.
    QCOMPARE(r.lines.at(0), (QJsonObject{{"step", "poll"}, {"towers", 3}}));
    QList<int> rows;
    for (int source = 0; source <= 3; ++source) {
        const QJsonObject l = r.lines.at(1 + source);
        QCOMPARE(l.value("step").toString(), QStringLiteral("logs"));
        QCOMPARE(l.value("source").toInt(), source);
        QVERIFY(l.value("rows").toInt() > 0);
        rows << l.value("rows").toInt();
    }
    QCOMPARE(r.lines.last().value("done").toBool(), true);
    QCOMPARE(r.lines.last().value("sheets").toArray().toVariantList(),
             QVariantList({"Basic", "BMU", "BMS1", "BMS2", "BMS3"}));

    Excel book;
    QVERIFY(book.open(path));
    QCOMPARE(book.sheetCount(), 5);
    // Sheet s holds source s-2; sheet 2 is BMU and holds source 0. Row 1 is the header, so with 10
    // log rows, row 11 must have data in column 4 and row 12 must be empty there.
    for (int s = 2; s <= 5; ++s) {
        book.selectSheet(s);
        int first = 0, count = 0;
        book.usedRowSpan(&first, &count);
        QCOMPARE(first, 1);
        QVERIFY(count >= rows.at(s - 2) + 1); // the realtime table may be longer than the log
        QVERIFY(!book.cellText(rows.at(s - 2) + 1, 4).isEmpty());
        QVERIFY(book.cellText(rows.at(s - 2) + 2, 4).isEmpty());
        QCOMPARE(book.cellText(1, 6), QStringLiteral("Code"));
    }
    // The workbook is closed before bmuctl annotate changes the same file.
    book.quit();

    const Run a = run({"annotate", path});
    QCOMPARE(a.code, 0);
    QCOMPARE(a.lines.size(), 1);
    // Four sheets are annotated, one fewer than the five written.
    QCOMPARE(a.lines.at(0).value("sheets").toInt(), 4);
    QVERIFY(a.lines.at(0).value("rows").toInt() > 0);

    // Every BMU row carries the details the decoder gives for its code and data.
    QVERIFY(book.open(path));
    book.selectSheet(2);
    // BMU log rows run from 2 to rows+1. The expected details come from the code in column 2 and
    // the data in column 4, and they fill columns 5 onward. A cell that matches as a number also
    // passes, so "1" and "1.0" are equal.
    for (int row = 2; row <= rows.at(0) + 1; ++row) {
        const QStringList detail = LogDecoder::decodeBmuDetail(book.cellValue(row, 2).toInt(), book.cellText(row, 4));
        for (int i = 0; i < detail.size(); ++i) {
            const QString expected = detail.at(i);
            const QString got = book.cellText(row, 5 + i);
            QVERIFY2(got == expected || got.toDouble() == expected.toDouble(),
                     qPrintable(QString("row %1 item %2: %3 / %4").arg(row).arg(i).arg(got, expected)));
        }
    }
    // The check of the stored cell types is optional; without a reader the test ends here and
    // still passes.
    if (!WorkbookReader::available())
        return;
    const QJsonObject read = WorkbookReader::read(path);
    QCOMPARE(read.value("sheets").toVariant().toStringList(), QStringList({"Basic", "BMU", "BMS1", "BMS2", "BMS3"}));
    // The first data cell of a BMS sheet must be stored as a real date with this display format,
    // not as text.
    const QJsonObject a2 = WorkbookReader::cells(read, "BMS2").value("A2").toObject();
    QCOMPARE(a2.value("t").toString(), QStringLiteral("datetime"));
    QCOMPARE(a2.value("f").toString(), QStringLiteral("yyyy/mm/dd hh:mm:ss"));
}

void TestBmuctlExport::exportText()
{
    const QString path = m_dir.filePath("cli.txt");
    const Run r = run(device({"export", "--out", path}));
    QCOMPARE(r.code, 0);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split("\r\n");
    QCOMPARE(lines.value(0), QStringLiteral("Basic"));
    QCOMPARE(lines.value(2), QStringLiteral("BMU"));
    QVERIFY(lines.value(3).startsWith(QStringLiteral("Date&Time\tCode\tDescription\tData\t\tCode\tRealTime data")));
    QVERIFY(lines.contains(QStringLiteral("BMS3")));
}

void TestBmuctlExport::refusedAndFailed_data()
{
    QTest::addColumn<QString>("out");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // A refused name gives exit code 1, a failed write gives exit code 5, and in every row no file
    // may be left at the path.
    QTest::newRow("xls") << "old.xls" << 1 << ".xls is not written";
    QTest::newRow("no ending") << "plain" << 1 << "--out must name";
    QTest::newRow("missing folder") << "no/such/dir/x.xlsx" << 5 << "The file on disk was not changed";
}

void TestBmuctlExport::refusedAndFailed()
{
    QFETCH(QString, out);
    QFETCH(int, code);
    QFETCH(QString, message);
    const Run r = run(device({"export", "--out", m_dir.filePath(out)}));
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY(!QFileInfo::exists(m_dir.filePath(out)));
}

void TestBmuctlExport::annotateMissingFile()
{
    const Run r = run({"annotate", m_dir.filePath("none.xlsx")});
    QCOMPARE(r.code, 5);
    QVERIFY2(r.err.contains("does not exist"), qPrintable(r.err));
    // Without a path, annotate is a usage error and exits with code 1, not 5.
    QCOMPARE(run({"annotate"}).code, 1);
}

QTEST_GUILESS_MAIN(TestBmuctlExport)
#include "tst_bmuctl_export.moc"
