// SPDX-License-Identifier: GPL-3.0-or-later
// The link engine without a socket: bytes in through feedBytes(), frames out
// through frameWritten(). Handshake, routing, timers, framing, log transfer,
// firmware transfer and the settings commands.

#include <QtTest>
#include <QTcpServer>
#include <QTcpSocket>

#include "link/linkengine.h"
#include "link/linkengine_testaccess.h"
#include "link/productinfo.h"
#include "link/settingsframes.h"
#include "link/timings.h"
#include "linktesthelpers.h"

using namespace LinkTest;

Q_DECLARE_METATYPE(QList<QByteArray>)

class TestLinkEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void handshake_data();
    void handshake();
    void unlockWrittenAtMostTwice();
    void scramblingStateOnlyRead();
    void receiveDataOtherValues();
    void writesScrambledReadsNot();

    void framing_data();
    void framing();
    void shortPageOnQuietLine();
    void partialFrameDropped();
    void monitorEcho();
    void nestedReadWaits();
    void partialTimerWaitsForHandledFrame();

    void routing_data();
    void routing();
    void refusedWrite();

    void logRequestFrames_data();
    void logRequestFrames();
    void logPageWalk_data();
    void logPageWalk();
    void logFlagBelongsToTheRead();
    void logReadResumesAfterLostPage_data();
    void logReadResumesAfterLostPage();

    void firmwareTooShort();
    void firmwareTransfer();
    void firmwareRetryFailure();
    void firmwareStartCommandRepeated();
    void firmwareTowerAndReadAnswerAcks();
    void firmwareLostConnection();

    void settingsFrames();
    void settingsAnswers();
    void productInfoRows();

    void socketLoopback();
    void connectRefused();
    void addressText();

private:
    QStringList written() const;
    QSignalSpy *m_writes = nullptr;
    LinkEngine *m_engine = nullptr;
};

void TestLinkEngine::initTestCase()
{
    Timings &t = Timings::current();
    t.connectWaitMs = 200;
    t.unlockRereadMs = 20;
    t.pollPeriodMs = 60000; // no poll tick during these tests
    t.firmwareStepMs = 20;
    t.firmwareReadAckMs = 20;
    t.upgradeCommandMs = 15;
    t.partialFrameMs = 40;
}

void TestLinkEngine::init()
{
    delete m_writes;
    delete m_engine;
    m_engine = new LinkEngine;
    m_writes = new QSignalSpy(m_engine, &LinkEngine::frameWritten);
}

QStringList TestLinkEngine::written() const
{
    QStringList out;
    for (const QList<QVariant> &args : *m_writes)
        out << spaced(args.at(0).toByteArray());
    return out;
}

// --- handshake -----------------------------------------------------------------

void TestLinkEngine::handshake_data()
{
    QTest::addColumn<bool>("flagBefore");
    QTest::addColumn<QByteArray>("wireWord");
    QTest::addColumn<bool>("flagAfter");
    QTest::addColumn<bool>("polls");
    // The unlock word 2B 4E goes out plain, or XORed with 3B (10 75) while scrambling.
    QTest::addColumn<QString>("unlockData");

    QTest::newRow("plain, not confirmed") << false << bytes("0000") << false << false << "2B 4E";
    QTest::newRow("plain, confirmed 61 3D") << false << bytes("613D") << false << true << "";
    QTest::newRow("device scrambles: 6C 6C") << false << bytes("6C6C") << true << false << "10 75";
    QTest::newRow("scrambled confirmation 0D 51") << false << bytes("0D51") << true << true << "";
    // Flag already on: 0D 51 on the wire unscrambles to 61 3D, the flag stays.
    QTest::newRow("flag on, confirmed") << true << bytes("0D51") << true << true << "";
    // Flag on and the device sends 00 00 (plain): it reads as 6C 6C and turns the flag off.
    QTest::newRow("flag on, device plain") << true << bytes("0000") << false << false << "2B 4E";
}

void TestLinkEngine::handshake()
{
    QFETCH(bool, flagBefore);
    QFETCH(QByteArray, wireWord);
    QFETCH(bool, flagAfter);
    QFETCH(bool, polls);
    QFETCH(QString, unlockData);

    testAccess(m_engine).setScramblingFlag(flagBefore);
    m_engine->receive_data(1);
    QCOMPARE(written(), QStringList{"01 03 FE 09 00 01 00 02 AB 19"});

    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x09, wireWord));
    QCOMPARE(m_engine->scramblingFlag(), flagAfter);
    QCOMPARE(m_writes->size(), 2);
    const QByteArray sent = m_writes->at(1).at(0).toByteArray();
    if (polls) {
        QCOMPARE(spaced(sent), QString("01 03 FE 02 00 01 00 06 0F 1B"));
        QCOMPARE(testAccess(m_engine).mode(), 2);
        QVERIFY(testAccess(m_engine).isResponseTimerActive());
        QCOMPARE(testAccess(m_engine).responseTimerInterval(), Timings::current().pollPeriodMs);
        QCOMPARE(testAccess(m_engine).handshakeCounter(), 0);
    } else {
        QCOMPARE(spaced(sent.left(10)), "01 10 FE 09 00 01 00 02 " + unlockData);
        QVERIFY(Frame::crcValid(sent));
        QCOMPARE(testAccess(m_engine).handshakeCounter(), 1);
        QCOMPARE(testAccess(m_engine).mode(), 0);
    }
}

void TestLinkEngine::unlockWrittenAtMostTwice()
{
    QSignalSpy cycles(m_engine, &LinkEngine::pollCycleStarted);
    m_engine->receive_data(1);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x09, bytes("0000")));
        if (attempt == 3)
            break;
        QCOMPARE(written().last().left(23), QString("01 10 FE 09 00 01 00 02"));
        QCOMPARE(testAccess(m_engine).handshakeCounter(), attempt);
        // The acknowledgement sets mode 1: the register is read again after the re-read time.
        testAccess(m_engine).feedBytes(writeAck(0xFE, 0x09));
        QCOMPARE(testAccess(m_engine).mode(), 1);
        QCOMPARE(testAccess(m_engine).responseTimerInterval(), Timings::current().unlockRereadMs);
        QTRY_COMPARE(written().last(), QString("01 03 FE 09 00 01 00 02 AB 19"));
        QVERIFY(!testAccess(m_engine).isResponseTimerActive());
    }
    // Counter 2: polling starts although the device never confirmed.
    QCOMPARE(written().last(), QString("01 03 FE 02 00 01 00 06 0F 1B"));
    QCOMPARE(cycles.size(), 1);
    QCOMPARE(written().filter("01 10 FE 09").size(), 2);

    // Counters 3 and 4 do nothing; 5 and above leave the answer to the flag alone.
    for (int counter : {3, 4, 5, 100}) {
        testAccess(m_engine).setHandshakeCounter(counter);
        m_engine->sendRequestText("01 03 FE 09 00 01 00 02");
        const int before = m_writes->size();
        testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x09, bytes("613D")));
        QCOMPARE(m_writes->size(), before + (counter == 3 || counter == 4 ? 1 : 0));
    }
}

void TestLinkEngine::scramblingStateOnlyRead()
{
    QSignalSpy words(m_engine, &LinkEngine::handshakeWordReceived);
    m_engine->readScramblingState();
    QCOMPARE(written(), QStringList{"01 03 FE 09 00 01 00 02 AB 19"});
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x09, bytes("6C6C")));
    QCOMPARE(m_writes->size(), 1);
    QCOMPARE(words.size(), 1);
    QCOMPARE(words.at(0).at(0).toString(), QString("6C6C"));
    QCOMPARE(words.at(0).at(1).toBool(), true);
    QVERIFY(!testAccess(m_engine).isResponseTimerActive());
}

