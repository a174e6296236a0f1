// SPDX-License-Identifier: GPL-3.0-or-later
// Every request chain of the link ends exactly once: with its answer, its
// time-out or the lost connection, in any order of those, and a late answer
// after the end changes nothing.

#include <QtTest>

#include <algorithm>
#include <QTcpServer>
#include <QTcpSocket>

#include "link/linkengine.h"
#include "link/linkengine_testaccess.h"
#include "link/settingsframes.h"
#include "link/timings.h"
#include "linktesthelpers.h"
#include "sim/simserver.h"
#include "tests/testdirs.h"

using namespace LinkTest;

namespace {

using Chain = LinkEngine::Chain;
using Outcome = LinkEngine::Outcome;

// How the chain is started, and the answer that completes it.
struct ChainCase
{
    // The chain the engine names in chainEnded; ends of other chains are ignored when counting.
    Chain chain;
    // Sends the first request of the chain on the engine it is given.
    std::function<void(LinkEngine &)> start;
    // The raw answer bytes. A '|' separates the answers to successive requests, and feedAnswer
    // feeds each part as its own read.
    QByteArray answer;
};

// The list is rebuilt on each call, so a data row only stores an index into it.
QList<ChainCase> chainCases()
{
    const QMap<QString, QString> config{{"Inverter", "3"}, {"Port", "502"}, {"Ip", "192.168.12.131"},
                                        {"Mask", "255.255.255.0"}, {"Gateway", "192.168.12.1"}};
    QByteArray serial("SN1");
    return {
        {Chain::Handshake, [](LinkEngine &e) { e.readScramblingState(); }, readAnswer(0xFE, 0x09, bytes("613D"))},
        {Chain::ConfigRead, [](LinkEngine &e) { e.readPcsConfig(); }, readAnswer(0xFE, 0x46, pattern(16))},
        {Chain::ConfigWrite, [config](LinkEngine &e) { e.writePcsConfig(config); }, writeAck(0xFE, 0x46, 1, 16)},
        {Chain::ProductInfo, [](LinkEngine &e) { e.readProductInfo(); }, readAnswer(0xFE, 0x48, pattern(96))},
        {Chain::SocRead, [](LinkEngine &e) { e.others_slot("soc_read", SettingsFrames::socReadFrame()); },
         readAnswer(0x00, 0x0B, bytes("B603E803"))},
        {Chain::SocWrite,
         [](LinkEngine &e) { e.others_slot("soc_write", SettingsFrames::socCalibrationFrame(95, 100)); },
         writeAck(0x00, 0x0B, 1, 6)},
        {Chain::Clock,
         [](LinkEngine &e) {
             e.others_slot("setDataTime", SettingsFrames::clockFrame(QDateTime(QDate(2024, 3, 15), QTime(8, 5, 9))));
         },
         writeAck(0xFE, 0x05, 1, 6)},
        {Chain::SerialNumber, [](LinkEngine &e) { e.writeSerialNumber("SN1"); }, writeAck(0xFE, 0x40, 1, 3)},
        {Chain::ClearLogs, [](LinkEngine &e) { e.others_slot("ClearLogs", SettingsFrames::clearLogsFrame()); },
         writeAck(0xFE, 0x09, 1, 4)},
        // A log read whose first page is its last.
        {Chain::LogRead, [](LinkEngine &e) { e.readLogs(0, QDate(2024, 1, 1), QDate(2024, 3, 15)); },
         writeAck(0xFE, 0x08, 1, 5) + QByteArray("|") + readAnswer(0xFE, 0x42, pattern(64))},
        // A transfer of one packet: start acknowledged, packet acknowledged.
        {Chain::FirmwareTransfer,
         [](LinkEngine &e) {
             // Two frames: the start command to FE07, then one packet to FE41. The answer holds
             // one acknowledgement for each.
             e.startFirmwareTransfer(
                 {Frame::writeRequest(0xFE, 0x07, 1, pattern(8)), Frame::writeRequest(0xFE, 0x41, 1, pattern(20))});
         },
         writeAck(0xFE, 0x07, 1, 8) + QByteArray("|") + writeAck(0xFE, 0x41, 1, 20)},
    };
}

} // namespace

class TestLinkChains : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Timings::current() is shared by the whole process, so the values saved in initTestCase are
    // put back.
    void cleanupTestCase() { Timings::current() = m_saved; }
    void endsExactlyOnce_data();
    void endsExactlyOnce();
    void pollCycleEndsOnLostConnection();
    void twoEnginesSideBySide();

private:
    Timings m_saved;
};

void TestLinkChains::initTestCase()
{
    // The short times make time-outs happen well inside the QTRY waits below. The values are saved
    // first so cleanupTestCase can restore them.
    m_saved = Timings::current();
    Timings &t = Timings::current();
    t.operationWatchMs = 30;
    t.firmwareStepMs = 20;
    t.upgradeCommandMs = 100; // a loaded machine still answers the start command in time
    t.unlockRereadMs = 20;
    // A 60 s poll period keeps poll ticks out of every test.
    t.pollPeriodMs = 60000;
}

