// SPDX-License-Identifier: GPL-3.0-or-later
// Every page shows the connected device's values or nothing: after a lost
// device the last values stay (greyed elsewhere), a new connection drops what
// the settings page read, and the first data of another device clear the
// information page, the tower windows, the cell overview and the log tables
// before that device's own values come.

#include "guitestutil.h"

#include "../core/rawmaps.h"
#include "live/widgets/bms_info.h"
#include "live/widgets/cellmap.h"
#include "live/widgets/celloverviewwindow.h"
#include "login.h"
#include "model/systemmodel.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTextBrowser>
#include <QtTest>

namespace {

// One log record of 2024-03-05 09:07:<second> with event code 1.
QString record(int second)
{
    return QStringLiteral("1803050907") + QStringLiteral("%1").arg(second, 2, 16, QLatin1Char('0')).toUpper()
        + QStringLiteral("010500") + QString(QStringLiteral("00")).repeated(23);
}

} // namespace

class TestDeviceChange : public QObject
{
    Q_OBJECT

private:
    Login *m_login = nullptr;
    MainWindow *m_window = nullptr;
    QList<ShownBox> m_boxes;

    template<typename T = QWidget>
    T *child(const QString &name) const { return namedChild<T>(m_window, name); }
    QString text(const QString &label) const { return child<QLabel>(label)->text(); }

