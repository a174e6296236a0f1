// SPDX-License-Identifier: GPL-3.0-or-later
// The main window after the connection state, against the simulator: values
// greyed with their age when the device is lost or stops answering, the
// status line and link health, controls that need a device, and a reconnect
// to a system with fewer towers.

#include "guitestutil.h"
#include "link/linkengine_testaccess.h"

#include "connectionview.h"
#include "link/connectionstate.h"
#include "model/systemmodel.h"
#include "link/timings.h"
#include "live/widgets/bms_info.h"
#include "live/widgets/cellmap.h"
#include "live/widgets/celloverviewwindow.h"
#include "live/widgets/stalemark.h"
#include "login.h"
#include "sim/scenario.h"
#include "sim/simserver.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cmath>
#include <memory>
#include "tests/testdirs.h"

using State = ConnectionState::State;

namespace {

Scenario scenario(const char *name)
{
    Scenario s;
    QString error;
    if (!Scenario::fromFile(TestDirs::source("/sim/scenarios/%1.json").arg(QLatin1String(name)), &s, &error))
        qFatal("%s", qPrintable(error));
    return s;
}

/// Passes bytes between the link and the simulator; muted, it drops every
/// answer: a device that is still connected but no longer answers.
class Relay : public QObject
{
public:
    explicit Relay(quint16 upstreamPort)
        : m_port(upstreamPort)
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("relay cannot listen");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client = m_server.nextPendingConnection();
            m_upstream = new QTcpSocket(this);
            connect(m_client, &QTcpSocket::readyRead, this, [this] { m_upstream->write(m_client->readAll()); });
            connect(m_upstream, &QTcpSocket::readyRead, this, [this] {
                const QByteArray bytes = m_upstream->readAll();
                if (!muted)
                    m_client->write(bytes);
            });
            m_upstream->connectToHost(QHostAddress::LocalHost, m_port);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    bool muted = false;

private:
    quint16 m_port;
    QTcpServer m_server;
    QTcpSocket *m_client = nullptr;
    QTcpSocket *m_upstream = nullptr;
};

/// Pearson correlation of the luminance of two pictures of the same size; 0 when either is flat.
double correlation(const QImage &a, const QImage &b)
{
    const int n = a.width() * a.height();
    if (n == 0 || a.size() != b.size())
        return 0;
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const double va = qGray(a.pixel(x, y));
            const double vb = qGray(b.pixel(x, y));
            sa += va;
            sb += vb;
            saa += va * va;
            sbb += vb * vb;
            sab += va * vb;
        }
    }
    const double cov = sab - sa * sb / n;
    const double varA = saa - sa * sa / n;
    const double varB = sbb - sb * sb / n;
    return varA <= 0 || varB <= 0 ? 0 : cov / std::sqrt(varA * varB);
}

/// Mean luminance of a picture (0 black … 255 white).
double meanGrey(const QImage &a)
{
    const int n = a.width() * a.height();
    if (n == 0)
        return 0;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x)
            sum += qGray(a.pixel(x, y));
    }
    return sum / n;
}

/// The picture of w as its window draws it (effects of the cards around it included).
QImage drawn(QWidget *w)
{
    QWidget *window = w->window();
    const QImage all = window->grab().toImage();
    return all.copy(QRect(w->mapTo(window, QPoint(0, 0)), w->size()));
}

} // namespace

class TestConnectionView : public QObject
{
    Q_OBJECT

private:
    Login *m_login = nullptr;
    MainWindow *m_window = nullptr;
    QList<ShownBox> m_boxes;
    Timings m_saved;

    template<typename T = QWidget>
    T *child(const QString &name) const { return namedChild<T>(m_window, name); }
    ConnectionState *state() const { return m_window->tcpComm()->connectionState(); }
    QString statusLine() const { return child<QLabel>(QStringLiteral("lab_ConnectionStatus"))->text(); }
    QString healthLine() const { return child<QLabel>(QStringLiteral("lab_LinkHealth"))->text(); }
    bool stale(const QString &name) const { return StaleMark::isStale(child(name)); }

    void connectTo(quint16 port)
    {
        m_window->model()->setDevicePort(port);
        child<QLineEdit>(QStringLiteral("TcpServerIP"))->setText(QStringLiteral("127.0.0.1"));
        QTest::mouseClick(child<QPushButton>(QStringLiteral("Btn_Wifi")), Qt::LeftButton);
    }

