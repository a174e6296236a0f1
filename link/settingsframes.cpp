// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/settingsframes.h"

#include <QStringList>

#include "link/deviceaddress.h"
#include "link/frame.h"
#include "link/function.h"

namespace SettingsFrames {

namespace {

// Takes the four hex digits of value and puts the low byte pair first, so 950 (0x03B6) comes out
// as B6 followed by 03.
QString swappedWord(int value)
{
    const QString hex = Function().intToHex(value, 4);
    return hex.mid(2, 2) + hex.mid(0, 2);
}

} // namespace

// The two-digit year in yyMMddHHmmss is the year minus 2000 for years 2000 to 2099. Each decimal
// digit pair becomes one hex byte, so day 15 becomes 0f. Every byte is followed by a blank, so the
// text can be appended directly after a frame header.
QString clockBytes(const QDateTime &at)
{
    const Function f;
    const QString digits = at.toString(QStringLiteral("yyMMddHHmmss"));
    QString bytes;
    for (int i = 0; i < 6; ++i)
        bytes += f.intToHex(digits.mid(2 * i, 2).toInt(), 2) + QLatin1Char(' ');
    return bytes;
}

QString clockFrame(const QDateTime &at)
{
    return Frame::textWithCrc(QStringLiteral("01 10 FE 05 00 01 00 06 ") + clockBytes(at));
}

QString clearLogsFrame()
{
    return Frame::textWithCrc(QStringLiteral("01 10 FE 09 00 01 00 04 DC BA 59 7B"));
}

QString socReadFrame()
{
    return Frame::textWithCrc(QStringLiteral("01 03 00 0B 00 01 00 04 "));
}

QString socCalibrationFrame(double soc, double soh)
{
    // qRound scales to tenths and rounds to the nearest whole number: 95 gives 950 and 99.96 gives
    // 1000.
    const QString a = swappedWord(qRound(soc * 10));
    const QString b = swappedWord(qRound(soh * 10));
    return Frame::textWithCrc(QStringLiteral("01 10 00 0B 00 01 00 06 ") + a + QLatin1Char(' ') + b
                              + QStringLiteral(" 57 13"));
}

QString customFrame(const QString &text)
{
    return Frame::textWithCrc(text);
}

SocReading parseSocAnswer(const QString &data)
{
    // The values are left unscaled, so the tenths written by socCalibrationFrame come back
    // tenfold: an SOC calibrated as 95 reads as 950.
    const Function f;
    SocReading r;
    r.soc = f.hexToUInt(data.mid(0, 4));
    r.soh = f.hexToUInt(data.mid(4, 4));
    return r;
}

PcsConfig parsePcsConfig(const QString &data)
{
    const Function f;
    PcsConfig c;
    // The digit offsets 0, 4, 8, 16 and 24 mean the code and the port take two bytes each, then
    // the address, mask and gateway take four bytes each, 16 bytes in all.
    c.inverterCode = f.hexToUInt(data.mid(0, 4));
    c.port = f.hexToUInt(data.mid(4, 4));
    c.ip = f.hexToIp(data.mid(8, 8));
    c.mask = f.hexToIp(data.mid(16, 8));
    c.gateway = f.hexToIp(data.mid(24, 8));
    return c;
}

QString pcsConfigData(const QMap<QString, QString> &config)
{
    const Function f;
    // Uses the same layout that parsePcsConfig reads. toUInt gives 0 for a missing or non-numeric
    // entry, and the cast keeps only the low 16 bits; checkPcsConfig is what rejects such entries.
    return f.u16ToHexLE(static_cast<quint16>(config.value(QStringLiteral("Inverter")).toUInt()), 4)
        + f.u16ToHexLE(static_cast<quint16>(config.value(QStringLiteral("Port")).toUInt()), 4)
        + f.ipToHex(config.value(QStringLiteral("Ip")).split(QLatin1Char('.')))
        + f.ipToHex(config.value(QStringLiteral("Mask")).split(QLatin1Char('.')))
        + f.ipToHex(config.value(QStringLiteral("Gateway")).split(QLatin1Char('.')));
}

namespace {

// Stores the message only when the caller passed somewhere to put it. It always returns false, so
// each check can return its result in one statement.
bool refuse(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
    return false;
}

} // namespace

bool checkPcsConfig(const QMap<QString, QString> &config, QString *reason)
{
    bool ok = false;
    // toUInt fails on empty or non-numeric text, so a missing "Inverter" entry is refused here.
    const uint code = config.value(QStringLiteral("Inverter")).toUInt(&ok);
    if (!ok || code > 0xFFFF)
        return refuse(reason, QStringLiteral("Please choose an inverter."));
    const QString portText = config.value(QStringLiteral("Port")).trimmed();
    // The port text is trimmed first, so " 502 " passes and is quoted without its blanks in the
    // refusal.
    const uint port = portText.toUInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return refuse(reason, QStringLiteral("Invalid port \"%1\": a number from 1 to 65535 is expected.").arg(portText));
    const QString ipText = config.value(QStringLiteral("Ip"));
    const std::optional<quint32> ip = DeviceAddress::parseIpv4(ipText);
    // Refuses both text that does not parse and the address 0.0.0.0.
    if (!ip || *ip == 0)
        return refuse(reason, QStringLiteral("Invalid IP address \"%1\": four numbers 0-255 such as 192.168.12.131 are expected.")
                                  .arg(ipText));
    const QString maskText = config.value(QStringLiteral("Mask"));
    const quint32 mask = DeviceAddress::parseIpv4(maskText).value_or(0);
    if (mask == 0 || ((~mask) & (~mask + 1)) != 0)
        return refuse(reason, QStringLiteral("Invalid subnet mask \"%1\": ones followed by zeros such as 255.255.255.0 are expected.")
                                  .arg(maskText));
    const QString gatewayText = config.value(QStringLiteral("Gateway"));
    // Only the form of the gateway is checked, not whether it lies in the subnet of the address
    // and mask.
    if (!DeviceAddress::isIpv4(gatewayText))
        return refuse(reason, QStringLiteral("Invalid gateway \"%1\": four numbers 0-255 such as 192.168.12.1 are expected.")
                                  .arg(gatewayText));
    return true;
}

QString defaultInverterIp() { return QStringLiteral("192.168.12.131"); }
QString defaultInverterPort() { return QStringLiteral("502"); }
QString defaultInverterMask() { return QStringLiteral("255.255.255.0"); }
QString defaultInverterGateway() { return QStringLiteral("192.168.12.1"); }

} // namespace SettingsFrames
