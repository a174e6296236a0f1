// SPDX-License-Identifier: GPL-3.0-or-later
// The workbook flows of the main window: export of the logs page through the
// save dialog, the proposed name, the refused .xls, a cancelled dialog, and
// the annotation from the logs page and from the maintenance page. Dialogs
// are answered through the flow's file-dialog hook and the message box's
// auto-answer; exported files are read back with openpyxl where installed.

#include "guitestutil.h"
#include "mainwindow.h"

#include "../core/rawmaps.h"
#include "../core/workbookreader.h"
#include "export/excel.h"
#include "export/xlsxpackage.h"
#include "export/widgets/exportflow.h"
#include "login.h"
#include "common/widgets/mymessagebox.h"

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

using Map = QMap<QString, QVariant>;

namespace {

// One record: 2024-03-05 09:07:<second>, event code, data bytes 05 00 and then <fill>.
QString record(int second, int code, const char *fill = "00")
{
    QString r = QStringLiteral("1803050907");
    r += QStringLiteral("%1%2").arg(second, 2, 16, QLatin1Char('0')).arg(code, 2, 16, QLatin1Char('0'));
    r += QStringLiteral("0500");
    for (int i = 0; i < 23; ++i)
        r += QLatin1String(fill);
    return r.toUpper();
}

// What one hooked file dialog was asked with; the hook appends one of these per call, in call
// order, so tests can check the caption, starting path and filter afterwards.
struct DialogCall {
    QString caption;
    QString start;
    QString filter;
};

} // namespace

// Each test gets a fresh Login and MainWindow from init(), and cleanup() deletes both. The
// file-dialog hook is installed once for the whole run, and its answers come from m_answer and
// m_filterChoice as each test sets them.
class TestExportFlow : public QObject
{
    Q_OBJECT

private:
    // Created in init() and deleted in cleanup() before the Login it was built with.
    MainWindow *m_window = nullptr;
    Login *m_login = nullptr;
    // Filled through answerBoxes() with every message box the window shows; cleared in init() and
    // again inside tests that only want to count later boxes.
    QList<ShownBox> m_boxes;
    // Holds the exported workbooks for the whole run; tests write under different file names, so
    // they don't read each other's files.
    QTemporaryDir m_dir;
    QString m_answer;              ///< what the file dialogs return
    QString m_filterChoice;        ///< the filter the save dialog reports as chosen
    // Appended to by the hook on every dialog call, save and open alike.
    QList<DialogCall> m_dialogs;

    // Gives the same one-key map to both slot 0 and slot 1, so both receive the tower count before
    // any realtime map is sent.
    void towers(int n)
    {
        Map m;
        m[QStringLiteral("BMS_parallel_number")] = n;
        m_window->data_receive_slot(0, m);
        m_window->data_receive_slot(1, m);
    }

    // True only if finished() is seen exactly once within 20 s. The spy is created here, so it
    // counts only signals emitted during the wait.
    bool waitForFlow()
    {
        QSignalSpy done(m_window->exportFlow(), &ExportFlow::finished);
        return done.wait(20000) && done.size() == 1;
    }

