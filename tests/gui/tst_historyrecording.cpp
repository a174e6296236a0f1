// SPDX-License-Identifier: GPL-3.0-or-later
// The program records the site history while it is connected: the in-process
// simulator's cycles land in the file named on the command line, the status
// line says where, and a folder that cannot be written stops the recording
// with a message while the live data go on.
#include "mainwindow.h"

#include "common/widgets/mymessagebox.h"
#include "history/historyrecorder.h"
#include "history/historysettings.h"
#include "history/historystore.h"
#include "history/modelhistory.h"
#include "history/widgets/historypage.h"
#include "history/widgets/livetrend.h"
#include "link/timings.h"
#include "login.h"
#include "model/systemmodel.h"
#include "sim/scenario.h"
#include "sim/simserver.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>
#include "tests/testdirs.h"

using namespace History;

class TestHistoryRecording : public QObject
{
    Q_OBJECT

private:
    Login *m_login = nullptr;
    MainWindow *m_window = nullptr;
    QStringList m_boxes;

    template<typename T = QWidget>
    T *child(const char *name) const
    {
        T *w = m_window->findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no child %s", name);
        return w;
    }

    void start(const QString &historyFile)
    {
        HistorySettings::setCommandLineFile(historyFile);
        m_login = new Login();
        m_window = new MainWindow(m_login);
        m_window->tickTimer()->stop();
    }

