// SPDX-License-Identifier: GPL-3.0-or-later
// The settings, maintenance and logs pages against the simulated BMU on
// 127.0.0.1: the frames that reach the device, and what the pages show of
// its answers.

#include "guitestutil.h"
#include "mainwindow.h"

#include "app/settingspage.h"
#include "link/frame.h"
#include "model/systemmodel.h"
#include "link/timings.h"
#include "link/widgets/tcp_comm.h"
#include "login.h"
#include "common/widgets/mymessagebox.h"
#include "sim/simserver.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <memory>
#include "tests/testdirs.h"

namespace {

using Shown = ShownBox;

// Renders bytes as upper-case hex pairs split by single spaces, so 0x01 0x10 becomes "01 10";
// every head that requests() matches must be written in this same form.
QString spaced(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }

} // namespace

// Each test talks over loopback to a SimServer that plays the three-towers scenario. init() gives
// every test a fresh server, login and window, already connected, and cleanup() tears them down in
// a fixed order.
class TestSettingsLink : public QObject
{
    Q_OBJECT

private:
    // Owned here: reset() closes the device side, which the tests use to lose the connection on
    // purpose.
    std::unique_ptr<SimServer> m_server;
    MainWindow *m_window = nullptr;
    Login *m_login = nullptr;
    // Boxes recorded by answerBoxes() or by a test's own auto-answer. Tests count and match these
    // instead of showing anything on screen.
    QList<Shown> m_boxes;
    // Every raw frame the simulator reports through requestReceived, in arrival order. init()
    // clears it, and writeWhoseOutcomeIsUnknown clears it again after its reconnect.
    QList<QByteArray> m_requests;
    // Copy of the shared Timings taken once for the whole run. Tests change operationWatchMs and
    // pollPeriodMs on Timings::current(), and cleanup() puts this copy back so no value leaks into
    // the next test.
    Timings m_savedTimings;

    template<typename T = QWidget>
    T *child(const QString &name) const { return namedChild<T>(m_window, name); }
    QLineEdit *edit(const QString &name) const { return child<QLineEdit>(name); }
    // A slot name that does not resolve fails the test. Because QVERIFY returns only from this
    // helper, the calling test still runs its next line.
    void invoke(const char *slot) { QVERIFY(QMetaObject::invokeMethod(m_window, slot)); }

    // Requests whose header starts with these bytes ("01 10 FE 46").
    QList<QByteArray> requests(const QString &head) const
    {
        QList<QByteArray> found;
        for (const QByteArray &r : m_requests) {
            // The match is on text, so a head may be any prefix, including one that runs into the
            // data bytes, as the log test does with the end date.
            if (spaced(r).startsWith(head))
                found << r;
        }
        return found;
    }
    // Needs the whole text to match exactly. Where only a prefix is known,
    // writeWhoseOutcomeIsUnknown walks m_boxes itself.
    bool boxShown(const QString &text) const
    {
        for (const Shown &s : m_boxes) {
            if (s.text == text)
                return true;
        }
        return false;
    }

private slots:
    void initTestCase() { m_savedTimings = Timings::current(); }

