// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>

#include "link/frame.h"
#include "link/function.h"
#include "sim/devicemodel.h"
#include "sim/eventlog.h"
#include "sim/scenario.h"

#include <QSet>
#include "tests/testdirs.h"

namespace {

const QDateTime kClock(QDate(2024, 3, 15), QTime(8, 0, 0), Qt::UTC);

/// A shipped scenario by name, or an inline JSON scenario.
Scenario loadScenario(const QString &name)
{
    Scenario s;
    QString error;
    if (name.startsWith(QLatin1Char('{'))) {
        if (!Scenario::fromJson(name.toUtf8(), &s, &error))
            qFatal("%s", qPrintable(error));
        return s;
    }
    if (!Scenario::fromFile(TestDirs::source("/sim/scenarios/%1.json").arg(name), &s, &error))
        qFatal("%s", qPrintable(error));
    return s;
}

/// The single answer to a request given as hex text without CRC.
QByteArray ask(DeviceModel &m, const QString &hex)
{
    const QList<QByteArray> answers = m.handle(Frame::requestWithCrc(hex));
    return answers.size() == 1 ? answers.first() : QByteArray();
}

QByteArray read(DeviceModel &m, int high, int low, int length, int sequence = 1)
{
    const QList<QByteArray> answers = m.handle(Frame::readRequest(static_cast<quint8>(high), static_cast<quint8>(low),
                                                                  static_cast<quint16>(sequence),
                                                                  static_cast<quint16>(length)));
    return answers.size() == 1 ? answers.first() : QByteArray();
}

QByteArray dataOf(const QByteArray &answer)
{
    return answer.mid(Frame::kHeaderSize, answer.size() - Frame::kHeaderSize - 2);
}

QByteArray write(DeviceModel &m, int high, int low, const QByteArray &data, int sequence = 1)
{
    const QList<QByteArray> answers = m.handle(Frame::writeRequest(static_cast<quint8>(high), static_cast<quint8>(low),
                                                                   static_cast<quint16>(sequence), data));
    return answers.size() == 1 ? answers.first() : QByteArray();
}

int u16le(const QByteArray &d, int offset)
{
    return static_cast<quint8>(d.at(offset)) | (static_cast<quint8>(d.at(offset + 1)) << 8);
}

QByteArray record(const QByteArray &fe80, int key)
{
    return fe80.mid(7 * (key - 128), 7);
}

} // namespace

class TestSimModel : public QObject
{
    Q_OBJECT

private slots:
    void pollAnswers_data();
    void pollAnswers();
    void handshake_data();
    void handshake();
    void liveValuesAreConsistentAndMove();
    void scenarioBlocks();
    void cellPages_data();
    void cellPages();
    void shortPageCanEchoAskedLength();
    void towerMasks();
    void logPages_data();
    void logPages();
    void clearLogs();
    void settingsReadBack();
    void refusals_data();
    void refusals();
    void firmwareTransfer();
    void firmwareFaults();
    void ageing_data();
    void ageing();
};

void TestSimModel::pollAnswers_data()
{
    QTest::addColumn<int>("high");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("length");
    const QList<QPair<int, int>> bmu = {{0x09, 2}, {0x02, 6}, {0x03, 6}, {0x04, 6}, {0x05, 6}, {0x40, 24},
                                        {0x44, 40}, {0x80, 112}, {0x46, 16}, {0x48, 96}};
    for (const auto &r : bmu)
        QTest::addRow("FE%02X", r.first) << 0xFE << r.first << r.second;
    const QList<QPair<int, int>> tower = {{0x02, 6}, {0x03, 6}, {0x04, 6}, {0x08, 6}, {0x09, 6}, {0x0A, 6},
                                          {0x4F, 512}, {0x40, 24}, {0x43, 240}, {0x80, 63}, {0x0B, 4}};
    for (int t = 0; t < 3; ++t) {
        for (const auto &r : tower)
            QTest::addRow("%02X%02X", t, r.first) << t << r.first << r.second;
        QTest::addRow("%02X84", 0x80 + t) << 0x80 + t << 0x84 << 4;
    }
}

