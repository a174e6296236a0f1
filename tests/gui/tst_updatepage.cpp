// SPDX-License-Identifier: GPL-3.0-or-later
// The update page: the checks of the update button, the operation timer,
// progress in numbers and words, the first-visit scan, the latest-version
// text and the folder watch, the Read button, live data after a run, and whole
// updates from the page through the link to the simulator (one ending well,
// one losing the device after the last packet).

#include "guitestutil.h"
#include "mainwindow.h"
#include "stylesheet.h"

#include "model/systemmodel.h"
#include "link/timings.h"
#include "login.h"
#include "common/widgets/mymessagebox.h"
#include "sim/scenario.h"
#include "sim/simserver.h"
#include "update/firmwarefiles.h"
#include "update/widgets/update.h"
#include "link/widgets/tcp_comm.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>
#include "tests/testdirs.h"

namespace {

const QString kBmuRestart = QStringLiteral("The BMU runs the new image after a restart or a bank switch; until then "
                                           "the running version shows the old one.");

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

    void connectTo(const SimServer &sim)
    {
        m_window->model()->setDevicePort(sim.port());
        child<QLineEdit>("TcpServerIP")->setText(QStringLiteral("127.0.0.1"));
        QTest::mouseClick(child<QPushButton>("Btn_Wifi"), Qt::LeftButton);
        QTRY_VERIFY(m_window->tcpComm()->isConnected());
    }

    static void shortTimings()
    {
        Timings &t = Timings::current();
        t.unlockRereadMs = 20;
        t.operationWatchMs = 10;
        t.firmwareStepMs = 60;
        t.firmwareReadAckMs = 40;
        t.upgradeCommandMs = 40;
    }

    static Scenario threeTowers()
    {
        Scenario scenario;
        QString error;
        if (!Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &scenario, &error))
            qFatal("%s", qPrintable(error));
        return scenario;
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
        // No second click and no other target while the run is on its way.
        QVERIFY(!child<QPushButton>("Btn_Update")->isEnabled());
        QVERIFY(!child<QComboBox>("comBox_Update")->isEnabled());
        QVERIFY(!child<QPushButton>("Btn_Update_Read")->isEnabled());
        // Nor a download into the folder the run reads its images from.
        QVERIFY(!child<QPushButton>("Btn_Download")->isEnabled());

