// SPDX-License-Identifier: GPL-3.0-or-later
// Logs page of the main window: the tables, rows on top, the walk through the
// tabs with the operation timer, the end box, clearing, the single-read guard
// with its progress line; and the Logs decoder face with its small form.

#include "guitestutil.h"
#include "mainwindow.h"

#include "link/linkengine.h"
#include "link/linkengine_testaccess.h"
#include "link/timings.h"
#include "link/widgets/tcp_comm.h"
#include "login.h"
#include "stylesheet.h"
#include "logs/widgets/logs.h"
#include "model/systemmodel.h"
#include "common/widgets/mymessagebox.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

using Map = QMap<QString, QVariant>;

namespace {

// One record: 2024-03-<day> 09:07:<second>, event code, 25 data bytes of <fill>.
QString record(int day, int second, int code, const char *fill = "AB")
{
    QString r = QStringLiteral("1803%1");
    r = r.arg(day, 2, 16, QLatin1Char('0'));
    r += QStringLiteral("0907%1%2").arg(second, 2, 16, QLatin1Char('0')).arg(code, 2, 16, QLatin1Char('0'));
    for (int i = 0; i < 25; ++i)
        r += QLatin1String(fill);
    return r.toUpper();
}

using Shown = ShownBox;

} // namespace

class TestLogsPage : public QObject
{
    Q_OBJECT

private:
    MainWindow *m_window = nullptr;
    Login *m_login = nullptr;
    QList<Shown> m_boxes;
    Timings m_savedTimings;

    template<typename T = QWidget>
    T *child(const QString &name) const { return namedChild<T>(m_window, name); }
    QTabWidget *tabs() const { return child<QTabWidget>(QStringLiteral("tabWidget")); }
    QTableWidget *table(int k) const { return child<QTableWidget>(QStringLiteral("tableWgt_BMS%1").arg(k)); }
    QString progress() const { return m_window->logsProgressLabel()->text(); }
    void clickRead() { QTest::mouseClick(child<QPushButton>(QStringLiteral("Btn_Logs_Read")), Qt::LeftButton); }

    QStringList column(int k, int c) const
    {
        QStringList texts;
        for (int r = 0; r < table(k)->rowCount(); ++r)
            texts << table(k)->item(r, c)->text();
        return texts;
    }

    // A poll cycle that tells the window the tower count (and so creates the tabs).
    void towers(int n)
    {
        Map m;
        m[QStringLiteral("BMS_parallel_number")] = n;
        m_window->data_receive_slot(0, m);
        if (n > 0)
            m_window->data_receive_slot(1, m);
    }

    // Waits until the operation timer has asked the link for a log; returns its tab index.
    int waitForRequest()
    {
        if (!QTest::qWaitFor([this] { return !m_window->operationTimer()->isActive(); }, 5000))
            return -1;
        const QString text = progress();
        if (!text.contains(QStringLiteral("… asking the device, 0 records")))
            return -2;
        return tabs()->currentIndex();
    }

    // The days of the test records (March 2024).
    void chooseMarch2024()
    {
        child<QDateEdit>(QStringLiteral("dateEdit_Start"))->setDate(QDate(2024, 3, 1));
        child<QDateEdit>(QStringLiteral("dateEdit_End"))->setDate(QDate(2024, 3, 31));
    }

private slots:
    void initTestCase() { m_savedTimings = Timings::current(); }

    void init()
    {
        m_boxes.clear();
        answerBoxes(&m_boxes);
        Timings::current().operationWatchMs = 10;
        m_login = new Login();
        m_window = new MainWindow(m_login);
        m_window->tickTimer()->stop();
        announceDevice(m_window); // the Read button needs one
    }

    void cleanup()
    {
        Timings::current() = m_savedTimings;
        MyMessageBox::setAutoAnswer({});
        delete m_window;
        delete m_login;
    }