void TestSimModel::pollAnswers()
{
    QFETCH(int, high);
    QFETCH(int, low);
    QFETCH(int, length);
    DeviceModel m(loadScenario(QStringLiteral("three-towers")), kClock);
    const QByteArray request = Frame::readRequest(static_cast<quint8>(high), static_cast<quint8>(low), 1,
                                                  static_cast<quint16>(length));
    const QByteArray a = read(m, high, low, length);
    QCOMPARE(a.size(), Frame::kHeaderSize + length + 2);
    QCOMPARE(a.left(6), request.left(6));                     // address, function, register, sequence
    QCOMPARE((static_cast<quint8>(a.at(6)) << 8) | static_cast<quint8>(a.at(7)), length);
    QVERIFY(Frame::crcValid(a));
}

void TestSimModel::handshake_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("before");   // FE09 data as it comes over the wire
    QTest::addColumn<QString>("after");
    QTest::newRow("normal") << "one-tower" << "0000" << "613D";
    // Scrambled zeros, then the confirmation word XOR 0x6C.
    QTest::newRow("scrambling") << "scrambling" << "6C6C" << "0D51";
    QTest::newRow("never confirms") << "never-confirm" << "0000" << "0000";
}

void TestSimModel::handshake()
{
    QFETCH(QString, scenario);
    QFETCH(QString, before);
    QFETCH(QString, after);
    const Scenario s = loadScenario(scenario);
    DeviceModel m(s, kClock);

    QCOMPARE(ask(m, QStringLiteral("01 03 FE 09 00 01 00 02")).toHex().toUpper(),
             Frame::requestWithCrc(QStringLiteral("01 03 FE 09 00 01 00 02") + before).toHex().toUpper());

    QByteArray unlock = Frame::requestWithCrc(QStringLiteral("01 10 FE 09 00 01 00 02 2B 4E"));
    if (s.scrambling) {
        // Sent as the tool sends it once it scrambles; the raw word is not the unlock word.
        QCOMPARE(static_cast<quint8>(m.handle(unlock).first().at(1)), Frame::kRefused);
        unlock = Frame::scrambleForSend(unlock);
    }
    const QList<QByteArray> ack = m.handle(unlock);
    QCOMPARE(ack.size(), 1);
    QCOMPARE(ack.first(), Frame::requestWithCrc(QStringLiteral("01 10 FE 09 00 01 00 02")));

    const QByteArray confirm = ask(m, QStringLiteral("01 03 FE 09 00 01 00 02"));
    QCOMPARE(Frame::toHexText(dataOf(confirm)), after);
    QVERIFY(Frame::crcValid(confirm));

    // A new connection locks the device again.
    m.startSession();
    QCOMPARE(Frame::toHexText(dataOf(ask(m, QStringLiteral("01 03 FE 09 00 01 00 02")))), before);
}

void TestSimModel::liveValuesAreConsistentAndMove()
{
    DeviceModel m(loadScenario(QStringLiteral("one-tower")), kClock);
    Function f;
    const QByteArray rec130 = record(dataOf(read(m, 0xFE, 0x80, 112)), 130);
    const DeviceModel::TowerLive live = m.towerLive(0);
    // BAT_V is the sum of the cells, in tenths of a volt.
    int sum = 0;
    for (int mv : live.cellsMv)
        sum += mv;
    QCOMPARE(u16le(rec130, 0), (sum + 50) / 100);
    QVERIFY(live.batteryV > 64 * 3.0 && live.batteryV < 64 * 3.5);

    const QByteArray tower80 = dataOf(read(m, 0, 0x80, 63));
    const QByteArray rec133 = record(tower80, 133);
    QVERIFY(u16le(rec133, 0) >= u16le(rec133, 2));          // highest cell >= lowest cell
    QVERIFY(u16le(rec133, 2) > 3000 && u16le(rec133, 0) < 3600);
    const int maxT = f.hexToInt(Frame::toHexText(record(tower80, 130).mid(4, 1)));
    QVERIFY(maxT > 10 && maxT < 45);

    // Over one current period the current changes sign, the SOC and a temperature move.
    QSet<int> signs;
    QSet<int> socs;
    QSet<int> temperatures;
    for (int minute = 0; minute < 20; ++minute) {
        m.setElapsed(qint64(minute) * 60 * 1000);
        const QByteArray records = dataOf(read(m, 0xFE, 0x80, 112));
        const int current = f.hexToInt(Frame::toHexText(record(records, 130).mid(4, 2)));
        if (current != 0)
            signs.insert(current > 0 ? 1 : -1);
        socs.insert(u16le(record(records, 132), 0));
        temperatures.insert(static_cast<qint8>(record(records, 134).at(0)));
    }
    QCOMPARE(signs.size(), 2);
    QVERIFY(socs.size() > 3);
    QVERIFY(temperatures.size() > 1);

    // Same scenario, same time: same bytes.
    DeviceModel again(loadScenario(QStringLiteral("one-tower")), kClock);
    again.setElapsed(m.elapsed());
    QCOMPARE(read(again, 0xFE, 0x80, 112), read(m, 0xFE, 0x80, 112));
}