    void connectTo(quint16 port)
    {
        m_window->model()->setDevicePort(port);
        child<QLineEdit>("TcpServerIP")->setText(QStringLiteral("127.0.0.1"));
        QTest::mouseClick(child<QPushButton>("Btn_Wifi"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>("Btn_Info_Renew"), Qt::LeftButton);
    }

private slots:
    void initTestCase()
    {
        Timings::current().unlockRereadMs = 50;
        Timings::current().connectWaitMs = 2000;
        // A cycle every second instead of every 10 s.
        Timings::current().pollPeriodMs = 1000;
    }

    void init()
    {
        m_boxes.clear();
        MyMessageBox::setAutoAnswer([this](MyMessageBox *box) {
            m_boxes << box->iconKind() + QStringLiteral(": ") + box->text();
            return 2;
        });
    }

    void cleanup()
    {
        MyMessageBox::setAutoAnswer({});
        delete m_window;
        delete m_login;
        m_window = nullptr;
        m_login = nullptr;
        HistorySettings::setCommandLineFile(QString());
    }

    void cyclesOfTheSimulatorAreRecorded()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("site/history.sqlite"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("site"))));
        start(file);
        // Said before the first connection; no file is made until one.
        QCOMPARE(child<QLabel>("lab_HistoryStatus")->toolTip(),
                 QStringLiteral("Recording history to %1").arg(QDir::toNativeSeparators(file)));
        QVERIFY(!QFile::exists(file));

        Scenario scenario;
        QString error;
        QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &scenario, &error),
                 qPrintable(error));
        SimServer sim(scenario, SimOptions());
        QVERIFY(sim.listen(0, &error));
        QSignalSpy recorded(m_window->historyRecorder(), &HistoryRecorder::cycleRecorded);
        connectTo(sim.port());
        QTRY_VERIFY_WITH_TIMEOUT(recorded.size() >= 2, 15000);
        QVERIFY2(m_boxes.filter(QStringLiteral("error: ")).isEmpty(), qPrintable(m_boxes.join('\n')));
        QVERIFY(m_window->historyRecorder()->isRecording());
        QCOMPARE(child<QLabel>("lab_HistoryStatus")->toolTip(),
                 QStringLiteral("Recording history to %1").arg(QDir::toNativeSeparators(file)));
        // The live trend of the information page follows the same cycles.
        QVERIFY(m_window->liveTrend()->pointCount() >= 2);

        m_window->historyRecorder()->waitForIdle();
        HistoryStore store;
        HistoryStore::Options o;
        o.mode = HistoryStore::Mode::Query;
        QVERIFY(store.open(file, o));
        const QList<SiteInfo> sites = store.sites();
        QCOMPARE(sites.size(), 1);
        QCOMPARE(sites.first().serial, QStringLiteral("SVN3T2402200042"));
        QCOMPARE(sites.first().towers, 3);
        QVERIFY(store.count(QStringLiteral("snapshot")) >= 2);
        const QList<VisitInfo> visits = store.visits(sites.first().id);
        QCOMPARE(visits.size(), 1);
        QVERIFY(visits.first().program.startsWith(QStringLiteral("bmutool ")));

        // The History page shows the site being recorded.
        m_window->setPage(m_window->historyPageIndex());
        QCOMPARE(m_window->historyPage()->historyFile(), file);
        QVERIFY(m_window->historyPage()->selectSite(QStringLiteral("SVN3T2402200042")));
        QCOMPARE(m_window->historyPage()->visitsTable()->rowCount(), 1);
    }

    void aFileThatCannotBeWrittenStopsTheRecordingNotTheLiveData_data()
    {
        QTest::addColumn<bool>("readOnlyFolder");
        QTest::newRow("read-only folder") << true;
        QTest::newRow("full disk (a size limit of one page)") << false;
    }

    void aFileThatCannotBeWrittenStopsTheRecordingNotTheLiveData()
    {
        QFETCH(bool, readOnlyFolder);
        if (readOnlyFolder && ::geteuid() == 0)
            QSKIP("root writes into a read-only folder");
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkpath(folder));
        if (readOnlyFolder)
            QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QString file = folder + QStringLiteral("/history.sqlite");
        start(file);
        if (!readOnlyFolder) {
            HistoryRecorder::Options full;
            full.path = file;
            full.store.maxPages = 1;
            m_window->modelHistory()->setEnabled(true, full);
        }

        Scenario scenario;
        QString error;
        QVERIFY(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &scenario, &error));
        SimServer sim(scenario, SimOptions());
        QVERIFY(sim.listen(0, &error));
        QSignalSpy cycles(m_window->model(), &SystemModel::cycleCompleted);
        connectTo(sim.port());
        QTRY_VERIFY_WITH_TIMEOUT(cycles.size() >= 3, 15000);
        QVERIFY(!m_window->historyRecorder()->isRecording());
        QTRY_VERIFY(child<QLabel>("lab_HistoryStatus")->toolTip().contains(QStringLiteral("not recording")));
        // Told once, as a warning that names the file; the link stays up.
        QTRY_VERIFY(!m_boxes.filter(QStringLiteral("warn: ")).isEmpty());
        QVERIFY2(m_boxes.filter(QStringLiteral("warn: ")).size() == 1, qPrintable(m_boxes.join('\n')));
        QVERIFY(m_boxes.filter(QStringLiteral("warn: ")).first().contains(file));
        // The live values go on after it.
        const int shown = m_window->liveTrend()->pointCount();
        QVERIFY(shown >= 3);
        QTRY_VERIFY_WITH_TIMEOUT(m_window->liveTrend()->pointCount() >= shown + 2, 10000);
        QVERIFY(!m_window->historyRecorder()->isRecording());
        if (readOnlyFolder) {
            QVERIFY(!QFile::exists(file));
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    }

    void recordingTurnedOffRecordsNothing()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("setting.ini"));
        HistorySettings off;
        off.record = false;
        QVERIFY(off.write(ini, nullptr));
        QCOMPARE(HistorySettings::read(ini).record, false);

        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        start(QString());
        QDir::setCurrent(before);
        QVERIFY(!m_window->modelHistory()->isEnabled());
        QCOMPARE(child<QLabel>("lab_HistoryStatus")->toolTip(),
                 QStringLiteral("History not recorded (turned off in the settings)"));
    }

    // The recording's line, the Findings button and the live trend find their
    // room at both screen sizes: the line sat over the window's title, the
    // button cut its word and the trend squeezed the power flow's texts.
    void newWidgetsKeepTheirNeighboursWhole_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("roomForRecording"); // beside the long "Not connected: …" line
        QTest::newRow("1024 x 600") << QSize(1024, 600) << false;
        QTest::newRow("1280 x 800") << QSize(1280, 800) << true;
    }

    void newWidgetsKeepTheirNeighboursWhole()
    {
        QFETCH(QSize, size);
        QFETCH(bool, roomForRecording);
        QTemporaryDir dir;
        start(dir.filePath(QStringLiteral("history.sqlite")));
        m_window->resize(size);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QApplication::processEvents();

        auto *bar = child<QWidget>("wgt_StatusBar");
        auto *line = child<QLabel>("lab_HistoryStatus");
        QCOMPARE(line->parentWidget(), bar);
        QCOMPARE(line->width() > 0, roomForRecording);
        QVERIFY(line->toolTip().startsWith(QStringLiteral("Recording history to ")));
        if (roomForRecording) {
            QVERIFY(bar->rect().contains(line->geometry()));
            QVERIFY(!line->geometry().intersects(child<QLabel>("lab_ConnectionStatus")->geometry()));
            QVERIFY(!line->geometry().intersects(child<QLabel>("lab_LinkHealth")->geometry()));
        }
        // The connection's status comes first: whole, where the bar has room for it.
        auto *status = child<QLabel>("lab_ConnectionStatus");
        QVERIFY2(status->width() >= status->fontMetrics().horizontalAdvance(status->text()),
                 qPrintable(status->text()));

        auto *findings = child<QPushButton>("Btn_Manu_Findings");
        QVERIFY2(findings->width() >= findings->sizeHint().width(),
                 qPrintable(QStringLiteral("%1 < %2").arg(findings->width()).arg(findings->sizeHint().width())));

        for (const char *name : {"label_flow_title", "label_Total_SOC"}) {
            auto *label = child<QLabel>(name);
            QVERIFY2(label->width() >= label->minimumSizeHint().width(),
                     qPrintable(QStringLiteral("%1: %2 < %3")
                                    .arg(QLatin1String(name))
                                    .arg(label->width())
                                    .arg(label->minimumSizeHint().width())));
        }
    }

    void aServerWithAPasswordIsNotSaved()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("setting.ini"));
        HistorySettings s;
        s.server = QStringLiteral("postgresql://tech:secret@127.0.0.1/bmu");
        QString error;
        QVERIFY(!s.write(ini, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFile::exists(ini) || !QFile(ini).open(QIODevice::ReadOnly) || !QFile(ini).readAll().contains("secret"));
        // One written by hand is not used.
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[history]\nserver=postgresql://tech:secret@127.0.0.1/bmu\n");
        f.close();
        const HistorySettings read = HistorySettings::read(ini);
        QVERIFY(read.server.isEmpty());
        QVERIFY(!read.problem.isEmpty());
        QVERIFY(!read.problem.contains(QStringLiteral("secret")));
    }
};

QTEST_MAIN(TestHistoryRecording)
#include "tst_historyrecording.moc"
