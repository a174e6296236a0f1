// SPDX-License-Identifier: GPL-3.0-or-later
// The link engine against the simulator over a misbehaving link: answers
// split into single bytes, joined, late, lost, damaged, preceded by stray
// bytes, from another device, announcing more than they carry, sent twice,
// never sent, or cut off by a closed connection. For every fault:
// - every map the engine emits is complete, holds only frames the device
//   sent intact (nothing from a frame that failed its CRC), all of one
//   device and of the cycle that emitted it;
// - once the fault stops, polling recovers by itself within one cycle;
// - a log read gives exactly the rows of a clean link or says it failed,
//   never hangs and never duplicates a row.

#include <QtTest>

#include <QMultiHash>

#include "link/frame.h"
#include "link/linkengine.h"
#include "link/linkengine_testaccess.h"
#include "link/timings.h"
#include "logs/logdecoder.h"
#include "update/firmwarefiles.h"
#include "sim/scenario.h"
#include "sim/simserver.h"
#include "tests/testdirs.h"

using RawMap = QMap<QString, QVariant>;

namespace {

enum Fault {
    NoFault = -1,
    SingleBytes = 0,
    Joined,
    Delayed,
    Dropped,
    Corrupted,
    Garbage,
    Foreign,
    LongLength,
    Twice,
    Mute,
    ClosedMidAnswer,
};

/// The fault switched on, every nth answer where it counts answers.
SimOptions faulty(Fault fault, int every)
{
    SimOptions o;
    switch (fault) {
    case NoFault: break;
    case SingleBytes: o.splitBytes = true; break;
    case Joined: o.joinEvery = every; break;
    case Delayed: o.delayEvery = every; o.delayMs = 250; break;
    case Dropped: o.dropEvery = every; break;
    case Corrupted: o.corruptEvery = every; o.corruptData = true; break;
    case Garbage: o.garbageEvery = every; break;
    case Foreign: o.foreignEvery = every; break;
    case LongLength: o.longLengthEvery = every; break;
    case Twice: o.duplicateEvery = every; break;
    case Mute: o.mute = true; break;
    case ClosedMidAnswer: o.closeMidAnswerAfter = every; break;
    }
    return o;
}

QDateTime deviceClock()
{
    return QDateTime(QDate(2024, 3, 1), QTime(12, 0, 0));
}

/// Data bytes of an answer frame as hex.
QString dataHex(const QByteArray &frame)
{
    return Frame::toHexText(frame.mid(Frame::kHeaderSize, frame.size() - Frame::kHeaderSize - 2));
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void poll_data();
    void poll();
    void logRead_data();
    void logRead();
    void firmware_data();
    void firmware();

private:
    static Scenario load(const QString &name);
    void readLog(SimServer &server, int source, const QDate &from, const QDate &to, QStringList *records,
                 LinkEngine::Outcome *outcome, bool *ended, int *framesWritten = nullptr);
    Timings m_saved;
};

void TestFaults::initTestCase()
{
    m_saved = Timings::current();
}

void TestFaults::cleanup()
{
    Timings::current() = m_saved;
}

Scenario TestFaults::load(const QString &name)
{
    Scenario scenario;
    QString error;
    if (!Scenario::fromFile(TestDirs::sourceDir() + "/sim/scenarios/" + name, &scenario, &error))
        qWarning() << name << error;
    return scenario;
}

void TestFaults::poll_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("every");
    QTest::addColumn<QString>("scenario");
    QTest::newRow("every answer in single bytes") << SingleBytes << 0 << "three-towers.json";
    QTest::newRow("two answers in one write") << Joined << 3 << "three-towers.json";
    QTest::newRow("every 5th answer late") << Delayed << 5 << "three-towers.json";
    QTest::newRow("every 5th answer lost") << Dropped << 5 << "three-towers.json";
    QTest::newRow("every 5th answer with a damaged byte") << Corrupted << 5 << "three-towers.json";
    QTest::newRow("damaged bytes, scrambling device") << Corrupted << 4 << "scrambling.json";
    QTest::newRow("stray frame start before every 3rd answer") << Garbage << 3 << "three-towers.json";
    QTest::newRow("every 5th answer from another device") << Foreign << 5 << "three-towers.json";
    QTest::newRow("every 5th answer announces more than it carries") << LongLength << 5 << "three-towers.json";
    QTest::newRow("every 3rd answer twice") << Twice << 3 << "three-towers.json";
    QTest::newRow("the device stops answering") << Mute << 0 << "three-towers.json";
    QTest::newRow("connection closed mid-answer") << ClosedMidAnswer << 30 << "three-towers.json";
}

