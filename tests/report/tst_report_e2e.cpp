// SPDX-License-Identifier: GPL-3.0-or-later
// End to end: a simulated site visited at 0 and 30 days of age, recorded into
// a site history, then bmuctl report at 60 days with the device clock an hour
// ahead (scripts/report-demo.sh). The findings of both reports name the
// drifting cell, the recurring code and the clock offset.

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "findings/findings.h"
#include "sim/scenario.h"
#include "tests/testdirs.h"

class TestReportE2e : public QObject
{
    Q_OBJECT

private slots:
    void agedSite();
};

void TestReportE2e::agedSite()
{
    Scenario scenario;
    QString error;
    QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &scenario, &error), qPrintable(error));
    // The drifting cell is in tower 1. Its name is built the same way the findings build it.
    const QString drifting = Findings::cellName(1, scenario.driftCell(), scenario.towers.first().cellsPerModule);

    QTemporaryDir dir;
    QDir(dir.path()).mkdir("files");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // BUILD gives the script the build tree.
    env.insert("BUILD", TestDirs::binaryDir());
    p.setProcessEnvironment(env);
    p.start("bash", {TestDirs::source("/scripts/report-demo.sh"), dir.path()});
    // The script runs three visits with simulated aging, so it gets up to 240 s.
    QVERIFY(p.waitForFinished(240000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());

    const QByteArray out = p.readAllStandardOutput();
    const QList<QByteArray> lines = out.split('\n');
    int reports = 0;
    for (const QByteArray &line : lines) {
        // A line that is not a JSON object parses to an empty object and is skipped as having no
        // "report".
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.contains("report"))
            continue;
        ++reports;
        QStringList titles;
        for (const QJsonValue &f : o.value("findings").toArray())
            titles << f.toObject().value("title").toString();
        const QString all = titles.join('\n');
        QVERIFY2(all.contains(drifting + " drifting low"), qPrintable(drifting + " not in:\n" + all));
        QVERIFY2(all.contains(QRegularExpression("BMU code 2 \"Event\" \\d+ times in 30 days")), qPrintable(all));
        // Both readings are accepted: exactly one hour, or 59 min and some seconds.
        QVERIFY2(all.contains(QRegularExpression("Device clock (59 min \\d\\d s|1 h 00 min) ahead")), qPrintable(all));
    }
    // Exactly two report lines are expected, one from each report.
    QCOMPARE(reports, 2);

    QFile html(dir.filePath("report.html"));
    QVERIFY(html.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(html.readAll());
    QVERIFY(text.contains("<h2>Findings</h2>"));
    // In the HTML the cell name appears escaped.
    QVERIFY(text.contains(drifting.toHtmlEscaped() + " drifting low"));
    QVERIFY(text.contains(scenario.serialNumber));

    const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
    if (pdftotext.isEmpty())
        QSKIP("pdftotext (poppler-utils) not installed: the PDF is not read back");
    QProcess t;
    t.start(pdftotext, {dir.filePath("report.pdf"), "-"});
    QVERIFY(t.waitForFinished(60000));
    QString pdf = QString::fromUtf8(t.readAllStandardOutput());
    // Whitespace is squeezed because pdftotext may break a title across lines.
    pdf.replace(QRegularExpression("\\s+"), " ");
    QVERIFY2(pdf.contains(drifting + " drifting low"), qPrintable(pdf.left(3000)));
    QVERIFY(pdf.contains(scenario.serialNumber));
    QVERIFY(pdf.contains("Device clock"));
}

// No GUI application object is created, since this test only runs processes and reads files.
QTEST_GUILESS_MAIN(TestReportE2e)
#include "tst_report_e2e.moc"
