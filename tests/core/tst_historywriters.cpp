// SPDX-License-Identifier: GPL-3.0-or-later
// The site history under real processes: a recording program killed with
// SIGKILL loses at most the cycle it was writing, and two programs recording
// into one file at once wait for each other and corrupt nothing.
//
// The recording program is this test executable itself, started again with
// HISTORY_TEST_WRITER set: it records cycles through the threaded recorder as
// fast as they are written and prints "recorded N" after each.

#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "historytesthelpers.h"
#include "history/historyrecorder.h"
#include "history/historystore.h"

using namespace History;
using namespace HistoryTest;

namespace {

/// The writer: HISTORY_TEST_FILE, HISTORY_TEST_SERIAL, HISTORY_TEST_CYCLES (0: until killed).
int writerMain(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString path = QString::fromLocal8Bit(qgetenv("HISTORY_TEST_FILE"));
    const QString serial = QString::fromLocal8Bit(qgetenv("HISTORY_TEST_SERIAL"));
    const int cycles = qEnvironmentVariableIntValue("HISTORY_TEST_CYCLES");

    HistoryRecorder recorder;
    HistoryRecorder::Options o;
    o.path = path;
    recorder.start(o);
    const TimeMs t0 = QDateTime::currentMSecsSinceEpoch();
    recorder.beginVisit({serial, "Partner", "writer", t0, std::nullopt});

    int sent = 0;
    int recorded = 0;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    watchdog.setInterval(30000);
    QObject::connect(&watchdog, &QTimer::timeout, &app, [&]() {
        std::fprintf(stderr, "writer: no cycle recorded for 30 s (%d of %d)\n", recorded, sent);
        app.exit(4);
    });
    auto next = [&]() {
        ++sent;
        recorder.recordCycle(snapshot(t0 + sent * 10, serial, 6));
        // Every fifth cycle also a log page: the same records in every writer.
        if (sent % 5 == 0) {
            QVector<EventRecord> page;
            for (int i = 0; i < 7; ++i) {
                const QDateTime t = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs((sent / 5) * 600 + i);
                page.append({0, record(t, 46)});
            }
            recorder.recordEvents(serial, page);
        }
        watchdog.start();
    };
    QObject::connect(&recorder, &HistoryRecorder::messageRequested, &app, [&](const QString &, const QString &text) {
        std::fprintf(stderr, "writer: %s\n", qPrintable(text));
        app.exit(3);
    });
    QObject::connect(&recorder, &HistoryRecorder::cycleRecorded, &app, [&](qint64) {
        ++recorded;
        std::printf("recorded %d\n", recorded);
        std::fflush(stdout);
        if (cycles > 0 && recorded >= cycles) {
            recorder.endVisit(QDateTime::currentMSecsSinceEpoch());
            recorder.waitForIdle();
            app.exit(0);
            return;
        }
        next();
    });
    next();
    const int code = app.exec();
    recorder.stop();
    return code;
}

/// The last "recorded N" a writer printed.
int lastRecorded(const QByteArray &out)
{
    int n = 0;
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("recorded "))
            n = line.mid(9).toInt();
    }
    return n;
}

} // namespace

class TestHistoryWriters : public QObject
{
    Q_OBJECT

private slots:
    void killedWhileRecording_data();
    void killedWhileRecording();
    void twoWritersAtOnce();

private:
    QProcess *startWriter(const QString &path, const QString &serial, int cycles);
};

QProcess *TestHistoryWriters::startWriter(const QString &path, const QString &serial, int cycles)
{
    auto *p = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HISTORY_TEST_WRITER", "1");
    env.insert("HISTORY_TEST_FILE", path);
    env.insert("HISTORY_TEST_SERIAL", serial);
    env.insert("HISTORY_TEST_CYCLES", QString::number(cycles));
    env.insert("QT_LOGGING_RULES", "bmu.*.debug=false");
    p->setProcessEnvironment(env);
    p->start(QCoreApplication::applicationFilePath(), QStringList());
    return p;
}

