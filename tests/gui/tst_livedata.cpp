// SPDX-License-Identifier: GPL-3.0-or-later
// The main window against a device: a bare local TCP server for the link
// states, and the in-process simulator for the whole road of live data.
#include "mainwindow.h"

#include "model/systemmodel.h"
#include "link/timings.h"
#include "live/widgets/bms_info.h"
#include "login.h"
#include "common/widgets/mymessagebox.h"
#include "sim/scenario.h"
#include "sim/simserver.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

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
        QVERIFY2(Scenario::fromFile(QStringLiteral(BMU_SOURCE_DIR "/sim/scenarios/three-towers.json"), &scenario, &error),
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
};

QTEST_MAIN(TestLiveData)
#include "tst_livedata.moc"
