// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware file names, versions, the file check, the choice of images from
// the system data and the transfer list of one image.

#include <QtTest>

#include <QRegularExpression>

#include "firmwaretesthelpers.h"
#include "link/frame.h"
#include "update/firmwarefiles.h"

using namespace FirmwareFiles;

using namespace FirmwareTest;

// Qt Test runs each private slot below as one test, and a slot named X_data supplies the rows that
// QFETCH reads in slot X, one run per row.
class TestFirmwareFiles : public QObject
{
    Q_OBJECT

private slots:
    void referenceCrc();
    void crcText_data();
    void crcText();
    void check_data();
    void check();
    void sizeLimit();
    void newerOf_data();
    void newerOf();
    void findLatest_data();
    void findLatest();
    void runningVersions();
    void bankRules_data();
    void bankRules();
    void bmsAndTable();
    void emptySystemData();
    void latestVersion_data();
    void latestVersion();
    void targets_data();
    void targets();
    void transferList_data();
    void transferList();
    void startCommands_data();
    void startCommands();
    void largestImage();
    void refusedImages_data();
    void refusedImages();
};

// The bitwise helpers serve as the reference for the rows and names of the later tests, so they
// are first checked against the catalogue values; the text form "C8B4" is the value 0xB4C8 written
// low byte first.
void TestFirmwareFiles::referenceCrc()
{
    // Catalogue check values of "123456789": CRC-16/MODBUS 0x4B37, CRC-16/USB 0xB4C8.
    QCOMPARE(bitwiseModbus("123456789"), quint16(0x4B37));
    QCOMPARE(bitwiseUsbText("123456789"), QStringLiteral("C8B4"));
}

// Only the empty row has a fixed value, "0000"; the one-byte and 1000-byte rows are checked
// against the bitwise reference instead.
void TestFirmwareFiles::crcText_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");
    QTest::newRow("123456789 (catalogue 0xB4C8)") << QByteArray("123456789") << QStringLiteral("C8B4");
    QTest::newRow("empty file") << QByteArray() << QStringLiteral("0000");
    QTest::newRow("one zero byte") << QByteArray(1, '\0') << bitwiseUsbText(QByteArray(1, '\0'));
    QTest::newRow("1000 bytes") << pattern(1000, 3) << bitwiseUsbText(pattern(1000, 3));
}

void TestFirmwareFiles::crcText()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    QCOMPARE(FirmwareFiles::crcText(data), expected);
}

// The checksum is the fourth dash field of the name and must equal the low-byte-first upper-case
// text exactly.
void TestFirmwareFiles::check_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("verdict");
    QTest::newRow("C8B4 accepted") << "D71UA-1.22-3-C8B4" << QByteArray("123456789") << int(Verdict::Accepted);
    QTest::newRow("c8b4 refused (case)") << "D71UA-1.22-3-c8b4" << QByteArray("123456789")
                                         << int(Verdict::ChecksumMismatch);
    // B4C8 is the right value written high byte first, so it is refused just as the lower-case
    // spelling is.
    QTest::newRow("B4C8 refused (byte order)") << "D71UA-1.22-3-B4C8" << QByteArray("123456789")
                                               << int(Verdict::ChecksumMismatch);
    QTest::newRow("no checksum field") << "D71UA-1.22-3" << QByteArray("123456789") << int(Verdict::ChecksumMismatch);
    // Empty data is refused as Empty although "0000" is the checksum text of no bytes, so the size
    // test comes before the checksum test.
    QTest::newRow("empty file") << "D71UA-1.22-3-0000" << QByteArray() << int(Verdict::Empty);
}

void TestFirmwareFiles::check()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, data);
    QFETCH(int, verdict);
    const Check c = checkImage(name, data);
    QCOMPARE(int(c.verdict), verdict);
    // The size is reported for every verdict in these rows, refused ones included.
    QCOMPARE(c.size, qint64(data.size()));
    // Every non-empty row carries "123456789", whose checksum text is C8B4, so one constant serves
    // all of them.
    if (!data.isEmpty())
        QCOMPARE(c.crc, QStringLiteral("C8B4"));
}

