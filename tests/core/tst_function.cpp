// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>

#include "link/frame.h"
#include "link/function.h"
#include "link/mapentry.h"

class TestFunction : public QObject
{
    Q_OBJECT

private slots:
    void crc_data();
    void crc();
    void crcOfEveryLength();
    void hexTextOfEveryByte();
    void hexTextInPlace();
    void numbers_data();
    void numbers();
    void bits();
    void addresses();
    void spacedHexAndBitLists();
    void scrambling();
    void hexText_data();
    void hexText();
    void answerValidation_data();
    void answerValidation();
    void streamFraming();

private:
    Function f;
};

void TestFunction::crc_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("modbus");
    QTest::addColumn<QString>("usb");
    // Catalogue check values over "123456789": MODBUS 0x4B37, USB 0xB4C8.
    QTest::newRow("check 123456789") << QByteArray("123456789") << "374B" << "C8B4";
    QTest::newRow("empty") << QByteArray() << "FFFF" << "0000";
    // Handshake read 01 03 FE 09 00 01 00 02 -> AB19.
    QTest::newRow("01 03 FE 09 00 01 00 02") << QByteArray::fromHex("0103FE0900010002") << "AB19" << "54E6";
    // First poll read 01 03 FE 02 00 01 00 06 -> 0F1B.
    QTest::newRow("01 03 FE 02 00 01 00 06") << QByteArray::fromHex("0103FE0200010006") << "0F1B" << "F0E4";
    QTest::newRow("01 03 FE 80 00 01 00 70") << QByteArray::fromHex("0103FE8000010070") << "F6E3" << "091C";
    // Clear logs: CRC-16/MODBUS of these bytes is 0x6142.
    QTest::newRow("clear logs") << QByteArray::fromHex("0110FE0900010004DCBA597B") << "4261" << "BD9E";
}

void TestFunction::crc()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, modbus);
    QFETCH(QString, usb);
    QCOMPARE(f.crc16Modbus(bytes), modbus);
    QCOMPARE(f.crc16Usb(bytes), usb);
}

void TestFunction::crcOfEveryLength()
{
    // A frame with its CRC appended (low byte first) has the CRC-16/MODBUS
    // residue 0x0000; every length from 0 to 80 bytes, with every position
    // inside an eight-byte step and the bytes after it.
    QByteArray bytes;
    quint32 seed = 12345;
    for (int n = 0; n <= 80; ++n) {
        const QByteArray framed = Frame::withCrc(bytes);
        QCOMPARE(framed.size(), n + 2);
        QCOMPARE(Crc::modbus(framed), quint16(0));
        if (n > 0) { // a frame has at least one byte before its CRC
            QVERIFY(Frame::crcValid(framed));
            QByteArray damaged = framed;
            damaged[n / 2] = char(damaged.at(n / 2) ^ 0x01);
            QVERIFY(!Frame::crcValid(damaged));
        }
        seed = seed * 1103515245u + 12345u;
        bytes.append(char(seed >> 16));
    }
}

void TestFunction::hexTextOfEveryByte()
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    // Every length from 0 to 40 at every offset, so each byte is seen in the
    // block steps and in the rest after them.
    for (int offset = 0; offset < 256; offset += 7) {
        for (int n = 0; n <= 40 && offset + n <= all.size(); ++n) {
            const QByteArray part = all.mid(offset, n);
            QCOMPARE(Frame::toHexText(part), QString::fromLatin1(part.toHex().toUpper()));
        }
    }
    QCOMPARE(Frame::toHexText(all), QString::fromLatin1(all.toHex().toUpper()));
}

void TestFunction::hexTextInPlace()
{
    // A text nobody else holds is rewritten in its own storage.
    QString text = Frame::toHexText(QByteArray::fromHex("0102"));
    const QChar *storage = text.constData();
    Frame::setHexText(text, "\xAA\xBB", 2);
    QCOMPARE(text, QString("AABB"));
    QCOMPARE(text.constData(), storage);
    // A text someone else holds is left to them.
    const QString kept = text;
    Frame::setHexText(text, "\x0C\x0D", 2);
    QCOMPARE(text, QString("0C0D"));
    QCOMPARE(kept, QString("AABB"));
    Frame::setHexText(text, "\x01\x02\x03", 3);
    QCOMPARE(text, QString("010203"));

    // The same through a map entry: a copy of the map handed on keeps its texts.
    QMap<QString, QVariant> map;
    putHexEntry(map, "2", "\x11", 1);
    const QMap<QString, QVariant> handedOn = map;
    putHexEntry(map, "2", "\x22", 1);
    putHexEntry(map, "3", "\x33\x44", 2);
    QCOMPARE(handedOn.value("2").toString(), QString("11"));
    QCOMPARE(handedOn.size(), 1);
    QCOMPARE(map.value("2").toString(), QString("22"));
    QCOMPARE(map.value("3").toString(), QString("3344"));
    // An entry that held another type becomes the text.
    map.insert("4", 7);
    putHexEntry(map, "4", "\xFF", 1);
    QCOMPARE(map.value("4"), QVariant(QString("FF")));
}