    /// One poll cycle of a device with serial and towers, as the link face hands it on.
    void cycle(const QByteArray &serial, int towers)
    {
        emit m_window->tcpComm()->send_Data_ToInfo_from_TCP(0, RawMaps::bmuMap(towers, serial));
        for (int n = 1; n <= towers; ++n)
            emit m_window->tcpComm()->send_Data_ToInfo_from_TCP(n, RawMaps::towerMap(16, 4, 2));
        QTRY_COMPARE(m_window->model()->towerNumbers().size(), towers);
    }

private slots:
    void init()
    {
        m_boxes.clear();
        answerBoxes(&m_boxes);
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

    void anotherDeviceClearsEveryPage()
    {
        announceDevice(m_window);
        cycle("SN-A", 2);
        QTRY_COMPARE(text(QStringLiteral("label_BMU_SN")), QStringLiteral("SN-A"));
        QCOMPARE(text(QStringLiteral("label_Total_SOC")), QStringLiteral("55.9%"));
        QCOMPARE(child<QPushButton>(QStringLiteral("pBtn_BMS2"))->text(), QStringLiteral("SOC2:\n87%"));
        m_window->receive_Logs_slot(0, record(1));
        m_window->receive_Logs_slot(0, record(2));
        auto *bmuLog = child<QTableWidget>(QStringLiteral("tableWgt_BMS0"));
        QCOMPARE(bmuLog->rowCount(), 2);
        m_window->receive_pcsCfg_slot(QStringLiteral("0300F601C0A80C84FFFFFF00C0A80C01"), true);
        QCOMPARE(child<QComboBox>(QStringLiteral("comboBoxSetupInverter"))->currentText(), QStringLiteral("SMA_CML"));
        QCOMPARE(child<QLineEdit>(QStringLiteral("CfgEthIP"))->text(), QStringLiteral("192.168.12.132"));
        QTest::mouseClick(child<QPushButton>(QStringLiteral("pBtn_BMS2")), Qt::LeftButton);
        BMS_Info *tower = m_window->bmsInfo(2);
        auto *cells = tower->findChild<QTableWidget *>(QStringLiteral("tableWidget_cellsInfo"));
        QCOMPARE(cells->rowCount(), 6);

        // The device is lost: its values stay where they were (the pages grey them).
        emit m_window->tcpComm()->engine()->linkDisconnected();
        QCOMPARE(text(QStringLiteral("label_Total_SOC")), QStringLiteral("55.9%"));
        QCOMPARE(cells->rowCount(), 6);
        QCOMPARE(bmuLog->rowCount(), 2);

        // Connected again: whether it is the same device is not known yet, so
        // what the settings page read is dropped at once.
        announceDevice(m_window);
        QCOMPARE(child<QLineEdit>(QStringLiteral("CfgEthIP"))->text(), QStringLiteral("192.168.12.131"));
        QCOMPARE(child<QComboBox>(QStringLiteral("comboBoxSetupInverter"))->currentIndex(), 0);
        QCOMPARE(bmuLog->rowCount(), 2);

        // Its first map shows another serial number: nothing of SN-A is left.
        emit m_window->tcpComm()->send_Data_ToInfo_from_TCP(0, RawMaps::bmuMap(1, "SN-B"));
        QTRY_COMPARE(text(QStringLiteral("label_BMU_SN")), QStringLiteral("SN-B"));
        QCOMPARE(cells->rowCount(), 0);
        QVERIFY(tower->findChild<QLabel *>(QStringLiteral("lab_SOC_BMS"))->text().isEmpty());
        QCOMPARE(child<QPushButton>(QStringLiteral("pBtn_BMS2"))->text(), QStringLiteral("BMS2"));
        QCOMPARE(child<QSlider>(QStringLiteral("vSlider_BMS2"))->value(), 0);
        QCOMPARE(bmuLog->rowCount(), 0);
        QVERIFY(!child<QLabel>(QStringLiteral("label_LogsDevice"))->isHidden());
        QVERIFY(m_window->model()->logSources().isEmpty());
        m_window->on_Btn_CellOverview_clicked();
        QCOMPARE(m_window->cellOverview()->map()->towers().size(), 0);
        // The new device's own values.
        QCOMPARE(text(QStringLiteral("label_Total_SOC")), QStringLiteral("55.9%"));
        emit m_window->tcpComm()->send_Data_ToInfo_from_TCP(1, RawMaps::towerMap(16, 4, 3));
        QTRY_COMPARE(m_window->cellOverview()->map()->towers().size(), 1);
        QCOMPARE(m_window->cellOverview()->map()->towers().at(0).counts.modules, 3);
        tower->hide();
        m_window->cellOverview()->hide();
    }

    // The same device again keeps what was read from it.
    void sameDeviceKeepsItsData()
    {
        announceDevice(m_window);
        cycle("SN-A", 1);
        m_window->receive_Logs_slot(0, record(1));
        emit m_window->tcpComm()->engine()->linkDisconnected();
        announceDevice(m_window);
        cycle("SN-A", 1);
        QCOMPARE(child<QTableWidget>(QStringLiteral("tableWgt_BMS0"))->rowCount(), 1);
        QVERIFY(child<QLabel>(QStringLiteral("label_LogsDevice"))->isHidden());
        QCOMPARE(m_window->model()->logRowCount(), 1);
    }

    // Every change of the device the pages send is recorded, with its outcome from the link.
    void serviceActionsAreRecorded()
    {
        announceDevice(m_window);
        cycle("SN-A", 1);
        m_window->model()->setLogin(QStringLiteral("Partner"), QString());
        child<QLineEdit>(QStringLiteral("lineEdit_SOC"))->setText(QStringLiteral("50"));
        child<QLineEdit>(QStringLiteral("lineEdit_SOH"))->setText(QStringLiteral("97"));
        m_window->on_Btn_SOC_Cali_clicked();
        m_window->on_Btn_clearLogs_clicked();
        const QList<ServiceAction> actions = m_window->model()->actions();
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions.at(0).kind, ServiceAction::Kind::SocCalibration);
        QCOMPARE(actions.at(0).after.value(QStringLiteral("SOH")), QStringLiteral("97"));
        QCOMPARE(actions.at(0).role, QStringLiteral("Partner"));
        QCOMPARE(actions.at(0).identity.serialNumber, QStringLiteral("SN-A"));
        QCOMPARE(actions.at(1).kind, ServiceAction::Kind::LogClearing);
        // Their chains end through the link face: the outcome arrives queued.
        emit m_window->tcpComm()->chainEnded(LinkEngine::Chain::SocWrite, LinkEngine::Outcome::Done, -1);
        emit m_window->tcpComm()->chainEnded(LinkEngine::Chain::ClearLogs, LinkEngine::Outcome::TimedOut, -1);
        QTRY_COMPARE(m_window->model()->action(actions.at(1).id).outcome, ServiceAction::Outcome::TimedOut);
        QCOMPARE(m_window->model()->action(actions.at(0).id).outcome, ServiceAction::Outcome::Done);
    }
};

QTEST_MAIN(TestDeviceChange)
#include "tst_devicechange.moc"