// With packets of 192 bytes and a two-byte packet count, largestImage shows the limit is 65535 *
// 192 = 12,582,720 bytes.
void TestFirmwareFiles::sizeLimit()
{
    QByteArray largest(int(kMaxImageSize), '\x5A');
    const QString crc = bitwiseUsbText(largest);
    QVERIFY(checkImage("D71UA-1.22-3-" + crc, largest).accepted());
    largest.append('\x5A');
    // One byte over the limit is refused as TooLarge even though the name carries the right
    // checksum for the longer data.
    QCOMPARE(int(checkImage("D71UA-1.22-3-" + bitwiseUsbText(largest), largest).verdict), int(Verdict::TooLarge));
}

void TestFirmwareFiles::newerOf_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("expected");
    QTest::newRow("1.9 < 1.10") << "D71UA-1.9-3-xxxx" << "D71UA-1.10-3-AAAA" << "D71UA-1.10-3-AAAA";
    QTest::newRow("1.10 > 1.9") << "D71UA-1.10-3-xxxx" << "D71UA-1.9-3-AAAA" << "D71UA-1.10-3-xxxx";
    // On a tie the first argument is returned, so the checksum field plays no part.
    QTest::newRow("equal keeps a") << "D71UA-1.21-3-xxxx" << "D71UA-1.21-3-AAAA" << "D71UA-1.21-3-xxxx";
    QTest::newRow("major first") << "D71UA-1.99-3-xxxx" << "D71UA-2.0-3-AAAA" << "D71UA-2.0-3-AAAA";
    QTest::newRow("lower major") << "D71UA-2.0-3-xxxx" << "D71UA-1.99-3-AAAA" << "D71UA-2.0-3-xxxx";
    // "2" has no dot and reads as major 2, minor 0, which beats 1.5.
    QTest::newRow("no dot reads as major only") << "D71UA-1.5-3-xxxx" << "D71UA-2-3-AAAA" << "D71UA-2-3-AAAA";
    // A non-numeric part reads as 0, so x.y counts as 0.0 and loses to 0.1.
    QTest::newRow("text reads as 0") << "D71UA-0.1-3-xxxx" << "D71UA-x.y-3-AAAA" << "D71UA-0.1-3-xxxx";
    QTest::newRow("one field") << "D71UA" << "D71UA-0.1-3-AAAA" << "D71UA-0.1-3-AAAA";
}

void TestFirmwareFiles::newerOf()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, expected);
    QCOMPARE(FirmwareFiles::newerOf(a, b), expected);
}

// A file is a candidate only if its first field and its hardware field (the third) match the
// running name. D71UA-2.00-4 fails on hardware 4, and D71UB and D72UA fail on the first field.
void TestFirmwareFiles::findLatest_data()
{
    QTest::addColumn<QStringList>("scanned");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("expected");
    const QStringList files{"D71UA-1.21-3-1111", "D71UA-1.30-3-2222", "D71UA-2.00-4-3333", "D71UB-9.9-3-4444"};
    // Without force the newest candidate wins, but only if it is newer than the running 1.21.
    QTest::newRow("newest of the same hardware") << files << false << "D71UA-1.30-3-2222";
    QStringList older = files;
    older.move(1, 0); // 1.30 first, 1.21 last
    QTest::newRow("force: last match, even older") << older << true << "D71UA-1.21-3-1111";
    // With force the version is ignored and the last candidate in list order wins; here that is
    // 1.30, which comes after 1.21.
    QTest::newRow("force: last match in scan order") << files << true << "D71UA-1.30-3-2222";
    QTest::newRow("nothing matches") << QStringList{"D71UA-2.00-4-3333", "D72UA-5.0-3-1234"} << false
                                     << "D71UA-1.21-3-xxxx";
    QTest::newRow("force, nothing matches") << QStringList{"D71UB-9.9-3-4444"} << true << "D71UA-1.21-3-xxxx";
    // Without force, 1.21 is not newer than the running 1.21, so the running name comes back
    // unchanged.
    QTest::newRow("not newer") << QStringList{"D71UA-1.20-3-1111", "D71UA-1.21-3-2222"} << false
                               << "D71UA-1.21-3-xxxx";
}