    void tableSettings()
    {
        towers(2);
        QTRY_COMPARE(tabs()->count(), 3); // one tab per pass of the event loop
        QCOMPARE(tabs()->tabText(2), QStringLiteral("BMS2"));
        QCOMPARE(tabs()->styleSheet(), QStringLiteral("QTabBar::tab:disabled {width: 0; color: transparent;}"));
        for (int k = 0; k <= 2; ++k) {
            QTableWidget *t = table(k);
            QCOMPARE(t->columnCount(), 4);
            QStringList headers;
            for (int c = 0; c < 4; ++c)
                headers << t->horizontalHeaderItem(c)->text();
            QCOMPARE(headers, (QStringList{"Date&Time", "Code", "Description", "Data"}));
            QCOMPARE(t->columnWidth(0), 200);
            // Fitted to its header and codes, so that "Code" is not clipped.
            QCOMPARE(t->horizontalHeader()->sectionResizeMode(1), QHeaderView::ResizeToContents);
            QVERIFY(t->isSortingEnabled());
            QCOMPARE(t->columnWidth(2), 250);
            QVERIFY(t->horizontalHeader()->stretchLastSection());
            QCOMPARE(t->horizontalHeader()->styleSheet(), QStringLiteral("QHeaderView::section{background:#ef5350;}"));
            QCOMPARE(t->verticalHeader()->styleSheet(), QStringLiteral("QHeaderView::section{background:#ef5350;}"));
            QCOMPARE(t->styleSheet(), QStringLiteral("selection-background-color:lightgray;"));
            QCOMPARE(t->selectionBehavior(), QAbstractItemView::SelectRows);
            QCOMPARE(t->editTriggers(), QAbstractItemView::NoEditTriggers);
            QVERIFY(t->alternatingRowColors());
            QCOMPARE(t->frameShape(), QFrame::NoFrame);
            QVERIFY(t->showGrid());
            QCOMPARE(t->parentWidget(), tabs()->widget(k));
        }
        const QDate today = QDate::currentDate();
        for (const char *name : {"dateEdit_Start", "dateEdit_End"}) {
            QCOMPARE(child<QDateEdit>(QLatin1String(name))->date(), today);
            QCOMPARE(child<QDateEdit>(QLatin1String(name))->maximumDate(), today);
        }
    }

    // Each reply goes above the earlier ones; within a reply the last record ends on top.
    void rowsGoOnTop()
    {
        towers(1);
        tabs()->setCurrentIndex(0);
        m_window->receive_Logs_slot(1, record(1, 1, 0) + record(1, 2, 1));
        m_window->receive_Logs_slot(1, record(2, 3, 100) + record(2, 4, 101));
        QCOMPARE(tabs()->currentIndex(), 1);
        QCOMPARE(column(1, 0), (QStringList{"2024-03-02 09:07:04", "2024-03-02 09:07:03", "2024-03-01 09:07:02",
                                           "2024-03-01 09:07:01"}));
        QCOMPARE(column(1, 1), (QStringList{"101", "100", "1", "0"}));
        QCOMPARE(column(1, 2), (QStringList{"SOC/SOH Reset", "Load PT", "System Status", "Power ON"}));
        QCOMPARE(table(1)->item(0, 3)->text(), QStringLiteral("AB ").repeated(25));
        QCOMPARE(table(0)->rowCount(), 0);
    }