void TestLinkEngine::receiveDataOtherValues()
{
    m_engine->receive_data(1);
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x09, bytes("613D")));
    QVERIFY(testAccess(m_engine).isResponseTimerActive());
    m_engine->receive_data(7); // only a debug line
    QVERIFY(testAccess(m_engine).isResponseTimerActive());
    m_engine->receive_data(0);
    QVERIFY(!testAccess(m_engine).isResponseTimerActive());
    // Mode 0 (and any mode without an action) only stops the timer.
    LinkEngine idle;
    QSignalSpy idleWrites(&idle, &LinkEngine::frameWritten);
    testAccess(idle).fireResponseTimer();
    QCOMPARE(idleWrites.size(), 0);
}

void TestLinkEngine::writesScrambledReadsNot()
{
    testAccess(m_engine).setScramblingFlag(true);
    m_engine->others_slot("ClearLogs", SettingsFrames::clearLogsFrame());
    m_engine->others_slot("soc_read", SettingsFrames::socReadFrame());
    const QByteArray write = m_writes->at(0).at(0).toByteArray();
    // DC BA 59 7B XOR 3B, CRC renewed.
    QCOMPARE(spaced(write.left(12)), QString("01 10 FE 09 00 01 00 04 E7 81 62 40"));
    QVERIFY(Frame::crcValid(write));
    QCOMPARE(spaced(m_writes->at(1).at(0).toByteArray()), spaced(Frame::fromHexText(SettingsFrames::socReadFrame())));
}

// --- framing --------------------------------------------------------------------

void TestLinkEngine::framing_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QStringList>("frames"); // frames taken out, in order

    const QByteArray a = readAnswer(0xFE, 0x46, pattern(16));
    const QByteArray b = readAnswer(0xFE, 0x48, pattern(96));
    const QByteArray ack = writeAck(0xFE, 0x46, 1, 16);

    QTest::newRow("one frame") << QList<QByteArray>{a} << QStringList{Frame::toHexText(a)};
    QTest::newRow("split in three") << QList<QByteArray>{a.left(3), a.mid(3, 9), a.mid(12)}
                                    << QStringList{Frame::toHexText(a)};
    QTest::newRow("two in one read") << QList<QByteArray>{a + b}
                                     << QStringList{Frame::toHexText(a), Frame::toHexText(b)};
    QTest::newRow("one and a half, then the rest")
        << QList<QByteArray>{a + b.left(40), b.mid(40)} << QStringList{Frame::toHexText(a), Frame::toHexText(b)};
    // Bytes after an acknowledgement that start no frame are skipped; the
    // answer behind them is still taken.
    QTest::newRow("garbage after an acknowledgement")
        << QList<QByteArray>{ack + bytes("0000FFFF") + a, b}
        << QStringList{Frame::toHexText(ack), Frame::toHexText(a), Frame::toHexText(b)};
    // Stray bytes that look like the start of an answer do not hold up the stream.
    QTest::newRow("stray frame start before an answer")
        << QList<QByteArray>{bytes("0103FE") + a} << QStringList{Frame::toHexText(a)};
    QTest::newRow("stray frame start, answer in the next read")
        << QList<QByteArray>{bytes("0103FE"), a, b} << QStringList{Frame::toHexText(a), Frame::toHexText(b)};
    // A short last page answered under the asked length E0, followed by an expected frame.
    const QByteArray shortPage = readAnswer(0xFE, 0x42, pattern(64), 1, 0xE0);
    QTest::newRow("short page under a bigger length, then a frame")
        << QList<QByteArray>{shortPage + b} << QStringList{Frame::toHexText(shortPage), Frame::toHexText(b)};
    const QByteArray emptyPage = readAnswer(0xFE, 0x42, QByteArray(), 1, 0xE0);
    QTest::newRow("empty page under a bigger length, then a frame")
        << QList<QByteArray>{emptyPage, b} << QStringList{Frame::toHexText(emptyPage), Frame::toHexText(b)};
    QByteArray damaged = a;
    damaged[10] = char(damaged.at(10) ^ 0x01);
    QTest::newRow("damaged frame, then a good one") << QList<QByteArray>{damaged + b}
                                                    << QStringList{Frame::toHexText(damaged), Frame::toHexText(b)};
}

void TestLinkEngine::framing()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QStringList, frames);
    QSignalSpy received(m_engine, &LinkEngine::frameReceived);
    QSignalSpy cfg(m_engine, &LinkEngine::pcsCfg_data_From_TCP);
    QSignalSpy info(m_engine, &LinkEngine::productInfo_data_From_TCP);
    // The answers are taken only for requests that went out.
    m_engine->writePcsConfig({{"Inverter", "3"}, {"Port", "502"}, {"Ip", "1.2.3.4"}, {"Mask", "255.0.0.0"},
                              {"Gateway", "1.2.3.1"}});
    m_engine->readPcsConfig();
    m_engine->readProductInfo();
    m_engine->sendRequestText("01 03 FE 42 00 01 00 E0");
    for (const QByteArray &r : reads)
        testAccess(m_engine).feedBytes(r);
    QStringList got;
    for (const QList<QVariant> &args : received)
        got << Frame::toHexText(args.at(0).toByteArray());
    QCOMPARE(got, frames);
    // Every good frame is routed on its own.
    int goodCfg = 0;
    int goodInfo = 0;
    for (const QList<QVariant> &args : received) {
        if (!args.at(1).toBool())
            continue;
        const QByteArray f = args.at(0).toByteArray();
        if (f.at(3) == 0x46)
            ++goodCfg;
        if (f.at(3) == 0x48)
            ++goodInfo;
    }
    QCOMPARE(cfg.size(), goodCfg);
    QCOMPARE(info.size(), goodInfo);
}

void TestLinkEngine::shortPageOnQuietLine()
{
    // A device that keeps the asked length on its last page: the page is
    // taken once the line stays quiet after a whole number of records, and
    // not before.
    QSignalSpy received(m_engine, &LinkEngine::frameReceived);
    QSignalSpy dropped(m_engine, &LinkEngine::partialFrameDropped);
    m_engine->sendRequestText("01 03 FE 42 00 01 00 E0");
    const QByteArray shortPage = readAnswer(0xFE, 0x42, pattern(96), 1, 0xE0);
    testAccess(m_engine).feedBytes(shortPage);
    QCOMPARE(received.size(), 0);
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.at(0).at(0).toByteArray(), shortPage);
    QCOMPARE(dropped.size(), 0);

    // A prefix whose last two bytes pass as a CRC but do not end on a record
    // is not a page: it is dropped when the line stays quiet.
    received.clear();
    m_engine->sendRequestText("01 03 FE 42 00 01 00 E0");
    QByteArray prefix = readAnswer(0xFE, 0x42, pattern(100), 1, 0xE0);
    testAccess(m_engine).feedBytes(prefix);
    QVERIFY(dropped.wait(2000));
    QCOMPARE(received.size(), 0);
}