void TestFaults::poll()
{
    QFETCH(Fault, fault);
    QFETCH(int, every);
    QFETCH(QString, scenario);
    const Scenario s = load(scenario);
    QVERIFY(!s.towers.isEmpty());
    SimServer server(s, SimOptions(), deviceClock());
    QVERIFY(server.listen(0));

    Timings::current().pollPeriodMs = 100;
    Timings::current().operationWatchMs = 150;
    Timings::current().partialFrameMs = 60;
    Timings::current().unlockRereadMs = 20;
    LinkEngine engine;

    // What the device produced, before any fault touched it, and in which cycle.
    QMultiHash<QString, int> produced; // whole frame text -> cycle
    QSet<QString> producedData;        // data bytes of every answer
    connect(&server, &SimServer::answerProduced, this, [&](const QByteArray &answer) {
        const QByteArray plain = s.scrambling ? Frame::unscrambleAnswer(answer) : answer;
        produced.insert(Frame::toHexText(plain), engine.pollCycleNumber());
        producedData.insert(dataHex(plain));
    });
    struct Emitted
    {
        int index;
        int cycle;
        RawMap map;
    };
    QList<Emitted> emitted;
    connect(&engine, &LinkEngine::send_Data_ToInfo_from_TCP, this, [&](int index, const RawMap &map) {
        emitted.append({index, engine.pollCycleNumber(), map});
    });
    QSignalSpy finished(&engine, &LinkEngine::pollCycleFinished);
    QSignalSpy disconnected(&engine, &LinkEngine::linkDisconnected);

    QVERIFY(engine.connectToDevice("127.0.0.1", server.port()));
    engine.receive_data(1);
    QVERIFY(finished.wait(10000));

    // The fault is on for a while.
    server.setOptions(faulty(fault, every));
    const int before = finished.size();
    if (fault == Mute) {
        const int cycle = engine.pollCycleNumber();
        QTRY_VERIFY_WITH_TIMEOUT(engine.pollCycleNumber() >= cycle + 2, 10000);
        QCOMPARE(finished.size(), before);
    } else if (fault == ClosedMidAnswer) {
        QVERIFY(disconnected.wait(10000));
        QVERIFY(!engine.isConnected());
        QVERIFY(!testAccess(engine).isPollCycleActive());
        QCOMPARE(testAccess(engine).outstandingRequests(), 0);
    } else {
        // Cycles complete in spite of the fault.
        QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= before + 3, 30000);
    }

    // The fault stops: the next cycle completes.
    server.setOptions(SimOptions());
    if (fault == ClosedMidAnswer) {
        QVERIFY(engine.connectToDevice("127.0.0.1", server.port()));
        engine.receive_data(1);
    }
    const int current = engine.pollCycleNumber();
    const int done = finished.size();
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() > done, 10000);
    QVERIFY2(finished.at(done).at(0).toInt() <= current + 1,
             qPrintable(QString("fault stopped in cycle %1, first complete cycle after it %2")
                            .arg(current)
                            .arg(finished.at(done).at(0).toInt())));
    engine.receive_data(0);

    // Every map: complete, of one device, from frames the device sent intact in the same cycle.
    const LinkEngine::Health health = engine.health();
    QVERIFY(!emitted.isEmpty());
    for (const Emitted &e : emitted) {
        const QString high = e.index == 0 ? QString("FE") : QString("%1").arg(e.index - 1, 2, 16, QChar('0')).toUpper();
        const QString where = QString("map of device %1 in cycle %2").arg(e.index).arg(e.cycle);
        if (e.index == 0) {
            QVERIFY2(e.map.size() == 22, qPrintable(where));
        } else {
            QVERIFY2(e.map.size() == (e.map.contains("sf_132") ? 20 : 19), qPrintable(where));
            QVERIFY2(!s.towers.at(e.index - 1).skipped, qPrintable(where));
        }
        for (auto it = e.map.cbegin(); it != e.map.cend(); ++it) {
            const QString key = it.key();
            const QString value = it.value().toString();
            const QString at = where + " key " + key;
            if (key.toInt() >= 128) {
                QVERIFY2(value.size() == 14, qPrintable(at));
                continue;
            }
            if (key == "15" || key == "67" || key == "sf_132") {
                QVERIFY2(producedData.contains(value), qPrintable(at + ": " + value.left(40)));
                continue;
            }
            if (key == "68" && e.index > 0) {
                QVERIFY2(!value.isEmpty() && value.size() % 4 == 0, qPrintable(at));
                continue;
            }
            QVERIFY2(value.mid(4, 2) == high, qPrintable(at + ": " + value.left(40)));
            QVERIFY2(produced.contains(value), qPrintable(at + " was not sent intact: " + value.left(60)));
            QVERIFY2(produced.values(value).contains(e.cycle),
                     qPrintable(at + " is from another cycle: " + value.left(40)));
        }
    }
    // The tower maps of a cycle come in order after its BMU map, each tower once.
    QMap<int, QList<int>> perCycle;
    for (const Emitted &e : emitted)
        perCycle[e.cycle].append(e.index);
    for (auto it = perCycle.cbegin(); it != perCycle.cend(); ++it) {
        const QList<int> &indexes = it.value();
        for (int i = 1; i < indexes.size(); ++i)
            QVERIFY2(indexes.at(i) > indexes.at(i - 1), qPrintable(QString("cycle %1").arg(it.key())));
    }
    if (fault == Corrupted)
        QVERIFY(health.crcErrors > 0);
    if (fault == Twice)
        QVERIFY(health.unexpectedAnswers > 0);
    if (fault == Dropped || fault == Foreign || fault == Mute)
        QVERIFY(health.resends > 0);
}