        // Operation code 1: the timer starts the run; without system data it says so.
        m_window->slot_myTimer2_out();
        QVERIFY(!m_window->operationTimer()->isActive());
        QCOMPARE(updateText(), QStringLiteral("Start to update firmware.\n"
                                              "Please click the 'Read' to get the system inforation fistly."));
        QVERIFY(child<QPushButton>("Btn_Update")->isEnabled());
        QVERIFY(child<QComboBox>("comBox_Update")->isEnabled());
        QVERIFY(child<QPushButton>("Btn_Download")->isEnabled());
        QVERIFY(child<QLabel>("label_Update_Progress")->text().contains(QStringLiteral("no system data")));
    }

    void firstVisitScansOnce()
    {
        const QString emptyFolder = "Nothing found: the firmware folder "
            + QDir::toNativeSeparators(m_dir->filePath("files")) + " is empty";
        // Behind the box the page already says what the folder holds now (it
        // showed the versions of a folder that was there before).
        QString behindTheBox;
        MyMessageBox::setAutoAnswer([&](MyMessageBox *box) {
            m_boxes.append({box->iconKind(), box->text(), box->buttonTexts()});
            behindTheBox = child<QLabel>("label_Update_LatestVersion")->text();
            return 2;
        });
        QTest::mouseClick(child<QPushButton>("Btn_Manu_Update"), Qt::LeftButton);
        QVERIFY2(behindTheBox.startsWith(QStringLiteral("Nothing found: the firmware folder")), qPrintable(behindTheBox));
        // The box says the folder was created empty; the page beside it says
        // it is empty (it said the folder did not exist).
        QCOMPARE(child<QLabel>("label_Update_LatestVersion")->text(), emptyFolder);
        QTest::mouseClick(child<QPushButton>("Btn_Manu_Update"), Qt::LeftButton);
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).kind, QStringLiteral("warn"));
        // The usual words, and that the folder was not there at all.
        QCOMPARE(m_boxes.at(0).text, "No firmware files in the directory,\r\n" + m_dir->filePath("files")
                                         + "\r\n(The folder did not exist; it has been created empty.)");
        QCOMPARE(m_boxes.at(0).buttons, QStringList{QStringLiteral("OK")});
        QVERIFY(QDir(m_dir->filePath("files")).exists());
        // Nothing found is said as such, not as version 0.0.
        QCOMPARE(child<QLabel>("label_Update_LatestVersion")->text(), emptyFolder);
        // Files, but none of them firmware: said as such.
        QFile other(m_dir->filePath("files/readme.txt"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        QTRY_COMPARE(child<QLabel>("label_Update_LatestVersion")->text(),
                      "Nothing found: no firmware files in " + QDir::toNativeSeparators(m_dir->filePath("files")));
        QVERIFY(other.remove());
        QTRY_COMPARE(child<QLabel>("label_Update_LatestVersion")->text(), emptyFolder);
    }

    // At 1024 x 600 the text box holds the dozen lines of a two-image run,
    // and the newest line stays in view when more come.
    void textBoxHoldsARunAt1024()
    {
        QVERIFY(applyStyleSheet(*qobject_cast<QApplication *>(qApp)));
        m_window->resize(1024, 600);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QTest::mouseClick(child<QPushButton>("Btn_Manu_Update"), Qt::LeftButton);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto *text = child<QTextEdit>("textEdit_Update");
        const int lines = text->viewport()->height() / text->fontMetrics().lineSpacing();
        qApp->setStyleSheet(QString());
        QVERIFY2(lines >= 12, qPrintable(QStringLiteral("%1 lines").arg(lines)));
        for (int i = 0; i < 30; ++i)
            emit m_window->update()->core()->textAppended(QStringLiteral("line %1").arg(i));
        QScrollBar *bar = text->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
    }

    void latestVersionFollowsProductAndScan()
    {
        writeImage("D71UA-3.17-3", "abc");
        writeImage("D71PT-13.0-1", "de");
        auto *latest = child<QLabel>("label_Update_LatestVersion");
        QMap<QString, QVariant> bmu;
        bmu["Product_Type"] = QStringLiteral("Solvane");
        m_window->data_receive_slot(0, bmu);
        // What the folder offers is known before the first visit of the page.
        QCOMPARE(latest->text(), QStringLiteral("FW: 3.17-0.0 PT: 13.0"));
        QTest::mouseClick(child<QPushButton>("Btn_Manu_Update"), Qt::LeftButton);
        QCOMPARE(latest->text(), QStringLiteral("FW: 3.17-0.0 PT: 13.0"));
        QVERIFY(m_boxes.isEmpty());

        // Files put into the folder or taken out are seen without a click.
        writeImage("D71SA-1.22-5", "fgh");
        QTRY_COMPARE(latest->text(), QStringLiteral("FW: 3.17-1.22 PT: 13.0"));
        const QString older = m_dir->filePath("files/") + writeImage("D71UA-3.19-3", "lmn") + ".bin";
        QTRY_COMPARE(latest->text(), QStringLiteral("FW: 3.19-1.22 PT: 13.0"));
        QVERIFY(QFile::remove(older));
        QTRY_COMPARE(latest->text(), QStringLiteral("FW: 3.17-1.22 PT: 13.0"));

        // Not connected, the one-second tick leaves the folder's text alone.
        for (int i = 0; i < 3; ++i) {
            m_window->slot_myTimer_out();
            QCOMPARE(latest->text(), QStringLiteral("FW: 3.17-1.22 PT: 13.0"));
        }

        // The folder taken away, then back: said so, then its files again.
        QVERIFY(QDir(m_dir->filePath("files")).removeRecursively());
        QTRY_COMPARE(latest->text(), "Nothing found: the firmware folder "
                                         + QDir::toNativeSeparators(m_dir->filePath("files")) + " does not exist");
        writeImage("D71PT-14.0-1", "op");
        QTRY_COMPARE(latest->text(), QStringLiteral("FW: 0.0-0.0 PT: 14.0"));
        // A later visit looks again, without a box.
        QTest::mouseClick(child<QPushButton>("Btn_Manu_Update"), Qt::LeftButton);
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
        shortTimings();
        const QByteArray ua = randomBytes(1000, 11);
        const QByteArray pt = randomBytes(400, 12);
        const QString uaName = writeImage("D71UA-3.17-3", ua);
        const QString ptName = writeImage("D71PT-13.0-1", pt);

        QString error;
        SimOptions options;
        options.firmwareDir = m_dir->filePath("received");
        options.loseFirmwareAckEvery = 4;
        SimServer sim(threeTowers(), options);
        QVERIFY(sim.listen(0, &error));
        QSignalSpy saved(&sim, &SimServer::firmwareSaved);

        connectTo(sim);
        QTest::mouseClick(child<QPushButton>("Btn_Info_Renew"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>("label_Update_RunningVersion")->text().isEmpty(), 10000);

        // What the page says and shows at each packet.
        QStringList words;
        bool controlsGreyed = true;
        connect(m_window->tcpComm(), &TCP_Comm::signal_updating, this, [&](int sn) {
            words << child<QLabel>("label_Update_Progress")->text();
            controlsGreyed = controlsGreyed && !child<QPushButton>("Btn_Update")->isEnabled()
                             && !child<QComboBox>("comBox_Update")->isEnabled();
            QCOMPARE(child<QProgressBar>("pBar_update")->value(), sn);
        });

        child<QComboBox>("comBox_Update")->setCurrentText(QStringLiteral("All"));
        QTest::mouseClick(child<QPushButton>("Btn_Update"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("Btn_Update")->isEnabled(), 20000);
        const QString updating = QStringLiteral("Updating\uFF1A");
        // The targets without a file are named as such, the BMU's restart is
        // announced, and the run does not claim that everything was updated.
        QCOMPARE(updateText(),
                 QStringList({"Start to update firmware.", updating, uaName, "Update Successfully", kBmuRestart,
                              "No file for the BMU image, bank B (D71UB, hardware 3) in the firmware folder: skipped.",
                              "No file for the BMS image, bank B (D71SB, hardware 5) in the firmware folder: skipped.",
                              "No file for the BMS image, bank A (D71SA, hardware 5) in the firmware folder: skipped.",
                              updating, ptName, "Update Successfully",
                              "Not all firmwares are updated: skipped BMS (hardware 5): no file."})
                     .join('\n'));
        QCOMPARE(child<QProgressBar>("pBar_update")->maximum(), 3);
        QCOMPARE(child<QProgressBar>("pBar_update")->value(), 3);
        QVERIFY(controlsGreyed);
        // Per packet, in words: which image of how many, and how much of it.
        QVERIFY2(words.contains(QStringLiteral("Sending BMU image 1 of 2: 192 of 1000 bytes")), qPrintable(words.join('|')));
        QVERIFY2(words.contains(QStringLiteral("Sending BMU image 1 of 2: 1000 of 1000 bytes")), qPrintable(words.join('|')));
        QVERIFY2(words.contains(QStringLiteral("Sending parameter table image 2 of 2: 384 of 400 bytes"))
                     || words.contains(QStringLiteral("Sending parameter table image 2 of 2: 400 of 400 bytes")),
                 qPrintable(words.join('|')));
        QCOMPARE(child<QLabel>("label_Update_Progress")->text(),
                 QStringLiteral("Finished: 2 image(s) sent; not everything was updated (see below)."));
        // Live data was on before the run: it is on again.
        QVERIFY(child<QPushButton>("Btn_Info_Renew")->isChecked());
        QVERIFY(child<QComboBox>("comBox_Update")->isEnabled());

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

    void readButtonReadsTheRunningVersionsOnce()
    {
        shortTimings();
        QString error;
        SimServer sim(threeTowers(), SimOptions());
        QVERIFY(sim.listen(0, &error));
        // Like Update, Read waits for a device.
        QVERIFY(!child<QPushButton>("Btn_Update_Read")->isEnabled());
        connectTo(sim);
        QVERIFY(child<QPushButton>("Btn_Update_Read")->isEnabled());
        auto *renew = child<QPushButton>("Btn_Info_Renew");
        QVERIFY(!renew->isChecked());
        // Update without versions asks for Read; the page has the button for it.
        QTest::mouseClick(child<QPushButton>("Btn_Update"), Qt::LeftButton);
        QCOMPARE(updateText(), QStringLiteral("Please click 'Read' to get the BMS firmware version"));
        QSignalSpy cycles(m_window->tcpComm()->engine(), &LinkEngine::pollCycleFinished);
        QTest::mouseClick(child<QPushButton>("Btn_Update_Read"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>("label_Update_RunningVersion")->text().isEmpty(), 10000);
        // One cycle, then live data is off again as the user had it; the prompt is answered and gone.
        QTRY_VERIFY(!renew->isChecked());
        QCOMPARE(cycles.size(), 1);
        QVERIFY(updateText().isEmpty());
        QVERIFY(child<QLabel>("label_Update_Progress")->text().startsWith(QStringLiteral("Running versions read at")));
        QVERIFY(child<QPushButton>("Btn_Update_Read")->isEnabled());
    }

    void oldPromptsGoWhenANewConnectionStarts()
    {
        // A prompt left in the box (by the update button, or by another page) is
        // not left standing when the device connects again.
        auto *text = child<QTextEdit>("textEdit_Update");
        text->setText(QStringLiteral("Please click 'Read' to get the BMS firmware version"));
        announceDevice(m_window);
        QVERIFY(updateText().isEmpty());
        // The record of an update stays, marked as from before.
        text->setText(QStringLiteral("Update Successfully"));
        text->append(QStringLiteral("Please click 'Read' to get the BMS firmware version"));
        child<QProgressBar>("pBar_update")->setRange(0, 10);
        child<QProgressBar>("pBar_update")->setValue(7);
        announceDevice(m_window);
        const QStringList lines = updateText().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QStringLiteral("Update Successfully"));
        QVERIFY(lines.at(1).contains(QStringLiteral("the lines above are from before")));
        // The bar of that run goes back to the start with it.
        QCOMPARE(child<QProgressBar>("pBar_update")->value(), child<QProgressBar>("pBar_update")->minimum());
    }

    void deviceLostAfterTheWholeImage()
    {
        // The device takes the last packet and goes away during the wait for
        // its verdict: the outcome is unknown, not a failure.
        shortTimings();
        Timings::current().firmwareSettleMs = 1500;
        const QString uaName = writeImage("D71UA-3.17-3", randomBytes(600, 21));
        QString error;
        SimOptions options;
        options.firmwareDir = m_dir->filePath("received");
        auto *sim = new SimServer(threeTowers(), options);
        QVERIFY(sim->listen(0, &error));
        connectTo(*sim);
        QTest::mouseClick(child<QPushButton>("Btn_Info_Renew"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>("label_Update_RunningVersion")->text().isEmpty(), 10000);
        // Killed a moment after the last packet was taken (its acknowledgement is out).
        connect(sim, &SimServer::firmwareSaved, this, [sim] { QTimer::singleShot(200, sim, &QObject::deleteLater); });

        child<QComboBox>("comBox_Update")->setCurrentText(QStringLiteral("BMU"));
        QSignalSpy ended(m_window->update()->core(), &FirmwareUpdater::runEnded);
        QTest::mouseClick(child<QPushButton>("Btn_Update"), Qt::LeftButton);
        QTRY_VERIFY2_WITH_TIMEOUT(ended.size() == 1, qPrintable(updateText()), 20000);
        QCOMPARE(updateText(), QStringList({"Start to update firmware.", QStringLiteral("Updating\uFF1A"), uaName,
                                            "Update outcome unknown: the device received the whole image; its answer "
                                            "was lost \u2014 reconnect and click Read to see the running version."})
                                   .join('\n'));
        QVERIFY(!updateText().contains(QStringLiteral("Update Fail")));
        QVERIFY(child<QLabel>("label_Update_Progress")->text().contains(QStringLiteral("outcome unknown")));
        // Not connected: live data is not switched on (no "Connect the WiFi firstly!"),
        // and Update waits for the device; the target can be chosen again.
        QVERIFY(!child<QPushButton>("Btn_Info_Renew")->isChecked());
        QVERIFY(!child<QPushButton>("Btn_Update")->isEnabled());
        QVERIFY(!child<QPushButton>("Btn_Update_Read")->isEnabled());
        QVERIFY(child<QComboBox>("comBox_Update")->isEnabled());
    }
};

QTEST_MAIN(TestUpdatePage)
#include "tst_updatepage.moc"