void TestSimModel::scenarioBlocks()
{
    DeviceModel m(loadScenario(QStringLiteral("three-towers")), kClock);
    // Version block: A = 3.16 running (data byte 4 = 0x10, byte 1 = 0x03, byte 0 = 0x10).
    const QByteArray v = dataOf(read(m, 0xFE, 0x04, 6));
    QCOMPARE(static_cast<quint8>(v.at(0)), quint8(0x10));
    QCOMPARE(static_cast<quint8>(v.at(1)), quint8(0x03));
    QCOMPARE(static_cast<quint8>(v.at(4)), quint8(0x10));
    // Tower count in block "2" data byte 4; product 1 with module type 1.
    QCOMPARE(Frame::toHexText(dataOf(read(m, 0xFE, 0x02, 6))).mid(8, 2), QStringLiteral("03"));
    // Fault bits 0 and 7, tower 2 in the fault mask.
    const QByteArray fe80 = dataOf(read(m, 0xFE, 0x80, 112));
    QCOMPARE(Frame::toHexText(record(fe80, 128).left(6)), QStringLiteral("810000000000"));
    QCOMPARE(Frame::toHexText(record(fe80, 141).left(4)), QStringLiteral("02000000"));
    // Serial number, zero-padded.
    const QByteArray sn = dataOf(read(m, 0xFE, 0x40, 24));
    QCOMPARE(QString::fromUtf8(sn.left(sn.indexOf('\0'))), QStringLiteral("SVN3T2402200042"));
    // Tower 1 alarms: the first record, then FF for unused records.
    const QByteArray alarms = dataOf(read(m, 0, 0x4F, 512));
    QCOMPARE(Frame::toHexText(alarms.left(6)), QStringLiteral("00020B000000"));
    QCOMPARE(static_cast<quint8>(alarms.at(18)), quint8(0xFF));
    // Tower 2 system faults 0, 7 and 21; its cells are 3 modules of 16 with 4 sensors.
    QCOMPARE(Frame::toHexText(dataOf(read(m, 0x81, 0x84, 4))), QStringLiteral("81002000"));
    QCOMPARE(Frame::toHexText(dataOf(read(m, 1, 0x03, 6))).right(6), QStringLiteral("100403"));
    // A tower that is not fitted gets no answer.
    QVERIFY(read(m, 3, 0x02, 6).isEmpty());
}

void TestSimModel::cellPages_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QList<int>>("pageSizes");
    QTest::newRow("64 cells: one short page") << "one-tower" << QList<int>{128};
    QTest::newRow("128 cells: full page, short page") << "six-towers" << QList<int>{240, 16};
    QTest::newRow("480 cells: four full pages")
        << R"({"towers": [{"cellsPerModule": 16, "sensorsPerModule": 8, "modules": 30}]})" << QList<int>{240, 240, 240, 240};
    QTest::newRow("120 cells: full page, empty page")
        << R"({"towers": [{"cellsPerModule": 15, "sensorsPerModule": 2, "modules": 8}]})" << QList<int>{240, 0};
}

void TestSimModel::cellPages()
{
    QFETCH(QString, scenario);
    QFETCH(QList<int>, pageSizes);
    DeviceModel m(loadScenario(scenario), kClock);
    // Read as the tool does: the next page only after a full one, at most four.
    QByteArray all;
    QList<int> sizes;
    for (int page = 1; page <= 4; ++page) {
        const QByteArray a = read(m, 0, 0x44, 240, page);
        QVERIFY(Frame::crcValid(a));
        QCOMPARE((static_cast<quint8>(a.at(4)) << 8) | static_cast<quint8>(a.at(5)), page);
        const QByteArray d = dataOf(a);
        sizes.append(d.size());
        all.append(d);
        if (d.size() < 240)
            break;
    }
    QCOMPARE(sizes, pageSizes);
    const DeviceModel::TowerLive live = m.towerLive(0);
    QCOMPARE(all.size(), 2 * live.cellsMv.size());
    for (int j = 0; j < live.cellsMv.size(); ++j)
        QCOMPARE(u16le(all, 2 * j), live.cellsMv.at(j));
}

