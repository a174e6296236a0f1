// SPDX-License-Identifier: GPL-3.0-or-later
// The poll cycle of the link engine against a small in-test BMU: block keys
// and forms, tower queue, secondary read set, t44 pages, and that a map never
// holds blocks of two devices when cycles stall, answers come late or damaged.

#include <QtTest>

#include "link/function.h"
#include "link/linkengine.h"
#include "link/linkengine_testaccess.h"
#include "link/timings.h"
#include "fakebmu.h"

using namespace LinkTest;

using RawMap = QMap<QString, QVariant>;

namespace {

QStringList keysOf(const RawMap &map)
{
    QStringList keys = map.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

QStringList expectedKeys(bool bmu, bool secondary)
{
    QStringList keys;
    if (bmu) {
        keys << "2" << "3" << "4" << "5" << "64" << "68";
        for (int i = 128; i <= 143; ++i)
            keys << QString::number(i);
    } else {
        keys << "2" << "3" << "4" << "8" << "9" << "10" << "15" << "64" << "67" << "68";
        for (int i = 128; i <= 136; ++i)
            keys << QString::number(i);
        if (secondary)
            keys << "sf_132";
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

class TestLinkEnginePoll : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void chain_data();
    void chain();
    void requestLiterals();
    void parallelCountDecimal_data();
    void parallelCountDecimal();
    void cycleNotStartedTwice();
    void stalledCycleAbandoned();
    void blocksOfEarlierCyclesLeave();
    void periodicTimer();

private:
    void startAnswering(const FakeBmu &device);
    void answer(const QByteArray &request);
    QByteArray lastRequest() const { return m_writes->last().at(0).toByteArray(); }

    LinkEngine *m_engine = nullptr;
    QSignalSpy *m_writes = nullptr;
    QSignalSpy *m_maps = nullptr;
    FakeBmu m_device;
};

void TestLinkEnginePoll::init()
{
    Timings::current().pollPeriodMs = 60000;
    Timings::current().partialFrameMs = 40;
    m_engine = new LinkEngine;
    m_writes = new QSignalSpy(m_engine, &LinkEngine::frameWritten);
    m_maps = new QSignalSpy(m_engine, &LinkEngine::send_Data_ToInfo_from_TCP);
}

void TestLinkEnginePoll::cleanup()
{
    delete m_maps;
    delete m_writes;
    delete m_engine;
}

void TestLinkEnginePoll::startAnswering(const FakeBmu &device)
{
    m_device = device;
    connect(m_engine, &LinkEngine::frameWritten, this, &TestLinkEnginePoll::answer, Qt::QueuedConnection);
}

void TestLinkEnginePoll::answer(const QByteArray &request)
{
    if (request.size() == 10 && quint8(request.at(1)) == Frame::kRead)
        testAccess(m_engine).feedBytes(m_device.answer(request));
}

void TestLinkEnginePoll::chain_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<quint32>("skipMask");
    QTest::addColumn<quint32>("noSecondaryMask");
    QTest::addColumn<int>("fullPages");
    QTest::addColumn<bool>("scrambles");
    QTest::addColumn<QList<int>>("indexes");
    QTest::addColumn<QList<int>>("withSecondary");
    QTest::addColumn<int>("block68Size");

    QTest::newRow("count 0: no tower") << 0 << 0u << 0u << 1 << false << QList<int>{0} << QList<int>{} << 0;
    QTest::newRow("three towers, bit 1 of A skips tower 2")
        << 3 << 0x2u << 0xFFFFFFFFu << 1 << false << QList<int>{0, 1, 3} << QList<int>{} << 480 + 200;
    QTest::newRow("secondary read set: bit 1 of B skips sf_132 of tower 2")
        << 3 << 0u << 0x2u << 0 << false << QList<int>{0, 1, 2, 3} << QList<int>{1, 3} << 200;
    QTest::newRow("four full t44 pages") << 1 << 0u << 0u << 4 << false << QList<int>{0, 1} << QList<int>{1}
                                         << 1920;
    QTest::newRow("scrambling device, six towers")
        << 6 << 0u << 0u << 2 << true << QList<int>{0, 1, 2, 3, 4, 5, 6} << QList<int>{1, 2, 3, 4, 5, 6}
        << 960 + 200;
}

void TestLinkEnginePoll::chain()
{
    QFETCH(int, count);
    QFETCH(quint32, skipMask);
    QFETCH(quint32, noSecondaryMask);
    QFETCH(int, fullPages);
    QFETCH(bool, scrambles);
    QFETCH(QList<int>, indexes);
    QFETCH(QList<int>, withSecondary);
    QFETCH(int, block68Size);

    FakeBmu device;
    device.count = count;
    device.skipMask = skipMask;
    device.noSecondaryMask = noSecondaryMask;
    device.fullPages = fullPages;
    device.scrambles = scrambles;
    testAccess(m_engine).setScramblingFlag(scrambles);
    startAnswering(device);
    if (count == 0)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("读完BMS"));
    else
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("读完所有BMS数据"));

