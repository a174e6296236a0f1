// Firmware file names, versions, the file check, the choice of images from
// the system data and the transfer list of one image.

#include <QtTest>

#include <QRegularExpression>

#include "link/frame.h"
#include "update/firmwarefiles.h"

using namespace FirmwareFiles;

namespace {

/// CRC-16/MODBUS bit by bit (reflected 0x8005 = 0xA001, init 0xFFFF), kept
/// apart from the table-driven one of the program; checked against the
/// catalogue value 0x4B37 of "123456789".
quint16 bitwiseModbus(const QByteArray &data)
{
    quint16 crc = 0xFFFF;
    for (char c : data) {
        crc ^= static_cast<quint8>(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ 0xA001) : static_cast<quint16>(crc >> 1);
    }
    return crc;
}

/// CRC-16/USB: the same with the final value inverted; written low byte first in upper-case hex.
QString bitwiseUsbText(const QByteArray &data)
{
    const quint16 crc = static_cast<quint16>(~bitwiseModbus(data));
    return QStringLiteral("%1%2")
        .arg(crc & 0xFF, 2, 16, QLatin1Char('0'))
        .arg(crc >> 8, 2, 16, QLatin1Char('0'))
        .toUpper();
}

QByteArray pattern(int n, quint32 seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<char>(seed >> 16);
    }
    return b;
}

/// A whole answer frame text (header, data, CRC) as the poll cycle stores it.
QString frameText(quint8 high, quint8 low, const QByteArray &data)
{
    QByteArray f;
    f.append('\x01').append('\x03').append(static_cast<char>(high)).append(static_cast<char>(low));
    f.append('\x00').append('\x01');
    f.append(static_cast<char>(data.size() >> 8)).append(static_cast<char>(data.size() & 0xFF));
    f.append(data);
    return Frame::toHexText(Frame::withCrc(f));
}

/// System data: BMU blocks 2, 3, 4, 68 and (when tableVersion >= 0) one tower block 9.
QStringList systemData(int productType, int mcuType, int moduleType, int aMajor, int aMinor, int bMajor, int bMinor,
                       int bank, const QByteArray &groups = QByteArray(12, '\xFF'), int tableVersion = -1)
{
    QByteArray b2(6, '\0');
    b2[0] = static_cast<char>(productType);
    b2[1] = static_cast<char>(mcuType);
    QByteArray b3(6, '\0');
    b3[0] = static_cast<char>(moduleType);
    QByteArray b4(6, '\0');
    b4[0] = static_cast<char>(aMinor);
    b4[1] = static_cast<char>(aMajor);
    b4[2] = static_cast<char>(bMinor);
    b4[3] = static_cast<char>(bMajor);
    b4[4] = static_cast<char>(bank << 4);
    QByteArray b68(40, '\0');
    b68.replace(0, groups.size(), groups);
    QStringList list{frameText(0xFE, 0x02, b2), frameText(0xFE, 0x03, b3), frameText(0xFE, 0x04, b4),
                     frameText(0xFE, 0x44, b68)};
    if (tableVersion >= 0) {
        QByteArray b9(6, '\0');
        b9[0] = static_cast<char>(tableVersion & 0xFF);
        b9[1] = static_cast<char>(tableVersion >> 8);
        list << frameText(0x00, 0x09, b9);
    }
    return list;
}

QByteArray group(int hardware, int bank, int major, int minor)
{
    QByteArray g(4, '\0');
    g[0] = static_cast<char>(hardware);
    g[1] = static_cast<char>(bank);
    g[2] = static_cast<char>(minor);
    g[3] = static_cast<char>(major);
    return g;
}

/// The frame bytes of a list element; its last two bytes must be the CRC of the rest.
void verifyElementCrc(const QString &element)
{
    const QByteArray bytes = QByteArray::fromHex(element.toLatin1());
    QVERIFY2(bytes.size() > 2, qPrintable(element.left(40)));
    const quint16 crc = bitwiseModbus(bytes.left(bytes.size() - 2));
    QCOMPARE(static_cast<quint8>(bytes.at(bytes.size() - 2)), static_cast<quint8>(crc & 0xFF));
    QCOMPARE(static_cast<quint8>(bytes.at(bytes.size() - 1)), static_cast<quint8>(crc >> 8));
    // The CRC digits are upper case.
    QCOMPARE(element.right(4), element.right(4).toUpper());
}

} // namespace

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