void TestFirmwareFiles::findLatest()
{
    QFETCH(QStringList, scanned);
    QFETCH(bool, force);
    QFETCH(QString, expected);
    QCOMPARE(FirmwareFiles::findLatest(scanned, "D71UA-1.21-3-xxxx", force), expected);
}

// The expected values show how the helper arguments are read: 2 gives product "D72", then MCU type
// 3, module 7, bank A 3.16, bank B 3.15, running bank 1, the groups, and the table word 0x0112 =
// 274.
void TestFirmwareFiles::runningVersions()
{
    const QByteArray groups = group(5, 1, 1, 0x15) + group(6, 2, 2, 3) + QByteArray(4, '\xFF');
    const RunningVersions r = readRunningVersions(systemData(2, 3, 7, 3, 16, 3, 15, 1, groups, 0x0112));
    QCOMPARE(r.productCode, QStringLiteral("D72"));
    QCOMPARE(r.bmuMcuType, 3);
    QCOMPARE(r.moduleType, 7);
    QCOMPARE(r.bankAMajor, 3);
    QCOMPARE(r.bankAMinor, 16);
    QCOMPARE(r.bankBMajor, 3);
    QCOMPARE(r.bankBMinor, 15);
    QCOMPARE(r.runningBank, 1);
    // Two groups are read from the bytes; the four trailing 0xFF bytes yield no third group.
    QCOMPARE(r.bmsGroups.size(), 2);
    QCOMPARE(r.bmsGroups.at(0).hardware, 5);
    QCOMPARE(r.bmsGroups.at(0).bank, 1);
    QCOMPARE(r.bmsGroups.at(0).major, 1);
    // The group was built with minor 0x15, which reads back as 21.
    QCOMPARE(r.bmsGroups.at(0).minor, 21);
    QCOMPARE(r.bmsGroups.at(1).bank, 2);
    QVERIFY(r.hasTableVersion);
    QCOMPARE(r.tableVersion, 274);
    // Product value 5 gives an empty product code, where 2 gives D72 and 1 gives D71.
    QCOMPARE(readRunningVersions(systemData(5, 3, 7, 3, 16, 3, 15, 1)).productCode, QString());
}

