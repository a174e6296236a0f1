// SPDX-License-Identifier: GPL-3.0-or-later
// Maintenance and settings pages of the main window: the frames each command
// sends, the inverter selector, the configuration watch with its time-out
// boxes, late answers and the clock set after a write, product information.

#include "guitestutil.h"
#include "mainwindow.h"

#include "app/settingspage.h"
#include "link/frame.h"
#include "link/linkengine.h"
#include "link/linkengine_testaccess.h"
#include "link/settingsframes.h"
#include "link/timings.h"
#include "link/widgets/tcp_comm.h"
#include "login.h"
#include "common/widgets/mymessagebox.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

namespace {

// Parses frame text into bytes, so signal arguments and expected frames can be compared byte for
// byte.
QByteArray bytes(const QString &hex) { return Frame::fromHexText(hex); }

using Shown = ShownBox;

} // namespace

// Runs the window with no device connected. Commands are seen through the others signal or the
// engine's frameWritten, and device answers are fed straight into the window's receive slots.
class TestSettingsPage : public QObject
{
    Q_OBJECT

private:
    MainWindow *m_window = nullptr;
    Login *m_login = nullptr;
    QList<Shown> m_boxes;
    // Copy of the shared Timings, restored in cleanup() after tests change operationWatchMs.
    Timings m_savedTimings;

    template<typename T = QWidget>
    T *child(const QString &name) const { return namedChild<T>(m_window, name); }
    QLineEdit *edit(const QString &name) const { return child<QLineEdit>(name); }
    QComboBox *inverter() const { return child<QComboBox>(QStringLiteral("comboBoxSetupInverter")); }
    void invoke(const char *slot) { QVERIFY(QMetaObject::invokeMethod(m_window, slot)); }

    // Built once on first use. Tests compare against it, and the clock frame carries it as 18 03
    // 0F 08 05 09.
    static const QDateTime &pinnedNow()
    {
        static const QDateTime at(QDate(2024, 3, 15), QTime(8, 5, 9));
        return at;
    }

    // The four network edits and their four labels, which must appear and disappear together.
    QStringList networkWidgets() const
    {
        return {QStringLiteral("CfgEthIP"), QStringLiteral("CfgEthPort"), QStringLiteral("CfgEthMask"),
                QStringLiteral("CfgEthGateway"), QStringLiteral("label_CfgEthIP"), QStringLiteral("label_CfgEthPort"),
                QStringLiteral("label_CfgEthMask"), QStringLiteral("label_CfgEthGateway")};
    }
    // isHidden reads each widget's own hidden flag, so the check works although the window is
    // never shown. A mix of shown and hidden aborts the whole run through qFatal, not just this
    // test.
    bool networkShown() const
    {
        int shown = 0;
        for (const QString &name : networkWidgets())
            shown += child(name)->isHidden() ? 0 : 1;
        if (shown != 0 && shown != 8)
            qFatal("network widgets half shown");
        return shown == 8;
    }

private slots:
    void initTestCase() { m_savedTimings = Timings::current(); }

    // No connection is made, so commands are only captured and answers are injected by hand.
    void init()
    {
        m_boxes.clear();
        answerBoxes(&m_boxes);
        m_login = new Login();
        m_window = new MainWindow(m_login);
        // Stopped so the timer does not fire while a test runs.
        m_window->tickTimer()->stop();
        m_window->setClock([] { return pinnedNow(); });
    }

    void cleanup()
    {
        Timings::current() = m_savedTimings;
        MyMessageBox::setAutoAnswer({});
        delete m_window;
        delete m_login;
    }

    // Every maintenance command leaves through others(label, frame with CRC).
    void maintenanceFrames_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("label");
        // Rows without a CRC in their expected frame are compared only on everything before the
        // last two bytes.
        QTest::addColumn<QString>("expected"); // whole frame; CRC included where the example gives it