    /// Connects, switches live data on and waits for the first complete cycle of towers towers.
    bool goLive(quint16 port, int towers)
    {
        connectTo(port);
        if (state()->state() != State::Connected)
            return false;
        QTest::mouseClick(child<QPushButton>(QStringLiteral("Btn_Info_Renew")), Qt::LeftButton);
        return QTest::qWaitFor([&] { return state()->state() == State::Live && m_window->towerCount() == towers; },
                               15000);
    }

    /// Every value of the information page, the gauges and buttons of towers 1..towers.
    QStringList valueNames(int towers) const
    {
        QStringList names{"label_Total_SOC", "wdt_Battery", "label_Power", "label_Inverter_Type",
                          "lineEdit_system_Status", "textBrowser", "label_SW", "label_BMU_SN"};
        for (int n = 1; n <= towers; ++n)
            names << QStringLiteral("wgt_BMS%1_Battery").arg(n) << QStringLiteral("pBtn_BMS%1").arg(n);
        return names;
    }

private slots:
    void initTestCase() { m_saved = Timings::current(); }

    void init()
    {
        Timings::current().unlockRereadMs = 50;
        Timings::current().connectWaitMs = 2000;
        m_boxes.clear();
        answerBoxes(&m_boxes);
        m_login = new Login();
        m_window = new MainWindow(m_login);
        m_window->tickTimer()->stop();
    }

    void cleanup()
    {
        // The link outlives the window (neither has a parent): end its connection here.
        m_window->tcpComm()->engine()->abortConnection();
        MyMessageBox::setAutoAnswer({});
        delete m_window;
        delete m_login;
        Timings::current() = m_saved;
    }

    // The device goes away: within one poll period every value from it is
    // greyed with its age, the open windows say so, and the status line says
    // when and what to do.
    void lostDeviceGreysEveryValue()
    {
        Timings::current().pollPeriodMs = 3000;
        auto sim = std::make_unique<SimServer>(scenario("three-towers"), SimOptions());
        QString error;
        QVERIFY2(sim->listen(0, &error), qPrintable(error));
        QVERIFY(goLive(sim->port(), 3));

        QTest::mouseClick(child<QPushButton>(QStringLiteral("pBtn_BMS2")), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(QStringLiteral("Btn_CellOverview")), Qt::LeftButton);
        BMS_Info *tower = m_window->bmsInfo(2);
        CellOverviewWindow *overview = m_window->cellOverview();
        for (const QString &name : valueNames(3))
            QVERIFY2(!stale(name), qPrintable(name));
        QVERIFY(!tower->isStale());
        QCOMPARE(tower->staleNote(), QString());
        QVERIFY(!overview->isStale());
        QVERIFY2(statusLine().startsWith(QStringLiteral("Live: last complete cycle at ")), qPrintable(statusLine()));
        QVERIFY2(healthLine().contains(QRegularExpression(QStringLiteral("RTT \\d+ ms"))), qPrintable(healthLine()));
        QVERIFY(healthLine().contains(QStringLiteral("CRC errors 0")));
        const QString soc = child<QLabel>(QStringLiteral("label_Total_SOC"))->text();

        sim.reset();
        QTRY_VERIFY_WITH_TIMEOUT(stale(QStringLiteral("label_Total_SOC")), Timings::current().pollPeriodMs);
        QCOMPARE(state()->state(), State::Lost);
        for (const QString &name : valueNames(3))
            QVERIFY2(stale(name), qPrintable(name));
        const QString lostAt = state()->lostAt().toString(QStringLiteral("HH:mm:ss"));
        QVERIFY2(child(QStringLiteral("label_Total_SOC"))->toolTip().startsWith(
                     QStringLiteral("Stale: device lost at %1. Last complete cycle at ").arg(lostAt)),
                 qPrintable(child(QStringLiteral("label_Total_SOC"))->toolTip()));
        // The last value stays readable: greyed, not erased.
        QCOMPARE(child<QLabel>(QStringLiteral("label_Total_SOC"))->text(), soc);
        QVERIFY(tower->isStale());
        QVERIFY(tower->staleNote().startsWith(QStringLiteral("Stale: device lost at %1.").arg(lostAt)));
        QVERIFY(overview->isStale());
        QVERIFY(overview->staleNote().startsWith(QStringLiteral("Stale: device lost at %1.").arg(lostAt)));
        QVERIFY2(statusLine().startsWith(QStringLiteral("Device lost at %1 (values from ").arg(lostAt)),
                 qPrintable(statusLine()));
        QVERIFY(statusLine().contains(QStringLiteral("Press connect to reconnect")));
        QVERIFY(!child(QStringLiteral("Btn_Logs_Read"))->isEnabled());
        QVERIFY(child(QStringLiteral("Btn_Logs_Read"))->toolTip().contains(QStringLiteral("lost at %1").arg(lostAt)));
    }