void TestLinkChains::endsExactlyOnce_data()
{
    QTest::addColumn<int>("caseIndex");
    QTest::addColumn<QString>("order");
    const QList<ChainCase> cases = chainCases();
    // answer: the answer comes; timeout: nothing comes; disconnect: the
    // connection is lost; late: the answer comes after the time-out.
    for (int i = 0; i < cases.size(); ++i) {
        // The row name is the Chain enum key, for example "ConfigRead: timeout,late".
        const QString name = QString::fromLatin1(QMetaEnum::fromType<Chain>().valueToKey(int(cases.at(i).chain)));
        // Six orders for each chain. The steps after the first check that a disconnect or a late
        // answer after the end does not end the chain a second time.
        for (const char *order : {"answer", "timeout", "disconnect", "timeout,late", "answer,disconnect",
                                  "disconnect,late"})
            QTest::newRow(qPrintable(name + ": " + order)) << i << QString::fromLatin1(order);
    }
}

void TestLinkChains::endsExactlyOnce()
{
    QFETCH(int, caseIndex);
    QFETCH(QString, order);
    const ChainCase c = chainCases().at(caseIndex);

    // A real connection, so that losing it runs the engine's own disconnect handling.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    LinkEngine engine;
    QVERIFY(engine.connectToDevice("127.0.0.1", server.serverPort()));
    QVERIFY(server.waitForNewConnection(2000));
    QTcpSocket *peer = server.nextPendingConnection();

    // The spies are created before start, so an end that comes right away is still seen.
    QSignalSpy ended(&engine, &LinkEngine::chainEnded);
    QSignalSpy done(&engine, &LinkEngine::signal_update_done);
    c.start(engine);
    const auto endsOfChain = [&]() {
        int n = 0;
        for (const QList<QVariant> &args : ended)
            n += args.at(0).value<Chain>() == c.chain;
        return n;
    };
    // This spy starts after start() has run. A transfer's start command goes out only after its
    // first step timer, so the spy still records it.
    QSignalSpy written(&engine, &LinkEngine::frameWritten);
    const auto feedAnswer = [&](bool inTime) {
        const QList<QByteArray> parts = c.answer.split('|');
        for (int i = 0; i < parts.size(); ++i) {
            // A transfer's start command goes out after the first step, its
            // packet after the start is acknowledged: each answer waits for its request.
            if (c.chain == Chain::FirmwareTransfer && inTime) {
                // Byte 3 of a frame is the register low byte, 0x07 for the start command and 0x41
                // for a packet. The acknowledgement is held back until a request with the same low
                // byte has been written.
                const quint8 low = quint8(parts.at(i).at(3));
                QTRY_VERIFY(std::any_of(written.cbegin(), written.cend(), [low](const QList<QVariant> &w) {
                    return quint8(w.at(0).toByteArray().at(3)) == low;
                }));
            }
            // feedBytes hands the engine the bytes as one socket read.
            testAccess(engine).feedBytes(parts.at(i));
        }
    };

    for (const QString &step : order.split(',')) {
        if (step == "answer") {
            feedAnswer(true);
            // A transfer does not end on its last acknowledgement at once, so the test waits for
            // the end before the next step.
            if (c.chain == Chain::FirmwareTransfer)
                QTRY_COMPARE(endsOfChain(), 1);
        } else if (step == "timeout") {
            // Nothing is fed, so the engine must end the chain by itself; the wait allows up to 5
            // s.
            QTRY_COMPARE_WITH_TIMEOUT(endsOfChain(), 1, 5000);
        } else if (step == "disconnect") {
            peer->close();
            QTRY_VERIFY(!engine.isConnected());
        } else if (step == "late") {
            // The chain has already ended here, so the answer is fed without waiting for any
            // request.
            feedAnswer(false);
        }
    }
    // Nothing more happens once no request is outstanding and none of the
    // engine's timers runs: then no chain can end again.
    QTRY_VERIFY_WITH_TIMEOUT(testAccess(engine).settle(), 10000);
    QCOMPARE(endsOfChain(), 1);
    QVERIFY(!engine.isChainActive(c.chain));
    if (c.chain == Chain::FirmwareTransfer)
        QCOMPARE(done.size(), 1);
    // The outcome given by this chain's first end. Failed is returned only if no end is found,
    // which the count check above already rejects.
    const Outcome outcome = [&]() {
        for (const QList<QVariant> &args : ended) {
            if (args.at(0).value<Chain>() == c.chain)
                return args.at(1).value<Outcome>();
        }
        return Outcome::Failed;
    }();
    // Only the first step decides the outcome; later steps happen after the end and must not
    // change it.
    const QString first = order.section(',', 0, 0);
    if (first == "answer")
        QCOMPARE(outcome, Outcome::Done);
    else if (first == "timeout")
        QCOMPARE(outcome, Outcome::TimedOut);
    else
        QCOMPARE(outcome, Outcome::Disconnected);
}