void TestLinkEngine::partialFrameDropped()
{
    QSignalSpy dropped(m_engine, &LinkEngine::partialFrameDropped);
    QSignalSpy received(m_engine, &LinkEngine::frameReceived);
    const QByteArray a = readAnswer(0xFE, 0x46, pattern(16));
    m_engine->readPcsConfig();
    testAccess(m_engine).feedBytes(a.left(12));
    QVERIFY(dropped.wait(2000));
    QCOMPARE(dropped.at(0).at(0).toByteArray(), a.left(12));
    // The stream is clean again: the next whole frame is taken.
    testAccess(m_engine).feedBytes(a);
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.at(0).at(0).toByteArray(), a);
}

void TestLinkEngine::monitorEcho()
{
    QSignalSpy echo(m_engine, &LinkEngine::monitorReceived);
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x46, pattern(16)));
    QCOMPARE(echo.size(), 0); // not armed at start

    m_engine->sendCustomFrame("0103FE460001001025 71");
    QCOMPARE(written(), QStringList{"01 03 FE 46 00 01 00 10 25 71"}); // sent as given, no CRC added
    QByteArray damaged = readAnswer(0xFE, 0x46, pattern(16));
    damaged[20] = char(damaged.at(20) ^ 0x40);
    testAccess(m_engine).feedBytes(damaged + readAnswer(0xFE, 0x48, pattern(96)));
    QCOMPARE(echo.size(), 1);
    QCOMPARE(echo.at(0).at(0).toString(), Frame::toHexText(damaged));
}

void TestLinkEngine::nestedReadWaits()
{
    // A receiver that runs an event loop (modal box) while the refusal is
    // handled gets the next read only after it returns, and the same-read
    // rule of an acknowledgement still applies to its own read only.
    QStringList order;
    connect(m_engine, &LinkEngine::messageRequested, this, [this, &order]() {
        order << "box";
        testAccess(m_engine).feedBytes(writeAck(0xFE, 0x46, 1, 16) + bytes("0102"));
        order << "box closed";
    });
    connect(m_engine, &LinkEngine::pcsCfg_data_From_TCP, this, [&order]() { order << "written"; });
    connect(m_engine, &LinkEngine::productInfo_data_From_TCP, this, [&order]() { order << "info"; });
    m_engine->others_slot("setDataTime", SettingsFrames::clockFrame(QDateTime(QDate(2024, 3, 15), QTime(8, 5, 9))));
    m_engine->writePcsConfig({{"Inverter", "3"}, {"Port", "502"}, {"Ip", "1.2.3.4"}, {"Mask", "255.0.0.0"},
                              {"Gateway", "1.2.3.1"}});
    m_engine->readProductInfo();
    testAccess(m_engine).feedBytes(Frame::withCrc(bytes("0190FE0500010006")) + readAnswer(0xFE, 0x48, pattern(96)));
    QCOMPARE(order, (QStringList{"box", "box closed", "info", "written"}));
}

void TestLinkEngine::partialTimerWaitsForHandledFrame()
{
    // A frame completed by a later read is handled while a receiver runs an
    // event loop (a modal box) longer than the partial-frame time: the rest
    // of that read is not dropped as a stale partial frame meanwhile.
    QSignalSpy dropped(m_engine, &LinkEngine::partialFrameDropped);
    QSignalSpy info(m_engine, &LinkEngine::productInfo_data_From_TCP);
    bool boxWaited = false;
    connect(m_engine, &LinkEngine::messageRequested, this, [&]() {
        QSignalSpy inBox(m_engine, &LinkEngine::partialFrameDropped);
        inBox.wait(3 * Timings::current().partialFrameMs);
        boxWaited = true;
    });
    const QByteArray refusal = Frame::withCrc(bytes("0190FE4600010010"));
    m_engine->writePcsConfig({{"Inverter", "3"}, {"Port", "502"}, {"Ip", "1.2.3.4"}, {"Mask", "255.0.0.0"},
                              {"Gateway", "1.2.3.1"}});
    m_engine->readProductInfo();
    testAccess(m_engine).feedBytes(refusal.left(5));
    testAccess(m_engine).feedBytes(refusal.mid(5) + readAnswer(0xFE, 0x48, pattern(96)));
    QVERIFY(boxWaited);
    QCOMPARE(dropped.size(), 0);
    QCOMPARE(info.size(), 1);
}

// --- routing ---------------------------------------------------------------------

void TestLinkEngine::routing_data()
{
    QTest::addColumn<QByteArray>("request"); // sent before the answer comes (empty: nothing asked)
    QTest::addColumn<int>("logRead");        // a log read of this source runs first (-1: none)
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QVariantList>("args");

    const QString cfg = "0200F601C0A80C83FFFFFF00C0A80C01";
    QTest::newRow("FE46 read -> configuration")
        << Frame::readRequest(0xFE, 0x46, 1, 16) << -1 << readAnswer(0xFE, 0x46, QByteArray::fromHex(cfg.toLatin1()))
        << "pcsCfg" << QVariantList{cfg, true};
    QTest::newRow("FE46 ack -> written") << Frame::writeRequest(0xFE, 0x46, 1, pattern(16)) << -1
                                         << writeAck(0xFE, 0x46, 1, 16) << "pcsCfg" << QVariantList{"", false};
    QTest::newRow("FE46 ack with trailing bytes")
        << Frame::writeRequest(0xFE, 0x46, 1, pattern(16)) << -1 << writeAck(0xFE, 0x46, 1, 16) + bytes("AABBCC")
        << "pcsCfg" << QVariantList{"", false};
    QTest::newRow("FE48 -> product info") << Frame::readRequest(0xFE, 0x48, 1, 96) << -1
                                          << readAnswer(0xFE, 0x48, pattern(96)) << "info"
                                          << QVariantList{Frame::toHexText(pattern(96))};
    // The SOC answer has its own signal (the face passes it on with index 500 on the log signal).
    QTest::newRow("000B read -> SOC") << Frame::readRequest(0x00, 0x0B, 1, 4) << -1
                                      << readAnswer(0x00, 0x0B, bytes("B603E803")) << "soc"
                                      << QVariantList{bytes("B603E803")};
    QTest::newRow("000B ack -> empty SOC") << Frame::writeRequest(0x00, 0x0B, 1, pattern(6)) << -1
                                           << writeAck(0x00, 0x0B, 1, 6) << "soc" << QVariantList{QByteArray()};
    QTest::newRow("FE02 nobody asked for is dropped") << QByteArray() << -1 << readAnswer(0xFE, 0x02, pattern(6))
                                                      << "" << QVariantList{};
    QTest::newRow("FE46 nobody asked for is dropped") << QByteArray() << -1 << readAnswer(0xFE, 0x46, pattern(16))
                                                      << "" << QVariantList{};
    QTest::newRow("answer of another register is dropped")
        << Frame::readRequest(0xFE, 0x48, 1, 96) << -1 << readAnswer(0xFE, 0x46, pattern(16)) << "" << QVariantList{};
    // Register high 0x80..0xFD reaches the tower handler as tower H - 0x80.
    QTest::newRow("810B read -> SOC") << Frame::readRequest(0x81, 0x0B, 1, 4) << -1
                                      << readAnswer(0x81, 0x0B, bytes("B603E803")) << "soc"
                                      << QVariantList{bytes("B603E803")};
    QTest::newRow("8242 page -> log of tower 3") << Frame::readRequest(0x82, 0x42, 1, 224) << 3
                                                 << readAnswer(0x82, 0x42, pattern(224)) << "logs"
                                                 << QVariantList{3, Frame::toHexText(pattern(224))};
    QTest::newRow("0242 page -> log of tower 3") << Frame::readRequest(0x02, 0x42, 1, 224) << 3
                                                 << readAnswer(0x02, 0x42, pattern(224)) << "logs"
                                                 << QVariantList{3, Frame::toHexText(pattern(224))};
    // Acknowledgements under 0x80..0xFD and of other BMU registers go nowhere.
    QTest::newRow("810B ack is ignored") << Frame::writeRequest(0x81, 0x0B, 1, pattern(6)) << -1
                                         << writeAck(0x81, 0x0B, 1, 6) << "" << QVariantList{};
    QTest::newRow("FE05 ack is ignored") << Frame::writeRequest(0xFE, 0x05, 1, pattern(6)) << -1
                                         << writeAck(0xFE, 0x05, 1, 6) << "" << QVariantList{};
    QTest::newRow("register high FF is ignored") << Frame::readRequest(0xFF, 0x46, 1, 16) << -1
                                                 << readAnswer(0xFF, 0x46, pattern(16)) << "" << QVariantList{};
}