    QSignalSpy finished(m_engine, &LinkEngine::pollCycleFinished);
    m_engine->receive_data(1);
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.size(), 1);

    QList<int> got;
    for (const QList<QVariant> &args : *m_maps) {
        const int index = args.at(0).toInt();
        got << index;
        const RawMap map = args.at(1).value<RawMap>();
        QCOMPARE(keysOf(map), expectedKeys(index == 0, withSecondary.contains(index)));
        // Every data byte of the map belongs to this device.
        const QChar device = index == 0 ? QChar('E') : QString::number(index).at(0);
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            const QString value = it.value().toString();
            const bool fullFrame = it.key().toInt() < 128 && it.key() != "15" && it.key() != "67"
                && !(index > 0 && it.key() == "68") && it.key() != "sf_132";
            const QString data = fullFrame ? value.mid(16, value.size() - 20) : value;
            if (index == 0 && it.key() == "2")
                continue; // byte 4 carries the tower count
            if (index == 0 && (it.key() == "142" || it.key() == "143"))
                continue; // the masks
            for (int i = 0; i < data.size(); i += 2)
                QVERIFY2(data.at(i) == device, qPrintable(it.key() + ": " + value));
        }
        if (index == 0) {
            QCOMPARE(map.value("2").toString().size(), 16 + 12 + 4); // full frame
            QCOMPARE(map.value("143").toString().size(), 14);
        } else {
            QCOMPARE(map.value("15").toString().size(), 1024); // data only
            QCOMPARE(map.value("67").toString().size(), 480);
            QCOMPARE(map.value("68").toString().size(), block68Size);
            QCOMPARE(map.value("64").toString().size(), 16 + 48 + 4);
            if (withSecondary.contains(index))
                QCOMPARE(map.value("sf_132").toString().size(), 8);
        }
    }
    QCOMPARE(got, indexes);
    // Requests to skipped towers never go out.
    for (const QList<QVariant> &args : *m_writes) {
        const QByteArray f = args.at(0).toByteArray();
        if (quint8(f.at(2)) < 0x80)
            QVERIFY(indexes.contains(quint8(f.at(2)) + 1));
    }
}

void TestLinkEnginePoll::requestLiterals()
{
    FakeBmu device;
    device.count = 1;
    device.fe80Size = 115; // bytes beyond the last whole record are ignored
    startAnswering(device);
    QSignalSpy finished(m_engine, &LinkEngine::pollCycleFinished);
    m_engine->receive_data(1);
    QVERIFY(finished.wait(5000));

    QStringList sent;
    for (const QList<QVariant> &args : *m_writes)
        sent << spaced(args.at(0).toByteArray());
    const QStringList bmu{"01 03 FE 09 00 01 00 02 AB 19", "01 03 FE 02 00 01 00 06 0F 1B",
                          "01 03 FE 03 00 01 00 06 32 DB", "01 03 FE 04 00 01 00 06 87 1B",
                          "01 03 FE 05 00 01 00 06 BA DB", "01 03 FE 40 00 01 00 18 F7 1C",
                          "01 03 FE 44 00 01 00 28 06 C8", "01 03 FE 80 00 01 00 70 F6 E3"};
    QCOMPARE(sent.mid(0, bmu.size()), bmu);
    const QStringList tower{"01 03 00 02 00 01 00 06", "01 03 00 03 00 01 00 06", "01 03 00 04 00 01 00 06",
                            "01 03 00 08 00 01 00 06", "01 03 00 09 00 01 00 06", "01 03 00 0A 00 01 00 06",
                            "01 03 00 4F 00 01 02 00", "01 03 00 40 00 01 00 18", "01 03 00 43 00 01 00 F0",
                            "01 03 00 44 00 01 00 F0", "01 03 00 44 00 02 00 F0", "01 03 80 84 00 01 00 04",
                            "01 03 00 80 00 01 00 3F"};
    QStringList towerSent;
    for (int i = bmu.size(); i < sent.size(); ++i) {
        towerSent << sent.at(i).left(23);
        QVERIFY(Frame::crcValid(m_writes->at(i).at(0).toByteArray()));
    }
    QCOMPARE(towerSent, tower);
    const RawMap map = m_maps->at(0).at(1).value<RawMap>();
    QVERIFY(map.contains("143"));
    QVERIFY(!map.contains("144"));
}