// With no groups and no table, each row yields exactly two names, UA then UB. A "newer" file is
// one that findLatest would pick for that bank.
void TestFirmwareFiles::bankRules_data()
{
    QTest::addColumn<int>("bank");
    QTest::addColumn<QString>("versionA");
    QTest::addColumn<QString>("versionB");
    QTest::addColumn<QStringList>("scanned");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("ua");
    QTest::addColumn<QString>("ub");

    const QString ua = "D71UA-3.16-3-xxxx";
    const QString ub = "D71UB-3.15-3-xxxx";
    const QString uaZero = "D71UA-0.0-3-xxxx";
    const QString ubZero = "D71UB-0.0-3-xxxx";
    const QString newA = "D71UA-3.17-3-AAAA";
    const QString newB = "D71UB-3.20-3-BBBB";
    const QString oldA = "D71UA-3.10-3-CCCC";

    // Running bank A (indicator 1).
    QTest::newRow("1: no newer UA, newer UB -> UB is that file") << 1 << "3.16" << "3.15" << QStringList{newB}
                                                                << false << ua << newB;
    QTest::newRow("1: no newer UA, no UB file") << 1 << "3.16" << "3.15" << QStringList{} << false << ua << ub;
    // With newer files for both banks, neither name changes.
    QTest::newRow("1: newer UA and newer UB -> both stay") << 1 << "3.16" << "3.15" << QStringList{newA, newB}
                                                          << false << ua << ub;
    // Bank B at 0.0 with a newer UA file turns the UA name into 255.255 and leaves UB at 0.0.
    QTest::newRow("1: newer UA, bank B empty -> UA 255.255") << 1 << "3.16" << "0.0" << QStringList{newA} << false
                                                            << "D71UA-255.255-3-xxxx" << ubZero;
    // A newer file for the running bank alone sets the other bank's name to 0.0 and keeps the
    // running name as it is.
    QTest::newRow("1: newer UA, no newer UB -> UB 0.0") << 1 << "3.16" << "3.15" << QStringList{newA} << false << ua
                                                       << ubZero;
    // Force lets the older 3.10 file count as a newer UA, so the outcome matches the row above.
    QTest::newRow("1: force, older UA file counts") << 1 << "3.16" << "3.15" << QStringList{oldA} << true << ua
                                                   << ubZero;

    // Running bank B (indicator 2): the same rules with A and B exchanged.
    QTest::newRow("2: no newer UB, newer UA -> UA is that file") << 2 << "3.16" << "3.15" << QStringList{newA}
                                                                << false << newA << ub;
    QTest::newRow("2: newer UB and newer UA -> both stay") << 2 << "3.16" << "3.15" << QStringList{newA, newB}
                                                          << false << ua << ub;
    QTest::newRow("2: newer UB, bank A empty -> UB 255.255") << 2 << "0.0" << "3.15" << QStringList{newB} << false
                                                            << uaZero << "D71UB-255.255-3-xxxx";
    QTest::newRow("2: newer UB, no newer UA -> UA 0.0") << 2 << "3.16" << "3.15" << QStringList{newB} << false
                                                       << uaZero << ub;
}

void TestFirmwareFiles::bankRules()
{
    QFETCH(int, bank);
    QFETCH(QString, versionA);
    QFETCH(QString, versionB);
    QFETCH(QStringList, scanned);
    QFETCH(bool, force);
    QFETCH(QString, ua);
    QFETCH(QString, ub);
    // "3.16" splits into major 3 and minor 16 for the helper; product 1, MCU type 3 and module 1
    // give the D71 names with hardware 3.
    const QStringList a = versionA.split('.');
    const QStringList b = versionB.split('.');
    const QStringList data =
        systemData(1, 3, 1, a.at(0).toInt(), a.at(1).toInt(), b.at(0).toInt(), b.at(1).toInt(), bank);
    const QStringList names = expectedFirmwareNames(data, scanned, force);
    QCOMPARE(names, (QStringList{ua, ub}));
}

// The expected order is UA, UB, one pair per BMS group, and then PT. Group 1 (bank 1) gives SB
// before SA; group 2 (bank 2) gives SA before SB. Each pair carries its group's hardware in the
// third field, and the table 12 becomes "12.0" with module type 1 as hardware.
void TestFirmwareFiles::bmsAndTable()
{
    const QByteArray groups = group(5, 1, 1, 21) + group(6, 2, 2, 3) + QByteArray(4, '\xFF');
    QStringList data = systemData(1, 3, 1, 3, 16, 3, 15, 1, groups, 12);
    QCOMPARE(expectedFirmwareNames(data, {}, false),
             (QStringList{"D71UA-3.16-3-xxxx", "D71UB-3.15-3-xxxx", "D71SB-1.21-5-xxxx", "D71SA-1.21-5-xxxx",
                          "D71SA-2.3-6-xxxx", "D71SB-2.3-6-xxxx", "D71PT-12.0-1-xxxx"}));

    // Without a tower block 9 there is no table; another indicator gives no BMU names.
    data = systemData(1, 3, 1, 3, 16, 3, 15, 0, groups);
    // Indicator 0 drops UA and UB, and without the table argument there is no PT name; only the
    // two BMS pairs remain.
    QCOMPARE(expectedFirmwareNames(data, {}, false),
             (QStringList{"D71SB-1.21-5-xxxx", "D71SA-1.21-5-xxxx", "D71SA-2.3-6-xxxx", "D71SB-2.3-6-xxxx"}));
}