void TestLinkEngine::routing()
{
    QFETCH(QByteArray, request);
    QFETCH(int, logRead);
    QFETCH(QByteArray, answer);
    QFETCH(QString, signal);
    QFETCH(QVariantList, args);
    QSignalSpy cfg(m_engine, &LinkEngine::pcsCfg_data_From_TCP);
    QSignalSpy info(m_engine, &LinkEngine::productInfo_data_From_TCP);
    QSignalSpy logs(m_engine, &LinkEngine::logs_data_From_TCP);
    QSignalSpy soc(m_engine, &LinkEngine::socReceived);
    QSignalSpy dropped(m_engine, &LinkEngine::answerDropped);
    if (logRead >= 0)
        m_engine->readLogs(logRead, logDate(QString()), logDate("20231231"));
    if (!request.isEmpty())
        m_engine->sendFrame(request);
    const int written = m_writes->size();
    testAccess(m_engine).feedBytes(answer);
    QSignalSpy *spy = signal == "pcsCfg" ? &cfg
                    : signal == "info"   ? &info
                    : signal == "logs"   ? &logs
                    : signal == "soc"    ? &soc
                                         : nullptr;
    QCOMPARE(cfg.size() + info.size() + logs.size() + soc.size(), spy ? 1 : 0);
    QCOMPARE(m_writes->size(), written);
    if (spy)
        QCOMPARE(spy->at(0), args);
    QCOMPARE(m_engine->health().unexpectedAnswers, dropped.size());
}

void TestLinkEngine::refusedWrite()
{
    QSignalSpy box(m_engine, &LinkEngine::messageRequested);
    QSignalSpy refused(m_engine, &LinkEngine::refusedWrite);
    QSignalSpy ended(m_engine, &LinkEngine::chainEnded);
    m_engine->writePcsConfig({{"Inverter", "3"}, {"Port", "502"}, {"Ip", "1.2.3.4"}, {"Mask", "255.0.0.0"},
                              {"Gateway", "1.2.3.1"}});
    testAccess(m_engine).feedBytes(Frame::withCrc(bytes("0190FE4600010010")));
    QCOMPARE(box.size(), 1);
    QCOMPARE(box.at(0), (QVariantList{"error", "report error:90FE"}));
    QCOMPARE(refused.at(0).at(0).toString(), QString("90FE"));
    QCOMPARE(m_writes->size(), 1);
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).value<LinkEngine::Chain>(), LinkEngine::Chain::ConfigWrite);
    QCOMPARE(ended.at(0).at(1).value<LinkEngine::Outcome>(), LinkEngine::Outcome::Refused);
}

// --- logs --------------------------------------------------------------------------

void TestLinkEngine::logRequestFrames_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("request");   // without CRC
    QTest::addColumn<QByteArray>("ack");
    QTest::addColumn<QString>("pageRead");  // without CRC
    QTest::newRow("BMU, 2023-12-31") << 0 << "20231231" << "01 10 FE 08 00 01 00 05 03 E7 07 0C 1F"
                                     << writeAck(0xFE, 0x08, 1, 5) << "01 03 FE 42 00 01 00 E0";
    QTest::newRow("BMU, 2024-03-15") << 0 << "20240315" << "01 10 FE 08 00 01 00 05 03 E8 07 03 0F"
                                     << writeAck(0xFE, 0x08, 1, 5) << "01 03 FE 42 00 01 00 E0";
    QTest::newRow("tower 3") << 3 << "20231231" << "01 10 02 07 00 01 00 05 03 E7 07 0C 1F"
                             << writeAck(0x02, 0x07, 1, 5) << "01 03 02 42 00 01 00 E0";
}

void TestLinkEngine::logRequestFrames()
{
    QFETCH(int, index);
    QFETCH(QString, end);
    QFETCH(QString, request);
    QFETCH(QByteArray, ack);
    QFETCH(QString, pageRead);
    m_engine->readLogs(index, logDate("20231201"), logDate(end));
    QCOMPARE(m_writes->size(), 1);
    const QByteArray sent = m_writes->at(0).at(0).toByteArray();
    QCOMPARE(spaced(sent.left(sent.size() - 2)), request);
    QVERIFY(Frame::crcValid(sent));
    testAccess(m_engine).feedBytes(ack);
    QCOMPARE(m_writes->size(), 2);
    const QByteArray read = m_writes->at(1).at(0).toByteArray();
    QCOMPARE(spaced(read.left(8)), pageRead);
    QVERIFY(Frame::crcValid(read));
}

namespace {

// A page of seven 32-byte records whose first record begins with the date.
QByteArray logPage(int year, int month, int day, int records = 7)
{
    QByteArray page;
    for (int r = 0; r < records; ++r) {
        QByteArray rec = pattern(32, r * 32);
        rec[0] = char(year - 2000);
        rec[1] = char(month);
        rec[2] = char(day);
        page += rec;
    }
    return page;
}

} // namespace

void TestLinkEngine::logPageWalk_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QList<QByteArray>>("pages");     // data of the pages the device answers
    QTest::addColumn<int>("pageReads");               // page requests sent in all
    QTest::addColumn<bool>("done");                   // "Read_Logs_Done" at the end

    QTest::newRow("short first page") << 0 << "20231201" << QList<QByteArray>{logPage(2023, 12, 20, 3)} << 1 << true;
    QTest::newRow("pages until one before the start, then one more")
        << 0 << "20231201"
        << QList<QByteArray>{logPage(2023, 12, 20), logPage(2023, 12, 1), logPage(2023, 11, 28), logPage(2023, 11, 2)}
        << 4 << true;
    QTest::newRow("end date before every record: flag, one more page")
        << 2 << "20240101" << QList<QByteArray>{logPage(2023, 12, 20), logPage(2023, 12, 10)} << 2 << true;
    QTest::newRow("empty start date: first page only") << 0 << "" << QList<QByteArray>{logPage(2023, 12, 20)} << 1
                                                       << false;
    QTest::newRow("BMU page of 64 digits or less ends the read")
        << 0 << "20231201" << QList<QByteArray>{QByteArray(22, '\x17')} << 1 << true;
    // Seven records in the range: the second page is empty (header and CRC under the asked length).
    QTest::newRow("BMU empty last page") << 0 << "20231201"
                                         << QList<QByteArray>{logPage(2023, 12, 20), QByteArray()} << 2 << true;
    // A tower page is handed on whatever its length, even an empty one.
    QTest::newRow("tower empty page is still emitted")
        << 4 << "20231201" << QList<QByteArray>{QByteArray()} << 1 << true;
}

