// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>

#include "live/statustexts.h"
#include "live/systemdecoder.h"

using VMap = QMap<QString, QVariant>;

namespace {

// A whole answer frame around the given data bytes (header and CRC are not read).
QString frame(const QString &data)
{
    // The fixed prefix is 16 hex digits, so the data of every block starts at digit 16 and is
    // followed by four more digits; frame("050003000200") is 32 digits long. The one-digit
    // tower-count row of measurements_data builds the same prefix by hand, without the four
    // closing digits.
    return QStringLiteral("0103FE0200010006") + data + QStringLiteral("0000");
}

// A complete BMU map: 2 towers, product ZW, 4 modules, version 3.16A, all
// measurement records zero unless replaced.
VMap bmuMap()
{
    // Keys are record numbers as decimal text. Blocks "2" to "4" are framed answers, while record
    // "68" and records 128 to 143 are bare hex strings. Tests copy this map and replace single
    // entries, so every value not under test stays fixed.
    VMap m;
    m["2"] = frame("050003000200");     // a = 5, HW byte 3, towers "02"
    m["3"] = frame("1F0000000004");     // b = 31, modules 4
    m["4"] = frame("100300001000");     // image A 3.16 running
    m["68"] = QStringLiteral("AABB");
    // Each record is 14 digits, or seven bytes, so every field read from it is present and zero.
    for (int k = 128; k <= 143; ++k)
        m[QString::number(k)] = QStringLiteral("00000000000000");
    return m;
}

// A null block4 leaves key "4" out entirely, which towerValues uses to test a missing version
// block; an empty but non-null string would still be framed. Record 132 is stored unframed, like
// the BMU's measurement records.
VMap towerMap(const QString &block4, const QString &block9, const QString &rec132)
{
    VMap m;
    if (!block4.isNull())
        m["4"] = frame(block4);
    m["9"] = frame(block9);
    m["132"] = rec132;
    return m;
}

} // namespace

// Each slot ending in _data fills a table of named rows. QtTest then runs the slot of the same
// name without the suffix once per row, and that slot fetches the columns by name.
class TestSystemDecoder : public QObject
{
    Q_OBJECT

private slots:
    // Each row drops the ", " that ends a tower list, whether it comes before "\r\n" or at the end
    // of the text. Everything else, newlines included, stays as it was.
    void displayFaultText_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("shown");
        QTest::newRow("one faulty tower") << "High Cell Voltage\nOvercurrent\n\r\nFault No: 2, \r\n"
                                          << "High Cell Voltage\nOvercurrent\n\r\nFault No: 2\r\n";
        QTest::newRow("faulty and offline") << "\r\nFault No: 1, 25, \r\nOffline No: 4, 6, \r\n"
                                            << "\r\nFault No: 1, 25\r\nOffline No: 4, 6\r\n";
        QTest::newRow("list at the end") << "Offline No: 3, " << "Offline No: 3";
        QTest::newRow("no faults") << "\r\n" << "\r\n";
    }

    void displayFaultText()
    {
        QFETCH(QString, event);
        QFETCH(QString, shown);
        QCOMPARE(StatusTexts::displayFaultText(event), shown);
    }

    // QtTest calls init before every test function. It does nothing here, so each test builds its
    // own decoder.
    void init();

    // Fixed texts
    void stateTexts_data();
    void stateTexts();
    void faultNames_data();
    void faultNames();
    void faultTableRows();
    void inverterNames_data();
    void inverterNames();
    void inverterCodes();
    void versionFormats();
    void tenthsAsSinglePrecision();
    // Only the numbers after "Offline No:" count. The first text also lists tower 6 as faulty, yet
    // the set is just {4, 6}, taken from the offline line.
    void offlineListRead()
    {
        // The list as the decoder writes it, with its trailing comma.
        QCOMPARE(StatusTexts::offlineTowers("High Cell Voltage\n\r\nFault No: 6, \r\nOffline No: 4, 6, \r\n"),
                 QSet<int>({4, 6}));
        // A text with no offline line gives an empty set.
        QCOMPARE(StatusTexts::offlineTowers("\r\nFault No: 2, \r\n"), QSet<int>());
        QCOMPARE(StatusTexts::offlineTowers("Offline No: 17, "), QSet<int>({17}));
        // The test checks only that the text for one tower names it as BMS followed by its number.
        QVERIFY(StatusTexts::offlineButAnswering(6).contains("BMS6"));
    }
    void fixedDecimalsKeepWidth_data()
    {
        QTest::addColumn<QString>("decoded");
        QTest::addColumn<QString>("shown");
        // The decoder writes tenths in their shortest form; the page shows one decimal always.
        QTest::newRow("whole volts") << "211" << "211.0";
        QTest::newRow("half volt") << "211.5" << "211.5";
        QTest::newRow("negative current") << "-10" << "-10.0";
        QTest::newRow("zero") << "0" << "0.0";
        // Text that is not a number, the empty string included, passes through unchanged.
        QTest::newRow("not a number") << "" << "";
        QTest::newRow("text") << "n/a" << "n/a";
    }
    void fixedDecimalsKeepWidth()
    {
        QFETCH(QString, decoded);
        QFETCH(QString, shown);
        QCOMPARE(StatusTexts::fixedDecimals(decoded), shown);
    }
    void updateFiguresAreOneText_data()
    {
        QTest::addColumn<QString>("bms");
        QTest::addColumn<QString>("sf");
        QTest::addColumn<QString>("shown");
        // One text beside "BMS / SF update", the slash between its two figures.
        QTest::newRow("idle") << "0" << "0" << "0 / 0";
        QTest::newRow("BMS half done") << "50" << "0" << "50 / 0";
        // A missing SF figure shows as a dash, but when both figures are missing the whole text is
        // empty.
        QTest::newRow("no SF figure") << "100" << "" << "100 / -";
        QTest::newRow("no map yet") << "" << "" << "";
    }
    void updateFiguresAreOneText()
    {
        QFETCH(QString, bms);
        QFETCH(QString, sf);
        QFETCH(QString, shown);
        QCOMPARE(StatusTexts::updateProgressText(bms, sf), shown);
    }

    // BMU map
    void measurements_data();
    void measurements();
    void versions_data();
    void versions();
    void productType_data();
    void productType();
    void faultText_data();
    void faultText();
    void emptyBmuMapGivesZeros();
    void valueTypes();

    // Tower maps and process-wide values
    void towerValues();
    void towerCountReadAsDecimal();
    void droppedMaps_data();
    void droppedMaps();
    void valuesLastUntilNextBmuMap();
    void rawTextsAndWorkingList();
};

