// SPDX-License-Identifier: GPL-3.0-or-later
// Dotted IPv4 texts as the settings file, the inverter settings and bmuctl
// take them, and the address the connect button uses. Nothing connects.

#include <QtTest>

#include "link/deviceaddress.h"

class TestDeviceAddress : public QObject
{
    Q_OBJECT

private slots:
    void parseIpv4_data();
    void parseIpv4();
    void connectText_data();
    void connectText();
};

void TestDeviceAddress::parseIpv4_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<uint>("value");

    QTest::newRow("device default") << "192.168.16.254" << true << 0xC0A810FEu;
    QTest::newRow("inverter default") << "192.168.12.131" << true << 0xC0A80C83u;
    QTest::newRow("mask") << "255.255.255.0" << true << 0xFFFFFF00u;
    QTest::newRow("zeros") << "0.0.0.0" << true << 0u;
    // Leading zeros are read as decimal, not octal: 010 gives 0x0A and 009 gives 9. A part longer
    // than three characters is still refused, as the "four digits" row shows.
    QTest::newRow("leading zeros") << "010.001.000.009" << true << 0x0A010009u;
    QTest::newRow("256") << "1.2.3.256" << false << 0u;
    QTest::newRow("999") << "999.1.1.1" << false << 0u;
    QTest::newRow("four digits") << "0001.2.3.4" << false << 0u;
    QTest::newRow("three parts") << "192.168.1" << false << 0u;
    QTest::newRow("five parts") << "10.0.0.1.5" << false << 0u;
    QTest::newRow("empty") << "" << false << 0u;
    QTest::newRow("empty part") << "1..3.4" << false << 0u;
    QTest::newRow("trailing dot") << "1.2.3.4." << false << 0u;
    // Nothing around the numbers is allowed: a trailing blank, a sign or a hex prefix each make
    // the whole text refused.
    QTest::newRow("blank") << "1.2.3.4 " << false << 0u;
    QTest::newRow("sign") << "+1.2.3.4" << false << 0u;
    QTest::newRow("minus") << "1.2.3.-4" << false << 0u;
    QTest::newRow("hex") << "0x1.2.3.4" << false << 0u;
    QTest::newRow("host name") << "bmu.invalid" << false << 0u;
    // Only the ASCII digits 0-9 are taken. Arabic-Indic digits and a full-width digit are refused.
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("\xD9\xA1.\xD9\xA2.\xD9\xA3.\xD9\xA4") << false << 0u;
    QTest::newRow("full-width digits") << QString::fromUtf8("\xEF\xBC\x91.2.3.4") << false << 0u;
}

void TestDeviceAddress::parseIpv4()
{
    QFETCH(QString, text);
    QFETCH(bool, taken);
    QFETCH(uint, value);
    // parseIpv4 and isIpv4 must agree on every row. The value is compared only for accepted texts,
    // because a refused text has no value.
    const std::optional<quint32> parsed = DeviceAddress::parseIpv4(text);
    QCOMPARE(parsed.has_value(), taken);
    QCOMPARE(DeviceAddress::isIpv4(text), taken);
    if (taken)
        QCOMPARE(*parsed, quint32(value));
}

void TestDeviceAddress::connectText_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("used");

    QTest::newRow("loopback kept") << "127.0.0.1" << "127.0.0.1";
    // connectText only counts four dot-separated parts, so "a.b.c.d" is passed on as typed.
    QTest::newRow("four parts, not checked further") << "a.b.c.d" << "a.b.c.d";
    // Any other count of parts, the empty text included, falls back to the device default
    // 192.168.16.254.
    QTest::newRow("three parts") << "192.168.1" << "192.168.16.254";
    QTest::newRow("five parts") << "10.0.0.1.5" << "192.168.16.254";
    QTest::newRow("empty") << "" << "192.168.16.254";
}

void TestDeviceAddress::connectText()
{
    QFETCH(QString, typed);
    QFETCH(QString, used);
    QCOMPARE(DeviceAddress::connectText(typed), used);
}

QTEST_GUILESS_MAIN(TestDeviceAddress)
#include "tst_deviceaddress.moc"