    // Six towers, one of them skipped by the BMU: when the device is lost,
    // the gauges, the SOC buttons, the fault text, the open tower window and
    // the cell overview keep their last values, greyed: each drawn as its
    // own picture faded, not blank, black or scrambled.
    void lostDeviceKeepsThePicturesFaded()
    {
        Timings::current().pollPeriodMs = 3000;
        auto sim = std::make_unique<SimServer>(scenario("six-towers"), SimOptions());
        QString error;
        QVERIFY2(sim->listen(0, &error), qPrintable(error));
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QVERIFY(goLive(sim->port(), 6));
        QTest::mouseClick(child<QPushButton>(QStringLiteral("pBtn_BMS2")), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(QStringLiteral("Btn_CellOverview")), Qt::LeftButton);
        BMS_Info *tower = m_window->bmsInfo(2);
        CellOverviewWindow *overview = m_window->cellOverview();
        QVERIFY(QTest::qWaitForWindowExposed(tower));
        auto *cells = tower->findChild<QTableWidget *>(QStringLiteral("tableWidget_cellsInfo"));
        QTRY_VERIFY(cells->rowCount() > 0);
        QTRY_COMPARE(overview->map()->towers().size(), 5);

        sim.reset();
        QTRY_COMPARE(state()->state(), State::Lost);
        QTRY_VERIFY(tower->isStale());

        QList<QWidget *> greyed;
        for (int n : {1, 2, 3, 5, 6}) {
            greyed << child(QStringLiteral("wgt_BMS%1_Battery").arg(n)) << child(QStringLiteral("pBtn_BMS%1").arg(n));
            QVERIFY(child<QPushButton>(QStringLiteral("pBtn_BMS%1").arg(n))->text().startsWith(QStringLiteral("SOC")));
        }
        greyed << child(QStringLiteral("textBrowser")) << child(QStringLiteral("label_Total_SOC"));
        for (const char *name : {"groupBox_BMSInfo", "groupBox_Cells", "groupBox_Message"})
            greyed << tower->findChild<QWidget *>(QLatin1String(name));
        greyed << overview->map();
        QVERIFY(!child<QLabel>(QStringLiteral("label_Total_SOC"))->text().isEmpty());
        QVERIFY(!tower->findChild<QLabel *>(QStringLiteral("lab_SOC_BMS"))->text().isEmpty());
        QVERIFY(cells->item(0, 2));
        QVERIFY(!child<QTextBrowser>(QStringLiteral("textBrowser"))->toPlainText().isEmpty());

        for (QWidget *w : qAsConst(greyed)) {
            const QString name = w->objectName();
            QVERIFY2(w->isVisible(), qPrintable(name));
            QVERIFY2(StaleMark::isStale(w), qPrintable(name));
            const QImage faded = drawn(w);
            // The same widget with the same values, not greyed: the picture to compare with.
            StaleMark::apply(w, false);
            const QImage plain = drawn(w);
            StaleMark::apply(w, true);
            const double r = correlation(faded, plain);
            QVERIFY2(r > 0.9, qPrintable(QStringLiteral("%1: correlation %2").arg(name).arg(r)));
            // Faded towards its card's light background, not darkened (the
            // tower window's Message card, in a scroll area, went dark grey).
            QVERIFY2(meanGrey(faded) >= meanGrey(plain) - 10,
                     qPrintable(QStringLiteral("%1: mean grey %2 faded, %3 plain").arg(name).arg(meanGrey(faded))
                                    .arg(meanGrey(plain))));
        }
        // The tower the BMU skips was never read: nothing to grey, its gauge stays.
        QVERIFY(!StaleMark::isStale(child(QStringLiteral("wgt_BMS4_Battery"))));
        QVERIFY(child(QStringLiteral("wgt_BMS4_Battery"))->isVisible());
    }