void TestSystemDecoder::init()
{
}

// Texts are checked only for codes 0, 1, 3, 5 and 6. Codes outside the table, negative ones
// included, give an empty string rather than a placeholder.
void TestSystemDecoder::stateTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "Initializing...";
    QTest::newRow("1") << 1 << "Standby.";
    QTest::newRow("3") << 3 << "Activity.";
    QTest::newRow("5") << 5 << "Black start.";
    QTest::newRow("6") << 6 << "Fault.";
    QTest::newRow("7") << 7 << "";
    QTest::newRow("255") << 255 << "";
    QTest::newRow("-1") << -1 << "";
}

void TestSystemDecoder::stateTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(StatusTexts::systemState(code), text);
}

// The field is twelve hex digits (six bytes), and bit n is bit n mod 8 of byte n div 8. So "81" in
// byte 0 sets bits 0 and 7, and "000020000800" sets bit 21 (0x20 in byte 2) and bit 35 (0x08 in
// byte 4). Each set bit adds its table name and a newline, low bits first.
void TestSystemDecoder::faultNames_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << "000000000000" << "";
    QTest::newRow("bits 0 and 7") << "810000000000" << "High Cell Voltage\nOvercurrent\n";
    QTest::newRow("bits 21 and 35") << "000020000800"
                                    << QString::fromUtf8("Fault code\xEF\xBC\x9A" "21\nCommunication timeout with the inverter\n");
    // The table's spelling is expected exactly as it stands, so changing it would break this row.
    QTest::newRow("bit 5 odd spelling") << "200000000000" << "Temperature abnromal\n";
    QTest::newRow("bit 47") << "000000000080" << QString::fromUtf8("Fault code\xEF\xBC\x9A" "47\n");
    // An empty field and a fourteen-digit field (one byte too long) both give no names at all,
    // even though the long one has every bit set.
    QTest::newRow("empty text") << "" << "";
    QTest::newRow("overlong text") << "FFFFFFFFFFFFFF" << "";
}

void TestSystemDecoder::faultNames()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QCOMPARE(StatusTexts::bmuFaultNames(field), text);
}

