// SPDX-License-Identifier: GPL-3.0-or-later
// The update page: the checks of the update button, the operation timer,
// progress, the first-visit scan, the latest-version text, and a whole update
// from the page through the link to the simulator.

#include "guitestutil.h"
#include "mainwindow.h"

#include "model/systemmodel.h"
#include "link/timings.h"
#include "login.h"
#include "common/widgets/mymessagebox.h"
#include "sim/scenario.h"
#include "sim/simserver.h"
#include "update/firmwarefiles.h"
#include "update/widgets/update.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

namespace {

QByteArray randomBytes(int n, quint32 seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        b[i] = static_cast<char>(seed >> 24);
    }
    return b;
}

} // namespace

class TestUpdatePage : public QObject
{
    Q_OBJECT

private:
    MainWindow *m_window = nullptr;
    Login *m_login = nullptr;
    QTemporaryDir *m_dir = nullptr;
    QList<ShownBox> m_boxes;
    Timings m_savedTimings;

    template<typename T = QWidget>
    T *child(const char *name) const { return namedChild<T>(m_window, QLatin1String(name)); }
    QString updateText() const { return child<QTextEdit>("textEdit_Update")->toPlainText(); }

    QString writeImage(const QString &fields, const QByteArray &data)
    {
        const QString dir = m_dir->filePath("files");
        QDir().mkpath(dir);
        const QString base = fields + "-" + FirmwareFiles::crcText(data);
        QFile f(dir + "/" + base + ".bin");
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            qFatal("cannot write %s", qPrintable(f.fileName()));
        return base;
    }

private slots:
    void initTestCase() { m_savedTimings = Timings::current(); }

    void init()
    {
        m_boxes.clear();
        answerBoxes(&m_boxes);
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_login = new Login();
        m_window = new MainWindow(m_login);
        m_window->tickTimer()->stop();
        m_window->update()->setFirmwareDir(m_dir->filePath("files"));
    }

    void cleanup()
    {
        MyMessageBox::setAutoAnswer({});
        delete m_window;
        delete m_login;
        delete m_dir;
        Timings::current() = m_savedTimings;
    }

    void startNeedsARunningVersion()
    {
        announceDevice(m_window);
        QTest::mouseClick(child<QPushButton>("Btn_Update"), Qt::LeftButton);
        QCOMPARE(updateText(), QStringLiteral("Please click 'Read' to get the BMS firmware version"));
        QVERIFY(!m_window->operationTimer()->isActive());
    }

    void startSwitchesLiveDataOffAndWaits()
    {
        child<QLabel>("label_Update_RunningVersion")->setText(QStringLiteral("FW: 3.16A-1.21A PT: 12.0"));
        announceDevice(m_window); // linked
        child<QPushButton>("Btn_Info_Renew")->setChecked(true);
        QSignalSpy refresh(m_window, &MainWindow::refresh_Click);
        QTest::mouseClick(child<QPushButton>("Btn_Update"), Qt::LeftButton);
        QVERIFY(!child<QPushButton>("Btn_Info_Renew")->isChecked());
        QCOMPARE(refresh.size(), 1);
        QCOMPARE(refresh.at(0).at(0).toInt(), 0);
        QCOMPARE(updateText(), QStringLiteral("Start to update firmware."));
        QVERIFY(m_window->operationTimer()->isActive());
        QCOMPARE(m_window->operationTimer()->interval(), 2000);

        // Operation code 1: the timer starts the run; without system data it says so.
        m_window->slot_myTimer2_out();
        QVERIFY(!m_window->operationTimer()->isActive());
        QCOMPARE(updateText(), QStringLiteral("Start to update firmware.\n"
                                              "Please click the 'Read' to get the system inforation fistly."));
    }

    void firstVisitScansOnce()
    {
        QTest::mouseClick(child<QPushButton>("Btn_Manu_Update"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>("Btn_Manu_Update"), Qt::LeftButton);
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("warn"));
        QCOMPARE(m_boxes.at(0).text, "No firmware files in the directory,\r\n" + m_dir->filePath("files"));
        QCOMPARE(m_boxes.at(0).buttons, QStringList{QStringLiteral("OK")});
        QVERIFY(QDir(m_dir->filePath("files")).exists());
    }