void TestFirmwareFiles::referenceCrc()
{
    // Catalogue check values of "123456789": CRC-16/MODBUS 0x4B37, CRC-16/USB 0xB4C8.
    QCOMPARE(bitwiseModbus("123456789"), quint16(0x4B37));
    QCOMPARE(bitwiseUsbText("123456789"), QStringLiteral("C8B4"));
}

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

void TestFirmwareFiles::check_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("verdict");
    QTest::newRow("C8B4 accepted") << "D71UA-1.22-3-C8B4" << QByteArray("123456789") << int(Verdict::Accepted);
    QTest::newRow("c8b4 refused (case)") << "D71UA-1.22-3-c8b4" << QByteArray("123456789")
                                         << int(Verdict::ChecksumMismatch);
    QTest::newRow("B4C8 refused (byte order)") << "D71UA-1.22-3-B4C8" << QByteArray("123456789")
                                               << int(Verdict::ChecksumMismatch);
    QTest::newRow("no checksum field") << "D71UA-1.22-3" << QByteArray("123456789") << int(Verdict::ChecksumMismatch);
    QTest::newRow("empty file") << "D71UA-1.22-3-0000" << QByteArray() << int(Verdict::Empty);
}

void TestFirmwareFiles::check()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, data);
    QFETCH(int, verdict);
    const Check c = checkImage(name, data);
    QCOMPARE(int(c.verdict), verdict);
    QCOMPARE(c.size, qint64(data.size()));
    if (!data.isEmpty())
        QCOMPARE(c.crc, QStringLiteral("C8B4"));
}

void TestFirmwareFiles::sizeLimit()
{
    QByteArray largest(int(kMaxImageSize), '\x5A');
    const QString crc = bitwiseUsbText(largest);
    QVERIFY(checkImage("D71UA-1.22-3-" + crc, largest).accepted());
    largest.append('\x5A');
    QCOMPARE(int(checkImage("D71UA-1.22-3-" + bitwiseUsbText(largest), largest).verdict), int(Verdict::TooLarge));
}

void TestFirmwareFiles::newerOf_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("expected");
    QTest::newRow("1.9 < 1.10") << "D71UA-1.9-3-xxxx" << "D71UA-1.10-3-AAAA" << "D71UA-1.10-3-AAAA";
    QTest::newRow("1.10 > 1.9") << "D71UA-1.10-3-xxxx" << "D71UA-1.9-3-AAAA" << "D71UA-1.10-3-xxxx";
    QTest::newRow("equal keeps a") << "D71UA-1.21-3-xxxx" << "D71UA-1.21-3-AAAA" << "D71UA-1.21-3-xxxx";
    QTest::newRow("major first") << "D71UA-1.99-3-xxxx" << "D71UA-2.0-3-AAAA" << "D71UA-2.0-3-AAAA";
    QTest::newRow("lower major") << "D71UA-2.0-3-xxxx" << "D71UA-1.99-3-AAAA" << "D71UA-2.0-3-xxxx";
    QTest::newRow("no dot reads as major only") << "D71UA-1.5-3-xxxx" << "D71UA-2-3-AAAA" << "D71UA-2-3-AAAA";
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

void TestFirmwareFiles::findLatest_data()
{
    QTest::addColumn<QStringList>("scanned");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("expected");
    const QStringList files{"D71UA-1.21-3-1111", "D71UA-1.30-3-2222", "D71UA-2.00-4-3333", "D71UB-9.9-3-4444"};
    QTest::newRow("newest of the same hardware") << files << false << "D71UA-1.30-3-2222";
    QStringList older = files;
    older.move(1, 0); // 1.30 first, 1.21 last
    QTest::newRow("force: last match, even older") << older << true << "D71UA-1.21-3-1111";
    QTest::newRow("force: last match in scan order") << files << true << "D71UA-1.30-3-2222";
    QTest::newRow("nothing matches") << QStringList{"D71UA-2.00-4-3333", "D72UA-5.0-3-1234"} << false
                                     << "D71UA-1.21-3-xxxx";
    QTest::newRow("force, nothing matches") << QStringList{"D71UB-9.9-3-4444"} << true << "D71UA-1.21-3-xxxx";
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
    QCOMPARE(r.bmsGroups.size(), 2);
    QCOMPARE(r.bmsGroups.at(0).hardware, 5);
    QCOMPARE(r.bmsGroups.at(0).bank, 1);
    QCOMPARE(r.bmsGroups.at(0).major, 1);
    QCOMPARE(r.bmsGroups.at(0).minor, 21);
    QCOMPARE(r.bmsGroups.at(1).bank, 2);
    QVERIFY(r.hasTableVersion);
    QCOMPARE(r.tableVersion, 274);
    QCOMPARE(readRunningVersions(systemData(5, 3, 7, 3, 16, 3, 15, 1)).productCode, QString());
}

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
    QTest::newRow("1: newer UA and newer UB -> both stay") << 1 << "3.16" << "3.15" << QStringList{newA, newB}
                                                          << false << ua << ub;
    QTest::newRow("1: newer UA, bank B empty -> UA 255.255") << 1 << "3.16" << "0.0" << QStringList{newA} << false
                                                            << "D71UA-255.255-3-xxxx" << ubZero;
    QTest::newRow("1: newer UA, no newer UB -> UB 0.0") << 1 << "3.16" << "3.15" << QStringList{newA} << false << ua
                                                       << ubZero;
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
    const QStringList a = versionA.split('.');
    const QStringList b = versionB.split('.');
    const QStringList data =
        systemData(1, 3, 1, a.at(0).toInt(), a.at(1).toInt(), b.at(0).toInt(), b.at(1).toInt(), bank);
    const QStringList names = expectedFirmwareNames(data, scanned, force);
    QCOMPARE(names, (QStringList{ua, ub}));
}