// The table has one entry per bit of the six-byte field. Bits without a name of their own carry a
// numbered fault-code text, as entries 24 and 41 show.
void TestSystemDecoder::faultTableRows()
{
    const QStringList &table = StatusTexts::bmuFaultTable();
    QCOMPARE(table.size(), 48);
    QCOMPARE(table.at(11), QStringLiteral("Pack Volt Abnormal"));
    QCOMPARE(table.at(15), QStringLiteral("The emergency switch is pressed"));
    QCOMPARE(table.at(20), QStringLiteral("BMS Abnormal"));
    QCOMPARE(table.at(24), QString::fromUtf8("Fault code\xEF\xBC\x9A" "24"));
    QCOMPARE(table.at(32), QStringLiteral("Pre-charge not completed"));
    QCOMPARE(table.at(39), QStringLiteral("Incorrect production type"));
    QCOMPARE(table.at(40), QStringLiteral("System failure"));
    QCOMPARE(table.at(41), QString::fromUtf8("Fault code\xEF\xBC\x9A" "41"));

    // All 48 bits: every name on its own line, in table order.
    QCOMPARE(StatusTexts::bmuFaultNames("FFFFFFFFFFFF"), table.join('\n') + '\n');
}

// The name and the known flag are separate. Code 0 is a real entry named UNKNOWN, while codes
// outside the list also give UNKNOWN but report false.
void TestSystemDecoder::inverterNames_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("known");
    QTest::newRow("0") << 0 << "UNKNOWN" << true;
    QTest::newRow("1") << 1 << "GOODWE" << true;
    QTest::newRow("2") << 2 << "DEYE" << true;
    QTest::newRow("4") << 4 << "KACO/SMART1" << true;
    QTest::newRow("6") << 6 << "Megarevo" << true;
    QTest::newRow("7") << 7 << "UNKNOWN" << false;
    QTest::newRow("-1") << -1 << "UNKNOWN" << false;
}

void TestSystemDecoder::inverterNames()
{
    QFETCH(int, code);
    QFETCH(QString, name);
    QFETCH(bool, known);
    QCOMPARE(StatusTexts::inverterName(code), name);
    QCOMPARE(StatusTexts::hasInverterName(code), known);
}

// inverterCode is the reverse of the list index. Matching is exact and case-sensitive, with no
// prefix matching, and any unmatched text gives 0, the same code as the UNKNOWN entry.
void TestSystemDecoder::inverterCodes()
{
    const QStringList expected = {"UNKNOWN", "GOODWE", "DEYE", "SMA_CML", "KACO/SMART1", "SOLIS_EH3P50K", "Megarevo"};
    QCOMPARE(StatusTexts::inverterNames(), expected);
    for (int code = 0; code < expected.size(); ++code)
        QCOMPARE(StatusTexts::inverterCode(expected.at(code)), code);
    QCOMPARE(StatusTexts::inverterCode("megarevo"), 0);
    QCOMPARE(StatusTexts::inverterCode(""), 0);
    QCOMPARE(StatusTexts::inverterCode("SMA"), 0);
}

// imageVersion takes a selector, a major and a minor number. Selector 1 appends A, 2 appends B,
// and 0 yields a null string. ptVersion prints the whole number with one decimal.
void TestSystemDecoder::versionFormats()
{
    QCOMPARE(StatusTexts::imageVersion(1, 3, 16), QStringLiteral("3.16A"));
    QCOMPARE(StatusTexts::imageVersion(2, 1, 5), QStringLiteral("1.5B"));
    QCOMPARE(StatusTexts::imageVersion(0, 1, 5), QString());
    QCOMPARE(StatusTexts::hardwareVersion(3), QStringLiteral("HW:V3"));
    QCOMPARE(StatusTexts::ptVersion(258), QStringLiteral("258.0"));
    QCOMPARE(StatusTexts::firmwareSummary("3.16A", "1.5B", "258.0"), QStringLiteral("FW: 3.16A-1.5B PT: 258.0"));
}

void TestSystemDecoder::tenthsAsSinglePrecision()
{
    // The value is the single-precision product, shown with at most six
    // significant digits; every 16-bit field, signed and unsigned, gives
    // the text Qt's own formatting gives for that float.
    for (int raw = -32768; raw <= 65535; ++raw) {
        // Multiplying in float rather than double is part of the expected text: 523 * 0.1f must
        // print as 52.3. Every value from -32768 to 65535 is compared, 98,304 in all.
        const float v = static_cast<float>(raw) * 0.1f;
        const QString expected = QString::number(static_cast<double>(v), 'g', 6);
        // QFAIL stops at the first mismatch and names the raw value and both texts, instead of
        // reporting 98,304 separate comparisons.
        if (StatusTexts::tenths(raw) != expected)
            QFAIL(qPrintable(QStringLiteral("%1: %2, not %3").arg(raw).arg(StatusTexts::tenths(raw), expected)));
    }
    QCOMPARE(StatusTexts::tenths(523), QStringLiteral("52.3"));
    QCOMPARE(StatusTexts::tenths(-5), QStringLiteral("-0.5"));
    QCOMPARE(StatusTexts::tenths(0), QStringLiteral("0"));
    // Far outside any field: the float's own digits.
    QCOMPARE(StatusTexts::tenths(123456789), QStringLiteral("1.23457e+07"));
}