void TestFirmwareFiles::emptySystemData()
{
    // Without system data there are no names, even with force and a matching file.
    QVERIFY(expectedFirmwareNames({}, {"D71UA-9.9-3-AAAA"}, true).isEmpty());
}

// The text reads "FW: <BMU>-<BMS> PT: <table>". Without force each part is the newest matching
// file: UA 3.17 over UB 3.9, SA 1.21 over SB 1.5.
void TestFirmwareFiles::latestVersion_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Solvane") << "Solvane" << false << "FW: 3.17-1.21 PT: 13.0";
    // The name with "-1" picks the D72 files; only D72UA 9.9 exists, so the BMS and table parts
    // stay 0.0.
    QTest::newRow("Solvane-1") << "Solvane-1" << false << "FW: 9.9-0.0 PT: 0.0";
    // With force each part is the last match in list order: UB 3.9 after UA 3.17, SB 1.5 after SA
    // 1.21. "readme" matches nothing in any row.
    QTest::newRow("Solvane, force: last seen") << "Solvane" << true << "FW: 3.9-1.5 PT: 13.0";
}

void TestFirmwareFiles::latestVersion()
{
    QFETCH(QString, product);
    QFETCH(bool, force);
    QFETCH(QString, expected);
    const QStringList scanned{"D71PT-13.0-1-AAAA", "D71SA-1.21-5-AAAA", "D71SB-1.5-5-AAAA", "D71UA-3.17-3-AAAA",
                              "D71UB-3.9-3-AAAA", "D72UA-9.9-3-AAAA", "readme"};
    QCOMPARE(latestVersionText(scanned, product, force), expected);
    QCOMPARE(latestVersionText({}, product, force), QStringLiteral("FW: 0.0-0.0 PT: 0.0"));
}

// The choice picks slices of the expected list by position. "BMU" takes entries one and two, "BMS"
// takes three and four, and "PT" takes everything after the fourth.
void TestFirmwareFiles::targets_data()
{
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QStringList>("targets");
    const QStringList five{"UA", "UB", "SB1", "SA1", "PT"};
    const QStringList seven{"UA", "UB", "SB1", "SA1", "SB2", "SA2", "PT"};
    QTest::newRow("All") << seven << "All" << seven;
    QTest::newRow("BMU") << seven << "BMU" << QStringList{"UA", "UB"};
    QTest::newRow("BMS: first pair") << seven << "BMS" << QStringList{"SB1", "SA1"};
    QTest::newRow("PT: further pairs and the table") << seven << "PT" << QStringList{"SB2", "SA2", "PT"};
    QTest::newRow("PT with one BMS pair") << five << "PT" << QStringList{"PT"};
    // With exactly four names there is nothing after the fourth, so "PT" selects nothing.
    QTest::newRow("PT with exactly four names") << QStringList(five.mid(0, 4)) << "PT" << QStringList{};
    // A choice outside All, BMU, BMS and PT selects nothing.
    QTest::newRow("a tower entry of the old list") << seven << "BMS1" << QStringList{};
}

void TestFirmwareFiles::targets()
{
    QFETCH(QStringList, expected);
    QFETCH(QString, choice);
    QFETCH(QStringList, targets);
    QCOMPARE(selectTargets(expected, choice), targets);
}