        // The pinned clock, 2024-03-15 08:05:09.
        QTest::newRow("clock") << "on_Btn_setDateTime_clicked" << "setDataTime"
                               << "01 10 FE 05 00 01 00 06 18 03 0F 08 05 09";
        QTest::newRow("clear logs") << "on_Btn_clearLogs_clicked" << "ClearLogs"
                                    << "01 10 FE 09 00 01 00 04 DC BA 59 7B";
        QTest::newRow("soc read") << "on_Btn_SOC_Read_clicked" << "soc_read" << "01 03 00 0B 00 01 00 04";
        // 95 and 100 are scaled by ten: B6 03 = 0x03B6 = 950 and E8 03 = 1000, little-endian.
        QTest::newRow("soc write 95/100") << "on_Btn_SOC_Cali_clicked" << "soc_write"
                                          << "01 10 00 0B 00 01 00 06 B6 03 E8 03 57 13";
        // The text typed into lineEdit_2, sent with its CRC 0F 1B appended.
        QTest::newRow("typed frame") << "on_pushButton_2_clicked" << "Definition"
                                     << "01 03 FE 02 00 01 00 06 0F 1B";
    }

    void maintenanceFrames()
    {
        QFETCH(QString, slot);
        QFETCH(QString, label);
        QFETCH(QString, expected);
        // Every input is filled, so whichever slot the row names finds its value.
        edit(QStringLiteral("lineEdit_SOC"))->setText(QStringLiteral("95"));
        edit(QStringLiteral("lineEdit_SOH"))->setText(QStringLiteral("100"));
        edit(QStringLiteral("lineEdit_2"))->setText(QStringLiteral("01 03 FE 02 00 01 00 06"));

        QSignalSpy sent(m_window, &MainWindow::others);
        invoke(slot.toLatin1().constData());
        // One command emits exactly one others signal: argument 0 is the label, argument 1 the
        // frame text.
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent.at(0).at(0).toString(), label);
        const QByteArray frame = bytes(sent.at(0).at(1).toString());
        QVERIFY(Frame::crcValid(frame));
        const QByteArray want = bytes(expected);
        if (want.size() == frame.size())
            QCOMPARE(frame.toHex(' '), want.toHex(' '));
        else
            QCOMPARE(frame.left(frame.size() - 2).toHex(' '), want.toHex(' '));
    }

    void clockCommandShowsTheTimeItSends()
    {
        invoke("on_Btn_setDateTime_clicked");
        // The date-time field shows the very time put into the frame.
        QCOMPARE(child<QDateTimeEdit>(QStringLiteral("dateTimeEdit"))->dateTime(), pinnedNow());
    }

    void socCalibrationInstallsItsValidatorsOnTheFirstClick()
    {
        QLineEdit *soc = edit(QStringLiteral("lineEdit_SOC"));
        QLineEdit *soh = edit(QStringLiteral("lineEdit_SOH"));
        // No validator yet: it is installed on the first click.
        QVERIFY(!soc->validator());
        soc->setText(QStringLiteral("95.5")); // typed before the first click: still used
        soh->setText(QStringLiteral("100"));
        QSignalSpy sent(m_window, &MainWindow::others);
        invoke("on_Btn_SOC_Cali_clicked");
        // "95.5", typed before any validator, is still scaled: BB 03 = 0x03BB = 955.
        QCOMPARE(bytes(sent.at(0).at(1).toString()).mid(8, 2).toHex(' '), QByteArray("bb 03")); // 955

        for (QLineEdit *e : {soc, soh}) {
            auto *v = qobject_cast<const QIntValidator *>(e->validator());
            QVERIFY(v);
            QCOMPARE(v->bottom(), 0);
            QCOMPARE(v->top(), 1000);
        }
        soc->clear();
        QTest::keyClicks(soc, QStringLiteral("12.5"));
        // The int validator rejects the '.', so "12.5" typed key by key ends up as "125".
        QCOMPARE(soc->text(), QStringLiteral("125")); // only whole numbers from now on
        invoke("on_Btn_SOC_Cali_clicked");
        QCOMPARE(sent.count(), 2);
        // A second click leaves exactly one validator child, so nothing piles up.
        QCOMPARE(soc->findChildren<QIntValidator *>().size(), 1); // not replaced on each click
    }

    void socReplyIsShownUnscaled()
    {
        // B6 03 = 950 and E8 03 = 1000 are shown raw, without dividing by ten.
        m_window->receive_Logs_slot(500, QStringLiteral("B603E803"));
        QCOMPARE(edit(QStringLiteral("lineEdit_SOC"))->text(), QStringLiteral("950"));
        QCOMPARE(edit(QStringLiteral("lineEdit_SOH"))->text(), QStringLiteral("1000"));
        // The calibration write's acknowledgement carries no data and keeps the values.
        m_window->receive_Logs_slot(500, QString());
        QCOMPARE(edit(QStringLiteral("lineEdit_SOC"))->text(), QStringLiteral("950"));
        QCOMPARE(edit(QStringLiteral("lineEdit_SOH"))->text(), QStringLiteral("1000"));
    }

    void monitorPage()
    {
        edit(QStringLiteral("lineEdit_pBtn_monitoring"))->setText(QStringLiteral("01 03 FE 09 00 01 00 02"));
        auto *box = child<QTextEdit>(QStringLiteral("textEdit_monitoring"));
        invoke("on_pBtn_monitoring_clicked");
        // The send line is the typed text with the CRC AB19 appended, without a space.
        QCOMPARE(box->toPlainText(), QStringLiteral("Send: 01 03 FE 09 00 01 00 02AB19"));
        // This button clears the monitor text.
        invoke("on_pushButton_clicked");
        QVERIFY(box->toPlainText().isEmpty());
    }

    void inverterSelector()
    {
        QLineEdit *ip = edit(QStringLiteral("CfgEthIP"));
        QCOMPARE(inverter()->currentText(), QStringLiteral("UNKNOWN"));
        // With "UNKNOWN" the eight network widgets are hidden.
        QVERIFY(!networkShown());

        ip->clear();
        edit(QStringLiteral("CfgEthPort"))->clear();
        inverter()->setCurrentText(QStringLiteral("SMA_CML"));
        QVERIFY(networkShown());
        // The cleared IP and port are filled for SMA_CML, and the mask and gateway hold these
        // values.
        QCOMPARE(ip->text(), QStringLiteral("192.168.12.131"));
        QCOMPARE(edit(QStringLiteral("CfgEthPort"))->text(), QStringLiteral("502"));
        QCOMPARE(edit(QStringLiteral("CfgEthMask"))->text(), QStringLiteral("255.255.255.0"));
        QCOMPARE(edit(QStringLiteral("CfgEthGateway"))->text(), QStringLiteral("192.168.12.1"));

        ip->setText(QStringLiteral("10.0.0.7"));
        edit(QStringLiteral("CfgEthPort"))->setText(QStringLiteral("1502"));
        inverter()->setCurrentText(QStringLiteral("DEYE"));
        // DEYE hides the network widgets.
        QVERIFY(!networkShown());
        inverter()->setCurrentText(QStringLiteral("KACO/SMART1"));
        QVERIFY(networkShown());
        // Switching to another inverter that shows them keeps non-empty edited values.
        QCOMPARE(ip->text(), QStringLiteral("10.0.0.7")); // edited values stay
        QCOMPARE(edit(QStringLiteral("CfgEthPort"))->text(), QStringLiteral("1502"));
    }

    void configurationRead_data()
    {
        QTest::addColumn<QString>("cfg");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("message");
        QTest::newRow("SMA_CML") << "0300F601C0A80C83FFFFFF00C0A80C01" << "SMA_CML" << "502" << "192.168.12.131"
                                 << "Configuration read successfully.";
        QTest::newRow("unknown code keeps the fields") << "0900F601C0A80C84FFFFFF00C0A80C01" << "UNKNOWN" << "1502"
                                                      << "10.0.0.7" << "Read inverter code: 9";
    }

    void configurationRead()
    {
        QFETCH(QString, cfg);
        QFETCH(QString, name);
        QFETCH(QString, port);
        QFETCH(QString, ip);
        QFETCH(QString, message);
        // The page starts with distinct values so the test can see which ones the answer
        // overwrites.
        inverter()->setCurrentText(QStringLiteral("KACO/SMART1"));
        edit(QStringLiteral("CfgEthIP"))->setText(QStringLiteral("10.0.0.7"));
        edit(QStringLiteral("CfgEthPort"))->setText(QStringLiteral("1502"));

        // With true and a record, the slot takes the read path. The write tests call it with false
        // and no data.
        m_window->receive_pcsCfg_slot(cfg, true);
        QCOMPARE(inverter()->currentText(), name);
        QCOMPARE(edit(QStringLiteral("CfgEthPort"))->text(), port);
        QCOMPARE(edit(QStringLiteral("CfgEthIP"))->text(), ip);
        // Even an unknown code gives exactly one box, of kind "check", with an OK button only.
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("check"));
        QCOMPARE(m_boxes.at(0).text, message);
        QCOMPARE(m_boxes.at(0).buttons, QStringList{QStringLiteral("OK")});
    }

    // Without the firmware version Setup sends nothing and says so on the
    // settings page (its line and a box), not in the update page's text.
    void configurationWriteNeedsSystemData()
    {
        inverter()->setCurrentText(QStringLiteral("SMA_CML"));
        // Spies on the engine itself, so a write that skips the others signal would still be
        // counted.
        QSignalSpy written(m_window->tcpComm()->engine(), &LinkEngine::frameWritten);
        invoke("on_BtnSetup_clicked");
        QCOMPARE(written.count(), 0);
        const QString text = QStringLiteral("Please click 'Read' to get the BMS firmware version");
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("error"));
        QCOMPARE(m_boxes.at(0).text, text);
        auto *status = child<QLabel>(QStringLiteral("label_SettingsStatus"));
        QVERIFY(!status->isHidden());
        QCOMPARE(status->text(), text);
        // The refusal goes to the settings page, not to the update page's text.
        QVERIFY(child<QTextEdit>(QStringLiteral("textEdit_Update"))->toPlainText().isEmpty());
        QVERIFY(!m_window->operationTimer()->isActive());
    }

    // Code 0 ("UNKNOWN") is never written: Setup refuses it and marks the selector.
    void configurationWriteRefusesUnknownInverter()
    {
        // The version is set so that only the inverter check can refuse.
        child<QLabel>(QStringLiteral("label_Update_RunningVersion"))->setText(QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));
        QCOMPARE(inverter()->currentText(), QStringLiteral("UNKNOWN"));
        QSignalSpy written(m_window->tcpComm()->engine(), &LinkEngine::frameWritten);
        invoke("on_BtnSetup_clicked");
        QCOMPARE(written.count(), 0);
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("error"));
        QVERIFY2(m_boxes.at(0).text.contains(QStringLiteral("\"UNKNOWN\"")), qPrintable(m_boxes.at(0).text));
        QVERIFY(m_boxes.at(0).text.contains(QStringLiteral("Nothing was written")));
        QVERIFY(m_window->settingsPage()->isMarked(inverter()));
        inverter()->setCurrentText(QStringLiteral("DEYE"));
        // Choosing a real inverter clears the mark.
        QVERIFY(!m_window->settingsPage()->isMarked(inverter()));
    }

    void configurationWriteBytes()
    {
        inverter()->setCurrentText(QStringLiteral("SMA_CML"));
        edit(QStringLiteral("CfgEthPort"))->setText(QStringLiteral("502"));
        edit(QStringLiteral("CfgEthIP"))->setText(QStringLiteral("192.168.12.131"));
        // The page maps SMA_CML to the code "3".
        const QMap<QString, QString> config = m_window->pcsConfigFromPage();
        QCOMPARE(config.value(QStringLiteral("Inverter")), QStringLiteral("3"));
        QCOMPARE(bytes(SettingsFrames::pcsConfigData(config)).toHex(' '),
                 QByteArray("03 00 f6 01 c0 a8 0c 83 ff ff ff 00 c0 a8 0c 01"));
    }

    // A configuration the device cannot use is refused before anything is sent.
    void configurationWriteRefusesBadFields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("reason");
        // Reasons are matched as prefixes, and some also include the refused value in quotes.
        QTest::newRow("address 99.1.1") << "CfgEthIP" << "99.1.1" << "Invalid IP address \"99.1.1\"";
        QTest::newRow("address 0.0.0.0") << "CfgEthIP" << "0.0.0.0" << "Invalid IP address";
        QTest::newRow("address 1.2.3.300") << "CfgEthIP" << "1.2.3.300" << "Invalid IP address";
        QTest::newRow("port 70000") << "CfgEthPort" << "70000" << "Invalid port \"70000\"";
        QTest::newRow("port 0") << "CfgEthPort" << "0" << "Invalid port";
        QTest::newRow("port empty") << "CfgEthPort" << "" << "Invalid port";
        QTest::newRow("mask 255.0.255.0") << "CfgEthMask" << "255.0.255.0" << "Invalid subnet mask";
        QTest::newRow("empty gateway") << "CfgEthGateway" << "" << "Invalid gateway";
    }

    void configurationWriteRefusesBadFields()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, reason);
        // Version and inverter are valid, so the field under test is the only cause of the
        // refusal.
        child<QLabel>(QStringLiteral("label_Update_RunningVersion"))->setText(QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));
        inverter()->setCurrentText(QStringLiteral("SMA_CML"));
        edit(field)->setText(value);
        QSignalSpy written(m_window->tcpComm()->engine(), &LinkEngine::frameWritten);
        QSignalSpy sent(m_window, &MainWindow::others);
        // Set by the auto-answer below through the reference capture; it stays null if no box is
        // shown.
        const QWidget *keptClear = nullptr;
        MyMessageBox::setAutoAnswer([this, &keptClear](MyMessageBox *box) {
            m_boxes.append({box->iconKind(), box->text(), box->buttonTexts()});
            keptClear = box->keptClearOf();
            return 2;
        });
        invoke("on_BtnSetup_clicked");
        // Neither the engine nor the others signal carried anything.
        QCOMPARE(written.count(), 0);
        QCOMPARE(sent.count(), 0);
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("error"));
        QVERIFY2(m_boxes.at(0).text.startsWith(reason), qPrintable(m_boxes.at(0).text));
        QCOMPARE(edit(field)->text(), value); // the page keeps what the user typed
        // The box leaves the field in sight, and the field stays marked after the box until it is edited.
        QCOMPARE(keptClear, edit(field));
        QVERIFY(m_window->settingsPage()->isMarked(edit(field)));
        QVERIFY(child<QLabel>(QStringLiteral("label_SettingsStatus"))->text().startsWith(reason));
        // End only moves the cursor, so the mark stays.
        QTest::keyClick(edit(field), Qt::Key_End);
        QVERIFY(m_window->settingsPage()->isMarked(edit(field))); // moving the cursor is no edit
        // Ctrl+A selects all and 5 replaces it, which is a real edit and clears the mark.
        QTest::keyClick(edit(field), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit(field), Qt::Key_5);
        QCOMPARE(edit(field)->text(), QStringLiteral("5"));
        QVERIFY(!m_window->settingsPage()->isMarked(edit(field)));
    }

    // No answer within the watch: the link ends the request with its
    // time-out and the box says so. An answer after that is dropped by the
    // link: the time-out box never turns into a success box.
    void timeOutThenLateAnswer_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("timeout");
        QTest::addColumn<QByteArray>("late");
        // Late frames built with their CRC: the read carries the SMA_CML record, and the write
        // acknowledgement carries the header only.
        QTest::newRow("read") << "on_Btn_Read_clicked" << "Configuration read timeout"
                              << Frame::withCrc(QByteArray::fromHex("0103FE4600010010"
                                                                    "0300F601C0A80C83FFFFFF00C0A80C01"));
        QTest::newRow("write") << "on_BtnSetup_clicked" << "Configuration write timeout"
                               << Frame::withCrc(QByteArray::fromHex("0110FE4600010010"));
    }

    void timeOutThenLateAnswer()
    {
        QFETCH(QString, slot);
        QFETCH(QString, timeout);
        QFETCH(QByteArray, late);
        // A 30 ms watch lets the time-out come quickly, since nothing is connected to answer.
        Timings::current().operationWatchMs = 30;
        child<QLabel>(QStringLiteral("label_Update_RunningVersion"))->setText(QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));
        // The version and DEYE get Setup past both of its checks.
        inverter()->setCurrentText(QStringLiteral("DEYE"));
        QSignalSpy sent(m_window, &MainWindow::others);

        invoke(slot.toLatin1().constData());
        QVERIFY(!m_window->operationTimer()->isActive()); // the link watches, not the window
        // Waits for the link's time-out to raise its box.
        QTRY_COMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("error"));
        QCOMPARE(m_boxes.at(0).text, timeout);
        QCOMPARE(m_boxes.at(0).buttons, QStringList{QStringLiteral("OK")});

        // Hands the late frame to the engine after its request has already ended.
        testAccess(m_window->tcpComm()->engine()).feedBytes(late);
        // The late answer found no request waiting: the link drops it and settles with nothing outstanding.
        QTRY_VERIFY(testAccess(m_window->tcpComm()->engine()).settle());
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(sent.count(), 0); // a late write acknowledgement does not set the clock
    }

    void acknowledgedWriteInsideTheWatchSetsTheClock()
    {
        child<QLabel>(QStringLiteral("label_Update_RunningVersion"))->setText(QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));
        inverter()->setCurrentText(QStringLiteral("DEYE"));
        QSignalSpy sent(m_window, &MainWindow::others);
        invoke("on_BtnSetup_clicked");
        // An empty write acknowledgement inside the watch, passed with false.
        m_window->receive_pcsCfg_slot(QString(), false);
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("setDataTime"));
        // The clock frame carries the pinned time 18 03 0F 08 05 09.
        QCOMPARE(bytes(sent.at(0).at(1).toString()).mid(8, 6).toHex(' '), QByteArray("18 03 0f 08 05 09"));
        QCOMPARE(m_boxes.size(), 1);
        // Exactly one box: the success message.
        QCOMPARE(m_boxes.at(0).text, QStringLiteral("Configuration write successfully."));
    }

    void configurationAnswerLeavesAPendingLogReadAlone()
    {
        Timings::current().operationWatchMs = 5000;
        // Starting a log read arms the operation timer, which must survive the configuration
        // answer.
        QMetaObject::invokeMethod(m_window, "on_Btn_Logs_Read_clicked");
        QSignalSpy sent(m_window, &MainWindow::others);
        // A write acknowledgement arrives while the log read is pending.
        m_window->receive_pcsCfg_slot(QString(), false);
        QVERIFY(m_window->operationTimer()->isActive());
        // The acknowledged write sets the clock; the log read still waits for its request.
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("setDataTime"));
    }

    void productInformation_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QStringList>("values"); // rows 0, 1, 2, 11, 16

        // Ninety-six zero bytes; only the offsets set below carry values, and everything else
        // reads as zero.
        QByteArray full(96, '\0');
        // Bytes 1 to 3 are 24, 3, 15, giving 2024-03-15 in row 0.
        full[1] = 24, full[2] = 3, full[3] = 15;
        // Bytes 5 to 7 give 2024-06-01 in row 1.
        full[5] = 24, full[6] = 6, full[7] = 1;
        full[8] = char(0x40), full[9] = char(0xE2), full[10] = 0x01; // 123456 little-endian
        full[42] = 0x41, full[43] = 0x01;                            // 321
        full[58] = char(0xD2), full[59] = 0x04;                       // 1234
        // The device's dates (year - 2000, month, day) shown in full; a date never set says so.
        QTest::newRow("full") << full << QStringList{"2024-03-15", "2024-06-01", "123456", "321", "1234"};
        // Four bytes carry only the first date. The second date shows "not set", and the numbers
        // beyond the end read as 0.
        QTest::newRow("short record") << QByteArray::fromHex("0018030F")
                                      << QStringList{"2024-03-15", "not set", "0", "0", "0"};
    }

    void productInformation()
    {
        QFETCH(QByteArray, record);
        QFETCH(QStringList, values);
        // The slot takes upper-case hex text, not bytes.
        m_window->receive_productData_slot(QString::fromLatin1(record.toHex().toUpper()));
        auto *table = child<QTableWidget>(QStringLiteral("tabWidProdInfo"));
        // Three columns and 17 rows, whatever the record's length.
        QCOMPARE(table->columnCount(), 3);
        QCOMPARE(table->rowCount(), 17);
        QStringList headers;
        for (int c = 0; c < 3; ++c)
            headers << table->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, (QStringList{"Name", "Value", "Unit"}));
        const int rows[] = {0, 1, 2, 11, 16};
        for (int i = 0; i < 5; ++i)
            QCOMPARE(table->item(rows[i], 1)->text(), values.at(i));
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("Manufacturing date"));
        QCOMPARE(table->item(2, 2)->text(), QStringLiteral("Wh"));
        QCOMPARE(table->item(11, 0)->text(), QStringLiteral("Cycle count"));
        QCOMPARE(table->item(16, 0)->text(), QStringLiteral("Ohmic resistance"));
        QCOMPARE(table->item(16, 2)->text(), QStringLiteral("uOhm"));
        QCOMPARE(table->item(11, 2)->text(), QString()); // a count has no unit ("T" said nothing)
        // Row 6 has no unit either.
        QCOMPARE(table->item(6, 2)->text(), QString());
        // Values and units fit whole, the names fill the rest of the frame.
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(1), QHeaderView::ResizeToContents);
        // Freshly read values leave the table enabled.
        QVERIFY(table->isEnabled());
    }

    void productInformationIsReadAfterAShortWait()
    {
        QSignalSpy written(m_window->tcpComm()->engine(), &LinkEngine::frameWritten);
        invoke("on_btnReadProdInfo_clicked");
        // The request is not sent at once: the operation timer runs first, set to 20 ms.
        QVERIFY(m_window->operationTimer()->isActive());
        QCOMPARE(m_window->operationTimer()->interval(), 20);
        // Nothing has reached the engine before the timer fires.
        QVERIFY(written.isEmpty());
        QTRY_VERIFY(!m_window->operationTimer()->isActive());
        QCOMPARE(written.count(), 1);
        // One read of 0x60 = 96 bytes from FE 48.
        QCOMPARE(written.at(0).at(0).toByteArray(), Frame::requestWithCrc(QStringLiteral("01 03 FE 48 00 01 00 60")));
        // Sending the request raises no box.
        QVERIFY(m_boxes.isEmpty());
    }

    // Commands the page hands to the link directly rather than as a frame text.
    void directCommands()
    {
        QSignalSpy written(m_window->tcpComm()->engine(), &LinkEngine::frameWritten);
        // Read writes at once, unlike the delayed product information read.
        invoke("on_Btn_Read_clicked");
        QCOMPARE(written.count(), 1);
        QCOMPARE(written.at(0).at(0).toByteArray(), Frame::requestWithCrc(QStringLiteral("01 03 FE 46 00 01 00 10")));

        child<QLabel>(QStringLiteral("label_Update_RunningVersion"))->setText(QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));
        inverter()->setCurrentText(QStringLiteral("KACO/SMART1"));
        edit(QStringLiteral("CfgEthPort"))->setText(QStringLiteral("502"));
        edit(QStringLiteral("CfgEthIP"))->setText(QStringLiteral("192.168.12.131"));
        invoke("on_BtnSetup_clicked");
        QCOMPARE(written.count(), 2);
        const QByteArray write = written.at(1).at(0).toByteArray();
        QVERIFY(Frame::crcValid(write));
        QCOMPARE(write.left(8).toHex(' '), QByteArray("01 10 fe 46 00 01 00 10"));
        // 04 is KACO/SMART1, followed by F6 01 = 502 and 192.168.12.131.
        QCOMPARE(write.mid(8, 8).toHex(' '), QByteArray("04 00 f6 01 c0 a8 0c 83"));

        edit(QStringLiteral("lineEdit_SN"))->setText(QStringLiteral("SN123"));
        invoke("on_Btn_Write_SN_clicked");
        QCOMPARE(written.count(), 3);
        // Length 00 05, then "SN123" as 53 4E 31 32 33.
        QCOMPARE(written.at(2).at(0).toByteArray(),
                 Frame::requestWithCrc(QStringLiteral("01 10 FE 40 00 01 00 05 53 4E 31 32 33")));

        edit(QStringLiteral("lineEdit_pBtn_monitoring"))->setText(QStringLiteral("01 03 FE 09 00 01 00 02"));
        invoke("on_pBtn_monitoring_clicked");
        QCOMPARE(written.count(), 4);
        // The typed bytes plus the CRC AB19.
        QCOMPARE(written.at(3).at(0).toByteArray(), QByteArray::fromHex("0103FE0900010002AB19"));
    }
};

// Builds the application object and runs each private slot, data-driven ones once per row, with
// init() and cleanup() around each run.
QTEST_MAIN(TestSettingsPage)
#include "tst_settingspage.moc"