    // Connected, but the device stops answering: stale once the cycle is
    // late, nothing animates, the health counts the time-outs; answers again:
    // current again.
    void silentDeviceGoesStaleAndRecovers()
    {
        Timings::current().pollPeriodMs = 1500;
        Timings::current().operationWatchMs = 300;
        SimServer sim(scenario("one-tower"), SimOptions());
        QString error;
        QVERIFY2(sim.listen(0, &error), qPrintable(error));
        Relay relay(sim.port());
        QVERIFY(goLive(relay.port(), 1));
        QVERIFY(!stale(QStringLiteral("label_Total_SOC")));

        relay.muted = true;
        QTRY_VERIFY_WITH_TIMEOUT(stale(QStringLiteral("label_Total_SOC")), 10000);
        QCOMPARE(state()->state(), State::Live);
        QVERIFY(state()->isCycleOverdue());
        for (const QString &name : valueNames(1))
            QVERIFY2(stale(name), qPrintable(name));
        QVERIFY2(statusLine().contains(QStringLiteral("the device does not answer in time")), qPrintable(statusLine()));
        QVERIFY(child(QStringLiteral("Btn_Logs_Read"))->isEnabled()); // still connected

        // The arrows and the inverter flow stand still.
        for (int i = 0; i < 3; ++i)
            m_window->slot_myTimer_out();
        for (int i = 1; i <= 6; ++i)
            QVERIFY(child<QLabel>(QStringLiteral("label_current_%1").arg(i))->pixmap(Qt::ReturnByValue).isNull());
        QVERIFY(child(QStringLiteral("widget_comm"))->isHidden());

        QTRY_VERIFY_WITH_TIMEOUT(m_window->tcpComm()->engine()->health().timeouts > 0, 10000);
        QTRY_VERIFY(!healthLine().contains(QStringLiteral("Time-outs 0")));
        QVERIFY(m_window->tcpComm()->engine()->health().resends > 0);
        QVERIFY(!healthLine().contains(QStringLiteral("Resends 0")));

        relay.muted = false;
        QTRY_VERIFY_WITH_TIMEOUT(!stale(QStringLiteral("label_Total_SOC")), 15000);
        QVERIFY(!state()->isCycleOverdue());
        QVERIFY(statusLine().startsWith(QStringLiteral("Live: ")));
    }

    // A reconnect to a system with one tower after one with three: gauges,
    // tower buttons, log tabs, update targets and windows follow the new count.
    void reconnectToFewerTowers()
    {
        Timings::current().pollPeriodMs = 3000;
        auto three = std::make_unique<SimServer>(scenario("three-towers"), SimOptions());
        QString error;
        QVERIFY2(three->listen(0, &error), qPrintable(error));
        QVERIFY(goLive(three->port(), 3));
        auto *tabs = child<QTabWidget>(QStringLiteral("tabWidget"));
        auto *targets = child<QComboBox>(QStringLiteral("cBox_Update"));
        QTRY_COMPARE(tabs->count(), 4);
        QVERIFY(targets->findText(QStringLiteral("BMS3")) >= 0);
        QTest::mouseClick(child<QPushButton>(QStringLiteral("pBtn_BMS3")), Qt::LeftButton);
        QVERIFY(m_window->bmsInfo(3)->isVisible());

        three.reset();
        QTRY_COMPARE(state()->state(), State::Lost);
        QTRY_VERIFY(child(QStringLiteral("Btn_Wifi"))->isEnabled()); // the face follows, queued
        SimServer one(scenario("one-tower"), SimOptions());
        QVERIFY2(one.listen(0, &error), qPrintable(error));
        QVERIFY(goLive(one.port(), 1));

        QTRY_COMPARE(tabs->count(), 2);
        QCOMPARE(tabs->tabText(1), QStringLiteral("BMS1"));
        QVERIFY(!m_window->findChild<QWidget *>(QStringLiteral("tableWgt_BMS2")));
        QVERIFY(targets->findText(QStringLiteral("BMS1")) >= 0);
        QCOMPARE(targets->findText(QStringLiteral("BMS2")), -1);
        QCOMPARE(targets->findText(QStringLiteral("BMS3")), -1);
        for (int n = 1; n <= 6; ++n) {
            QCOMPARE(child(QStringLiteral("wgt_BMS%1_Battery").arg(n))->isHidden(), n > 1);
            QCOMPARE(child(QStringLiteral("pBtn_BMS%1").arg(n))->isHidden(), n > 1);
        }
        QVERIFY(!m_window->bmsInfo(3)->isVisible());
        QVERIFY(!m_window->model()->hasTower(3));
        QVERIFY(!stale(QStringLiteral("label_Total_SOC")));
        QVERIFY(!stale(QStringLiteral("pBtn_BMS1")));

        m_window->on_Btn_CellOverview_clicked();
        // The other system's towers are gone; its one tower shows once its map is in.
        QTRY_COMPARE(m_window->cellOverview()->findChild<CellMap *>()->towers().size(), 1);
        QCOMPARE(m_window->cellOverview()->findChild<CellMap *>()->towers().at(0).number, 1);
    }