void TestFaults::readLog(SimServer &server, int source, const QDate &from, const QDate &to, QStringList *records,
                         LinkEngine::Outcome *outcome, bool *ended, int *framesWritten)
{
    LinkEngine engine;
    QSignalSpy written(&engine, &LinkEngine::frameWritten);
    records->clear();
    *ended = false;
    connect(&engine, &LinkEngine::logs_data_From_TCP, this, [&](int index, const QString &text) {
        if (index == source && text != LinkEngine::kLogsDoneMarker)
            *records += LogDecoder::splitLogPage(text);
    });
    int ends = 0;
    connect(&engine, &LinkEngine::chainEnded, this,
            [&](LinkEngine::Chain chain, LinkEngine::Outcome how, int) {
                if (chain != LinkEngine::Chain::LogRead)
                    return;
                ++ends;
                *ended = true;
                *outcome = how;
            });
    QVERIFY(engine.connectToDevice("127.0.0.1", server.port()));
    engine.readLogs(source, from, to);
    // Never hangs: the read ends by itself (done, given up or disconnected).
    QTRY_VERIFY_WITH_TIMEOUT(*ended, 30000);
    // And ends once: the chain is over and no request is outstanding, so a
    // late answer is dropped and nothing can end it again; the engine
    // settles with no timer of its own left running.
    QVERIFY(!engine.isChainActive(LinkEngine::Chain::LogRead));
    QCOMPARE(testAccess(engine).outstandingRequests(), 0);
    QTRY_VERIFY(testAccess(engine).settle());
    if (ends != 1)
        qWarning() << "the log read ended" << ends << "times";
    *ended = ends == 1;
    if (framesWritten)
        *framesWritten = written.size();
}