void TestLinkChains::pollCycleEndsOnLostConnection()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    LinkEngine engine;
    QVERIFY(engine.connectToDevice("127.0.0.1", server.serverPort()));
    QVERIFY(server.waitForNewConnection(2000));
    QTcpSocket *peer = server.nextPendingConnection();
    QSignalSpy ended(&engine, &LinkEngine::chainEnded);
    // A 61 3D answer to the handshake confirms the device, so polling starts and a poll cycle is
    // active when the line drops.
    engine.receive_data(1);
    testAccess(engine).feedBytes(readAnswer(0xFE, 0x09, bytes("613D")));
    QVERIFY(testAccess(engine).isPollCycleActive());
    peer->close();
    QTRY_VERIFY(!engine.isConnected());
    // The handshake chain ends first on its confirmation; the cycle is the second end, caused by
    // the lost connection.
    QCOMPARE(ended.size(), 2); // the handshake, then the cycle
    QCOMPARE(ended.at(1).at(0).value<Chain>(), Chain::PollCycle);
    QCOMPARE(ended.at(1).at(1).value<Outcome>(), Outcome::Disconnected);
    QCOMPARE(testAccess(engine).outstandingRequests(), 0);
}

// Two engines against two simulators at once: each keeps its own
// connection state and emits true maps of its own device.
void TestLinkChains::twoEnginesSideBySide()
{
    Scenario three;
    Scenario six;
    QString error;
    QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/three-towers.json"), &three, &error),
             qPrintable(error));
    QVERIFY2(Scenario::fromFile(TestDirs::source("/sim/scenarios/six-towers.json"), &six, &error),
             qPrintable(error));
    // Each simulator listens on a free port picked by the system, so the two engines never share a
    // device.
    SimServer serverA(three, SimOptions());
    SimServer serverB(six, SimOptions());
    QVERIFY(serverA.listen(0));
    QVERIFY(serverB.listen(0));

    LinkEngine a;
    LinkEngine b;
    QSignalSpy mapsA(&a, &LinkEngine::send_Data_ToInfo_from_TCP);
    QSignalSpy mapsB(&b, &LinkEngine::send_Data_ToInfo_from_TCP);
    QSignalSpy cyclesA(&a, &LinkEngine::pollCycleFinished);
    QSignalSpy cyclesB(&b, &LinkEngine::pollCycleFinished);
    QVERIFY(a.connectToDevice("127.0.0.1", serverA.port()));
    QVERIFY(b.connectToDevice("127.0.0.1", serverB.port()));
    a.receive_data(1);
    b.receive_data(1);
    // Both engines must finish at least one cycle, which they run at the same time in one event
    // loop.
    QTRY_VERIFY_WITH_TIMEOUT(cyclesA.size() >= 1 && cyclesB.size() >= 1, 15000);

    // Each engine's tower count and scrambling flag come from its own scenario, so state leaking
    // from one engine to the other would show here.
    QCOMPARE(a.parallelBmsCount(), three.towers.size());
    QCOMPARE(b.parallelBmsCount(), six.towers.size());
    QCOMPARE(a.scramblingFlag(), three.scrambling);
    QCOMPARE(b.scramblingFlag(), six.scrambling);
    // Tower maps of true towers only, each holding blocks of its own tower; -1 otherwise.
    const auto check = [](QSignalSpy &maps, const Scenario &s) -> int {
        int towerMaps = 0;
        for (const QList<QVariant> &args : maps) {
            const int index = args.at(0).toInt();
            const QMap<QString, QVariant> map = args.at(1).value<QMap<QString, QVariant>>();
            const QString high = index == 0 ? QString("FE") : QString("%1").arg(index - 1, 2, 16, QChar('0')).toUpper();
            if (map.value("2").toString().mid(4, 2) != high)
                return -1;
            if (index > 0) {
                ++towerMaps;
                if (index > s.towers.size() || map.value("67").toString().size() != 480)
                    return -1;
            }
        }
        return towerMaps;
    };
    // Towers marked skipped emit no map, so each cycle should give one map per tower that is not
    // skipped.
    int skippedA = 0;
    for (const auto &t : three.towers)
        skippedA += t.skipped;
    int skippedB = 0;
    for (const auto &t : six.towers)
        skippedB += t.skipped;
    QCOMPARE(check(mapsA, three), (three.towers.size() - skippedA) * cyclesA.size());
    QCOMPARE(check(mapsB, six), (six.towers.size() - skippedB) * cyclesB.size());
}

QTEST_GUILESS_MAIN(TestLinkChains)
#include "tst_linkchains.moc"