void TestLinkEngine::logPageWalk()
{
    QFETCH(int, index);
    QFETCH(QString, start);
    QFETCH(QList<QByteArray>, pages);
    QFETCH(int, pageReads);
    QFETCH(bool, done);
    QSignalSpy logs(m_engine, &LinkEngine::logs_data_From_TCP);
    const int high = index == 0 ? 0xFE : index - 1;

    m_engine->readLogs(index, logDate(start), logDate("20231231"));
    testAccess(m_engine).feedBytes(writeAck(high, index == 0 ? 0x08 : 0x07, 1, 5));
    for (const QByteArray &page : pages)
        testAccess(m_engine).feedBytes(readAnswer(high, 0x42, page));

    QCOMPARE(written().filter(QRegularExpression(" 42 00 01 00 E0 ")).size(), pageReads);
    QStringList expected;
    for (const QByteArray &page : pages) {
        if (index > 0 || 16 + 2 * page.size() + 4 > 64)
            expected << Frame::toHexText(page);
    }
    if (done)
        expected << "Read_Logs_Done";
    QStringList got;
    for (const QList<QVariant> &args : logs) {
        QCOMPARE(args.at(0).toInt(), index);
        got << args.at(1).toString();
    }
    QCOMPARE(got, expected);
}

void TestLinkEngine::logFlagBelongsToTheRead()
{
    // After a read that ended through the page flag, the next read starts
    // with the flag cleared: its first page before the start date sets it,
    // and one more page is read as in any read.
    QSignalSpy logs(m_engine, &LinkEngine::logs_data_From_TCP);
    m_engine->readLogs(0, QDate(2023, 12, 1), QDate(2023, 12, 31));
    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x08, 1, 5));
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x42, logPage(2023, 11, 20))); // flag set, one more page
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x42, logPage(2023, 11, 10))); // done
    QCOMPARE(logs.size(), 3);
    QCOMPARE(logs.last().at(1).toString(), QString("Read_Logs_Done"));
    QCOMPARE(written().filter(QRegularExpression(" 42 00 01 00 E0 ")).size(), 2);

    logs.clear();
    m_writes->clear();
    m_engine->readLogs(0, QDate(2023, 12, 1), QDate(2023, 12, 31));
    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x08, 1, 5));
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x42, logPage(2023, 11, 5)));
    QCOMPARE(logs.size(), 1);
    QCOMPARE(written().filter(QRegularExpression(" 42 00 01 00 E0 ")).size(), 2);
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x42, logPage(2023, 11, 1)));
    QCOMPARE(logs.size(), 3);
    QCOMPARE(logs.last().at(1).toString(), QString("Read_Logs_Done"));

    // A page at or after the start date clears it again within a read.
    logs.clear();
    m_writes->clear();
    m_engine->readLogs(0, QDate(2023, 12, 1), QDate(2023, 12, 31));
    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x08, 1, 5));
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x42, logPage(2023, 11, 30))); // flag set
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x42, logPage(2023, 12, 5)));  // cleared
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x42, logPage(2023, 11, 5)));  // set again
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x42, logPage(2023, 11, 4)));  // done
    QCOMPARE(logs.size(), 5);
    QCOMPARE(logs.last().at(1).toString(), QString("Read_Logs_Done"));
    QCOMPARE(written().filter(QRegularExpression(" 42 00 01 00 E0 ")).size(), 4);
}

namespace {

/// Days of December 2023 and their numbers of records, newest day first.
using DayCounts = QList<QPair<int, int>>;

// A device log for the resume tests: records of the given days (one record
// a day count, newest day first), each record unique. The device serves it
// as the simulator does: a log request sets the cursor behind the newest
// record of the end date, and every page read serves up to seven records
// newest first from there.
struct DeviceLog
{
    QList<QByteArray> records; // newest first

    static DeviceLog of(const DayCounts &days)
    {
        DeviceLog log;
        int serial = 0;
        for (const auto &d : days) {
            for (int i = 0; i < d.second; ++i) {
                QByteArray rec(32, '\0');
                rec[0] = 23;
                rec[1] = 12;
                rec[2] = char(d.first);
                rec[3] = char(23 - i % 24); // later records of a day first
                rec[7] = char(serial >> 8);
                rec[8] = char(serial++);
                log.records << rec;
            }
        }
        return log;
    }

    int cursor = 0;
    /// The answer to a request, or nothing when the request asks for neither.
    QByteArray answer(const QByteArray &request)
    {
        const quint8 low = quint8(request.at(3));
        if (quint8(request.at(1)) == 0x10 && low == 0x08) {
            const QDate end(quint8(request.at(9)) | (quint8(request.at(10)) << 8), quint8(request.at(11)),
                            quint8(request.at(12)));
            cursor = 0;
            while (cursor < records.size()
                   && QDate(2000 + quint8(records.at(cursor).at(0)), quint8(records.at(cursor).at(1)),
                            quint8(records.at(cursor).at(2)))
                          > end)
                ++cursor;
            return writeAck(0xFE, 0x08, 1, 5);
        }
        if (low == 0x42) {
            QByteArray page;
            for (int i = 0; i < 7 && cursor < records.size(); ++i)
                page += records.at(cursor++);
            return readAnswer(0xFE, 0x42, page);
        }
        return QByteArray();
    }
};

} // namespace

void TestLinkEngine::logReadResumesAfterLostPage_data()
{
    QTest::addColumn<DayCounts>("days"); // newest first
    QTest::addColumn<int>("lost");                     // the page read whose answer is lost (1 = the first)
    QTest::addColumn<int>("rows");                     // records of a read without losses
    QTest::addColumn<QString>("resumeFrom");           // end date of the resumed request

    // Days of two or more records straddle the pages.
    const DayCounts days{{20, 4}, {19, 5}, {18, 2}, {11, 3}, {9, 5}, {8, 5}, {7, 6}, {6, 9}, {5, 9}};
    // From 2023-12-10: pages 1 and 2 begin on or after it, page 3 (on the
    // 9th) is the first before it, page 4 is the one more: 28 records.
    QTest::newRow("first page lost: from the end date again") << days << 1 << 28 << "2023-12-31";
    QTest::newRow("second page lost: from the 19th") << days << 2 << 28 << "2023-12-19";
    QTest::newRow("third page lost: from the 11th") << days << 3 << 28 << "2023-12-11";
    QTest::newRow("fourth page lost: from the 8th") << days << 4 << 28 << "2023-12-08";
    // A day longer than a page: the resumed read passes over a whole page of it.
    QTest::newRow("long day") << DayCounts{{20, 3}, {12, 16}, {11, 4}, {9, 20}} << 3 << 42 << "2023-12-12";
    // The device runs out of records: the short page ends the read.
    QTest::newRow("short log") << DayCounts{{20, 6}, {15, 6}, {12, 3}} << 2 << 15 << "2023-12-15";
}