void TestFunction::numbers_data()
{
    QTest::addColumn<QString>("hex");
    QTest::addColumn<int>("asUInt");
    QTest::addColumn<int>("asInt");
    QTest::newRow("E803") << "E803" << 1000 << 1000;
    QTest::newRow("FFFF") << "FFFF" << 65535 << -1;
    QTest::newRow("80") << "80" << 128 << -128;
    QTest::newRow("7F") << "7F" << 127 << 127;
    QTest::newRow("0080") << "0080" << 32768 << -32768;
    QTest::newRow("A") << "A" << 10 << 0;
    QTest::newRow("3 digits") << "123" << 0 << 0;
    QTest::newRow("empty") << "" << 0 << 0;
    QTest::newRow("not hex, 2 digits") << "ZZ" << 0 << 0;
    QTest::newRow("not hex, 4 digits") << "zz8z" << 0 << 0;
}

void TestFunction::numbers()
{
    QFETCH(QString, hex);
    QFETCH(int, asUInt);
    QFETCH(int, asInt);
    QCOMPARE(f.hexToUInt(hex), asUInt);
    QCOMPARE(f.hexToInt(hex), asInt);
}

void TestFunction::bits()
{
    QCOMPARE(f.hexToBits("0100"), QString(15, '0') + "1");
    QCOMPARE(f.hexToBits("A5"), QString("10100101"));
    QCOMPARE(f.hexToBits("01020304"), QString("%1").arg(0x04030201u, 32, 2, QChar('0')));
    QCOMPARE(f.hexToBits("0102030405060"), QString());            // 13 digits
    QCOMPARE(f.hexToBits("01020304050607"), QString());           // 14 digits
    QCOMPARE(f.hexToBits("010203040506").size(), 48);             // 12 digits still read
    QCOMPARE(f.intToHex(255, 4), QString("00ff"));
    QCOMPARE(f.intToHex(0x12345, 4), QString("12345"));
    QCOMPARE(f.u16ToHexLE(502, 4), QString("f601"));
}

void TestFunction::addresses()
{
    QCOMPARE(f.hexToIp("C0A80C83"), QString("192.168.12.131"));
    QCOMPARE(f.ipToHex(QString("192.168.16.254").split('.')), QString("c0a810fe"));
    QCOMPARE(f.ipToHex({"192", "168", "1"}), QString("00000000"));
    QCOMPARE(f.hexToIp("C0A8"), QString("192.168.0.0"));
}

void TestFunction::spacedHexAndBitLists()
{
    QCOMPARE(f.spacedHex("0103"), QString("01 03 "));
    QCOMPARE(f.spacedHex("01030"), QString("01 03 "));
    QCOMPARE(f.setBitIndexes("0500"), (QList<int>{0, 2}));
    QCOMPARE(f.setBitPositions("05", "02"), QString("1, 2, 3, "));
    QCOMPARE(f.setBitPositions("00", "00"), QString());
}

void TestFunction::scrambling()
{
    // Reads go out unchanged.
    const QByteArray read = Frame::requestWithCrc("01 03 FE 09 00 01 00 02");
    QCOMPARE(Frame::scrambleForSend(read), read);
    // A write has its data XORed with 0x3B and a renewed CRC.
    const QByteArray write = Frame::writeRequest(0xFE, 0x09, 1, QByteArray::fromHex("2B4E"));
    const QByteArray sent = Frame::scrambleForSend(write);
    QCOMPARE(sent.mid(8, 2), QByteArray::fromHex("1075"));
    QVERIFY(Frame::crcValid(sent));
    QCOMPARE(sent.left(8), write.left(8));
    // An answer is unscrambled with 0x6C; its CRC stays as received.
    const QByteArray answer = Frame::withCrc(QByteArray::fromHex("0103FE09000100026C6C"));
    const QByteArray clear = Frame::unscrambleAnswer(answer);
    QCOMPARE(clear.mid(8, 2), QByteArray::fromHex("0000"));
    QCOMPARE(clear.right(2), answer.right(2));
    // A 10-byte answer is never unscrambled.
    QCOMPARE(Frame::unscrambleAnswer(read), read);
}

void TestFunction::hexText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("upper case") << "0103FE4200010018" << QByteArray("\x01\x03\xFE\x42\x00\x01\x00\x18", 8);
    QTest::newRow("lower case") << "0aff" << QByteArray("\x0A\xFF", 2);
    QTest::newRow("empty") << "" << QByteArray();
    // Characters that are not hex digits are skipped, an odd digit count
    // leaves the first digit alone in the first byte.
    QTest::newRow("spaced") << "01 03 FE" << QByteArray("\x01\x03\xFE", 3);
    QTest::newRow("odd count") << "123" << QByteArray("\x01\x23", 2);
    QTest::newRow("not a digit") << "0G12" << QByteArray("\x00\x12", 2);
    QTest::newRow("outside ASCII") << QString::fromUtf8("01\xC3\xA9" "02") << QByteArray("\x01\x02", 2);
}