    /// The realtime maps of device SN77 (its tower's only with towerRealtime) and its logs.
    void fillLogs(bool towerRealtime = true)
    {
        // The tower count goes in first, before the realtime maps and logs of this device.
        towers(1);
        m_window->updateBMSInfo(0, RawMaps::bmuMap(1, "SN77"));
        if (towerRealtime)
            m_window->updateBMSInfo(1, RawMaps::towerMap(4, 2, 1));
        // BMU: two records (the second received ends on top); BMS1: one record.
        m_window->receive_Logs_slot(0, record(1, 1) + record(2, 1));
        // The BMS1 record carries code 7, which the export test later reads back as "7" in cell B2
        // of the BMS1 sheet.
        m_window->receive_Logs_slot(1, record(3, 7));
    }

private slots:
    // One lambda serves as both the open and the save hook. It records the call and, if a
    // selected-filter pointer is given, writes m_filterChoice into it. It returns m_answer, so an
    // empty m_answer acts as a cancelled dialog.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        auto dialog = [this](QWidget *, const QString &caption, const QString &start, const QString &filter,
                             QString *selected) {
            m_dialogs.append({caption, start, filter});
            if (selected)
                *selected = m_filterChoice;
            return m_answer;
        };
        ExportFlow::setFileDialogs(dialog, dialog);
    }

    // Empty hooks are set when the run ends.
    void cleanupTestCase() { ExportFlow::setFileDialogs({}, {}); }

    // Stopping the tick timer leaves only the tests' own calls to drive the window.
    void init()
    {
        m_boxes.clear();
        m_dialogs.clear();
        m_filterChoice.clear();
        answerBoxes(&m_boxes);
        m_login = new Login();
        m_window = new MainWindow(m_login);
        m_window->tickTimer()->stop();
    }

    // The auto-answer that answerBoxes() set up is cleared before the window and login are
    // deleted.
    void cleanup()
    {
        MyMessageBox::setAutoAnswer({});
        delete m_window;
        delete m_login;
    }

    // Worked example: folder /home/u/Desktop, serial 1234 and 2024-03-05 09:07:02 give
    // "BMS_1234_2024-03-05 090702" in native separators, with no suffix.
    void proposedName()
    {
        const QString name = ExportFlow::proposedName(QStringLiteral("/home/u/Desktop"), QStringLiteral("1234"),
                                                      QDateTime(QDate(2024, 3, 5), QTime(9, 7, 2)));
        QVERIFY2(name.endsWith(QDir::separator() + QStringLiteral("BMS_1234_2024-03-05 090702")), qPrintable(name));
        QCOMPARE(name, QDir::toNativeSeparators(QStringLiteral("/home/u/Desktop/BMS_1234_2024-03-05 090702")));
    }

    // Goes through the real button. One save dialog is expected, with a start path that holds the
    // SN77 serial from the BMU map, then exactly one "check" box with an OK button.
    void exportWritesTheLogsPage()
    {
        fillLogs();
        m_answer = m_dir.filePath(QStringLiteral("page.xlsx"));
        QTest::mouseClick(namedChild<QPushButton>(m_window, QStringLiteral("Btn_Info_Export")), Qt::LeftButton);
        QVERIFY(waitForFlow());
        QCOMPARE(m_dialogs.size(), 1);
        QCOMPARE(m_dialogs.at(0).caption, QStringLiteral("Save"));
        QCOMPARE(m_dialogs.at(0).filter, QStringLiteral("Excel File(*.xlsx);;Excel File( *.xls);;TXT-Files (*.txt)"));
        QVERIFY(m_dialogs.at(0).start.contains(QStringLiteral("BMS_SN77_")));
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("check"));
        QCOMPARE(m_boxes.at(0).text, QStringLiteral("Download logs done!"));
        QCOMPARE(m_boxes.at(0).buttons, QStringList{QStringLiteral("OK")});

        Excel back;
        QVERIFY(back.open(m_answer));
        // The three sheets are Basic, BMU and BMS1. sheetName(3) being BMS1 shows that sheet
        // numbers start at 1.
        QCOMPARE(back.sheetCount(), 3);
        QCOMPARE(back.sheetName(3), QStringLiteral("BMS1"));
        // Sheet 2 is the BMU sheet.
        back.selectSheet(2);
        // Top row of the table first: the second record received. Dates are serial numbers in the file.
        QCOMPARE(Xlsx::dateTimeFromSerial(back.cellValue(2, 1).toDouble()), QDateTime(QDate(2024, 3, 5), QTime(9, 7, 2)));
        // Row 3 holds the record received first, second 1.
        QCOMPARE(Xlsx::dateTimeFromSerial(back.cellValue(3, 1).toDouble()), QDateTime(QDate(2024, 3, 5), QTime(9, 7, 1)));
        QCOMPARE(back.cellText(1, 6), QStringLiteral("Code"));
        // The openpyxl reading is skipped where it isn't installed; the checks above run either
        // way.
        if (!WorkbookReader::available())
            return;
        const QJsonObject book = WorkbookReader::read(m_answer);
        QCOMPARE(book.value("sheets").toVariant().toStringList(), QStringList({"Basic", "BMU", "BMS1"}));
        // A2 carries the date-time number format, which is why the cells above hold serial numbers
        // and not text.
        QCOMPARE(WorkbookReader::cells(book, "BMU").value("A2").toObject().value("f").toString(),
                 QStringLiteral("yyyy/mm/dd hh:mm:ss"));
        QCOMPARE(WorkbookReader::text(book, "BMS1", "B2"), QStringLiteral("7"));
    }

    // Rows read from one device never go out under another's serial number:
    // the next device's tables start afresh, and its export holds its own rows only.
    void anotherDeviceStartsAfresh()
    {
        // Announce, fill, disconnect, announce again: the second announcement opens a new
        // connection, for which SN88 then arrives.
        announceDevice(m_window);
        fillLogs();
        emit m_window->tcpComm()->engine()->linkDisconnected();
        announceDevice(m_window);
        m_window->updateBMSInfo(0, RawMaps::bmuMap(1, "SN88"));
        auto *bmuTable = m_window->findChild<QTableWidget *>(QStringLiteral("tableWgt_BMS0"));
        // Both log tables are emptied by the change of device, not only the BMU one.
        QCOMPARE(bmuTable->rowCount(), 0);
        QCOMPARE(m_window->findChild<QTableWidget *>(QStringLiteral("tableWgt_BMS1"))->rowCount(), 0);
        const QString line = m_window->findChild<QLabel *>(QStringLiteral("label_LogsDevice"))->text();
        // The label names both serials, the new one and the earlier SN77.
        QVERIFY2(line.contains(QStringLiteral("SN88")) && line.contains(QStringLiteral("SN77")), qPrintable(line));
        m_window->receive_Logs_slot(0, record(9, 4));
        QCOMPARE(bmuTable->rowCount(), 1);

        m_boxes.clear();
        m_answer = m_dir.filePath(QStringLiteral("second.xlsx"));
        m_window->on_Btn_Info_Export_clicked();
        QVERIFY(waitForFlow());
        // value(0) yields an empty DialogCall if no dialog ran, so the check fails with a message
        // instead of reading past the list.
        QVERIFY2(m_dialogs.value(0).start.contains(QStringLiteral("BMS_SN88_")), qPrintable(m_dialogs.value(0).start));
        Excel back;
        QVERIFY(back.open(m_answer));
        back.selectSheet(2);
        QCOMPARE(back.cellText(1, 1), QStringLiteral("Date&Time"));
        QCOMPARE(Xlsx::dateTimeFromSerial(back.cellValue(2, 1).toDouble()), QDateTime(QDate(2024, 3, 5), QTime(9, 7, 9)));
        // Only the single SN88 record remains; SN77's two rows did not reach this export.
        QVERIFY(back.cellText(3, 1).isEmpty());
        // The tower of SN77 sent no map on this connection: its sheet stays empty.
        back.selectSheet(3);
        QVERIFY(back.cellText(1, 1).isEmpty());
    }

    // With no suffix typed, the chosen filter decides it: "plain" with the TXT filter becomes
    // plain.txt.
    void nameWithoutEndingTakesTheFilters()
    {
        fillLogs();
        m_answer = m_dir.filePath(QStringLiteral("plain"));
        m_filterChoice = QStringLiteral("TXT-Files (*.txt)");
        m_window->on_Btn_Info_Export_clicked();
        QVERIFY(waitForFlow());
        QVERIFY(QFileInfo::exists(m_answer + QStringLiteral(".txt")));
        QCOMPARE(m_boxes.value(0).text, QStringLiteral("Download logs done!"));
    }

    // The flow still finishes with one error box that names .xls, and nothing is written under the
    // .xls name.
    void xlsIsRefused()
    {
        fillLogs();
        m_answer = m_dir.filePath(QStringLiteral("old.xls"));
        m_window->on_Btn_Info_Export_clicked();
        QVERIFY(waitForFlow());
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("error"));
        QVERIFY(m_boxes.at(0).text.contains(QStringLiteral(".xls")));
        QVERIFY(!QFileInfo::exists(m_answer));
    }

    // The spy exists before both calls, so a finish during them would be counted. Each page's
    // dialog is shown once, returns empty, and neither page starts a job or shows a box.
    void cancelledDialogsDoNothing()
    {
        fillLogs();
        m_answer.clear();
        QSignalSpy done(m_window->exportFlow(), &ExportFlow::finished);
        m_window->on_Btn_Info_Export_clicked();
        m_window->on_pBtn_excel_clicked();
        QCOMPARE(m_dialogs.size(), 2);
        QVERIFY(!m_window->exportFlow()->isRunning()); // no job was started, so none can finish later
        QCOMPARE(done.size(), 0);
        QVERIFY(m_boxes.isEmpty());
    }

    // The annotation works on the workbook exported just before. Boxes and dialogs are cleared so
    // that only the annotation's own calls are counted.
    void annotateFromLogsPage()
    {
        fillLogs();
        m_answer = m_dir.filePath(QStringLiteral("annotate.xlsx"));
        m_window->on_Btn_Info_Export_clicked();
        QVERIFY(waitForFlow());
        m_boxes.clear();
        m_dialogs.clear();

        QPushButton *button = namedChild<QPushButton>(m_window, QStringLiteral("Btn_Logs_Annotate"));
        QCOMPARE(button->text(), QStringLiteral("Annotate workbook…"));
        // The annotate button sits in the same parent widget as the export button.
        QCOMPARE(button->parentWidget(), namedChild<QPushButton>(m_window, QStringLiteral("Btn_Info_Export"))->parentWidget());
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(waitForFlow());
        QCOMPARE(m_dialogs.value(0).caption, QStringLiteral("Choose Excel file"));
        QCOMPARE(m_dialogs.value(0).filter, QStringLiteral("Exel file(*.xls *.xlsx)"));
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("check"));
        QVERIFY2(m_boxes.at(0).text.contains(QStringLiteral("Only cell values were written")), qPrintable(m_boxes.at(0).text));

        Excel back;
        QVERIFY(back.open(m_answer));
        back.selectSheet(2);
        // The annotation sits in column 5 of row 2, the first record row, and leaves the header
        // row's cell empty.
        QCOMPARE(back.cellText(2, 5), QStringLiteral("Inverter Requires"));
        QVERIFY(back.cellText(1, 5).isEmpty());
    }

    void annotateFromMaintenancePageTellsWhyNothingWasWritten()
    {
        // With no tower map, the BMS1 sheet of the export is empty, so the annotation from the
        // maintenance page has nothing to write and says so in an error box.
        fillLogs(false); // no realtime table of BMS1: its sheet stays empty
        m_answer = m_dir.filePath(QStringLiteral("halfempty.xlsx"));
        m_window->on_Btn_Info_Export_clicked();
        QVERIFY(waitForFlow());
        m_boxes.clear();
        m_window->on_pBtn_excel_clicked();
        QVERIFY(waitForFlow());
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("error"));
        QVERIFY2(m_boxes.at(0).text.contains(QStringLiteral("Nothing was written")), qPrintable(m_boxes.at(0).text));
    }
};

QTEST_MAIN(TestExportFlow)
#include "tst_exportflow.moc"