// Multi-byte fields are little-endian words in tenths. In record 130, E803 is 0x03E8 = 1000, so
// BAT_V is 100; F401 is 500, so PACK_V is 50; 38FF is 0xFF38, or -200 signed, so Current is -20.
void TestSystemDecoder::measurements_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // Record 130: BAT_V, PACK_V, Current (signed), each in tenths.
    QTest::newRow("BAT_V E803") << "130" << "E803F40138FF00" << "BAT_V" << "100";
    QTest::newRow("PACK_V 500") << "130" << "E803F40138FF00" << "PACK_V" << "50";
    QTest::newRow("Current -200") << "130" << "E803F40138FF00" << "Current" << "-20";
    // Power is PACK_V times Current in kilowatts with two decimals. Here 50 * -20 = -1000 W gives
    // 1.00, with the sign not shown; with 52.3 V and 6.5 A, 339.95 W rounds to 0.34.
    QTest::newRow("Power 50V -20A") << "130" << "E803F40138FF00" << "Power" << "1.00";
    QTest::newRow("BAT_V 523") << "130" << "0B020B02000000" << "BAT_V" << "52.3";
    QTest::newRow("Power 52.3V 6.5A") << "130" << "0B020B02410000" << "Power" << "0.34";
    QTest::newRow("Power zero current") << "130" << "0B020B02000000" << "Power" << "0.00";
    QTest::newRow("Power 50V 65A") << "130" << "F401F4018A0200" << "Power" << "3.25";
    // Record 131 holds maxV 0x0E10 = 3600 and minV 0x0D4C = 3404 as plain numbers, not tenths. Its
    // seventh byte is the SF update figure, where 0x64 gives 100.
    QTest::newRow("maxV") << "131" << "100E4C0D000007" << "maxV" << "3600";
    QTest::newRow("minV") << "131" << "100E4C0D000007" << "minV" << "3404";
    QTest::newRow("SF_Update_process") << "131" << "100E4C0D000064" << "SF_Update_process" << "100";
    QTest::newRow("BMS_Update_process") << "133" << "00000000000032" << "BMS_Update_process" << "50";
    // Temperatures are signed single bytes: F6 is -10 and EC is -20, while a non-hex pair reads as
    // 0.
    QTest::newRow("maxT F6") << "134" << "F6EC0000000000" << "maxT" << "-10";
    QTest::newRow("minT EC") << "134" << "F6EC0000000000" << "minT" << "-20";
    QTest::newRow("maxT 7F") << "134" << "7F000000000000" << "maxT" << "127";
    QTest::newRow("maxT not hex") << "134" << "ZZ000000000000" << "maxT" << "0";
    // SOC is in tenths of a percent: 0x022F = 559 gives 55.9.
    QTest::newRow("SOC 559") << "132" << "2F020000000000" << "SOC" << "55.9";
    QTest::newRow("SOC 1000") << "132" << "E8030000000000" << "SOC" << "100";
    // The last byte of record 128 is the system state code, which systemState turns into its text.
    QTest::newRow("state 6") << "128" << "00000000000006" << "system_status" << "Fault.";
    QTest::newRow("state 7") << "128" << "00000000000007" << "system_status" << "";
    // Blocks shorter than their fields, or of an odd number of digits, read
    // as the hex routines read the digits that are there: one or two digits
    // of an unsigned field give their value, four a little-endian word, three
    // nothing; a signed field reads two digits as a signed byte and four as a
    // signed word, anything else as 0; a bit field of an odd number of digits
    // is paired from its end, a final digit alone making its first byte.
    QTest::newRow("SF_Update_process, record of 13 digits") << "131" << "100E4C0D00002" << "SF_Update_process" << "2";
    QTest::newRow("SF_Update_process, record of 12 digits") << "131" << "100E4C0D0000" << "SF_Update_process" << "0";
    QTest::newRow("maxV of one digit") << "131" << "A" << "maxV" << "10";
    QTest::newRow("maxV of one byte") << "131" << "10" << "maxV" << "16";
    QTest::newRow("maxV of three digits") << "131" << "10E" << "maxV" << "0";
    // minV starts at digit 4, so "100E4" leaves it the single digit 4, while "100E4C0" leaves
    // three digits, which read as 0.
    QTest::newRow("minV of one digit") << "131" << "100E4" << "minV" << "4";
    QTest::newRow("minV of three digits") << "131" << "100E4C0" << "minV" << "0";
    QTest::newRow("maxT of one digit") << "134" << "F" << "maxT" << "0";
    QTest::newRow("minT of one digit") << "134" << "F6E" << "minT" << "0";
    // Current starts at digit 8. F6 as a signed byte is -10 tenths and 38 is 56 tenths, while one
    // or three digits read as 0.
    QTest::newRow("Current of one byte, negative") << "130" << "E803F401F6" << "Current" << "-1";
    QTest::newRow("Current of one byte, positive") << "130" << "E803F40138" << "Current" << "5.6";
    QTest::newRow("Current of three digits") << "130" << "E803F401F6F" << "Current" << "0";
    QTest::newRow("Current of one digit") << "130" << "E803F401F" << "Current" << "0";
    // E8 alone, read as an unsigned field, is 232, so BAT_V is 23.2.
    QTest::newRow("BAT_V of one byte") << "130" << "E8" << "BAT_V" << "23.2";
    QTest::newRow("SOC of three digits") << "132" << "2F0" << "SOC" << "0";
    QTest::newRow("state of one digit") << "128" << "0000000000006" << "system_status" << "Fault.";
    // A one-digit fault field sets bit 0. The empty tower lists still leave the "\r\n" separator.
    QTest::newRow("fault field of one digit") << "128" << "1" << "event_BMU" << "High Cell Voltage\n\r\n";
    // 800 pairs as 08 00: bit 3, where whole bytes from the front would give 80, bit 7.
    QTest::newRow("fault field of three digits") << "128" << "800" << "event_BMU" << "Under temperature\n\r\n";
    // 010 pairs as 00 10: bit 12 of a 16-bit field, position 13.
    QTest::newRow("faulty towers of three digits") << "141" << "010" << "event_BMU" << "\r\nFault No: 13, \r\n";
    // 0000 + 010 pairs as 00 00 00 10: bit 28, position 29.
    QTest::newRow("offline towers of odd digits")
        << "143" << "00000000010" << "event_BMU" << "\r\nOffline No: 29, \r\n";
    // Ten digits split into four zero bytes plus the pair 01, which is bit 16 of the offline mask,
    // tower 17.
    QTest::newRow("offline towers of even digits")
        << "143" << "0000000001" << "event_BMU" << "\r\nOffline No: 17, \r\n";
    // The hand-built frame ends at data digit 8, the single digit A of the tower count byte, read
    // as hex 10.
    QTest::newRow("tower count byte of one digit") << "2" << "0103FE020001000605000300A" << "BMS_parallel_number"
                                                   << "10";
}