    // Builds a fresh simulated device and a window, connects them, and starts each test with empty
    // request and box lists.
    void init()
    {
        Scenario scenario;
        QString error;
        QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &scenario, &error),
                 qPrintable(error));
        m_server = std::make_unique<SimServer>(scenario, SimOptions(), QDateTime::currentDateTime());
        // Port 0 lets the system choose a free port, which port() reports later.
        QVERIFY(m_server->listen(0));
        m_requests.clear();
        // Connected before the window connects, so the very first request is captured.
        connect(m_server.get(), &SimServer::requestReceived, this, [this](const QByteArray &r) { m_requests << r; });

        m_boxes.clear();
        answerBoxes(&m_boxes);
        // A short watch by default. Tests that wait for a real acknowledgement raise it to 2000
        // ms.
        Timings::current().operationWatchMs = 20;
        m_login = new Login();
        m_window = new MainWindow(m_login);
        m_window->tickTimer()->stop();
        // Pins the window's clock to 2024-03-15 08:05:09. The clock frame then carries 18 03 0F 08
        // 05 09: year minus 2000 (24 = 0x18), month, day (15 = 0x0F), hours, minutes, seconds.
        m_window->setClock([] { return QDateTime(QDate(2024, 3, 15), QTime(8, 5, 9)); });

        // The spy exists before the connect call. If clientConnected already fired, the count is
        // non-zero; otherwise the test waits up to 2 s.
        QSignalSpy connected(m_server.get(), &SimServer::clientConnected);
        m_window->tcpComm()->connectToDevice(QStringLiteral("127.0.0.1"), m_server->port());
        QVERIFY(connected.count() > 0 || connected.wait(2000));
        // Drops boxes raised while connecting, so a test counts only its own.
        m_boxes.clear();
    }

    void cleanup()
    {
        Timings::current() = m_savedTimings;
        // Removes any custom auto-answer a test installed, including ones that capture the test's
        // locals.
        MyMessageBox::setAutoAnswer({});
        // The link lives without a parent for the whole run; here it goes with
        // its window, before the device closes the connection under it.
        delete m_window->tcpComm();
        // The window goes after its link and before the login it was built with; the server is
        // closed last.
        delete m_window;
        delete m_login;
        m_server.reset();
    }

    // Writes a configuration to the simulator, changes the page, then reads it back. The page must
    // then show what the device stored, not what was last typed.
    void configurationWriteThenRead()
    {
        // A firmware version on the update page lets Setup pass its version check.
        child<QLabel>(QStringLiteral("label_Update_RunningVersion"))->setText(QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));
        child<QComboBox>(QStringLiteral("comboBoxSetupInverter"))->setCurrentText(QStringLiteral("SMA_CML"));
        edit(QStringLiteral("CfgEthPort"))->setText(QStringLiteral("502"));
        edit(QStringLiteral("CfgEthIP"))->setText(QStringLiteral("192.168.12.131"));
        Timings::current().operationWatchMs = 2000; // the acknowledgement comes well inside it
        invoke("on_BtnSetup_clicked");
        QTRY_VERIFY(boxShown(QStringLiteral("Configuration write successfully.")));
        // Exactly one configuration write reached the device.
        QCOMPARE(requests(QStringLiteral("01 10 FE 46")).size(), 1);
        QCOMPARE(spaced(requests(QStringLiteral("01 10 FE 46")).at(0).mid(8, 16)),
                 QStringLiteral("03 00 F6 01 C0 A8 0C 83 FF FF FF 00 C0 A8 0C 01"));
        QTRY_COMPARE(requests(QStringLiteral("01 10 FE 05")).size(), 1); // the clock follows the acknowledgement
        // The pinned clock: 2024-03-15 08:05:09 as 18 03 0F 08 05 09.
        QCOMPARE(spaced(requests(QStringLiteral("01 10 FE 05")).at(0).mid(8, 6)), QStringLiteral("18 03 0F 08 05 09"));
        QVERIFY(!boxShown(QStringLiteral("Configuration write timeout")));

        // Page values that differ from the device's, so the read has to overwrite them.
        child<QComboBox>(QStringLiteral("comboBoxSetupInverter"))->setCurrentText(QStringLiteral("DEYE"));
        edit(QStringLiteral("CfgEthIP"))->setText(QStringLiteral("10.0.0.1"));
        invoke("on_Btn_Read_clicked");
        QTRY_VERIFY(boxShown(QStringLiteral("Configuration read successfully.")));
        // value(0) gives an empty array when no read arrived, so the compare fails instead of
        // reading out of range.
        QCOMPARE(requests(QStringLiteral("01 03 FE 46")).value(0),
                 Frame::requestWithCrc(QStringLiteral("01 03 FE 46 00 01 00 10")));
        QCOMPARE(child<QComboBox>(QStringLiteral("comboBoxSetupInverter"))->currentText(), QStringLiteral("SMA_CML"));
        QCOMPARE(edit(QStringLiteral("CfgEthIP"))->text(), QStringLiteral("192.168.12.131"));
        QCOMPARE(edit(QStringLiteral("CfgEthPort"))->text(), QStringLiteral("502"));
    }

    // A technician reads each box before closing it: the boxes stay open
    // while the device goes on answering. The configuration write, the clock
    // that follows it, a read and a log read all succeed.
    void setupThenReadAndLogsWithSlowBoxes()
    {
        // qWait runs the event loop while the "box" is open, so frames keep arriving underneath
        // it. The 400 ms outlasts the link's partial-frame time.
        MyMessageBox::setAutoAnswer([this](MyMessageBox *box) {
            m_boxes.append({box->iconKind(), box->text(), box->buttonTexts()});
            QTest::qWait(400); // longer than the partial-frame time
            return 2;
        });
        Timings::current().operationWatchMs = 2000;
        child<QLabel>(QStringLiteral("label_Update_RunningVersion"))->setText(QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));
        child<QComboBox>(QStringLiteral("comboBoxSetupInverter"))->setCurrentText(QStringLiteral("SMA_CML"));
        invoke("on_BtnSetup_clicked");
        QTRY_VERIFY(boxShown(QStringLiteral("Configuration write successfully.")));
        QTRY_COMPARE(requests(QStringLiteral("01 10 FE 05")).size(), 1);

        invoke("on_Btn_Read_clicked");
        // The read waits behind boxes of 400 ms each, hence the longer limit.
        QTRY_VERIFY_WITH_TIMEOUT(boxShown(QStringLiteral("Configuration read successfully.")), 5000);
        QVERIFY(!boxShown(QStringLiteral("Configuration read timeout")));

        QMap<QString, QVariant> map;
        map[QStringLiteral("BMS_parallel_number")] = 0;
        // A live-data map for slot 0 with parallel number 0; only tableWgt_BMS0 is checked
        // afterwards.
        m_window->data_receive_slot(0, map);
        child<QDateEdit>(QStringLiteral("dateEdit_Start"))->setDate(QDate::currentDate().addDays(-5));
        QTest::mouseClick(child<QPushButton>(QStringLiteral("Btn_Logs_Read")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(boxShown(QStringLiteral("Logs reading done!")), 15000);
        QVERIFY(child<QTableWidget>(QStringLiteral("tableWgt_BMS0"))->rowCount() > 0);
        // No box of the whole sequence may be an error, whatever its text.
        for (const Shown &b : m_boxes)
            QVERIFY2(b.kind != QLatin1String("error"), qPrintable(b.text));
    }

    // Product information, serial number and SOC/SOH calibration, each checked on the simulator's
    // side or by reading back.
    void productInformationSerialNumberAndSoc()
    {
        invoke("on_btnReadProdInfo_clicked");
        // The table always has 17 rows once a record is shown.
        QTRY_COMPARE(child<QTableWidget>(QStringLiteral("tabWidProdInfo"))->rowCount(), 17);
        QCOMPARE(requests(QStringLiteral("01 03 FE 48 00 01 00 60")).size(), 1);

        edit(QStringLiteral("lineEdit_SN"))->setText(QStringLiteral("SN123"));
        invoke("on_Btn_Write_SN_clicked");
        QTRY_COMPARE(m_server->model().serialNumber(), QStringLiteral("SN123"));
        // Bytes 6 and 7 hold the length 00 05, followed by "SN123" in ASCII: 53 4E 31 32 33.
        QCOMPARE(spaced(requests(QStringLiteral("01 10 FE 40")).at(0).mid(6, 7)), QStringLiteral("00 05 53 4E 31 32 33"));

        edit(QStringLiteral("lineEdit_SOC"))->setText(QStringLiteral("95"));
        edit(QStringLiteral("lineEdit_SOH"))->setText(QStringLiteral("100"));
        invoke("on_Btn_SOC_Cali_clicked");
        QTRY_COMPARE(requests(QStringLiteral("01 10 00 0B")).size(), 1);
        edit(QStringLiteral("lineEdit_SOH"))->clear();
        invoke("on_Btn_SOC_Read_clicked");
        // 100 was written as 1000 (tenths), and the read shows the raw value.
        QTRY_COMPARE(edit(QStringLiteral("lineEdit_SOH"))->text(), QStringLiteral("1000"));
        const int soc = edit(QStringLiteral("lineEdit_SOC"))->text().toInt();
        // 95 becomes 950 on the wire. The simulator may have moved it since, so a window of ±10 is
        // accepted.
        QVERIFY2(soc >= 940 && soc <= 960, qPrintable(edit(QStringLiteral("lineEdit_SOC"))->text()));
    }

    void monitorEchoesTheNextFrame()
    {
        edit(QStringLiteral("lineEdit_pBtn_monitoring"))->setText(QStringLiteral("01 03 FE 09 00 01 00 02"));
        invoke("on_pBtn_monitoring_clicked");
        auto *box = child<QTextEdit>(QStringLiteral("textEdit_monitoring"));
        // The answer is shown as unspaced hex after "Receive: ".
        QTRY_VERIFY(box->toPlainText().contains(QStringLiteral("Receive: 0103FE09")));
        // The send line is the typed text with the CRC AB19 appended, without a space.
        QVERIFY(box->toPlainText().startsWith(QStringLiteral("Send: 01 03 FE 09 00 01 00 02AB19")));
    }

    // Connected, no live cycle yet: Setup says on the settings page what it
    // needs; Read on that page gets it (live data for one cycle), and the
    // inverter of the live data fills the page; Setup then writes.
    void setupBeforeAnyLiveCycle()
    {
        Timings::current().operationWatchMs = 2000;
        auto *status = child<QLabel>(QStringLiteral("label_SettingsStatus"));
        // With no firmware version known, Setup refuses: one box, the same text on the status
        // line, and no write.
        invoke("on_BtnSetup_clicked");
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).text, QStringLiteral("Please click 'Read' to get the BMS firmware version"));
        QCOMPARE(status->text(), m_boxes.at(0).text);
        QVERIFY(requests(QStringLiteral("01 10 FE 46")).isEmpty());

        invoke("on_Btn_Read_clicked");
        // Read without a version turns on live data through the checked Btn_Info_Renew.
        QVERIFY(child<QPushButton>(QStringLiteral("Btn_Info_Renew"))->isChecked());
        QVERIFY2(status->text().contains(QStringLiteral("firmware version")), qPrintable(status->text()));
        // The status line changes once a live cycle brings the version, which can take several
        // poll periods.
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QStringLiteral("Firmware version read:")), 10000);
        QVERIFY(!child<QLabel>(QStringLiteral("label_Update_RunningVersion"))->text().isEmpty());
        // The inverter comes from the live data, not from a configuration read.
        QCOMPARE(child<QComboBox>(QStringLiteral("comboBoxSetupInverter"))->currentText(), QStringLiteral("SMA_CML"));

        m_boxes.clear();
        invoke("on_BtnSetup_clicked");
        QTRY_VERIFY(boxShown(QStringLiteral("Configuration write successfully.")));
        QCOMPARE(requests(QStringLiteral("01 10 FE 46")).size(), 1);
    }

    // Setup refused for want of the firmware version: once live data bring
    // it, the red line gives way (it stayed, stale, after a reconnect and
    // live cycles).
    void refusedSetupLineGoesWhenTheVersionComes()
    {
        auto *status = child<QLabel>(QStringLiteral("label_SettingsStatus"));
        invoke("on_BtnSetup_clicked");
        QCOMPARE(status->text(), QStringLiteral("Please click 'Read' to get the BMS firmware version"));
        // Clicking toggles the button on, which starts live cycles.
        child<QPushButton>(QStringLiteral("Btn_Info_Renew"))->click();
        QVERIFY(child<QPushButton>(QStringLiteral("Btn_Info_Renew"))->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QStringLiteral("Firmware version read:")), 10000);
        // The red colour of the refusal is gone from the style sheet.
        QVERIFY(!status->styleSheet().contains(QStringLiteral("#c62828")));

        // The note names this device's version: a new connection clears it.
        const Scenario scenario = m_server->model().scenario();
        m_server.reset();
        QTRY_VERIFY(!m_window->tcpComm()->isConnected());
        m_server = std::make_unique<SimServer>(scenario, SimOptions(), QDateTime::currentDateTime());
        QVERIFY(m_server->listen(0));
        m_window->tcpComm()->connectToDevice(QStringLiteral("127.0.0.1"), m_server->port());
        // connectToDevice already reports a connection when it returns, so no wait is needed here.
        QVERIFY(m_window->tcpComm()->isConnected());
        QVERIFY2(status->isHidden(), qPrintable(status->text()));
    }

    // Live data alone fills the inverter the system has: the page never
    // opens with "UNKNOWN" while the information page knows better.
    void inverterOfTheLiveData()
    {
        // Faster poll cycles keep the 10 s waits short.
        Timings::current().pollPeriodMs = 500; // cycles come quickly
        auto *combo = child<QComboBox>(QStringLiteral("comboBoxSetupInverter"));
        QCOMPARE(combo->currentText(), QStringLiteral("UNKNOWN"));
        // Checking the button starts live cycles without emitting a click.
        child<QPushButton>(QStringLiteral("Btn_Info_Renew"))->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(combo->currentText(), QStringLiteral("SMA_CML"), 10000);
        // A choice of the user stays over the next cycles.
        combo->setCurrentText(QStringLiteral("DEYE"));
        const int cycles = m_window->model()->lastCycle().number;
        // Waits for at least one more completed cycle after the user's choice.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->model()->lastCycle().number > cycles, 10000);
        QCOMPARE(combo->currentText(), QStringLiteral("DEYE"));
    }

    // The device goes away after it received a write and before it answered:
    // one box keeps "Communication interrupted!" and says the outcome is
    // unknown and what to do; the page marks the values as not confirmed.
    void writeWhoseOutcomeIsUnknown()
    {
        // A device that answers 400 ms late.
        delete m_window->tcpComm();
        // The window and server from init() are replaced; m_login is reused, and cleanup() deletes
        // the new window.
        delete m_window;
        m_server.reset();
        Scenario scenario;
        QString error;
        QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &scenario, &error),
                 qPrintable(error));
        SimOptions slow;
        slow.delayMs = 400;
        // delayMs 400 holds each answer back, leaving time to drop the device after it received
        // the write.
        m_server = std::make_unique<SimServer>(scenario, slow, QDateTime::currentDateTime());
        QVERIFY(m_server->listen(0));
        // A new server needs its own connection to record requests.
        connect(m_server.get(), &SimServer::requestReceived, this, [this](const QByteArray &r) { m_requests << r; });
        m_window = new MainWindow(m_login);
        m_window->tickTimer()->stop();
        QSignalSpy connected(m_server.get(), &SimServer::clientConnected);
        m_window->tcpComm()->connectToDevice(QStringLiteral("127.0.0.1"), m_server->port());
        QVERIFY(connected.count() > 0 || connected.wait(2000));
        m_boxes.clear();
        // Requests and boxes from the connection phase are dropped so the counts below start at
        // zero.
        m_requests.clear();
        // Which widget each box keeps clear of (the box covered the red line beside Read and Setup).
        QList<const QWidget *> keptClear;
        // Also records which widget each box keeps clear of. keptClear is a local captured by
        // reference.
        MyMessageBox::setAutoAnswer([this, &keptClear](MyMessageBox *box) {
            m_boxes.append({box->iconKind(), box->text(), box->buttonTexts()});
            keptClear << box->keptClearOf();
            return 2;
        });

        Timings::current().operationWatchMs = 2000;
        child<QLabel>(QStringLiteral("label_Update_RunningVersion"))->setText(QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));
        child<QComboBox>(QStringLiteral("comboBoxSetupInverter"))->setCurrentText(QStringLiteral("SMA_CML"));
        edit(QStringLiteral("CfgEthIP"))->setText(QStringLiteral("192.168.12.140"));
        invoke("on_BtnSetup_clicked");
        // The write has reached the device, but its answer is still inside the 400 ms delay.
        QTRY_COMPARE(requests(QStringLiteral("01 10 FE 46")).size(), 1);
        m_server.reset(); // the device is gone before its acknowledgement

        QTRY_VERIFY(!m_boxes.isEmpty());
        // Gives a possible second box time to appear, so the single-box count below means
        // something.
        QTest::qWait(50); // a second box would come at once
        int interrupted = 0;
        for (const Shown &b : m_boxes) {
            if (b.text.startsWith(QStringLiteral("Communication interrupted!"))) {
                ++interrupted;
                QVERIFY2(b.text.contains(QStringLiteral("unknown")) && b.text.contains(QStringLiteral("Reconnect"))
                             && b.text.contains(QStringLiteral("Read")),
                         qPrintable(b.text));
            }
            // Losing the device must never be reported as a successful write.
            QVERIFY2(b.text != QStringLiteral("Configuration write successfully."), qPrintable(b.text));
        }
        QCOMPARE(interrupted, 1);
        QCOMPARE(m_boxes.size(), 1);
        auto *status = child<QLabel>(QStringLiteral("label_SettingsStatus"));
        QVERIFY2(status->text().contains(QStringLiteral("unknown")), qPrintable(status->text()));
        // The one box kept clear of the status line and of nothing else.
        QCOMPARE(keptClear, QList<const QWidget *>{status});
        QVERIFY(m_window->settingsPage()->isMarked(edit(QStringLiteral("CfgEthIP"))));
        // The typed address stays, marked as sent but not confirmed.
        QCOMPARE(edit(QStringLiteral("CfgEthIP"))->text(), QStringLiteral("192.168.12.140")); // kept, marked as sent
        // Restores the shared recorder before returning, since the lambda above refers to a local
        // that is about to go.
        answerBoxes(&m_boxes);
    }

    // Product information read from the device is greyed when the device is lost.
    void productInformationGreyedWhenTheDeviceIsLost()
    {
        invoke("on_btnReadProdInfo_clicked");
        auto *table = child<QTableWidget>(QStringLiteral("tabWidProdInfo"));
        QTRY_COMPARE(table->rowCount(), 17);
        QVERIFY(table->isEnabled());
        m_server.reset();
        // The table turns disabled once the connection drops, without any further command.
        QTRY_VERIFY(!table->isEnabled());
        QCOMPARE(table->rowCount(), 17); // kept for reference
        QVERIFY(table->toolTip().contains(QStringLiteral("last values read")));
    }

    void logsOfTheBmuAndOneTower()
    {
        Timings::current().operationWatchMs = 2000; // the link's answer time: the device answers well inside it
        QMap<QString, QVariant> map;
        map[QStringLiteral("BMS_parallel_number")] = 1;
        // Both slot 0 and slot 1 report one parallel unit, so the read covers tableWgt_BMS0 and
        // tableWgt_BMS1.
        m_window->data_receive_slot(0, map);
        m_window->data_receive_slot(1, map);
        const QDate today = QDate::currentDate();
        // A start 20 days back; the requests below are matched on the end date, which is today.
        child<QDateEdit>(QStringLiteral("dateEdit_Start"))->setDate(today.addDays(-20));

        QTest::mouseClick(child<QPushButton>(QStringLiteral("Btn_Logs_Read")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(boxShown(QStringLiteral("Logs reading done!")), 15000);
        QVERIFY(!m_window->isLogsReadRunning());

        // Builds today as the device expects it: year low byte, year high byte, month, day.
        // 2024-03-15 gives E8 07 03 0F, since 2024 = 0x07E8.
        const QString endDate = spaced(QByteArray::fromHex(
            QStringLiteral("%1%2%3%4")
                .arg(today.year() & 0xFF, 2, 16, QLatin1Char('0'))
                .arg(today.year() >> 8, 2, 16, QLatin1Char('0'))
                .arg(today.month(), 2, 16, QLatin1Char('0'))
                .arg(today.day(), 2, 16, QLatin1Char('0'))
                .toLatin1()));
        // One request to register FE 08 and one to 00 07, each carrying 03 and then the end date.
        QCOMPARE(requests(QStringLiteral("01 10 FE 08 00 01 00 05 03 ") + endDate).size(), 1);
        QCOMPARE(requests(QStringLiteral("01 10 00 07 00 01 00 05 03 ") + endDate).size(), 1);
        QVERIFY(child<QTableWidget>(QStringLiteral("tableWgt_BMS0"))->rowCount() > 0);
        QVERIFY(child<QTableWidget>(QStringLiteral("tableWgt_BMS1"))->rowCount() > 0);
        QVERIFY(m_window->logsProgressLabel()->text().startsWith(QStringLiteral("Logs reading done!")));
    }
};

// Builds the application object and runs each private slot as a test, with init() and cleanup()
// around each one.
QTEST_MAIN(TestSettingsLink)
#include "tst_settingslink.moc"