void TestFaults::logRead_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("every");
    QTest::addColumn<int>("source");
    QTest::addColumn<int>("days");    // the range: this many days up to the device's date
    QTest::addColumn<int>("minRows"); // rows of a clean link at least
    QTest::newRow("clean") << NoFault << 0 << 1 << 6 << 14;
    QTest::newRow("every answer in single bytes") << SingleBytes << 0 << 1 << 6 << 14;
    QTest::newRow("single bytes, BMU log") << SingleBytes << 0 << 0 << 6 << 14;
    QTest::newRow("two answers in one write") << Joined << 3 << 1 << 6 << 14;
    QTest::newRow("every 11th answer late") << Delayed << 11 << 1 << 6 << 14;
    QTest::newRow("every 11th answer lost") << Dropped << 11 << 1 << 6 << 14;
    QTest::newRow("every 11th answer with a damaged byte") << Corrupted << 11 << 1 << 6 << 14;
    QTest::newRow("stray frame start before every 3rd answer") << Garbage << 3 << 1 << 6 << 14;
    QTest::newRow("every 11th answer from another device") << Foreign << 11 << 1 << 6 << 14;
    QTest::newRow("every 4th answer announces more than it carries") << LongLength << 4 << 1 << 6 << 14;
    QTest::newRow("every 3rd answer twice") << Twice << 3 << 1 << 6 << 14;
    QTest::newRow("every 3rd answer twice, BMU log") << Twice << 3 << 0 << 6 << 14;
    // A lost page resumes from the oldest day received: a loss every 4th
    // answer still leaves pages enough to complete; every 3rd leaves one
    // page per resume, too few to get past a day read again.
    QTest::newRow("every 4th answer lost") << Dropped << 4 << 1 << 6 << 14;
    QTest::newRow("every 3rd answer lost: reported, rows kept") << Dropped << 3 << 1 << 6 << 14;
    // A loss costs about a page, not the whole read: a BMU log read of some
    // 700 records losing one answer in 20 completes with the clean rows.
    QTest::newRow("700 BMU records, every 20th answer lost") << Dropped << 20 << 0 << 82 << 700;
    QTest::newRow("the device stops answering") << Mute << 0 << 1 << 6 << 14;
    QTest::newRow("connection closed mid-answer") << ClosedMidAnswer << 6 << 1 << 6 << 14;
}