// Every row starts from the full BMU map, replaces one record with its raw text and decodes it as
// the BMU, at index 0.
void TestSystemDecoder::measurements()
{
    QFETCH(QString, record);
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(QString, value);
    VMap raw = bmuMap();
    raw[record] = text;
    SystemDecoder d;
    const VMap values = d.decode(0, raw);
    QCOMPARE(values.value(key).toString(), value);
}

// The ninth data digit selects the image. Selector 1 reads bytes 0 and 1 as minor and major, and
// selector 2 reads bytes 2 and 3; only the low nibble of the major counts, so 0A13 gives 3.10A. In
// 100305122000 the selector is 2, the minor 05 and the major 0x12 -> 2, giving 2.5B. Selectors 0
// and 3 give no version.
void TestSystemDecoder::versions_data()
{
    QTest::addColumn<QString>("block4");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("version");
    QTest::newRow("image A 3.16") << "100300001000" << true << "3.16A";
    QTest::newRow("image A high nibble of major dropped") << "0A1300001000" << true << "3.10A";
    QTest::newRow("image B 2.5") << "100305122000" << true << "2.5B";
    QTest::newRow("selector 0") << "100300000000" << false << "";
    QTest::newRow("selector 3") << "100300003000" << false << "";
}

// For the BMU, a missing version removes the BMU_version key altogether, while a tower's
// BMS_version key is kept with an empty text.
void TestSystemDecoder::versions()
{
    QFETCH(QString, block4);
    QFETCH(bool, present);
    QFETCH(QString, version);
    VMap raw = bmuMap();
    raw["4"] = frame(block4);
    SystemDecoder d;
    const VMap values = d.decode(0, raw);
    QCOMPARE(values.contains("BMU_version"), present);
    QCOMPARE(values.value("BMU_version").toString(), version);

    // The same rule on a tower's block "4", but the key is always there.
    const VMap tower = d.decode(1, towerMap(block4, "0100", "00000000000000"));
    QVERIFY(tower.contains("BMS_version"));
    QCOMPARE(tower.value("BMS_version").toString(), version);
}

