// SPDX-License-Identifier: GPL-3.0-or-later
// The main window against a device: a bare local TCP server for the link
// states, and the in-process simulator for the whole road of live data.
#include "mainwindow.h"

#include "model/systemmodel.h"
#include "link/timings.h"
#include "live/widgets/battery.h"
#include "live/widgets/bms_info.h"
#include "common/widgets/elidinglabel.h"
#include "app/connectionview.h"
#include "login.h"
#include "common/widgets/mymessagebox.h"
#include "sim/scenario.h"
#include "sim/simserver.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBrowser>
#include <QtTest>

#include <memory>
#include "tests/testdirs.h"

class TestLiveData : public QObject
{
    Q_OBJECT

private:
    Login *m_login = nullptr;
    MainWindow *m_window = nullptr;
    QStringList m_boxes; ///< "kind: text" of every message box shown

    template<typename T = QWidget>
    T *child(const char *name) const
    {
        T *w = m_window->findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no child %s", name);
        return w;
    }

    void connectTo(quint16 port)
    {
        m_window->model()->setDevicePort(port);
        child<QLineEdit>("TcpServerIP")->setText(QStringLiteral("127.0.0.1"));
        QTest::mouseClick(child<QPushButton>("Btn_Wifi"), Qt::LeftButton);
    }

private slots:
    void initTestCase()
    {
        Timings::current().unlockRereadMs = 50;
        Timings::current().connectWaitMs = 2000;
    }

    void init()
    {
        m_boxes.clear();
        MyMessageBox::setAutoAnswer([this](MyMessageBox *box) {
            m_boxes << box->iconKind() + QStringLiteral(": ") + box->text();
            return 2;
        });
        m_login = new Login();
        m_window = new MainWindow(m_login);
        m_window->tickTimer()->stop();
    }

    void cleanup()
    {
        MyMessageBox::setAutoAnswer({});
        delete m_window;
        delete m_login;
    }

    void toggleStartsAndStopsPollingOverTheLink()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        connectTo(server.serverPort());
        QVERIFY(server.waitForNewConnection(2000));
        QTcpSocket *peer = server.nextPendingConnection();
        QCOMPARE(m_boxes, QStringList{QStringLiteral("check: Connection is successful !")});
        QVERIFY(!child("Btn_Wifi")->isEnabled());
        QVERIFY(!child("TcpServerIP")->isEnabled());

        QSignalSpy refresh(m_window, &MainWindow::refresh_Click);
        QTest::mouseClick(child<QPushButton>("Btn_Info_Renew"), Qt::LeftButton);
        QVERIFY(child<QPushButton>("Btn_Info_Renew")->isChecked());
        QCOMPARE(refresh.count(), 1);
        QCOMPARE(refresh.at(0).at(0).toInt(), 1);
        // The handshake read of FE09 arrives at the device.
        QByteArray received;
        QTRY_VERIFY((received += peer->readAll()).size() >= 10);
        QCOMPARE(received.left(10), QByteArray::fromHex("0103FE0900010002AB19"));