void TestFirmwareFiles::bmsAndTable()
{
    const QByteArray groups = group(5, 1, 1, 21) + group(6, 2, 2, 3) + QByteArray(4, '\xFF');
    QStringList data = systemData(1, 3, 1, 3, 16, 3, 15, 1, groups, 12);
    QCOMPARE(expectedFirmwareNames(data, {}, false),
             (QStringList{"D71UA-3.16-3-xxxx", "D71UB-3.15-3-xxxx", "D71SB-1.21-5-xxxx", "D71SA-1.21-5-xxxx",
                          "D71SA-2.3-6-xxxx", "D71SB-2.3-6-xxxx", "D71PT-12.0-1-xxxx"}));

    // Without a tower block 9 there is no table; another indicator gives no BMU names.
    data = systemData(1, 3, 1, 3, 16, 3, 15, 0, groups);
    QCOMPARE(expectedFirmwareNames(data, {}, false),
             (QStringList{"D71SB-1.21-5-xxxx", "D71SA-1.21-5-xxxx", "D71SA-2.3-6-xxxx", "D71SB-2.3-6-xxxx"}));
}

void TestFirmwareFiles::emptySystemData()
{
    QVERIFY(expectedFirmwareNames({}, {"D71UA-9.9-3-AAAA"}, true).isEmpty());
}

void TestFirmwareFiles::latestVersion_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Solvane") << "Solvane" << false << "FW: 3.17-1.21 PT: 13.0";
    QTest::newRow("Solvane-1") << "Solvane-1" << false << "FW: 9.9-0.0 PT: 0.0";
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
    QTest::newRow("PT with exactly four names") << QStringList(five.mid(0, 4)) << "PT" << QStringList{};
    QTest::newRow("a tower entry of the old list") << seven << "BMS1" << QStringList{};
}

void TestFirmwareFiles::targets()
{
    QFETCH(QStringList, expected);
    QFETCH(QString, choice);
    QFETCH(QStringList, targets);
    QCOMPARE(selectTargets(expected, choice), targets);
}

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
    QCOMPARE(list.size(), lengths.size() + 1);

    // Start command: head, type 10, version 1.21 as 15 01, the packet count low byte first.
    const QString head = "01 10 FE 07 00 01 00 06 AB 10" + QStringLiteral("1501") + count;
    QVERIFY2(list.at(0).startsWith(head), qPrintable(list.at(0)));
    QCOMPARE(list.at(0).size(), head.size() + 4);
    verifyElementCrc(list.at(0));

    QByteArray joined;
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
    QCOMPARE(joined, data);
}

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
    const QByteArray data = pattern(200, 5);
    const QString name = QStringList{field0, version, hardware, bitwiseUsbText(data)}.join('-');
    const QStringList list = buildTransferList(name, data);
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(0).left(list.at(0).size() - 4), head + "0200");
    verifyElementCrc(list.at(0));
    QCOMPARE(list.at(1).left(8), packetHead);
    QCOMPARE(list.at(2).left(8), packetHead);
    verifyElementCrc(list.at(2));
}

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
    QVERIFY(buildTransferList(name, data, &reason).isEmpty());
    QVERIFY(!reason.isEmpty());
}

QTEST_GUILESS_MAIN(TestFirmwareFiles)
#include "tst_firmwarefiles.moc"