void TestLinkEnginePoll::parallelCountDecimal_data()
{
    QTest::addColumn<int>("byte4");
    QTest::addColumn<int>("count");
    // Data byte 4 of FE02 is read as two decimal digits.
    QTest::newRow("06") << 0x06 << 6;
    QTest::newRow("10 is ten, not sixteen") << 0x10 << 10;
    QTest::newRow("0A has a digit A..F") << 0x0A << 0;
    QTest::newRow("00") << 0x00 << 0;
}

void TestLinkEnginePoll::parallelCountDecimal()
{
    QFETCH(int, byte4);
    QFETCH(int, count);
    m_engine->receive_data(1);
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x09, QByteArray::fromHex("613D")));
    QByteArray data = FakeBmu::fill(6, 0xE0, 2);
    data[4] = char(byte4);
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x02, data));
    QCOMPARE(m_engine->parallelBmsCount(), count);
    QCOMPARE(spaced(lastRequest()), QString("01 03 FE 03 00 01 00 06 32 DB"));
}

void TestLinkEnginePoll::cycleNotStartedTwice()
{
    // Answered by hand; the ticks of the poll period are given by hand too.
    FakeBmu device;
    device.count = 0;
    QSignalSpy started(m_engine, &LinkEngine::pollCycleStarted);
    m_engine->receive_data(1);
    testAccess(m_engine).feedBytes(device.answer(lastRequest())); // FE09 confirmed -> FE02, cycle 1
    QCOMPARE(started.size(), 1);
    for (int i = 0; i < 6; ++i) // FE02 .. FE44
        testAccess(m_engine).feedBytes(device.answer(lastRequest()));
    QCOMPARE(spaced(lastRequest()), QString("01 03 FE 80 00 01 00 70 F6 E3"));

    // The tick finds a cycle that answered within the period: no second chain.
    testAccess(m_engine).fireResponseTimer();
    QCOMPARE(started.size(), 1);
    QCOMPARE(spaced(lastRequest()), QString("01 03 FE 80 00 01 00 70 F6 E3"));

    // The cycle ends after its period: the next one starts at once.
    testAccess(m_engine).feedBytes(device.answer(lastRequest()));
    QCOMPARE(m_maps->size(), 1);
    QCOMPARE(started.size(), 2);
    QCOMPARE(spaced(lastRequest()), QString("01 03 FE 02 00 01 00 06 0F 1B"));
    QVERIFY(testAccess(m_engine).isResponseTimerActive());

    // A cycle that ends within its period waits for the tick.
    for (int i = 0; i < 7; ++i)
        testAccess(m_engine).feedBytes(device.answer(lastRequest()));
    QCOMPARE(m_maps->size(), 2);
    QCOMPARE(started.size(), 2);
    QVERIFY(!testAccess(m_engine).isPollCycleActive());
    testAccess(m_engine).fireResponseTimer();
    QCOMPARE(started.size(), 3);

    // A tick while a cycle runs never starts a second chain, answered or not.
    testAccess(m_engine).fireResponseTimer();
    QCOMPARE(started.size(), 3);
    testAccess(m_engine).feedBytes(device.answer(lastRequest()));
    // Polling switched off: the running cycle ends without a successor.
    m_engine->receive_data(0);
    for (int i = 0; i < 6; ++i)
        testAccess(m_engine).feedBytes(device.answer(lastRequest()));
    QCOMPARE(m_maps->size(), 3);
    QCOMPARE(started.size(), 3);
    QVERIFY(!testAccess(m_engine).isPollCycleActive());
}