        // The device goes away: the toggle drops, the connect button returns.
        peer->close();
        QTRY_VERIFY(child("Btn_Wifi")->isEnabled());
        QVERIFY(!child<QPushButton>("Btn_Info_Renew")->isChecked());
        QVERIFY(child("TcpServerIP")->isEnabled());
        QVERIFY(m_boxes.contains(QStringLiteral("error: Communication interrupted!")));
    }

    void refusedConnectionIsReported()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const quint16 port = server.serverPort();
        server.close();
        connectTo(port);
        QCOMPARE(m_boxes, QStringList{QStringLiteral("error: Connection failed! ip:127.0.0.1 , port: %1").arg(port)});
        QVERIFY(child("Btn_Wifi")->isEnabled());
    }

    void liveDataOfThreeTowersFromTheSimulator()
    {
        Scenario scenario;
        QString error;
        QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &scenario, &error),
                 qPrintable(error));
        // Every answer comes in two TCP writes: the link must put frames together again.
        SimOptions options;
        options.split = true;
        options.splitGapMs = 5;
        SimServer sim(scenario, options);
        QVERIFY(sim.listen(0, &error));
        connectTo(sim.port());
        QTest::mouseClick(child<QPushButton>("Btn_Info_Renew"), Qt::LeftButton);

        QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("pBtn_BMS3")->text().startsWith(QStringLiteral("SOC3:\n")), 10000);
        QCOMPARE(m_window->towerCount(), 3);
        QVERIFY(child<QLabel>("label_Total_SOC")->text().endsWith(QLatin1Char('%')));
        QVERIFY(!child<QLabel>("label_BAT_V")->text().isEmpty());
        QVERIFY(child<QLabel>("label_SW")->text().startsWith(QStringLiteral("FW: ")));
        QVERIFY(child<QSlider>("vSlider_BMS2")->value() > 0);
        QVERIFY(!child("wgt_BMS3_Battery")->isHidden());
        QVERIFY(child("wgt_BMS4_Battery")->isHidden());

        QTest::mouseClick(child<QPushButton>("pBtn_BMS2"), Qt::LeftButton);
        BMS_Info *tower = m_window->bmsInfo(2);
        QVERIFY(tower->isVisible());
        auto *table = tower->findChild<QTableWidget *>(QStringLiteral("tableWidget_cellsInfo"));
        QVERIFY(table->rowCount() > 0);
        QVERIFY(table->item(0, 2));
        tower->hide();

        // While linked, the tick animates the arrows and keeps the values.
        m_window->slot_myTimer_out();
        QVERIFY(!child<QLabel>("label_BAT_V")->text().isEmpty());
    }
    void sixTowersWithAnOfflineOne()
    {
        // Before the tower count is known: no tower buttons, no lone "/" of
        // the update figures.
        for (int n = 1; n <= 6; ++n)
            QVERIFY(child(qPrintable(QStringLiteral("pBtn_BMS%1").arg(n)))->isHidden());
        QVERIFY(child<QLabel>("lab_Update_Process")->text().isEmpty());

        Scenario scenario;
        QString error;
        QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/six-towers.json"), &scenario, &error),
                 qPrintable(error));
        auto sim = std::make_unique<SimServer>(scenario, SimOptions());
        QVERIFY(sim->listen(0, &error));
        connectTo(sim->port());
        QTRY_VERIFY(!child("Btn_Wifi")->isEnabled());
        // Connected, no data yet: the inverter link does not animate.
        m_window->slot_myTimer_out();
        QVERIFY(child("widget_comm")->isHidden());
        QVERIFY(child("label_Comm_Status")->isHidden());

        QTest::mouseClick(child<QPushButton>("Btn_Info_Renew"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("pBtn_BMS6")->text().startsWith(QStringLiteral("SOC6:\n")), 15000);
        // The first values after none are drawn at once: the gauges do not
        // climb from 0 (a 55 % gauge was drawn at 20 % for a moment).
        for (const char *name : {"wdt_Battery", "wgt_BMS6_Battery"}) {
            auto *first = child<Battery>(name);
            QVERIFY2(first->value() > 0 && first->currentValue() == first->value() && !first->isAnimating(),
                     qPrintable(QStringLiteral("%1: %2 drawn as %3").arg(QLatin1String(name)).arg(first->value())
                                    .arg(first->currentValue())));
        }
        // The update figures are one text beside their caption.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+ / \\d+$")).match(child<QLabel>("lab_Update_Process")->text()).hasMatch(),
                 qPrintable(child<QLabel>("lab_Update_Process")->text()));

        // Tower 4 is skipped by the BMU: drawn offline, not as an empty battery,
        // with a button of two lines like its neighbours.
        auto *gauge = child<Battery>("wgt_BMS4_Battery");
        QTRY_VERIFY_WITH_TIMEOUT(gauge->isOffline(), 5000);
        QVERIFY(!child<Battery>("wgt_BMS6_Battery")->isOffline());
        QVERIFY(gauge->toolTip().contains(QStringLiteral("offline")));
        auto *button = child<QPushButton>("pBtn_BMS4");
        QCOMPARE(button->text(), QStringLiteral("BMS4\noffline"));
        QVERIFY(button->toolTip().contains(QStringLiteral("offline")));
        QCOMPARE(button->sizeHint().height(), child<QPushButton>("pBtn_BMS1")->sizeHint().height());

        // The device's list names 4 and 6; tower 6 answers, and the page says why it is listed.
        const QString faults = child<QTextBrowser>("textBrowser")->toPlainText();
        QVERIFY2(faults.contains(QStringLiteral("Offline No: 4, 6")), qPrintable(faults));
        QVERIFY2(faults.contains(QStringLiteral("BMS6 answers, its values are live")), qPrintable(faults));
        QVERIFY2(!faults.contains(QStringLiteral("BMS4 answers")), qPrintable(faults));

        // Tenths keep one decimal, so that the numbers keep their width.
        const QRegularExpression tenths(QStringLiteral("^-?\\d+\\.\\d$"));
        for (const char *name : {"label_BAT_V", "label_Output_V", "label_Current"})
            QVERIFY2(tenths.match(child<QLabel>(name)->text()).hasMatch(), qPrintable(child<QLabel>(name)->text()));

        // Lost: every value stays (greyed by the connection view), none is blanked by the tick.
        sim.reset();
        QTRY_VERIFY(child("Btn_Wifi")->isEnabled());
        const QString voltage = child<QLabel>("label_BAT_V")->text();
        m_window->slot_myTimer_out();
        QCOMPARE(child<QLabel>("label_BAT_V")->text(), voltage);
        QVERIFY(!child<QLabel>("label_Max_T")->text().isEmpty());
        // What the last cycle said of the offline tower stays too.
        QVERIFY(gauge->isOffline());
        QVERIFY(m_window->bmsInfo(4)->findChild<Battery *>(QStringLiteral("Wgt_BMS_Battery"))->isOffline());

        // Back, live data off: still the last the tool learned of tower 4;
        // and so through the first cycle read after live data is on again.
        sim = std::make_unique<SimServer>(scenario, SimOptions());
        QVERIFY(sim->listen(0, &error));
        connectTo(sim->port());
        QTRY_VERIFY(!child("Btn_Wifi")->isEnabled());
        m_window->connectionView()->refresh();
        QVERIFY(gauge->isOffline());
        QTest::mouseClick(child<QPushButton>("Btn_Info_Renew"), Qt::LeftButton);
        m_window->connectionView()->refresh();
        QVERIFY(gauge->isOffline());
        QVERIFY(!child<Battery>("wgt_BMS1_Battery")->isOffline());
    }

    void statusLineElidedAt1024()
    {
        // The long text of a lost device on a 1024 x 600 screen: it ends in
        // "…" with the whole text in the tool tip, and the health line beside
        // it takes no more than its share.
        m_window->resize(1024, 600);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        auto *status = qobject_cast<ElidingLabel *>(m_window->connectionView()->statusLine());
        auto *health = qobject_cast<ElidingLabel *>(m_window->connectionView()->healthLine());
        QVERIFY(status && health);
        const QString longText = QStringLiteral("Device lost at 10:45:26 (values from 10:45:23). Press connect to "
                                                "reconnect; the tool does not retry by itself. ")
                                     .repeated(2);
        status->setText(longText);
        status->setToolTip(longText);
        QVERIFY(status->isElided());
        QVERIFY(status->displayedText().endsWith(QChar(0x2026)));
        QVERIFY(status->fontMetrics().horizontalAdvance(status->displayedText()) <= status->contentsRect().width());
        QCOMPARE(status->toolTip(), longText);
        QVERIFY(status->width() >= health->width());
        QVERIFY(health->width() <= health->parentWidget()->width() * 2 / 5 + 1);
        QVERIFY(health->geometry().right() <= health->parentWidget()->rect().right());
        QVERIFY(health->toolTip().startsWith(health->text()));
    }
};

QTEST_MAIN(TestLiveData)
#include "tst_livedata.moc"