    void repliesThatAddNoRow_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("rows");
        QTest::newRow("130 digits: two rows") << record(5, 9, 0) + record(5, 10, 2) + QStringLiteral("FF") << 2;
        QTest::newRow("shorter than a record") << record(5, 9, 0).left(63) << 0;
        QTest::newRow("end marker") << QStringLiteral("Read_Logs_Done") << 0;
    }

    void repliesThatAddNoRow()
    {
        QFETCH(QString, reply);
        QFETCH(int, rows);
        towers(0);
        m_window->receive_Logs_slot(0, reply);
        QCOMPARE(table(0)->rowCount(), rows);
        if (rows)
            QCOMPARE(table(0)->item(0, 2)->text(), QStringLiteral("Event")); // BMU names for index 0
    }

    void socReplyIsNotALogPage()
    {
        m_window->receive_Logs_slot(500, record(1, 1, 0));
        QCOMPARE(table(0)->rowCount(), 0);
        QVERIFY(m_boxes.isEmpty());
        // A SOC reply then goes on like any reply shorter than one record.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("\\] test$")));
        m_window->receive_Logs_slot(500, QStringLiteral("B603E803"));
        QCOMPARE(m_window->findChild<QLineEdit *>(QStringLiteral("lineEdit_SOC"))->text(), QStringLiteral("950"));
    }

    // One click reads the log of the current tab and of every later tab, then says so.
    void tabWalk_data()
    {
        QTest::addColumn<int>("tabTowers");  // tower count that created the tabs
        QTest::addColumn<int>("towerCount"); // tower count when reading
        QTest::addColumn<int>("startTab");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("BMU only") << 0 << 0 << 0 << QList<int>{0};
        QTest::newRow("two towers from BMU") << 2 << 2 << 0 << QList<int>{0, 1, 2};
        QTest::newRow("from the middle") << 3 << 3 << 2 << QList<int>{2, 3};
        QTest::newRow("last tab only") << 2 << 2 << 2 << QList<int>{2};
        // Tabs stay when the tower count drops: a log past the last tower is
        // not the last tower's, so the walk goes on to the last tab.
        QTest::newRow("tab beyond the tower count") << 3 << 1 << 2 << QList<int>{2, 3};
    }

    void tabWalk()
    {
        QFETCH(int, tabTowers);
        QFETCH(int, towerCount);
        QFETCH(int, startTab);
        QFETCH(QList<int>, expected);
        towers(tabTowers);
        QTRY_COMPARE(tabs()->count(), tabTowers + 1); // one tab per pass of the event loop
        towers(towerCount);
        QCOMPARE(tabs()->count(), tabTowers + 1);
        auto *renew = child<QPushButton>(QStringLiteral("Btn_Info_Renew"));
        child<QPushButton>(QStringLiteral("Btn_Wifi"))->setEnabled(false); // linked
        renew->setChecked(true);
        QSignalSpy refresh(m_window, &MainWindow::refresh_Click);
        QSignalSpy written(m_window->tcpComm()->engine(), &LinkEngine::frameWritten);
        child<QDateEdit>(QStringLiteral("dateEdit_Start"))->setDate(QDate(2024, 3, 1));
        child<QDateEdit>(QStringLiteral("dateEdit_End"))->setDate(QDate(2024, 3, 15));
        tabs()->setCurrentIndex(startTab);

        clickRead();
        QVERIFY(!renew->isChecked()); // live data stops for the read
        QCOMPARE(refresh.count(), 1);
        QCOMPARE(refresh.at(0).at(0).toInt(), 0);

        QList<int> read;
        for (int i = 0; i < expected.size(); ++i) {
            const int index = waitForRequest();
            QVERIFY2(index >= 0, qPrintable(progress()));
            read << index;
            // The log request of that source, with the end date 2024-03-15.
            QVERIFY(!written.isEmpty());
            const QByteArray request = written.takeLast().at(0).toByteArray();
            const QByteArray reg = index == 0 ? QByteArray("fe08") : "0" + QByteArray::number(index - 1) + "07";
            QCOMPARE(request.left(4).toHex(), "0110" + reg);
            QCOMPARE(request.mid(8, 5).toHex(' '), QByteArray("03 e8 07 03 0f"));
            m_window->receive_Logs_slot(index, record(3, i, 0) + record(3, i + 1, 0));
            QVERIFY2(progress().contains(QStringLiteral("… page 1, 2 records")), qPrintable(progress()));
            if (expected.size() > 1) // which log of how many
                QVERIFY2(progress().contains(QStringLiteral("(log %1 of %2)").arg(i + 1).arg(expected.size())),
                         qPrintable(progress()));
            QVERIFY(m_boxes.isEmpty());
            m_window->receive_Logs_slot(index, QStringLiteral("Read_Logs_Done"));
        }
        QCOMPARE(read, expected);
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("check"));
        QCOMPARE(m_boxes.at(0).text, QStringLiteral("Logs reading done!"));
        QCOMPARE(m_boxes.at(0).buttons, (QStringList{"Cancel", "OK"}));
        QVERIFY(!m_window->isLogsReadRunning());
        QVERIFY(!m_window->operationTimer()->isActive());
        for (int k : expected)
            QCOMPARE(table(k)->rowCount(), 2);
        // Live data comes back after the read that switched it off.
        QVERIFY(renew->isChecked());
        QCOMPARE(refresh.count(), 2);
        QCOMPARE(refresh.at(1).at(0).toInt(), 1);
    }

    // A From date after the To date reads nothing and says why.
    void fromAfterToRefused()
    {
        towers(0);
        QSignalSpy written(m_window->tcpComm()->engine(), &LinkEngine::frameWritten);
        child<QDateEdit>(QStringLiteral("dateEdit_Start"))->setDate(QDate(2024, 3, 15));
        child<QDateEdit>(QStringLiteral("dateEdit_End"))->setDate(QDate(2024, 3, 1));
        clickRead();
        QVERIFY(!m_window->isLogsReadRunning());
        QVERIFY(!m_window->operationTimer()->isActive());
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("warn"));
        QVERIFY(progress().contains(QStringLiteral("From date lies after the To date")));
        QVERIFY(testAccess(m_window->tcpComm()->engine()).settle()); // nothing outstanding, no timer of the link runs
        QCOMPARE(written.size(), 0);
    }

    // Rows carry their whole text as a tooltip; a failed read keeps its rows.
    void failedReadKeepsItsRows()
    {
        Timings::current().operationWatchMs = 50;
        towers(0);
        chooseMarch2024();
        clickRead();
        QCOMPARE(waitForRequest(), 0);
        m_window->receive_Logs_slot(0, record(6, 1, 0) + record(6, 2, 0));
        QTRY_VERIFY(!m_window->isLogsReadRunning()); // nothing answers: the link gives up
        QVERIFY2(progress().contains(QStringLiteral("2 records received, kept in the table")), qPrintable(progress()));
        QCOMPARE(table(0)->rowCount(), 2);
        QCOMPARE(table(0)->item(0, 3)->toolTip(), table(0)->item(0, 3)->text());
    }

    void clearingKeepsTabs()
    {
        towers(2);
        for (int k = 0; k <= 2; ++k)
            m_window->receive_Logs_slot(k, record(4, k, 0));
        QTest::mouseClick(child<QPushButton>(QStringLiteral("Btn_Clear")), Qt::LeftButton);
        QTRY_COMPARE(tabs()->count(), 3);
        for (int k = 0; k <= 2; ++k)
            QCOMPARE(table(k)->rowCount(), 0);
    }

    // A second click while a read runs starts nothing; a stalled read lets the next click start.
    void secondClickDuringARead()
    {
        Timings::current().operationWatchMs = 100; // the link gives up on a silent device after its resends
        towers(1);
        chooseMarch2024();
        clickRead();
        QVERIFY(m_window->isLogsReadRunning());
        QCOMPARE(waitForRequest(), 0);
        m_window->receive_Logs_slot(0, record(6, 1, 0));

        clickRead();
        QVERIFY(!m_window->operationTimer()->isActive()); // no second request is scheduled
        QVERIFY(progress().startsWith(QStringLiteral("A log read is running (BMU log, 1 records so far)")));

        QTRY_VERIFY(!m_window->isLogsReadRunning());
        QVERIFY2(progress().contains(QStringLiteral("stopped: no answer from the device")), qPrintable(progress()));
        QVERIFY(m_boxes.isEmpty());

        clickRead();
        QVERIFY(m_window->isLogsReadRunning());
        QVERIFY(m_window->operationTimer()->isActive());
    }

    // Codes sort as numbers: 0, 1, 2, 3, 10, not 0, 1, 10, 2, 3.
    void codeColumnSortsNumerically()
    {
        towers(0);
        m_window->receive_Logs_slot(0, record(1, 1, 10) + record(1, 2, 2) + record(1, 3, 0) + record(1, 4, 3)
                                           + record(1, 5, 1));
        table(0)->sortByColumn(1, Qt::AscendingOrder);
        QCOMPARE(column(0, 1), (QStringList{"0", "1", "2", "3", "10"}));
        table(0)->sortByColumn(1, Qt::DescendingOrder);
        QCOMPARE(column(0, 1), (QStringList{"10", "3", "2", "1", "0"}));
        // The other cells of a row stay with their code.
        QCOMPARE(table(0)->item(0, 0)->text(), QStringLiteral("2024-03-01 09:07:01"));
    }

    // The device answers whole pages: records of days outside the chosen
    // range are left out and the page says how many.
    void recordsOutsideTheRangeLeftOut()
    {
        towers(0);
        child<QDateEdit>(QStringLiteral("dateEdit_Start"))->setDate(QDate(2024, 3, 3));
        child<QDateEdit>(QStringLiteral("dateEdit_End"))->setDate(QDate(2024, 3, 5));
        clickRead();
        QCOMPARE(waitForRequest(), 0);
        m_window->receive_Logs_slot(0, record(6, 1, 0) + record(5, 2, 1) + record(3, 3, 2) + record(2, 4, 3)
                                           + record(1, 5, 4));
        QCOMPARE(column(0, 0), (QStringList{"2024-03-03 09:07:03", "2024-03-05 09:07:02"}));
        QVERIFY2(progress().contains(QStringLiteral("page 1, 2 records")), qPrintable(progress()));
        m_window->receive_Logs_slot(0, QStringLiteral("Read_Logs_Done"));
        QCOMPARE(m_boxes.size(), 1);
        QVERIFY2(progress().startsWith(QStringLiteral("Logs reading done! 2 records.")), qPrintable(progress()));
        QVERIFY2(progress().contains(QStringLiteral("3 records outside 2024-03-03 … 2024-03-05 were left out")),
                 qPrintable(progress()));
        QCOMPARE(m_window->model()->logRowCount(), 2); // the export gets the same rows
    }

    // The device is lost while the read waits to ask for its first page: the
    // read stops at once with one clear line (the link's own box says the
    // connection is gone), asks nothing, and the line goes once the device
    // is back with live data.
    void deviceLostBeforeTheFirstPage()
    {
        Timings::current().operationWatchMs = 200;
        towers(0);
        QSignalSpy written(m_window->tcpComm()->engine(), &LinkEngine::frameWritten);
        clickRead();
        QVERIFY(m_window->isLogsReadRunning());
        emit m_window->tcpComm()->engine()->linkDisconnected();
        QVERIFY(!m_window->isLogsReadRunning());
        const QString line = progress();
        QVERIFY2(line.contains(QStringLiteral("stopped: the connection to the device was lost")), qPrintable(line));
        QVERIFY2(line.endsWith(QStringLiteral("Reconnect, then click Read to try again.")), qPrintable(line));
        QVERIFY(!line.contains(QStringLiteral("no answer")));
        QTRY_VERIFY(!m_window->operationTimer()->isActive());
        QVERIFY(written.isEmpty());
        QTest::qWait(20);
        for (const Shown &b : m_boxes)
            QVERIFY2(b.text.startsWith(QStringLiteral("Communication interrupted!")), qPrintable(b.text));
        QVERIFY(m_boxes.size() <= 1);

        announceDevice(m_window);
        QCOMPARE(progress(), line); // reconnected, but no data yet
        emit m_window->model()->cycleCompleted(CycleSnapshot()); // live data again
        QVERIFY(progress().isEmpty());
    }

    // The calendar pop-up of both dates shows its six weeks whole, with the
    // program's style, at the size the pop-up takes (its size hint).
    void calendarShowsEveryWeek()
    {
        QVERIFY(applyStyleSheet(*qobject_cast<QApplication *>(qApp)));
        for (const char *name : {"dateEdit_Start", "dateEdit_End"}) {
            QCalendarWidget *calendar = child<QDateEdit>(QLatin1String(name))->calendarWidget();
            QVERIFY(calendar);
            QWidget *popup = calendar->window();
            popup->resize(popup->sizeHint());
            popup->show();
            QVERIFY(QTest::qWaitForWindowExposed(popup));
            auto *days = calendar->findChild<QTableView *>();
            QVERIFY(days);
            const int rows = days->model()->rowCount();
            QCOMPARE(rows, 7); // the day names and six weeks
            const int bottom = days->rowViewportPosition(rows - 1) + days->rowHeight(rows - 1);
            QVERIFY2(bottom <= days->viewport()->height(),
                     qPrintable(QStringLiteral("last row ends at %1, viewport %2").arg(bottom).arg(days->viewport()->height())));
            QVERIFY(days->rowHeight(rows - 1) >= days->fontMetrics().height());
            popup->hide();
        }
        qApp->setStyleSheet(QString());
    }

    void logsFace()
    {
        Logs *logs = m_window->logs();
        QVERIFY(logs);
        QVERIFY(logs->isHidden());
        QCOMPARE(logs->objectName(), QStringLiteral("Logs"));
        QCOMPARE(logs->windowTitle(), QStringLiteral("Form"));
        auto *combo = logs->findChild<QComboBox *>(QStringLiteral("comBox_index_BMS"));
        QVERIFY(combo);
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        QCOMPARE(items, (QStringList{"All", "BMU", "BMS1", "PT"}));
        QCOMPARE(logs->findChild<QPushButton *>(QStringLiteral("pushButton"))->text(), QStringLiteral("Export"));
        auto *tabWidget = logs->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        QStringList tabNames;
        for (int i = 0; i < tabWidget->count(); ++i)
            tabNames << tabWidget->widget(i)->objectName() + QLatin1Char('=') + tabWidget->tabText(i);
        QCOMPARE(tabNames, (QStringList{"tab_BMU=BMU", "tab_BMS1=BMS1", "tab_BMS2=BMS2", "tab_BMS3=BMS3",
                                        "tab_BMS4=BMS4", "tab_BMS5=BMS5", "tab_BMS6=BMS6"}));
        auto *t = logs->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
        QCOMPARE(t->columnCount(), 4);
        QCOMPARE(t->horizontalHeaderItem(0)->text(), QStringLiteral("Date&Time"));
        QCOMPARE(t->horizontalHeaderItem(3)->text(), QStringLiteral("Data"));
        QCOMPARE(t->rowCount(), 5);
        QCOMPARE(t->verticalHeaderItem(4)->text(), QStringLiteral("新建行"));

        logs->findChild<QDateEdit *>(QStringLiteral("dateEdit_Start"))->setDate(QDate(2024, 3, 5));
        logs->findChild<QDateEdit *>(QStringLiteral("dateEdit_End"))->setDate(QDate(2024, 3, 15));
        combo->setCurrentIndex(2);
        QSignalSpy read(logs, &Logs::Logs_Read_clicked);
        QTest::mouseClick(logs->findChild<QPushButton *>(QStringLiteral("Btn_Logs_Read")), Qt::LeftButton);
        QCOMPARE(read.count(), 1);
        QCOMPARE(read.at(0).at(0).toInt(), 2);
        QCOMPARE(read.at(0).at(1).toString(), QStringLiteral("05032024"));
        QCOMPARE(read.at(0).at(2).toString(), QStringLiteral("15032024"));

        // Row decoding is the log decoder's: 18 03 05 09 07 02, code 0x24.
        const QStringList row = logs->decodeLogRecord(0, QStringLiteral("180305090702") + QStringLiteral("24")
                                                             + QStringLiteral("00").repeated(25));
        QCOMPARE(row.value(0), QStringLiteral("2024-03-05 09:07:02"));
        QCOMPARE(row.value(1), QStringLiteral("36"));
        QCOMPARE(row.value(2), QStringLiteral("FS info_1"));
    }
};

QTEST_MAIN(TestLogsPage)
#include "tst_logspage.moc"