// a is the first data byte of block 2 and b the first data byte of block 3. The rows pin the
// ranges: a = 1 with b from 0 to 2, a = 2 with b from 3 to 5, and a = 5 with b from 9 to 11 or
// from 30 up. The other pairs tried give UNKNOWN.
void TestSystemDecoder::productType_data()
{
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<QString>("type");
    QTest::newRow("1/0") << 1 << 0 << "Solvane";
    QTest::newRow("1/2") << 1 << 2 << "Solvane";
    QTest::newRow("1/3") << 1 << 3 << "UNKNOWN";
    QTest::newRow("2/3") << 2 << 3 << "Solvane-1";
    QTest::newRow("2/5") << 2 << 5 << "Solvane-1";
    QTest::newRow("5/9") << 5 << 9 << "ZQ";
    QTest::newRow("5/11") << 5 << 11 << "ZQ";
    QTest::newRow("5/12") << 5 << 12 << "UNKNOWN";
    QTest::newRow("5/30") << 5 << 30 << "ZW";
    QTest::newRow("5/31") << 5 << 31 << "ZW";
    QTest::newRow("5/32") << 5 << 32 << "ZW";
    QTest::newRow("3/0") << 3 << 0 << "UNKNOWN";
}

void TestSystemDecoder::productType()
{
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(QString, type);
    VMap raw = bmuMap();
    // Each value becomes two lower-case hex digits (31 as "1f") and is placed as the first data
    // byte of its block.
    const QString byteA = QStringLiteral("%1").arg(a, 2, 16, QLatin1Char('0'));
    const QString byteB = QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
    raw["2"] = frame(byteA + "0003000200");
    raw["3"] = frame(byteB + "0000000004");
    SystemDecoder d;
    QCOMPARE(d.decode(0, raw).value("Product_Type").toString(), type);
}

// event_BMU is the fault names from record 128, then "\r\n", then a faulty-tower line and an
// offline-tower line when their masks have bits set. Tower n is bit n - 1 of its mask.
void TestSystemDecoder::faultText_data()
{
    QTest::addColumn<QString>("r128");
    QTest::addColumn<QString>("r141");
    QTest::addColumn<QString>("r142");
    QTest::addColumn<QString>("r143");
    QTest::addColumn<QString>("text");
    const QString zero = QStringLiteral("00000000000000");
    QTest::newRow("nothing") << zero << zero << zero << zero << "\r\n";
    QTest::newRow("bits 0, 7 and tower 2 faulty")
        << "81000000000000" << "02000000000000" << zero << zero
        << "High Cell Voltage\nOvercurrent\n\r\nFault No: 2, \r\n";
    // Tower 1 comes from the first byte of record 141 and tower 25 from the fourth byte of record
    // 142, and both land in one Fault No list.
    QTest::newRow("faulty from both masks")
        << zero << "01000000000000" << "00000001000000" << zero << "\r\nFault No: 1, 25, \r\n";
    // Bytes 4 and 5 of record 142, 0500, set bits 0 and 2, which are towers 1 and 3. The first
    // byte of record 143, 04, sets tower 3 again, and it is listed only once.
    QTest::newRow("offline from 142 bytes 4-5 and 143 bytes 0-3")
        << zero << zero << "00000000050000" << "04000000000000" << "\r\nOffline No: 1, 3, \r\n";
    QTest::newRow("offline from 143 bytes 4-5 (bits 16 up)")
        << zero << zero << zero << "00000000010000" << "\r\nOffline No: 17, \r\n";
    QTest::newRow("fault and offline")
        << "01000000000000" << "20000000000000" << "00000000200000" << zero
        << "High Cell Voltage\n\r\nFault No: 6, \r\nOffline No: 6, \r\n";
    // Empty records give no names and no lists, only the separator.
    QTest::newRow("records missing") << "" << "" << "" << "" << "\r\n";
}

void TestSystemDecoder::faultText()
{
    QFETCH(QString, r128);
    QFETCH(QString, r141);
    QFETCH(QString, r142);
    QFETCH(QString, r143);
    QFETCH(QString, text);
    VMap raw = bmuMap();
    raw["128"] = r128;
    raw["141"] = r141;
    raw["142"] = r142;
    raw["143"] = r143;
    SystemDecoder d;
    QCOMPARE(d.decode(0, raw).value("event_BMU").toString(), text);
}