    void latestVersionFollowsProductAndScan()
    {
        writeImage("D71UA-3.17-3", "abc");
        writeImage("D71PT-13.0-1", "de");
        QMap<QString, QVariant> bmu;
        bmu["Product_Type"] = QStringLiteral("Solvane");
        m_window->data_receive_slot(0, bmu);
        // Nothing scanned yet.
        QCOMPARE(child<QLabel>("label_Update_LatestVersion")->text(), QStringLiteral("FW: 0.0-0.0 PT: 0.0"));
        QTest::mouseClick(child<QPushButton>("Btn_Manu_Update"), Qt::LeftButton);
        QCOMPARE(child<QLabel>("label_Update_LatestVersion")->text(), QStringLiteral("FW: 3.17-0.0 PT: 13.0"));
        QVERIFY(m_boxes.isEmpty());
    }

    void progressOfEachPacket()
    {
        child<QProgressBar>("pBar_update")->setRange(0, 3);
        m_window->slot_updating(1, 206);
        QCOMPARE(child<QProgressBar>("pBar_update")->value(), 1);
        m_window->slot_updating(2, 206);
        QCOMPARE(child<QProgressBar>("pBar_update")->value(), 2);
        QCOMPARE(child<QProgressBar>("pBar_update_2")->value(), 2);
        const QStringList lines = child<QTextEdit>("textEdit_Update_2")->toPlainText().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QStringLiteral("Start Updating..."));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}:Sending data "
                                                  "package 2, size:206\\. $"))
                    .match(lines.at(1))
                    .hasMatch());
        QVERIFY(updateText().isEmpty());
    }

    void updateThroughTheLinkToTheSimulator()
    {
        Timings &t = Timings::current();
        t.unlockRereadMs = 20;
        t.operationWatchMs = 10;
        t.firmwareStepMs = 60;
        t.firmwareReadAckMs = 40;
        t.upgradeCommandMs = 40;

        const QByteArray ua = randomBytes(1000, 11);
        const QByteArray pt = randomBytes(400, 12);
        const QString uaName = writeImage("D71UA-3.17-3", ua);
        const QString ptName = writeImage("D71PT-13.0-1", pt);

        Scenario scenario;
        QString error;
        QVERIFY2(Scenario::fromFile(QStringLiteral(BMU_SOURCE_DIR "/sim/scenarios/three-towers.json"), &scenario, &error),
                 qPrintable(error));
        SimOptions options;
        options.firmwareDir = m_dir->filePath("received");
        options.loseFirmwareAckEvery = 4;
        SimServer sim(scenario, options);
        QVERIFY(sim.listen(0, &error));
        QSignalSpy saved(&sim, &SimServer::firmwareSaved);

        m_window->model()->setDevicePort(sim.port());
        child<QLineEdit>("TcpServerIP")->setText(QStringLiteral("127.0.0.1"));
        QTest::mouseClick(child<QPushButton>("Btn_Wifi"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>("Btn_Info_Renew"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>("label_Update_RunningVersion")->text().isEmpty(), 10000);

        child<QComboBox>("comBox_Update")->setCurrentText(QStringLiteral("All"));
        QTest::mouseClick(child<QPushButton>("Btn_Update"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(updateText().contains(QStringLiteral("All of firmwares are updated Successfully"))
                                     || updateText().contains(QStringLiteral("Update Fail")),
                                 20000);
        const QString updating = QStringLiteral("Updating\uFF1A");
        QCOMPARE(updateText(), QStringList({"Start to update firmware.", updating, uaName, "Update Successfully",
                                            "The current version is the latest one.",
                                            "The current version is the latest one.",
                                            "The current version is the latest one.", updating, ptName,
                                            "Update Successfully", "All of firmwares are updated Successfully"})
                                   .join('\n'));
        QCOMPARE(child<QProgressBar>("pBar_update")->maximum(), 3);
        QCOMPARE(child<QProgressBar>("pBar_update")->value(), 3);

        QCOMPARE(saved.size(), 2);
        QFile first(saved.at(0).at(0).toString());
        QFile second(saved.at(1).at(0).toString());
        QVERIFY(first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly));
        QVERIFY(first.readAll() == ua);
        QVERIFY(second.readAll() == pt);
        // Lost acknowledgements were resent, not reported.
        for (const ShownBox &b : m_boxes)
            QVERIFY2(b.kind != QStringLiteral("error"), qPrintable(b.text));
    }
};

QTEST_MAIN(TestUpdatePage)
#include "tst_updatepage.moc"