void TestFaults::logRead()
{
    QFETCH(Fault, fault);
    QFETCH(int, every);
    QFETCH(int, source);
    QFETCH(int, days);
    QFETCH(int, minRows);
    Timings::current().operationWatchMs = 150;
    Timings::current().partialFrameMs = 60;
    const Scenario s = load("three-towers.json");
    const QDate from = deviceClock().date().addDays(-days);
    const QDate to = deviceClock().date();

    // The rows of a clean link are the device's newest records, newest first.
    SimServer clean(s, SimOptions(), deviceClock());
    QVERIFY(clean.listen(0));
    LinkEngine::Outcome outcome = LinkEngine::Outcome::Failed;
    bool ended = false;
    QStringList expected;
    int cleanFrames = 0;
    readLog(clean, source, from, to, &expected, &outcome, &ended, &cleanFrames);
    QVERIFY(ended);
    QCOMPARE(outcome, LinkEngine::Outcome::Done);
    const QList<QByteArray> stored = clean.model().logRecords(source);
    QVERIFY2(expected.size() >= minRows, qPrintable(QString::number(expected.size())));
    QVERIFY(expected.size() <= stored.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(expected.at(i).toUpper(), QString::fromLatin1(stored.at(stored.size() - 1 - i).toHex().toUpper()));
    if (int(fault) < 0)
        return;

    SimServer server(s, faulty(fault, every), deviceClock());
    QVERIFY(server.listen(0));
    QStringList got;
    int frames = 0;
    readLog(server, source, from, to, &got, &outcome, &ended, &frames);
    QVERIFY(ended);
    if (outcome == LinkEngine::Outcome::Done) {
        QCOMPARE(got, expected);
    } else {
        // A failed read is reported, and the rows read so far are the newest ones, each once.
        QVERIFY2(got.size() < expected.size(), qPrintable(QString::number(got.size())));
        QCOMPARE(got, expected.mid(0, got.size()));
    }
    // Each lost answer costs the resumed request and the records of one day
    // read again: a few requests, where reading everything again cost dozens.
    if (fault == Dropped && outcome == LinkEngine::Outcome::Done)
        QVERIFY2(frames <= cleanFrames + 4 * (frames / every + 1),
                 qPrintable(QString("%1 requests, %2 on a clean link").arg(frames).arg(cleanFrames)));
    if (fault == Mute || (fault == Dropped && every < 4))
        QCOMPARE(outcome, LinkEngine::Outcome::TimedOut);
    else if (fault == ClosedMidAnswer)
        QCOMPARE(outcome, LinkEngine::Outcome::Disconnected);
    else
        QVERIFY2(outcome == LinkEngine::Outcome::Done,
                 qPrintable(QString("outcome %1 after %2 of %3 rows")
                                .arg(int(outcome))
                                .arg(got.size())
                                .arg(expected.size())));
}

void TestFaults::firmware_data()
{
    QTest::addColumn<int>("loseAckEvery");
    QTest::addColumn<int>("closeMidAnswerAfter");
    QTest::addColumn<bool>("splitBytes");
    QTest::newRow("every 10th acknowledgement lost") << 10 << 0 << false;
    QTest::newRow("every 10th acknowledgement lost, single bytes") << 10 << 0 << true;
    QTest::newRow("connection closed mid-transfer") << 0 << 12 << false;
}

void TestFaults::firmware()
{
    QFETCH(int, loseAckEvery);
    QFETCH(int, closeMidAnswerAfter);
    QFETCH(bool, splitBytes);
    Timings::current().pollPeriodMs = 60000;
    Timings::current().unlockRereadMs = 20;
    Timings::current().firmwareStepMs = 150;
    Timings::current().firmwareReadAckMs = 150;
    Timings::current().upgradeCommandMs = 150;
    Timings::current().operationWatchMs = 150;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimOptions clean;
    clean.firmwareDir = dir.path();
    SimServer server(load("three-towers.json"), clean, deviceClock());
    QVERIFY(server.listen(0));
    QSignalSpy saved(&server, &SimServer::firmwareSaved);

    LinkEngine engine;
    QSignalSpy finished(&engine, &LinkEngine::pollCycleFinished);
    QSignalSpy done(&engine, &LinkEngine::signal_update_done);
    QVERIFY(engine.connectToDevice("127.0.0.1", server.port()));
    engine.receive_data(1); // unlocked, as before a transfer
    QVERIFY(finished.wait(10000));
    engine.receive_data(0);

    // 40 packets of 192 bytes and a last one of 100.
    QByteArray image(192 * 40 + 100, Qt::Uninitialized);
    quint32 seed = 7;
    for (char &c : image) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    const QString name = "D71UA-3.17-3-" + FirmwareFiles::crcText(image);
    const QList<QByteArray> frames = FirmwareFiles::buildTransferFrames(name, image);
    QCOMPARE(frames.size(), 42);

    SimOptions faults = clean;
    faults.loseFirmwareAckEvery = loseAckEvery;
    faults.closeMidAnswerAfter = closeMidAnswerAfter;
    faults.splitBytes = splitBytes;
    server.setOptions(faults);
    engine.startFirmwareTransfer(frames);
    QTRY_VERIFY_WITH_TIMEOUT(done.size() == 1, 30000);
    if (closeMidAnswerAfter > 0) {
        QCOMPARE(done.at(0), (QVariantList{false, "Data transmission has been interrupted."}));
        QCOMPARE(saved.size(), 0);
        return;
    }
    QCOMPARE(done.at(0), (QVariantList{true, ""}));
    QTRY_COMPARE(saved.size(), 1);
    QFile file(saved.at(0).at(0).toString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == image); // bit for bit
    QVERIFY(engine.health().resends > 0);
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