void TestSimModel::shortPageCanEchoAskedLength()
{
    DeviceModel m(loadScenario(QStringLiteral("one-tower")), kClock);
    m.setEchoRequestedLength(true);
    // 64 cells: 128 data bytes under a length field of 240.
    const QByteArray a = read(m, 0, 0x44, 240, 1);
    QCOMPARE(a.size(), Frame::kHeaderSize + 128 + 2);
    QCOMPARE(a.mid(6, 2), QByteArray::fromHex("00F0"));
    QVERIFY(Frame::crcValid(a));
}

void TestSimModel::towerMasks()
{
    DeviceModel m(loadScenario(QStringLiteral("six-towers")), kClock);
    Function f;
    const QString records = Frame::toHexText(dataOf(read(m, 0xFE, 0x80, 112)));
    const QString r142 = records.mid(14 * 14, 14);
    const QString r143 = records.mid(15 * 14, 14);
    // The tool's choice: A skips towers, B skips their register 0x84.
    const QList<int> skipTower = f.setBitIndexes(r142.mid(8, 4) + r143.mid(8, 4));
    const QList<int> skipSecondary = f.setBitIndexes(r143.left(8));
    QCOMPARE(skipTower, QList<int>{3});
    QCOMPARE(skipSecondary, QList<int>{5});
    // Offline towers carry no current.
    QCOMPARE(m.towerLive(3).currentA, 0.0);
}

void TestSimModel::logPages_data()
{
    QTest::addColumn<int>("source");
    QTest::addColumn<QList<int>>("codes");
    QTest::newRow("BMU") << 0 << SimLog::bmuEventCodes();
    QTest::newRow("tower 1") << 1 << SimLog::bmsEventCodes();
    QTest::newRow("tower 3") << 3 << SimLog::bmsEventCodes();
}

void TestSimModel::logPages()
{
    QFETCH(int, source);
    QFETCH(QList<int>, codes);
    DeviceModel m(loadScenario(QStringLiteral("three-towers")), kClock);
    const int high = source == 0 ? 0xFE : source - 1;
    const int requestLow = source == 0 ? 0x08 : 0x07;

    // End date 2024-03-10: five days before the clock.
    const QByteArray ack = write(m, high, requestLow, QByteArray::fromHex("03E807030A"));
    QCOMPARE(static_cast<quint8>(ack.at(1)), Frame::kWrite);
    const QDateTime limit(QDate(2024, 3, 11), QTime(0, 0), Qt::UTC);

    QList<QByteArray> records;
    for (;;) {
        const QByteArray a = read(m, high, 0x42, 224);
        QVERIFY(Frame::crcValid(a));
        const QByteArray page = dataOf(a);
        QCOMPARE(page.size() % 32, 0);
        for (int i = 0; i < page.size(); i += 32)
            records.append(page.mid(i, 32));
        if (page.size() < 224)
            break;
    }
    QVERIFY2(records.size() > 300, qPrintable(QString::number(records.size())));
    QVERIFY(SimLog::recordTime(records.first()) < limit);
    QVERIFY(SimLog::recordTime(records.first()) > limit.addDays(-1));
    QSet<int> seen;
    for (int i = 0; i < records.size(); ++i) {
        if (i > 0)
            QVERIFY(SimLog::recordTime(records.at(i)) <= SimLog::recordTime(records.at(i - 1)));
        seen.insert(static_cast<quint8>(records.at(i).at(6)));
    }
    QVERIFY(SimLog::recordTime(records.first()).daysTo(SimLog::recordTime(records.last())) < -100);
    for (int code : codes)
        QVERIFY2(seen.contains(code), qPrintable(QStringLiteral("code %1 missing").arg(code)));
}