// dropped starts as true so that the check proves decode clears it for an index-0 map, even an
// empty one.
void TestSystemDecoder::emptyBmuMapGivesZeros()
{
    SystemDecoder d;
    bool dropped = true;
    const VMap v = d.decode(0, VMap(), &dropped);
    QVERIFY(!dropped);
    QCOMPARE(v.value("BMS_parallel_number").toInt(), 0);
    QCOMPARE(v.value("version_HW").toString(), QStringLiteral("HW:V0"));
    QCOMPARE(v.value("Product_Type").toString(), QStringLiteral("UNKNOWN"));
    QCOMPARE(v.value("Modules_number").toString(), QStringLiteral("0"));
    QVERIFY(!v.contains("BMU_version"));
    QCOMPARE(v.value("BAT_V").toString(), QStringLiteral("0"));
    QCOMPARE(v.value("Current").toString(), QStringLiteral("0"));
    QCOMPARE(v.value("Power").toString(), QStringLiteral("0.00"));
    QCOMPARE(v.value("maxT").toString(), QStringLiteral("0"));
    QCOMPARE(v.value("SOC").toString(), QStringLiteral("0"));
    QCOMPARE(v.value("inverter_Type").toInt(), 0);
    QCOMPARE(v.value("event_BMU").toString(), QStringLiteral("\r\n"));
    QCOMPARE(v.value("system_status").toString(), QStringLiteral("Initializing..."));
    // The empty map yields 18 keys, one fewer than the full map in valueTypes, because BMU_version
    // is absent.
    QCOMPARE(v.size(), 18);
    // With a tower count of 0, tower maps are dropped, as the "tower 1 of 0" row of droppedMaps
    // shows.
    QCOMPARE(d.towerCount(), 0);
}

// Record 136 ends in 02, which is read as inverter_Type 2. Only BMS_parallel_number and
// inverter_Type are ints; all other values are strings.
void TestSystemDecoder::valueTypes()
{
    VMap raw = bmuMap();
    raw["136"] = QStringLiteral("00000000000002");
    SystemDecoder d;
    const VMap v = d.decode(0, raw);
    QCOMPARE(v.size(), 19);
    for (auto it = v.cbegin(); it != v.cend(); ++it) {
        const bool isInt = it.key() == "BMS_parallel_number" || it.key() == "inverter_Type";
        QCOMPARE(int(it.value().type()), isInt ? int(QVariant::Int) : int(QVariant::String));
    }
    QCOMPARE(v.value("inverter_Type").toInt(), 2);
    QCOMPARE(v.value("BMS_parallel_number").toInt(), 2);
    QCOMPARE(v.value("version_HW").toString(), QStringLiteral("HW:V3"));
    QCOMPARE(v.value("Modules_number").toString(), QStringLiteral("4"));
}

// receive_data_from_TCP emits signal_send_transData with the index and the merged values, once per
// map. So the spy holds the BMU map's emission at position 0 and the towers' emissions after it.
void TestSystemDecoder::towerValues()
{
    SystemDecoder d;
    QSignalSpy spy(&d, &SystemDecoder::signal_send_transData);
    d.receive_data_from_TCP(0, bmuMap());
    QCOMPARE(d.towerCount(), 2);

    // PT version 0x0102 = 258, SOC 876 -> 87.6
    d.receive_data_from_TCP(2, towerMap("000005012000", "0201", "6C030000000000"));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toInt(), 2);
    const VMap v = spy.at(1).at(1).value<VMap>();
    QCOMPARE(v.value("BMS_version").toString(), QStringLiteral("1.5B"));
    QCOMPARE(v.value("PT_version").toString(), QStringLiteral("258.0"));
    // Tower values are keyed by their index, here SOC_BMS2, and are merged into the values of the
    // cycle.
    QCOMPARE(v.value("SOC_BMS2").toString(), QStringLiteral("87.6"));
    // The BMU values of the cycle are still there.
    QCOMPARE(v.value("BMU_version").toString(), QStringLiteral("3.16A"));

    // Missing block "4": selector 0, empty version.
    d.receive_data_from_TCP(1, towerMap(QString(), "0100", "E8030000000000"));
    const VMap w = spy.at(2).at(1).value<VMap>();
    QVERIFY(w.contains("BMS_version"));
    QCOMPARE(w.value("BMS_version").toString(), QString());
    QCOMPARE(w.value("PT_version").toString(), QStringLiteral("1.0"));
    QCOMPARE(w.value("SOC_BMS1").toString(), QStringLiteral("100"));
    QCOMPARE(w.value("SOC_BMS2").toString(), QStringLiteral("87.6"));
}