// The payload is cut into packets of 192 (0xC0) bytes. The count field is the number of packets
// written low byte first: 2 gives "0200", 18 = 0x12 gives "1200". Each length is four hex digits
// high byte first: 385 = 2*192 + 1 ends with "0001".
void TestFirmwareFiles::transferList_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QStringList>("lengths");
    QTest::newRow("384 bytes: two full packets") << 384 << "0200" << QStringList{"00c0", "00c0"};
    QTest::newRow("385 bytes: a last packet of 1") << 385 << "0300" << QStringList{"00c0", "00c0", "0001"};
    QTest::newRow("191 bytes: one short packet") << 191 << "0100" << QStringList{"00bf"};
    QTest::newRow("18 packets") << 18 * 192 << "1200" << QStringList(QVector<QString>(18, QStringLiteral("00c0")).toList());
}

void TestFirmwareFiles::transferList()
{
    QFETCH(int, size);
    QFETCH(QString, count);
    QFETCH(QStringList, lengths);
    const QByteArray data = pattern(size, 77);
    const QString name = "D71UA-1.21-3-" + bitwiseUsbText(data);
    const QStringList list = buildTransferList(name, data);
    // Element 0 is the start command and each packet follows it, so the list has one entry more
    // than the packets.
    QCOMPARE(list.size(), lengths.size() + 1);

    // Start command: head, type 10, version 1.21 as 15 01, the packet count low byte first.
    const QString head = "01 10 FE 07 00 01 00 06 AB 10" + QStringLiteral("1501") + count;
    QVERIFY2(list.at(0).startsWith(head), qPrintable(list.at(0)));
    // After the head come exactly four hex digits, the trailer that verifyElementCrc checks.
    QCOMPARE(list.at(0).size(), head.size() + 4);
    verifyElementCrc(list.at(0));

    QByteArray joined;
    // Packet n carries header 0110FE41, its 1-based number and its length as four hex digits each,
    // 2*length data digits in lower case, and a four-digit trailer. For the third packet of 385
    // bytes that is "0003", "0001", two data digits, and 16 + 2 + 4 = 22 characters in all.
    for (int n = 1; n < list.size(); ++n) {
        const QString e = list.at(n);
        QCOMPARE(e.left(8), QStringLiteral("0110FE41"));
        QCOMPARE(e.mid(8, 4), QStringLiteral("%1").arg(n, 4, 16, QLatin1Char('0')));
        QCOMPARE(e.mid(12, 4), lengths.at(n - 1));
        const int length = e.mid(12, 4).toInt(nullptr, 16);
        QCOMPARE(e.size(), 16 + 2 * length + 4);
        const QString hex = e.mid(16, 2 * length);
        QCOMPARE(hex, hex.toLower());
        joined.append(QByteArray::fromHex(hex.toLatin1()));
        verifyElementCrc(e);
    }
    // The joined payloads equal the image, so the last packet is not padded.
    QCOMPARE(joined, data);

    // The frames sent are the bytes of the list, and the list's text is made back from them exactly.
    const QList<QByteArray> frames = buildTransferFrames(name, data);
    QCOMPARE(frames.size(), list.size());
    for (int i = 0; i < list.size(); ++i)
        QCOMPARE(frames.at(i), QByteArray::fromHex(list.at(i).toLatin1()));
    QCOMPARE(transferListText(frames), list);
}