void TestSimModel::clearLogs()
{
    DeviceModel m(loadScenario(QStringLiteral("one-tower")), kClock);
    QVERIFY(!m.logRecords(0).isEmpty());
    QCOMPARE(ask(m, QStringLiteral("01 10 FE 09 00 01 00 04 DC BA 59 7B")),
             Frame::requestWithCrc(QStringLiteral("01 10 FE 09 00 01 00 04")));
    QVERIFY(m.logRecords(0).isEmpty());
    QVERIFY(m.logRecords(1).isEmpty());
    QCOMPARE(dataOf(read(m, 0xFE, 0x42, 224)).size(), 0);
}

void TestSimModel::settingsReadBack()
{
    DeviceModel m(loadScenario(QStringLiteral("three-towers")), kClock);
    // Inverter link: code 1, port 502, 192.168.12.131 / 255.255.255.0 / 192.168.12.1 (data only).
    const QByteArray config = QByteArray::fromHex("0100F601C0A80C83FFFFFF00C0A80C01");
    QCOMPARE(static_cast<quint8>(write(m, 0xFE, 0x46, config).at(1)), Frame::kWrite);
    QCOMPARE(dataOf(read(m, 0xFE, 0x46, 16)), config);
    QCOMPARE(static_cast<quint8>(record(dataOf(read(m, 0xFE, 0x80, 112)), 136).at(6)), quint8(1));

    // SOC 95, SOH 100 calibrate the first tower.
    QCOMPARE(static_cast<quint8>(write(m, 0x00, 0x0B, QByteArray::fromHex("B603E8035713")).at(1)), Frame::kWrite);
    QCOMPARE(Frame::toHexText(dataOf(read(m, 0x00, 0x0B, 4))), QStringLiteral("B603E803"));

    // Clock 2024-03-15 08:05:09, then two seconds later.
    QCOMPARE(static_cast<quint8>(write(m, 0xFE, 0x05, QByteArray::fromHex("18030F080509")).at(1)), Frame::kWrite);
    m.advance(2000);
    QCOMPARE(Frame::toHexText(dataOf(read(m, 0xFE, 0x05, 6))), QStringLiteral("18030F08050B"));

    // Serial number written and read back zero-padded.
    QCOMPARE(static_cast<quint8>(write(m, 0xFE, 0x40, QByteArray("NEWSN-0001")).at(1)), Frame::kWrite);
    QCOMPARE(dataOf(read(m, 0xFE, 0x40, 24)), QByteArray("NEWSN-0001").leftJustified(24, '\0'));

    // Product information: use start date before the clock, round-trip efficiency in percent.
    const QByteArray info = dataOf(read(m, 0xFE, 0x48, 96));
    const QDate inUse(2000 + static_cast<quint8>(info.at(5)), static_cast<quint8>(info.at(6)),
                      static_cast<quint8>(info.at(7)));
    QVERIFY(inUse.isValid() && inUse < kClock.date());
    QVERIFY(u16le(info, 52) > 80 && u16le(info, 52) <= 100);
    QVERIFY(u16le(info, 42) > 0);
}

void TestSimModel::refusals_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<bool>("refuseAll");
    QTest::newRow("unknown register") << "01 10 FE 77 00 01 00 02 12 34" << false;
    QTest::newRow("bad handshake word") << "01 10 FE 09 00 01 00 02 12 34" << false;
    QTest::newRow("clock with month 13") << "01 10 FE 05 00 01 00 06 18 0D 01 00 00 00" << false;
    QTest::newRow("SOC without 57 13") << "01 10 00 0B 00 01 00 06 B6 03 E8 03 00 00" << false;
    QTest::newRow("configuration of 4 bytes") << "01 10 FE 46 00 01 00 04 01 00 F6 01" << false;
    QTest::newRow("packet without start") << "01 10 FE 41 00 01 00 02 AA BB" << false;
    QTest::newRow("log request without 03") << "01 10 FE 08 00 01 00 05 04 E8 07 03 0F" << false;
    QTest::newRow("tower not fitted") << "01 10 05 07 00 01 00 05 03 E8 07 03 0F" << false;
    QTest::newRow("refuse writes") << "01 10 FE 46 00 01 00 10 01 00 F6 01 C0 A8 0C 83 FF FF FF 00 C0 A8 0C 01"
                                   << true;
}