void TestLinkEngine::logReadResumesAfterLostPage()
{
    QFETCH(DayCounts, days);
    QFETCH(int, lost);
    QFETCH(int, rows);
    QFETCH(QString, resumeFrom);
    Timings &t = Timings::current();
    const int savedWatch = t.operationWatchMs;
    t.operationWatchMs = 30;

    const QDate from(2023, 12, 10);
    const QDate to(2023, 12, 31);
    const auto read = [&](int lose, QList<QByteArray> *requests) {
        LinkEngine engine;
        DeviceLog device = DeviceLog::of(days);
        int pageReads = 0;
        QList<QByteArray> answers; // the answers the device sends, one read each
        connect(&engine, &LinkEngine::frameWritten, this, [&](const QByteArray &frame) {
            *requests << frame;
            const QByteArray a = device.answer(frame);
            if (quint8(frame.at(3)) == 0x42 && ++pageReads == lose)
                return; // this answer is lost
            if (!a.isEmpty())
                answers << a;
        });
        QStringList got;
        bool done = false;
        connect(&engine, &LinkEngine::logs_data_From_TCP, this, [&](int, const QString &text) {
            if (text == LinkEngine::kLogsDoneMarker)
                done = true;
            else
                for (int i = 0; i + 64 <= text.size(); i += 64)
                    got << text.mid(i, 64);
        });
        engine.readLogs(0, from, to);
        // The device answers each request as it comes, one socket read each.
        QElapsedTimer guard;
        guard.start();
        while (!done && engine.isChainActive(LinkEngine::Chain::LogRead) && guard.elapsed() < 5000) {
            if (answers.isEmpty())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            else
                testAccess(engine).feedBytes(answers.takeFirst());
        }
        [&] { QVERIFY(done); }();
        return got;
    };

    QList<QByteArray> cleanRequests;
    const QStringList expected = read(0, &cleanRequests);
    QCOMPARE(expected.size(), rows);
    QCOMPARE(expected.toSet().size(), rows);

    QList<QByteArray> requests;
    const QStringList got = read(lost, &requests);
    t.operationWatchMs = savedWatch;
    // Exactly the rows of a read without the loss, in the same order.
    QCOMPARE(got, expected);
    // The read resumed once, from the oldest day handed on.
    QList<QByteArray> logRequests;
    for (const QByteArray &r : requests) {
        if (quint8(r.at(3)) == 0x08)
            logRequests << r;
    }
    QCOMPARE(logRequests.size(), 2);
    const QDate resumed(quint8(logRequests.at(1).at(9)) | (quint8(logRequests.at(1).at(10)) << 8),
                        quint8(logRequests.at(1).at(11)), quint8(logRequests.at(1).at(12)));
    QCOMPARE(resumed.toString(Qt::ISODate), resumeFrom);
    // It cost the lost request, the resumed request and the pages of one day again.
    QVERIFY2(requests.size() <= cleanRequests.size() + 5,
             qPrintable(QString("%1 requests, %2 without the loss").arg(requests.size()).arg(cleanRequests.size())));
}

// --- firmware ----------------------------------------------------------------------

namespace {

QStringList firmwareList(int packets)
{
    QStringList list;
    list << Frame::toHexText(Frame::writeRequest(0xFE, 0x07, 1, pattern(8)));
    for (int n = 1; n <= packets; ++n)
        list << Frame::toHexText(Frame::writeRequest(0xFE, 0x41, quint16(n), pattern(n == packets ? 20 : 192, n)));
    return list;
}

} // namespace

void TestLinkEngine::firmwareTooShort()
{
    QSignalSpy done(m_engine, &LinkEngine::signal_update_done);
    m_engine->startFirmwareTransfer(framesOf(firmwareList(0)));
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.at(0), (QVariantList{false, "Data size error"}));
    QCOMPARE(m_writes->size(), 0);
}

void TestLinkEngine::firmwareTransfer()
{
    QSignalSpy done(m_engine, &LinkEngine::signal_update_done);
    QSignalSpy updating(m_engine, &LinkEngine::signal_updating);
    QSignalSpy ended(m_engine, &LinkEngine::chainEnded);
    const QStringList list = firmwareList(2);
    m_engine->startFirmwareTransfer(framesOf(list));
    QCOMPARE(written(), QStringList{"01 03 FE 09 00 01 00 02 AB 19"});
    QCOMPARE(testAccess(m_engine).mode(), 5);
    // The handshake answer only adjusts the flag.
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x09, bytes("0000")));
    QCOMPARE(m_writes->size(), 1);

    // After the first step the start command goes out, then repeats while nothing comes.
    QTRY_VERIFY(m_writes->size() >= 2);
    QCOMPARE(Frame::toHexText(m_writes->at(1).at(0).toByteArray()), list.at(0));
    QVERIFY(testAccess(m_engine).isUpgradeTimerActive() || m_writes->size() > 2);

    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x07, 1, 8));
    QVERIFY(!testAccess(m_engine).isUpgradeTimerActive());
    QCOMPARE(updating.size(), 1);
    QCOMPARE(updating.at(0), (QVariantList{1, list.at(1).size() / 2}));
    QCOMPARE(Frame::toHexText(m_writes->last().at(0).toByteArray()), list.at(1));
    QCOMPARE(testAccess(m_engine).mode(), 4);

    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x41, 1, 192));
    QCOMPARE(updating.size(), 2);
    QCOMPARE(updating.at(1), (QVariantList{2, list.at(2).size() / 2}));
    QCOMPARE(Frame::toHexText(m_writes->last().at(0).toByteArray()), list.at(2));

    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x41, 2, 20));
    QCOMPARE(testAccess(m_engine).mode(), 3);
    QCOMPARE(done.size(), 0);
    QVERIFY(done.wait(2000));
    QCOMPARE(done.at(0), (QVariantList{true, ""}));
    QVERIFY(!testAccess(m_engine).isResponseTimerActive());
    QCOMPARE(updating.size(), 2);
    // A late acknowledgement after the end changes nothing.
    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x41, 2, 20));
    QCOMPARE(done.size(), 1);
    QCOMPARE(updating.size(), 2);
    int transferEnds = 0;
    for (const QList<QVariant> &args : ended)
        transferEnds += args.at(0).value<LinkEngine::Chain>() == LinkEngine::Chain::FirmwareTransfer;
    QCOMPARE(transferEnds, 1);
}

void TestLinkEngine::firmwareRetryFailure()
{
    QSignalSpy done(m_engine, &LinkEngine::signal_update_done);
    QSignalSpy box(m_engine, &LinkEngine::messageRequested);
    const QStringList list = firmwareList(7);
    m_engine->startFirmwareTransfer(framesOf(list));
    QTRY_VERIFY(m_writes->size() >= 2);
    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x07, 1, 8));
    QCOMPARE(Frame::toHexText(m_writes->last().at(0).toByteArray()), list.at(1));
    // An acknowledgement echoing sequence 5 makes packet 6 the next one.
    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x41, 5, 192));
    QCOMPARE(Frame::toHexText(m_writes->last().at(0).toByteArray()), list.at(6));
    const int before = m_writes->size();

    QVERIFY(done.wait(3000));
    QCOMPARE(done.at(0), (QVariantList{false, "Data transmission has been interrupted."}));
    QCOMPARE(box.at(0), (QVariantList{"error", "Data transmission has been interrupted."}));
    // Five resends of packet 6, then the failure.
    QCOMPARE(m_writes->size() - before, 5);
    for (int i = before; i < m_writes->size(); ++i)
        QCOMPARE(Frame::toHexText(m_writes->at(i).at(0).toByteArray()), list.at(6));
    QCOMPARE(testAccess(m_engine).retryCounter(), 6);
    QVERIFY(!testAccess(m_engine).isResponseTimerActive());
    // A late acknowledgement after the failure is ignored.
    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x41, 6, 192));
    QCOMPARE(done.size(), 1);

    // The next transfer starts with fresh counters: its packets get their resends again.
    m_writes->clear();
    m_engine->startFirmwareTransfer(framesOf(list));
    QTRY_VERIFY(m_writes->size() >= 2);
    QCOMPARE(testAccess(m_engine).retryCounter(), 0);
    testAccess(m_engine).feedBytes(writeAck(0xFE, 0x07, 1, 8));
    QVERIFY(done.wait(3000));
    QCOMPARE(done.size(), 2);
    QCOMPARE(written().filter(spaced(Frame::fromHexText(list.at(1)).left(8))).size(), 6);
}