void TestHistoryWriters::killedWhileRecording_data()
{
    QTest::addColumn<int>("after"); // kill once this many cycles were reported
    QTest::newRow("at once (the file being made)") << 0;
    QTest::newRow("after 7 cycles") << 7;
    QTest::newRow("after 60 cycles") << 60;
    QTest::newRow("after 201 cycles") << 201;
}

void TestHistoryWriters::killedWhileRecording()
{
    QFETCH(int, after);
    QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    QProcess *writer = startWriter(path, "SN-KILL", 0);
    QVERIFY(writer->waitForStarted(5000));
    QByteArray out;
    if (after > 0) {
        QTRY_VERIFY_WITH_TIMEOUT((out += writer->readAllStandardOutput(), lastRecorded(out) >= after), 30000);
    }
    writer->kill(); // SIGKILL
    QVERIFY(writer->waitForFinished(5000));
    QCOMPARE(writer->exitStatus(), QProcess::CrashExit);
    out += writer->readAllStandardOutput();
    const int reported = lastRecorded(out);

    // The file is sound and holds every cycle reported, and at most the one in flight besides.
    if (!QFileInfo::exists(path))
        QCOMPARE(reported, 0);
    HistoryStore store;
    QVERIFY2(store.open(path), qPrintable(store.errorText()));
    QCOMPARE(store.status(), HistoryStore::Status::Ready);
    QCOMPARE(integrity(path), QString("ok"));
    const qint64 snapshots = store.count("snapshot");
    QVERIFY2(snapshots >= reported && snapshots <= reported + 1,
             qPrintable(QString("%1 stored, %2 reported").arg(snapshots).arg(reported)));
    // No half cycle: every snapshot has its system row, six tower rows and six cell rows.
    QCOMPARE(store.count("value"), snapshots * 7);
    QCOMPARE(store.count("cells"), snapshots * 6);
    // And the file goes on: the next program records into it.
    const qint64 v = store.beginVisit({"SN-KILL", "Partner", "test", QDateTime::currentMSecsSinceEpoch(), std::nullopt});
    QVERIFY(v);
    QVERIFY(store.recordSnapshot(v, snapshot(QDateTime::currentMSecsSinceEpoch(), "SN-KILL", 6)));
    store.close();
    QCOMPARE(integrity(path), QString("ok"));
    delete writer;
}

void TestHistoryWriters::twoWritersAtOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    const int cycles = 150;
    // Both make the new file at the same moment and record the same site.
    QProcess *a = startWriter(path, "SN-SHARED", cycles);
    QProcess *b = startWriter(path, "SN-SHARED", cycles);
    QVERIFY(a->waitForStarted(5000) && b->waitForStarted(5000));
    QVERIFY(a->waitForFinished(60000) && b->waitForFinished(60000));
    QCOMPARE(a->exitStatus(), QProcess::NormalExit);
    QCOMPARE(b->exitStatus(), QProcess::NormalExit);
    QVERIFY2(a->exitCode() == 0, a->readAllStandardError().constData());
    QVERIFY2(b->exitCode() == 0, b->readAllStandardError().constData());
    QCOMPARE(lastRecorded(a->readAllStandardOutput()), cycles);
    QCOMPARE(lastRecorded(b->readAllStandardOutput()), cycles);

    QCOMPARE(integrity(path), QString("ok"));
    HistoryStore::Options q;
    q.mode = HistoryStore::Mode::Query;
    HistoryStore store;
    QVERIFY(store.open(path, q));
    QCOMPARE(store.sites().size(), 1);
    const SiteInfo site = store.sites().first();
    QCOMPARE(site.visits, 2);
    QCOMPARE(store.count("snapshot"), qint64(2 * cycles));
    QCOMPARE(store.count("value"), qint64(2 * cycles * 7));
    for (const VisitInfo &v : store.visits(site.id)) {
        QCOMPARE(v.snapshots, cycles);
        QVERIFY(v.closed);
    }
    // Both read the same log pages: every record once.
    QCOMPARE(store.count("event"), qint64(cycles / 5 * 7));
    delete a;
    delete b;
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("HISTORY_TEST_WRITER"))
        return writerMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestHistoryWriters test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_historywriters.moc"