void TestSimModel::refusals()
{
    QFETCH(QString, frame);
    QFETCH(bool, refuseAll);
    DeviceModel m(loadScenario(QStringLiteral("three-towers")), kClock);
    m.setRefuseWrites(refuseAll);
    const QByteArray request = Frame::requestWithCrc(frame);
    const QByteArray a = ask(m, frame);
    QCOMPARE(a.size(), Frame::kShortFrameSize);
    QCOMPARE(static_cast<quint8>(a.at(1)), Frame::kRefused);
    QCOMPARE(a.mid(2, 6), request.mid(2, 6));
    QVERIFY(Frame::crcValid(a));
    // A request with a bad CRC gets no answer at all.
    QByteArray damaged = request;
    damaged[damaged.size() - 1] = static_cast<char>(damaged.at(damaged.size() - 1) ^ 1);
    QVERIFY(m.handle(damaged).isEmpty());
}

void TestSimModel::firmwareTransfer()
{
    DeviceModel m(loadScenario(QStringLiteral("one-tower")), kClock);
    // Start: image UA, version 1.21 (15 01), two packets (02 00).
    QCOMPARE(ask(m, QStringLiteral("01 10 FE 07 00 01 00 06 AB 10 15 01 02 00")),
             Frame::requestWithCrc(QStringLiteral("01 10 FE 07 00 01 00 06")));
    QByteArray image(202, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7);
    // Packet 2 first, then packet 1 twice (a resend): acknowledgements echo the sequence.
    const QByteArray ack2 = write(m, 0xFE, 0x41, image.mid(192), 2);
    QCOMPARE(ack2.mid(0, 8), QByteArray::fromHex("0110FE410002000A"));
    QVERIFY(m.takeReceivedImages().isEmpty());
    QCOMPARE(write(m, 0xFE, 0x41, image.left(192), 1).mid(4, 2), QByteArray::fromHex("0001"));
    const QList<DeviceModel::ReceivedImage> images = m.takeReceivedImages();
    QCOMPARE(images.size(), 1);
    QCOMPARE(images.first().target, QStringLiteral("BMU"));
    QCOMPARE(images.first().imageType, QStringLiteral("UA"));
    QCOMPARE(images.first().data, image);
    // The new image is now bank A's version: 1.21.
    const QByteArray v = dataOf(read(m, 0xFE, 0x04, 6));
    QCOMPARE(static_cast<quint8>(v.at(0)), quint8(0x15));
    QCOMPARE(static_cast<quint8>(v.at(1)), quint8(0x01));
    // The transfer is over: a packet of it sent again (its acknowledgement was
    // lost) is acknowledged and builds no second image; one beyond its count is refused.
    QCOMPARE(static_cast<quint8>(write(m, 0xFE, 0x41, image.mid(192), 2).at(1)), Frame::kWrite);
    QVERIFY(m.takeReceivedImages().isEmpty());
    QCOMPARE(static_cast<quint8>(write(m, 0xFE, 0x41, image.left(192), 3).at(1)), Frame::kRefused);
    // A tower start (t06) and its packets (t41).
    QCOMPARE(static_cast<quint8>(ask(m, QStringLiteral("01 10 00 06 00 01 00 06 AB 30 16 01 01 00")).at(1)),
             Frame::kWrite);
    QCOMPARE(static_cast<quint8>(write(m, 0x00, 0x41, QByteArray(50, 'x'), 1).at(1)), Frame::kWrite);
    QCOMPARE(m.takeReceivedImages().first().target, QStringLiteral("BMS1"));
}