    void controlsNeedADevice_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString &name : ConnectionView::deviceControlNames())
            QTest::newRow(qPrintable(name)) << name;
    }

    void controlsNeedADevice()
    {
        QFETCH(QString, name);
        QWidget *control = child(name);
        const QString own = control->property("deviceFreeToolTip").toString();
        QVERIFY(!control->isEnabled());
        QVERIFY2(control->toolTip().contains(QStringLiteral("Needs a connected device: connect first")),
                 qPrintable(control->toolTip()));
        // A page that enables it meanwhile is overruled.
        control->setEnabled(true);
        QVERIFY(!control->isEnabled());

        announceDevice(m_window);
        QVERIFY(control->isEnabled());
        QCOMPARE(control->toolTip(), own);

        emit m_window->tcpComm()->engine()->linkDisconnected();
        QVERIFY(!control->isEnabled());
        QVERIFY(control->toolTip().contains(QStringLiteral("which was lost at")));
        announceDevice(m_window);
        QVERIFY(control->isEnabled());
    }

    // A control the page itself switched off stays off when the device comes.
    void pageDisabledControlStaysOff()
    {
        announceDevice(m_window);
        QWidget *read = child(QStringLiteral("Btn_Read"));
        read->setEnabled(false);
        emit m_window->tcpComm()->engine()->linkDisconnected();
        announceDevice(m_window);
        QVERIFY(!read->isEnabled());
    }

    void readWithoutDeviceStartsNothing()
    {
        QTest::mouseClick(child<QPushButton>(QStringLiteral("Btn_Logs_Read")), Qt::LeftButton);
        QVERIFY(!m_window->isLogsReadRunning());
        QVERIFY(!m_window->operationTimer()->isActive());
    }

    void towerWindowWithoutDataSaysWhy()
    {
        QTest::mouseClick(child<QPushButton>(QStringLiteral("pBtn_BMS5")), Qt::LeftButton);
        BMS_Info *w = m_window->bmsInfo(5);
        QCOMPARE(w->staleNote(), QStringLiteral("No data from BMS5: connect to the device and switch live data on."));
        QVERIFY(!w->isStale()); // nothing to grey
        QVERIFY(statusLine().startsWith(QStringLiteral("Not connected: ")));
    }

    void healthCountsDamagedFrames()
    {
        announceDevice(m_window);
        QVERIFY(healthLine().contains(QStringLiteral("CRC errors 0")));
        QVERIFY(healthLine().startsWith(QStringLiteral("Last cycle none yet")));
        // The answer to a read of FE09 comes with a wrong CRC.
        m_window->tcpComm()->engine()->readScramblingState();
        testAccess(m_window->tcpComm()->engine()).feedBytes(QByteArray::fromHex("0103FE09000100021234" "19AB"));
        QTRY_VERIFY2(healthLine().contains(QStringLiteral("CRC errors 1")), qPrintable(healthLine()));
    }
};

QTEST_MAIN(TestConnectionView)
#include "tst_connectionview.moc"