void TestLinkEnginePoll::stalledCycleAbandoned()
{
    FakeBmu device;
    device.count = 2;
    QSignalSpy started(m_engine, &LinkEngine::pollCycleStarted);
    m_engine->receive_data(1);
    testAccess(m_engine).feedBytes(device.answer(lastRequest())); // cycle 1
    // BMU blocks, then tower 1 up to its block 3 request.
    while (!(quint8(lastRequest().at(2)) == 0x00 && quint8(lastRequest().at(3)) == 0x03))
        testAccess(m_engine).feedBytes(device.answer(lastRequest()));
    const QByteArray lateRequest = lastRequest();
    QCOMPARE(m_maps->size(), 1);

    // No answer: the request is asked again, then the cycle is given up and
    // the next tick starts a new one.
    QSignalSpy ended(m_engine, &LinkEngine::chainEnded);
    const int answerTime = Timings::current().operationWatchMs;
    Timings::current().operationWatchMs = 20;
    testAccess(m_engine).fireResponseTimer();
    QCOMPARE(started.size(), 1);
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).value<LinkEngine::Chain>(), LinkEngine::Chain::PollCycle);
    QCOMPARE(ended.at(0).at(1).value<LinkEngine::Outcome>(), LinkEngine::Outcome::TimedOut);
    Timings::current().operationWatchMs = answerTime;
    int sent = 0;
    for (const QList<QVariant> &args : *m_writes)
        sent += args.at(0).toByteArray() == lateRequest;
    QCOMPARE(sent, 1 + LinkEngine::kAnswerResends);
    QVERIFY(m_engine->health().resends >= LinkEngine::kAnswerResends);
    // The tick that came meanwhile starts the next cycle at once.
    QCOMPARE(started.size(), 2);
    QCOMPARE(spaced(lastRequest()), QString("01 03 FE 02 00 01 00 06 0F 1B"));

    // The late answer of the abandoned chain is ignored.
    const int before = m_writes->size();
    testAccess(m_engine).feedBytes(device.answer(lateRequest));
    QCOMPARE(m_writes->size(), before);

    // A damaged answer is dropped; the chain waits and the next answer carries it on.
    QByteArray damaged = device.answer(lastRequest());
    damaged[9] = char(damaged.at(9) ^ 0x20);
    testAccess(m_engine).feedBytes(damaged);
    QCOMPARE(m_writes->size(), before);

    // The new cycle runs to the end: each map holds the blocks of one device.
    m_maps->clear();
    QSignalSpy finished(m_engine, &LinkEngine::pollCycleFinished);
    startAnswering(device);
    testAccess(m_engine).feedBytes(device.answer(lastRequest()));
    QVERIFY(finished.wait(3000));
    QList<int> indexes;
    for (const QList<QVariant> &args : *m_maps) {
        indexes << args.at(0).toInt();
        const RawMap map = args.at(1).value<RawMap>();
        QCOMPARE(keysOf(map), expectedKeys(args.at(0).toInt() == 0, true));
        if (args.at(0).toInt() > 0)
            QCOMPARE(map.value("2").toString().mid(16, 1), QString::number(args.at(0).toInt()));
    }
    QCOMPARE(indexes, (QList<int>{0, 1, 2}));
}

void TestLinkEnginePoll::blocksOfEarlierCyclesLeave()
{
    // Each device's map is kept from cycle to cycle and overwritten; a block
    // a later cycle does not read must not stay in it, and a map handed on
    // earlier keeps what it held.
    FakeBmu device;
    device.count = 1;
    QSignalSpy finished(m_engine, &LinkEngine::pollCycleFinished);
    auto runCycle = [&]() {
        const int before = finished.size();
        for (int i = 0; i < 100 && finished.size() == before; ++i)
            testAccess(m_engine).feedBytes(device.answer(lastRequest()));
        QCOMPARE(finished.size(), before + 1);
    };
    m_engine->receive_data(1);
    runCycle();
    QCOMPARE(m_maps->size(), 2);

    // Cycle 2: the BMU sends one record more (144) and no longer lists
    // tower 1 for its secondary block.
    device.fe80Size = 119;
    device.noSecondaryMask = 0x1;
    testAccess(m_engine).fireResponseTimer();
    runCycle();
    // Cycle 3: as in cycle 1 again.
    device.fe80Size = 112;
    device.noSecondaryMask = 0;
    testAccess(m_engine).fireResponseTimer();
    runCycle();

    QCOMPARE(m_maps->size(), 6);
    QStringList bmuLong = expectedKeys(true, false) << "144";
    std::sort(bmuLong.begin(), bmuLong.end());
    const QList<QStringList> keys{expectedKeys(true, false), expectedKeys(false, true),
                                  bmuLong,                   expectedKeys(false, false),
                                  expectedKeys(true, false), expectedKeys(false, true)};
    for (int i = 0; i < m_maps->size(); ++i) {
        QCOMPARE(m_maps->at(i).at(0).toInt(), i % 2);
        const RawMap map = m_maps->at(i).at(1).value<RawMap>();
        QCOMPARE(keysOf(map), keys.at(i));
        // The tower's secondary block as the device sent it (four bytes of tower 1).
        if (map.contains("sf_132"))
            QCOMPARE(map.value("sf_132").toString(), QString("14151617"));
    }
}

void TestLinkEnginePoll::periodicTimer()
{
    // The real poll timer: a finished cycle is followed by the next one a period later.
    Timings::current().pollPeriodMs = 50;
    FakeBmu device;
    device.count = 1;
    startAnswering(device);
    QSignalSpy finished(m_engine, &LinkEngine::pollCycleFinished);
    m_engine->receive_data(1);
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= 3, 5000);
    m_engine->receive_data(0);
    // BMU and tower alternate: no cycle overlapped another.
    for (int i = 0; i < m_maps->size(); ++i) {
        QCOMPARE(m_maps->at(i).at(0).toInt(), i % 2);
        QCOMPARE(keysOf(m_maps->at(i).at(1).value<RawMap>()), expectedKeys(i % 2 == 0, true));
    }
}

QTEST_GUILESS_MAIN(TestLinkEnginePoll)
#include "tst_linkengine_poll.moc"