// The type byte follows the second field: UA 10, UB 20, SA 30, SB 40, PT 50, LCD 70. The display
// uses its own head and packet header. The version bytes are minor then major: 2.10 gives "0a02".
void TestFirmwareFiles::startCommands_data()
{
    QTest::addColumn<QString>("field0");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("hardware");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("packetHead");
    const QString fixed = "01 10 FE 07 00 01 00 06 AB";
    QTest::newRow("UA") << "D71UA" << "1.21" << "3" << fixed + " 10" + "1501" << "0110FE41";
    QTest::newRow("UB") << "D71UB" << "3.16" << "3" << fixed + " 20" + "1003" << "0110FE41";
    QTest::newRow("SA") << "D72SA" << "1.9" << "5" << fixed + " 30" + "0901" << "0110FE41";
    QTest::newRow("SB") << "D71SB" << "2.10" << "5" << fixed + " 40" + "0a02" << "0110FE41";
    // Tables: module type, then the product code's last digit.
    QTest::newRow("PT D71") << "D71PT" << "13.0" << "1" << fixed + " 50" + "0101" << "0110FE41";
    // Module 12 gives 0c and D72 gives 02, hence "0c02".
    QTest::newRow("PT D72 module 12") << "D72PT" << "13.0" << "12" << fixed + " 50" + "0c02" << "0110FE41";
    QTest::newRow("display") << "D71LCD" << "1.5" << "2" << "01 10 00 06 00 01 00 06 AB 70" + QStringLiteral("0501")
                             << "01100041";
}

void TestFirmwareFiles::startCommands()
{
    QFETCH(QString, field0);
    QFETCH(QString, version);
    QFETCH(QString, hardware);
    QFETCH(QString, head);
    QFETCH(QString, packetHead);
    // 200 bytes make one full packet and one of 8, so the count is "0200" and the list holds three
    // entries.
    const QByteArray data = pattern(200, 5);
    const QString name = QStringList{field0, version, hardware, bitwiseUsbText(data)}.join('-');
    const QStringList list = buildTransferList(name, data);
    QCOMPARE(list.size(), 3);
    // The last four digits are the trailer, so they are cut off before the head and count are
    // compared.
    QCOMPARE(list.at(0).left(list.at(0).size() - 4), head + "0200");
    verifyElementCrc(list.at(0));
    QCOMPARE(list.at(1).left(8), packetHead);
    QCOMPARE(list.at(2).left(8), packetHead);
    verifyElementCrc(list.at(2));
    QCOMPARE(transferListText(buildTransferFrames(name, data)), list);
}

// The largest image fills 65535 full packets. The count is "ffff", the last packet is number ffff
// with length 00c0, and its 384 hex digits are the final 192 bytes.
void TestFirmwareFiles::largestImage()
{
    const QByteArray data = pattern(int(kMaxImageSize), 9);
    const QStringList list = buildTransferList("D71UA-1.21-3-" + bitwiseUsbText(data), data);
    QCOMPARE(list.size(), 65536);
    QVERIFY(list.at(0).startsWith("01 10 FE 07 00 01 00 06 AB 101501ffff"));
    QCOMPARE(list.last().mid(8, 8), QStringLiteral("ffff00c0"));
    verifyElementCrc(list.last());
    QCOMPARE(QByteArray::fromHex(list.last().mid(16, 384).toLatin1()), data.right(192));
}

// Each row is refused for its own cause: one changed byte breaks the checksum, empty data, the
// unknown type XY, and minor 300, which does not fit a version byte.
void TestFirmwareFiles::refusedImages_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("checksum of another file") << "D71UA-1.21-3-C8B4" << QByteArray("123456780");
    QTest::newRow("empty") << "D71UA-1.21-3-0000" << QByteArray();
    QTest::newRow("no image type") << "D71XY-1.21-3-C8B4" << QByteArray("123456789");
    QTest::newRow("version wider than a byte") << "D71UA-1.300-3-C8B4" << QByteArray("123456789");
}

void TestFirmwareFiles::refusedImages()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, data);
    QString reason;
    // Both builders refuse with an empty result and report the same non-empty reason.
    QVERIFY(buildTransferList(name, data, &reason).isEmpty());
    QVERIFY(!reason.isEmpty());
    QString framesReason;
    QVERIFY(buildTransferFrames(name, data, &framesReason).isEmpty());
    QCOMPARE(framesReason, reason);
}

// The test class has Q_OBJECT and lives in the .cpp file, so the moc output is included here; the
// test runs without a GUI application.
QTEST_GUILESS_MAIN(TestFirmwareFiles)
#include "tst_firmwarefiles.moc"