void TestFunction::hexText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(Frame::fromHexText(text), bytes);
    if (!bytes.isEmpty() && text.size() == 2 * bytes.size())
        QCOMPARE(Frame::fromHexText(Frame::toHexText(bytes)), bytes);
}

void TestFunction::answerValidation_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("checkedSize");
    const QByteArray ack = Frame::requestWithCrc("01 10 FE 46 00 01 00 10");
    QTest::newRow("ack") << ack << true << 10;
    QTest::newRow("ack with trailing bytes") << (ack + QByteArray::fromHex("DEADBEEF")) << true << 10;
    QByteArray bad = ack;
    bad[9] = static_cast<char>(bad.at(9) ^ 1);
    QTest::newRow("bad crc") << bad << false << 10;
    QTest::newRow("truncated") << ack.left(9) << false << 9;
    const QByteArray answer = Frame::withCrc(QByteArray::fromHex("0103FE09000100020000"));
    QTest::newRow("read answer") << answer << true << answer.size();
}

void TestFunction::answerValidation()
{
    QFETCH(QByteArray, received);
    QFETCH(bool, ok);
    QFETCH(int, checkedSize);
    const Frame::Checked c = Frame::validateAnswer(received);
    QCOMPARE(c.crcOk, ok);
    QCOMPARE(c.frame.size(), checkedSize);
}

void TestFunction::streamFraming()
{
    const QByteArray a = Frame::withCrc(QByteArray::fromHex("0103FE0200010006000000000006"));
    const QByteArray ack = Frame::requestWithCrc("01 10 FE 09 00 01 00 02");
    Frame::StreamDecoder d;
    QByteArray frame;
    // Split across two reads.
    d.append(a.left(5));
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::NeedMore);
    d.append(a.mid(5));
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::Frame);
    QCOMPARE(frame, a);
    // Two frames in one read.
    d.append(ack + a);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::Frame);
    QCOMPARE(frame, ack);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::Frame);
    QCOMPARE(frame, a);
    QCOMPARE(d.pending(), 0);
    // A short last page under the asked length is not cut on a CRC match
    // alone: it is taken when the line stays quiet after whole records.
    const QByteArray shortPage = Frame::withCrc(QByteArray::fromHex("0103FE42000100E0") + QByteArray(64, '\x11'));
    QByteArray dropped;
    d.append(shortPage);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::NeedMore);
    QCOMPARE(d.takeOnQuiet(&frame, &dropped), Frame::StreamDecoder::Result::Frame);
    QCOMPARE(frame, shortPage);
    QCOMPARE(d.pending(), 0);
    // Noise before a frame is skipped, also an address byte under a wrong
    // function; noise alone leaves only its last byte waiting.
    d.append(QByteArray::fromHex("5501550177AA") + ack);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::Frame);
    QCOMPARE(frame, ack);
    d.append(QByteArray(300, '\x55'));
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::NeedMore);
    QCOMPARE(d.pending(), 1);
    d.append(a);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::Frame);
    QCOMPARE(frame, a);
    // An empty last page under the asked length (header and CRC only),
    // followed at once by another frame.
    const QByteArray emptyPage = Frame::withCrc(QByteArray::fromHex("0103FE42000100E0"));
    d.append(emptyPage + ack);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::Frame);
    QCOMPARE(frame, emptyPage);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::Frame);
    QCOMPARE(frame, ack);
    QCOMPARE(d.pending(), 0);
    // A prefix that is not a whole number of records is dropped on a quiet line.
    const QByteArray oddPrefix = Frame::withCrc(QByteArray::fromHex("0103FE42000100E0") + QByteArray(20, '\x11'));
    d.append(oddPrefix);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::NeedMore);
    QCOMPARE(d.takeOnQuiet(&frame, &dropped), Frame::StreamDecoder::Result::NeedMore);
    QCOMPARE(dropped, oddPrefix);
    QCOMPARE(d.pending(), 0);
    // A damaged frame is reported once; the good frame behind it is found.
    QByteArray damaged = a;
    damaged[9] = char(damaged.at(9) ^ 0x20);
    d.append(damaged + a);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::BadFrame);
    QCOMPARE(frame, damaged);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::Frame);
    QCOMPARE(frame, a);
    // A header announcing more than any answer holds starts no frame.
    d.append(QByteArray::fromHex("0103FE020001FFFF") + a);
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::Frame);
    QCOMPARE(frame, a);
    // A longer answer cut after its first 10 bytes still waits for the rest.
    d.append(a.left(10));
    QCOMPARE(d.next(&frame), Frame::StreamDecoder::Result::NeedMore);
}

QTEST_APPLESS_MAIN(TestFunction)
#include "tst_function.moc"