// Two numbers come from the same byte. BMS_parallel_number reads it as hex, while the tower count
// used for dropping reads its two digits as a decimal number. 0A is 10 in hex but is not decimal,
// so the count becomes 0; 10 is 16 in hex and 10 in decimal.
void TestSystemDecoder::towerCountReadAsDecimal()
{
    VMap raw = bmuMap();
    raw["2"] = frame("05000300" "0A" "00");
    SystemDecoder d;
    const VMap v = d.decode(0, raw);
    QCOMPARE(v.value("BMS_parallel_number").toInt(), 10);
    QCOMPARE(d.towerCount(), 0);

    raw["2"] = frame("05000300" "06" "00");
    d.decode(0, raw);
    QCOMPARE(d.towerCount(), 6);

    raw["2"] = frame("05000300" "10" "00");
    QCOMPARE(d.decode(0, raw).value("BMS_parallel_number").toInt(), 16);
    // The count of 10 replaces the earlier 6, so each new BMU map sets the count afresh.
    QCOMPARE(d.towerCount(), 10);
}

// A tower map is dropped when its index exceeds the tower count, when the count is 0 (including
// the unreadable 0A), or when the index is negative.
void TestSystemDecoder::droppedMaps_data()
{
    QTest::addColumn<QString>("countPair");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("tower 3 of 2") << "02" << 3 << true;
    QTest::newRow("tower 2 of 2") << "02" << 2 << false;
    QTest::newRow("tower 1 of 0") << "00" << 1 << true;
    QTest::newRow("tower 1 of 0A") << "0A" << 1 << true;
    QTest::newRow("negative index") << "06" << -1 << true;
}

void TestSystemDecoder::droppedMaps()
{
    QFETCH(QString, countPair);
    QFETCH(int, index);
    QFETCH(bool, dropped);
    VMap raw = bmuMap();
    raw["2"] = frame("05000300" + countPair + "00");
    SystemDecoder d;
    d.decode(0, raw);
    // This copy is kept to prove that a dropped map leaves the decoder's values untouched.
    const VMap before = d.values();

    QSignalSpy decoded(&d, &SystemDecoder::signal_send_transData);
    QSignalSpy skipped(&d, &SystemDecoder::mapDropped);
    d.receive_data_from_TCP(index, towerMap("100300001000", "0100", "E8030000000000"));
    QCOMPARE(decoded.count(), dropped ? 0 : 1);
    QCOMPARE(skipped.count(), dropped ? 1 : 0);
    if (dropped) {
        QCOMPARE(d.values(), before);
        bool flag = false;
        // decode makes the same decision as receive_data_from_TCP for this index: it returns an
        // empty map and sets the flag, while receive_data_from_TCP emits mapDropped instead of the
        // data signal.
        QVERIFY(d.decode(index, towerMap("100300001000", "0100", "E8030000000000"), &flag).isEmpty());
        QVERIFY(flag);
    }
}

// A new BMU map starts a fresh set of values, so the keys from towers of the earlier cycle,
// SOC_BMS1 and BMS_version, are gone.
void TestSystemDecoder::valuesLastUntilNextBmuMap()
{
    SystemDecoder d;
    d.decode(0, bmuMap());
    QVERIFY(d.decode(1, towerMap("100300001000", "0100", "E8030000000000")).contains("SOC_BMS1"));
    const VMap next = d.decode(0, bmuMap());
    QVERIFY(!next.contains("SOC_BMS1"));
    QVERIFY(!next.contains("BMS_version"));
}

// Before any BMU map the tower count is 1, unlike the 0 that an empty BMU map leaves.
void TestSystemDecoder::rawTextsAndWorkingList()
{
    SystemDecoder d;
    QVERIFY(d.lastBmuRawTexts().isEmpty());
    QCOMPARE(d.towerCount(), 1);

    VMap raw = bmuMap();
    raw.remove("68");
    d.decode(0, raw);
    // The raw texts are blocks 2, 3 and 4 and record 68, in that order, with a null string where
    // record 68 is missing.
    const QStringList bmuTexts = {raw["2"].toString(), raw["3"].toString(), raw["4"].toString(), QString()};
    QCOMPARE(d.lastBmuRawTexts(), bmuTexts);
    QCOMPARE(d.workingList(), bmuTexts);

    const VMap tower = towerMap("100300001000", "0300", "E8030000000000");
    d.decode(1, tower);
    d.decode(5, tower);   // dropped, still recorded
    // The working list adds each tower's block 9 text, dropped maps included, while
    // lastBmuRawTexts keeps only the BMU's texts.
    const QStringList expected = bmuTexts + QStringList{tower["9"].toString(), tower["9"].toString()};
    QCOMPARE(d.workingList(), expected);
    QCOMPARE(d.lastBmuRawTexts(), bmuTexts);

    d.decode(0, bmuMap());
    // A BMU map restarts the working list with its four texts.
    QCOMPARE(d.workingList().size(), 4);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The moc include is needed because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestSystemDecoder)
#include "tst_systemdecoder.moc"