void TestLinkEngine::firmwareTowerAndReadAnswerAcks()
{
    // Tower 2: start command to 01 06, packets to 01 41.
    QStringList list;
    list << Frame::toHexText(Frame::writeRequest(0x01, 0x06, 1, pattern(8)));
    for (int n = 1; n <= 3; ++n)
        list << Frame::toHexText(Frame::writeRequest(0x01, 0x41, quint16(n), pattern(64, n)));
    QSignalSpy updating(m_engine, &LinkEngine::signal_updating);
    m_engine->startFirmwareTransfer(framesOf(list));
    QTRY_VERIFY(m_writes->size() >= 2);
    QCOMPARE(Frame::toHexText(m_writes->last().at(0).toByteArray()), list.at(0));

    // The tower's acknowledgement sends packet 1, supervised like a BMU transfer.
    Timings &t = Timings::current();
    t.firmwareStepMs = 5000;
    testAccess(m_engine).feedBytes(writeAck(0x01, 0x06, 1, 8));
    QCOMPARE(updating.size(), 1);
    QCOMPARE(updating.at(0), (QVariantList{1, list.at(1).size() / 2}));
    QCOMPARE(Frame::toHexText(m_writes->last().at(0).toByteArray()), list.at(1));
    QCOMPARE(testAccess(m_engine).mode(), 4);
    QVERIFY(testAccess(m_engine).isResponseTimerActive());
    QVERIFY(!testAccess(m_engine).isUpgradeTimerActive());

    testAccess(m_engine).feedBytes(writeAck(0x01, 0x41, 1, 64));
    QCOMPARE(Frame::toHexText(m_writes->last().at(0).toByteArray()), list.at(2));
    QCOMPARE(testAccess(m_engine).responseTimerInterval(), 5000);
    testAccess(m_engine).feedBytes(writeAck(0x01, 0x41, 2, 64));
    QCOMPARE(Frame::toHexText(m_writes->last().at(0).toByteArray()), list.at(3));
    QCOMPARE(updating.size(), 3);
    // An echo beyond the list is not taken: packet 3 stays supervised.
    testAccess(m_engine).feedBytes(writeAck(0x01, 0x41, 9, 64));
    QCOMPARE(testAccess(m_engine).mode(), 4);
    QVERIFY(testAccess(m_engine).isResponseTimerActive());
    testAccess(m_engine).feedBytes(writeAck(0x01, 0x41, 3, 64));
    QCOMPARE(testAccess(m_engine).mode(), 3);
    QCOMPARE(testAccess(m_engine).responseTimerInterval(), 5000);
    QCOMPARE(updating.size(), 3);
    m_engine->receive_data(0);

    // A BMU packet acknowledged as a read answer of FE41 is supervised with the shorter time.
    LinkEngine bmu;
    QSignalSpy bmuWrites(&bmu, &LinkEngine::frameWritten);
    const QStringList bmuList = firmwareList(3);
    t.firmwareStepMs = 20;
    bmu.startFirmwareTransfer(framesOf(bmuList));
    QTRY_VERIFY(bmuWrites.size() >= 2);
    t.firmwareReadAckMs = 3000;
    t.firmwareStepMs = 5000;
    testAccess(bmu).feedBytes(writeAck(0xFE, 0x07, 1, 8));
    testAccess(bmu).feedBytes(readAnswer(0xFE, 0x41, pattern(2), 1));
    QCOMPARE(Frame::toHexText(bmuWrites.last().at(0).toByteArray()), bmuList.at(2));
    QCOMPARE(testAccess(bmu).mode(), 4);
    QCOMPARE(testAccess(bmu).responseTimerInterval(), 3000);
    t.firmwareReadAckMs = 20;
    t.firmwareStepMs = 20;
}

void TestLinkEngine::firmwareStartCommandRepeated()
{
    QSignalSpy done(m_engine, &LinkEngine::signal_update_done);
    const QStringList list = firmwareList(2);
    m_engine->startFirmwareTransfer(framesOf(list));
    // Sent once by the step timer, then five more times by the upgrade-command timer.
    QTRY_COMPARE(m_writes->size(), 1 + 6);
    // Never acknowledged: the transfer ends with the failure instead of waiting for ever.
    QVERIFY(done.size() == 1 || done.wait(2000));
    QCOMPARE(done.at(0), (QVariantList{false, "Data transmission has been interrupted."}));
    // Nothing of the transfer is sent again: it has no request waiting for an
    // answer, and neither of the timers that send its frames runs.
    QVERIFY(!m_engine->isChainActive(LinkEngine::Chain::FirmwareTransfer));
    QCOMPARE(testAccess(m_engine).outstandingRequests(LinkEngine::Chain::FirmwareTransfer), 0);
    QVERIFY(!testAccess(m_engine).isUpgradeTimerActive());
    QVERIFY(!testAccess(m_engine).isResponseTimerActive());
    QCOMPARE(m_writes->size(), 1 + 6);
    for (int i = 1; i < m_writes->size(); ++i)
        QCOMPARE(Frame::toHexText(m_writes->at(i).at(0).toByteArray()), list.at(0));
}

void TestLinkEngine::firmwareLostConnection()
{
    // A transfer ends at once with the failure when the device goes away.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(m_engine->connectToDevice("127.0.0.1", server.serverPort()));
    QVERIFY(server.waitForNewConnection(2000));
    QTcpSocket *peer = server.nextPendingConnection();
    QSignalSpy done(m_engine, &LinkEngine::signal_update_done);
    Timings::current().firmwareStepMs = 5000;
    m_engine->startFirmwareTransfer(framesOf(firmwareList(3)));
    peer->close();
    QVERIFY(done.wait(2000));
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.at(0), (QVariantList{false, "Data transmission has been interrupted."}));
    QVERIFY(!testAccess(m_engine).isResponseTimerActive());
    Timings::current().firmwareStepMs = 20;
}

// --- settings ------------------------------------------------------------------------

