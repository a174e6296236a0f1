// SPDX-License-Identifier: GPL-3.0-or-later
// The findings page follows the system model: a tower whose cells are far
// apart gives an "act" finding after the cycle completes; a click shows its
// evidence (the cell overview with the cells ringed, or the events of a
// code); the "Service report…" button writes a PDF that an independent
// reader (pdftotext) reads back, and says why when it cannot.

#include "guitestutil.h"

#include "../core/rawmaps.h"
#include "live/widgets/cellmap.h"
#include "live/widgets/celloverviewwindow.h"
#include "login.h"
#include "logs/logdecoder.h"
#include "model/systemmodel.h"
#include "report/visitsource.h"
#include "report/widgets/findingspage.h"
#include "report/widgets/findingspanel.h"

#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

namespace {

const QByteArray kSerial = "SN-FINDINGS-7";

/// One complete poll cycle of a one-tower system with 8 modules of 16 cells:
/// cells 3200..3327 mV, so the highest and lowest cell are 127 mV apart.
void feedCycle(SystemModel *model)
{
    model->takeMap(0, RawMaps::bmuMap(1, kSerial));
    model->takeMap(1, RawMaps::towerMap(16, 4, 8));
    model->takeChainEnd(LinkEngine::Chain::PollCycle, LinkEngine::Outcome::Done, 0);
}

int indexOf(const QList<Findings::Finding> &findings, const QString &rule)
{
    for (int i = 0; i < findings.size(); ++i) {
        if (findings.at(i).rule == rule)
            return i;
    }
    return -1;
}

QString pdfText(const QString &path)
{
    const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    if (pdftotext.isEmpty())
        return QString();
    QProcess p;
    p.start(pdftotext, {QStringLiteral("-layout"), path, QStringLiteral("-")});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

class TestFindingsPage : public QObject
{
    Q_OBJECT

private slots:
    void recordRoundTrip();
    void linkCountersOfThisVisitOnly();
    void spreadGivesActFindingAndCellsEvidence();
    void eventFindingAsksForTheEvents();
    void windowOpensTheCellOverviewWithTheCellsRinged();
    void serviceReportWritesPdf();
    void serviceReportSaysWhyItFailed();
};

void TestFindingsPage::recordRoundTrip()
{
    // A log record as the BMU sends it: 2024-03-05 09:07:11, code 0x2A, data 01 05 00 ...
    QByteArray record = QByteArray::fromHex("1803050907" "0B" "2A" "010500");
    record.append(QByteArray(32 - record.size(), '\0'));
    const QStringList texts = LogDecoder::decodeLogRecord(0, QString::fromLatin1(record.toHex().toUpper()));
    QCOMPARE(texts.value(0), QStringLiteral("2024-03-05 09:07:11"));
    QCOMPARE(Report::VisitSource::recordOf(LogRow::fromTexts(texts)), record);
    LogRow bad;
    bad.dateTime = QStringLiteral("not a date");
    QVERIFY(Report::VisitSource::recordOf(bad).isEmpty());
}

void TestFindingsPage::linkCountersOfThisVisitOnly()
{
    // The program's link counts from its start: a visit gets what came after
    // its connection began, not the errors of an earlier device.
    SystemModel model;
    Report::VisitSource source(&model);
    Findings::LinkCounters link{7, 9, 3, 40};
    source.setLinkCounters([&link]() -> std::optional<Findings::LinkCounters> { return link; });
    model.startConnection(QStringLiteral("127.0.0.1:8080"));
    link.crcErrors += 6;
    link.timeouts += 1;
    link.completeCycles += 1;
    feedCycle(&model);
    QVERIFY(source.hasCycle());
    const Report::CollectInput in = source.input();
    QVERIFY(in.link.has_value());
    QCOMPARE(in.link->crcErrors, 6);
    QCOMPARE(in.link->timeouts, 1);
    QCOMPARE(in.link->resends, 0);
    QCOMPARE(in.link->completeCycles, 1);
    QCOMPARE(in.cycle.serial, QString::fromLatin1(kSerial));
    QCOMPARE(in.presence.size(), 1);
    QCOMPARE(in.presence.first().answered, 1);
}

void TestFindingsPage::spreadGivesActFindingAndCellsEvidence()
{
    SystemModel model;
    FindingsPage page(&model);
    page.setSettingsFile(QStringLiteral("no-such-setting.ini"));
    QCOMPARE(page.findings().size(), 0);

    model.startConnection(QStringLiteral("127.0.0.1:8080"));
    feedCycle(&model);
    QTRY_VERIFY(indexOf(page.findings(), QStringLiteral("cell-spread")) >= 0);
    const int i = indexOf(page.findings(), QStringLiteral("cell-spread"));
    const Findings::Finding f = page.findings().at(i);
    QCOMPARE(f.severity, Findings::Severity::Act);
    QCOMPARE(f.tower, 1);
    QVERIFY(f.title.contains(QStringLiteral("127 mV")));
    // The most severe first.
    QCOMPARE(page.findings().first().severity, Findings::Severity::Act);

    auto *tree = page.findChild<QTreeWidget *>(QStringLiteral("tree_Findings"));
    QVERIFY(tree);
    QCOMPARE(tree->topLevelItem(i)->text(0), QStringLiteral("ACT"));
    QSignalSpy cells(&page, &FindingsPage::cellsEvidenceRequested);
    emit tree->itemClicked(tree->topLevelItem(i), 1);
    QCOMPARE(cells.count(), 1);
    QCOMPARE(cells.at(0).at(0).toInt(), 1);
    // Highest (the last cell, 3327 mV) and lowest (the first, 3200 mV).
    QCOMPARE(cells.at(0).at(1).value<QList<int>>(), (QList<int>{127, 0}));

    // Another device: its findings replace the old one's.
    model.startConnection(QStringLiteral("127.0.0.1:8080"));
    model.takeMap(0, RawMaps::bmuMap(1, "SN-OTHER"));
    QTRY_COMPARE(page.findings().size(), 0);
}

void TestFindingsPage::eventFindingAsksForTheEvents()
{
    SystemModel model;
    FindingsPage page(&model);
    page.setSettingsFile(QStringLiteral("no-such-setting.ini"));
    model.startConnection(QStringLiteral("127.0.0.1:8080"));
    feedCycle(&model);
    // Six records of tower 1's code 2 (not a routine code) on six days before
    // the device's clock: recurring (five or more within 30 days).
    // The BMU map has no clock block: the device time is the laptop's.
    const QDate today = QDate::currentDate();
    QList<QStringList> rows;
    for (int d = 1; d <= 6; ++d) {
        const QDate day = today.addDays(-d);
        QByteArray record;
        record.append(char(day.year() - 2000)).append(char(day.month())).append(char(day.day()));
        record.append(char(10)).append(char(0)).append(char(d)).append(char(2));
        record.append(QByteArray(25, '\0'));
        rows << LogDecoder::decodeLogRecord(1, QString::fromLatin1(record.toHex().toUpper()));
    }
    model.addLogRows(1, rows);
    QTRY_VERIFY(indexOf(page.findings(), QStringLiteral("recurring-code")) >= 0);
    const int i = indexOf(page.findings(), QStringLiteral("recurring-code"));

    QSignalSpy events(&page, &FindingsPage::eventsEvidenceRequested);
    QSignalSpy cells(&page, &FindingsPage::cellsEvidenceRequested);
    emit page.panel()->findingActivated(i, page.findings().at(i));
    QCOMPARE(cells.count(), 0);
    QCOMPARE(events.count(), 1);
    QCOMPARE(events.at(0).at(0).toString(), QString::fromLatin1(kSerial));
    QCOMPARE(events.at(0).at(1).toInt(), 1);
    QCOMPARE(events.at(0).at(2).value<QList<int>>(), QList<int>{2});
    const QDateTime from = events.at(0).at(3).toDateTime();
    QVERIFY(from.isValid());
    QVERIFY(from.date() <= today.addDays(-6));
}

void TestFindingsPage::windowOpensTheCellOverviewWithTheCellsRinged()
{
    QList<ShownBox> boxes;
    answerBoxes(&boxes);
    Login login;
    MainWindow window(&login);
    window.tickTimer()->stop();
    announceDevice(&window);
    emit window.tcpComm()->send_Data_ToInfo_from_TCP(0, RawMaps::bmuMap(1, kSerial));
    emit window.tcpComm()->send_Data_ToInfo_from_TCP(1, RawMaps::towerMap(16, 4, 8));
    emit window.tcpComm()->chainEnded(LinkEngine::Chain::PollCycle, LinkEngine::Outcome::Done, 0);

    auto *button = namedChild<QPushButton>(&window, QStringLiteral("Btn_Manu_Findings"));
    button->click();
    FindingsPage *page = window.findingsPage();
    QCOMPARE(namedChild<QStackedWidget>(&window, QStringLiteral("stackedWidget"))->currentWidget(), page);
    QTRY_VERIFY(indexOf(page->findings(), QStringLiteral("cell-spread")) >= 0);
    const int i = indexOf(page->findings(), QStringLiteral("cell-spread"));
    auto *tree = page->findChild<QTreeWidget *>(QStringLiteral("tree_Findings"));
    emit tree->itemClicked(tree->topLevelItem(i), 1);
    QTRY_VERIFY(window.cellOverview()->isVisible());
    const QMap<int, QList<int>> marked = window.cellOverview()->map()->markedCells();
    QCOMPARE(marked.keys(), QList<int>{1});
    QCOMPARE(marked.value(1), (QList<int>{127, 0}));
    window.cellOverview()->close();
    MyMessageBox::setAutoAnswer({});
}

void TestFindingsPage::serviceReportWritesPdf()
{
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        QSKIP("pdftotext (poppler-utils) not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SystemModel model;
    FindingsPage page(&model);
    page.setSettingsFile(QStringLiteral("no-such-setting.ini"));
    page.setClock([] { return QDateTime(QDate(2026, 5, 4), QTime(10, 30)); });
    QString suggested;
    const QString path = dir.filePath(QStringLiteral("visit"));
    page.setFileChooser([&](const QString &s) {
        suggested = s;
        return path; // no suffix: a PDF
    });
    auto *button = namedChild<QPushButton>(&page, QStringLiteral("Btn_ServiceReport"));

    // Before the first cycle there is nothing to report: it says so.
    button->click();
    QVERIFY(suggested.isEmpty());
    QVERIFY(page.statusText().contains(QStringLiteral("poll cycle")));

    model.startConnection(QStringLiteral("127.0.0.1:8080"));
    feedCycle(&model);
    QTRY_VERIFY(!page.findings().isEmpty());
    QSignalSpy finished(&page, &FindingsPage::reportFinished);
    button->click();
    QCOMPARE(QFileInfo(suggested).fileName(), QStringLiteral("SN-FINDINGS-7 2026-05-04.pdf"));
    QVERIFY(page.isWriting() || finished.count() == 1);
    QVERIFY(finished.count() == 1 || finished.wait(60000));
    QCOMPARE(finished.at(0).at(0).toString(), path + QStringLiteral(".pdf"));
    QCOMPARE(finished.at(0).at(1).toString(), QString());
    QVERIFY(page.statusText().contains(QStringLiteral("written to")));
    QVERIFY(button->isEnabled());

    const QString text = pdfText(path + QStringLiteral(".pdf"));
    QVERIFY(text.contains(QString::fromLatin1(kSerial)));
    QVERIFY(text.contains(QStringLiteral("Findings")));
    QVERIFY2(text.contains(QStringLiteral("BMS1: cell voltages 127 mV apart")), qPrintable(text.left(2000)));
}

void TestFindingsPage::serviceReportSaysWhyItFailed()
{
    QTemporaryDir dir;
    SystemModel model;
    FindingsPage page(&model);
    page.setSettingsFile(QStringLiteral("no-such-setting.ini"));
    model.startConnection(QStringLiteral("127.0.0.1:8080"));
    feedCycle(&model);
    QTRY_VERIFY(!page.findings().isEmpty());
    QSignalSpy finished(&page, &FindingsPage::reportFinished);

    // A suffix that is no report format: nothing is written.
    page.setFileChooser([&](const QString &) { return dir.filePath(QStringLiteral("visit.docx")); });
    page.writeReport();
    QCOMPARE(finished.count(), 1);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("visit.docx"))));
    QVERIFY(page.statusText().contains(QStringLiteral(".pdf or an .html")));

    // A folder that does not exist: the writer's reason is shown.
    page.setFileChooser([&](const QString &) { return dir.filePath(QStringLiteral("missing/visit.html")); });
    page.writeReport();
    QVERIFY(finished.count() == 2 || finished.wait(60000));
    QVERIFY(!finished.at(1).at(1).toString().isEmpty());
    QVERIFY(page.statusText().contains(QStringLiteral("could not be written")));

    // Cancelled: nothing happens.
    page.setFileChooser([](const QString &) { return QString(); });
    page.writeReport();
    QCOMPARE(finished.count(), 2);
}

QTEST_MAIN(TestFindingsPage)
#include "tst_findingspage.moc"