void TestSimModel::firmwareFaults()
{
    DeviceModel m(loadScenario(QStringLiteral("one-tower")), kClock);
    const QString start = QStringLiteral("01 10 FE 07 00 01 00 06 AB 20 10 03 03 00");
    // A silent start command: no answer, and packets find no transfer.
    m.setIgnoreFirmwareStart(true);
    QVERIFY(m.handle(Frame::requestWithCrc(start)).isEmpty());
    QCOMPARE(static_cast<quint8>(write(m, 0xFE, 0x41, QByteArray(192, 'a'), 1).at(1)), Frame::kRefused);
    m.setIgnoreFirmwareStart(false);

    // Every second packet is taken without an acknowledgement; sent again, it is acknowledged.
    m.setLoseFirmwareAckEvery(2);
    QCOMPARE(static_cast<quint8>(ask(m, start).at(1)), Frame::kWrite);
    const QByteArray image = QByteArray(192, 'a') + QByteArray(192, 'b') + QByteArray(10, 'c');
    QCOMPARE(write(m, 0xFE, 0x41, image.mid(0, 192), 1).mid(4, 2), QByteArray::fromHex("0001"));
    QVERIFY(write(m, 0xFE, 0x41, image.mid(192, 192), 2).isEmpty());
    QCOMPARE(write(m, 0xFE, 0x41, image.mid(192, 192), 2).mid(4, 2), QByteArray::fromHex("0002"));
    QVERIFY(write(m, 0xFE, 0x41, image.mid(384), 3).isEmpty());
    // The image is complete with its last packet even though that acknowledgement was lost.
    const QList<DeviceModel::ReceivedImage> images = m.takeReceivedImages();
    QCOMPARE(images.size(), 1);
    QCOMPARE(images.first().imageType, QStringLiteral("UB"));
    QCOMPARE(images.first().data, image);
    QCOMPARE(write(m, 0xFE, 0x41, image.mid(384), 3).mid(4, 2), QByteArray::fromHex("0003"));
    QVERIFY(m.takeReceivedImages().isEmpty());
}

// A system aged by N days: its clock N days later, the log records of the
// days before unchanged and new ones after them, SOH fallen by 0.008 % a day
// (first tower), one cell of the first tower 0.8 mV a day lower.
void TestSimModel::ageing_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("days");
    QTest::newRow("three towers, 30 days") << "three-towers" << 30;
    QTest::newRow("six towers, 90 days") << "six-towers" << 90;
    QTest::newRow("one tower, 1 day") << "one-tower" << 1;
}

void TestSimModel::ageing()
{
    QFETCH(QString, scenario);
    QFETCH(int, days);
    const Scenario young = loadScenario(scenario);
    Scenario old = young;
    old.ageDays = days;
    DeviceModel a(young, kClock);
    DeviceModel b(old, kClock);

    QCOMPARE(b.clock(), a.clock().addDays(days));

    // Every source: the aged log starts with the young one, record for record,
    // and goes on with records of the days since.
    for (int source = 0; source <= young.towers.size(); ++source) {
        const QList<QByteArray> before = a.logRecords(source);
        const QList<QByteArray> after = b.logRecords(source);
        QVERIFY2(after.size() > before.size(), qPrintable(QString("source %1").arg(source)));
        QCOMPARE(after.mid(0, before.size()), before);
        for (int i = before.size(); i < after.size(); ++i) {
            QVERIFY(SimLog::recordTime(after.at(i)) >= SimLog::recordTime(before.last()));
            QVERIFY(SimLog::recordTime(after.at(i)) < b.clock());
        }
        // About a week of records per week of age (the BMU writes seven a day, a tower six or more).
        QVERIFY(after.size() - before.size() >= 5 * days);
    }

    // SOH, read as the tool reads it (record "132" bytes 2-3 of the tower, tenths).
    const QByteArray youngRecords = dataOf(read(a, 0, 0x80, 63));
    const QByteArray oldRecords = dataOf(read(b, 0, 0x80, 63));
    const int sohYoung = u16le(youngRecords, 4 * 7 + 2);
    const int sohOld = u16le(oldRecords, 4 * 7 + 2);
    QCOMPARE(sohYoung, qRound(young.towers.first().soh * 10));
    QCOMPARE(sohOld, qRound((young.towers.first().soh - 0.008 * days) * 10));

    // The drifting cell of the first tower, at the same moment of the motion.
    const DeviceModel::TowerLive youngLive = a.towerLive(0);
    const DeviceModel::TowerLive oldLive = b.towerLive(0);
    const int cell = old.driftCell();
    QVERIFY(cell >= 0 && cell < youngLive.cellsMv.size());
    QVERIFY(qAbs(oldLive.cellsMv.at(cell) - (youngLive.cellsMv.at(cell) - 0.8 * days)) <= 1.0);
    for (int j = 0; j < youngLive.cellsMv.size(); ++j) {
        if (j != cell)
            QCOMPARE(oldLive.cellsMv.at(j), youngLive.cellsMv.at(j));
    }
}

QTEST_GUILESS_MAIN(TestSimModel)
#include "tst_simmodel.moc"