void TestLinkEngine::settingsFrames()
{
    const auto data = [](const QString &frame) {
        const QByteArray b = Frame::fromHexText(frame);
        return spaced(b.mid(8, b.size() - 10));
    };
    QVERIFY(Frame::crcValid(Frame::fromHexText(SettingsFrames::socCalibrationFrame(95, 100))));
    QCOMPARE(data(SettingsFrames::socCalibrationFrame(95, 100)), QString("B6 03 E8 03 57 13"));
    QCOMPARE(data(SettingsFrames::socCalibrationFrame(95.5, 100)), QString("BB 03 E8 03 57 13"));
    const QString clock = SettingsFrames::clockFrame(QDateTime(QDate(2024, 3, 15), QTime(8, 5, 9)));
    QCOMPARE(data(clock), QString("18 03 0F 08 05 09"));
    QCOMPARE(spaced(Frame::fromHexText(clock).left(8)), QString("01 10 FE 05 00 01 00 06"));
    QCOMPARE(spaced(Frame::fromHexText(SettingsFrames::clearLogsFrame()).left(12)),
             QString("01 10 FE 09 00 01 00 04 DC BA 59 7B"));
    QCOMPARE(spaced(Frame::fromHexText(SettingsFrames::socReadFrame()).left(8)), QString("01 03 00 0B 00 01 00 04"));

    const QMap<QString, QString> cfg{{"Inverter", "3"}, {"Port", "502"}, {"Ip", "192.168.12.131"},
                                     {"Mask", "255.255.255.0"}, {"Gateway", "192.168.12.1"}};
    m_engine->writePcsConfig(cfg);
    m_engine->readPcsConfig();
    m_engine->readProductInfo();
    m_engine->writeSerialNumber("SN12");
    const QStringList w = written();
    QCOMPARE(w.at(0).left(23 + 48 + 1),
             QString("01 10 FE 46 00 01 00 10 03 00 F6 01 C0 A8 0C 83 FF FF FF 00 C0 A8 0C 01 "));
    QCOMPARE(w.at(1).left(23), QString("01 03 FE 46 00 01 00 10"));
    QCOMPARE(w.at(2).left(23), QString("01 03 FE 48 00 01 00 60"));
    QCOMPARE(w.at(3).left(35), QString("01 10 FE 40 00 01 00 04 53 4E 31 32"));
    for (const QList<QVariant> &args : *m_writes)
        QVERIFY(Frame::crcValid(args.at(0).toByteArray()));
}

void TestLinkEngine::settingsAnswers()
{
    const SettingsFrames::PcsConfig c = SettingsFrames::parsePcsConfig("0200F601C0A80C83FFFFFF00C0A80C01");
    QCOMPARE(c.inverterCode, 2);
    QCOMPARE(c.port, 502);
    QCOMPARE(c.ip, QString("192.168.12.131"));
    QCOMPARE(c.mask, QString("255.255.255.0"));
    QCOMPARE(c.gateway, QString("192.168.12.1"));
    const SettingsFrames::SocReading soc = SettingsFrames::parseSocAnswer("B603E803");
    QCOMPARE(soc.soc, 950);
    QCOMPARE(soc.soh, 1000);

    // The product serial number comes from every FE40 answer, cut at the first zero byte.
    QByteArray serial("BMU-2024-0001");
    serial.append(QByteArray(24 - serial.size(), '\0'));
    m_engine->sendRequestText("01 03 FE 40 00 01 00 18");
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x40, serial));
    QCOMPARE(m_engine->productSerialNumber(), QString("BMU-2024-0001"));
}

void TestLinkEngine::productInfoRows()
{
    QByteArray record(96, '\0');
    record[1] = 24;
    record[2] = 3;
    record[3] = 15;
    record[8] = char(0x10);
    record[9] = char(0x27); // 10000 Wh
    record[42] = char(0x2C);
    record[43] = char(0x01); // 300 cycles
    const QList<ProductInfoRow> rows = ::productInfoRows(record);
    QCOMPARE(rows.size(), 17);
    QCOMPARE(rows.at(0).name, QString("Manufacturing date"));
    QCOMPARE(rows.at(0).value, QString("24-3-15"));
    QCOMPARE(rows.at(2).value, QString("10000"));
    QCOMPARE(rows.at(2).unit, QString("Wh"));
    QCOMPARE(rows.at(11).name, QString("Cycle count"));
    QCOMPARE(rows.at(11).value, QString("300"));
    QCOMPARE(rows.at(16).name, QString("Ohmic resistance"));
    QCOMPARE(rows.at(16).unit, QString("uOhm"));

    // A short record: what it lacks reads as 0.
    const QList<ProductInfoRow> shortRows = productInfoRowsFromHex("0018030F");
    QCOMPARE(shortRows.at(0).value, QString("24-3-15"));
    QCOMPARE(shortRows.at(1).value, QString("0-0-0"));
    QCOMPARE(shortRows.at(16).value, QString("0"));
}

// --- socket ----------------------------------------------------------------------------

void TestLinkEngine::socketLoopback()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QSignalSpy connected(m_engine, &LinkEngine::linkConnected);
    QSignalSpy finished(m_engine, &LinkEngine::connectFinished);
    QSignalSpy lost(m_engine, &LinkEngine::linkDisconnected);
    QVERIFY(m_engine->connectToDevice("127.0.0.1", server.serverPort()));
    QCOMPARE(connected.size(), 1);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QVERIFY(server.waitForNewConnection(2000));
    QTcpSocket *peer = server.nextPendingConnection();

    // One frame per write reaches the device.
    m_engine->readPcsConfig();
    QTRY_COMPARE(peer->bytesAvailable(), qint64(10));
    QCOMPARE(spaced(peer->readAll().left(8)), QString("01 03 FE 46 00 01 00 10"));

    // An answer in two writes is one frame.
    QSignalSpy cfg(m_engine, &LinkEngine::pcsCfg_data_From_TCP);
    const QByteArray answer = readAnswer(0xFE, 0x46, pattern(16));
    QSignalSpy reads(m_engine->socket(), &QTcpSocket::readyRead);
    peer->write(answer.left(7));
    QVERIFY(reads.wait(2000));
    QCOMPARE(cfg.size(), 0);
    peer->write(answer.mid(7));
    QVERIFY(cfg.wait(2000));
    QCOMPARE(cfg.at(0).at(0).toString(), Frame::toHexText(pattern(16)));

    // Polling runs until the device goes away.
    m_engine->receive_data(1);
    testAccess(m_engine).feedBytes(readAnswer(0xFE, 0x09, bytes("613D")));
    QVERIFY(testAccess(m_engine).isResponseTimerActive());
    peer->close();
    QVERIFY(lost.wait(2000));
    QVERIFY(!testAccess(m_engine).isResponseTimerActive());
    QVERIFY(!m_engine->isConnected());
    // The loss is reported once: the socket is closed, so no further
    // notification can come, and the engine has nothing left to do.
    QCOMPARE(m_engine->socket()->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(testAccess(m_engine).settle());
    QCOMPARE(lost.size(), 1);

    // Connecting again gives a working link.
    QVERIFY(m_engine->connectToDevice("127.0.0.1", server.serverPort()));
    QVERIFY(server.waitForNewConnection(2000));
    QTcpSocket *again = server.nextPendingConnection();
    cfg.clear();
    m_engine->readPcsConfig();
    QTRY_COMPARE(again->bytesAvailable(), qint64(10));
    again->readAll();
    again->write(answer);
    QVERIFY(cfg.wait(2000));
    QCOMPARE(cfg.at(0).at(0).toString(), Frame::toHexText(pattern(16)));
    // And its loss is reported again.
    again->abort();
    QVERIFY(lost.wait(2000));
    QCOMPARE(lost.size(), 2);
    QVERIFY(!m_engine->isConnected());
}

void TestLinkEngine::connectRefused()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const quint16 port = server.serverPort();
    server.close();
    QSignalSpy finished(m_engine, &LinkEngine::connectFinished);
    QVERIFY(!m_engine->connectToDevice("127.0.0.1", port));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0), (QVariantList{false, "127.0.0.1", port}));
}

void TestLinkEngine::addressText()
{
    // Only the text is replaced; nothing connects anywhere.
    QCOMPARE(LinkEngine::deviceAddressText("192.168.1"), QString("192.168.16.254"));
    QCOMPARE(LinkEngine::deviceAddressText(""), QString("192.168.16.254"));
    QCOMPARE(LinkEngine::deviceAddressText("127.0.0.1"), QString("127.0.0.1"));
}

QTEST_GUILESS_MAIN(TestLinkEngine)
#include "tst_linkengine.moc"
