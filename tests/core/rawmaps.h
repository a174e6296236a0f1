// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Raw block maps as the poll cycle hands them on, built from the block
// layouts: for tests that feed the model and the pages without a device.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

namespace RawMaps {

using Map = QMap<QString, QVariant>;

// A whole answer frame as the poll keeps it: 8 header bytes, the data, a CRC.
inline QString frame(const QString &dataHex)
{
    return QStringLiteral("0103000200010000") + dataHex.toUpper() + QStringLiteral("ABCD");
}

inline QString asciiHex(const QByteArray &text, int size)
{
    QByteArray bytes = text;
    bytes.append(QByteArray(size - text.size(), '\0'));
    return QString::fromLatin1(bytes.toHex()).toUpper();
}

// A BMU map: towers (as two decimal digits), the serial number in block "64",
// SOC 55.9 % in record 132, 52.3 V / 52.2 V / -12.5 A in record 130, and the
// running image selector of block "4" (1: image A "3.<minor>").
inline Map bmuMap(int towers, const QByteArray &serial, int minor = 17)
{
    Map m;
    m[QStringLiteral("2")] = frame(QStringLiteral("010003000") + QString::number(towers) + QStringLiteral("00"));
    m[QStringLiteral("3")] = frame(QStringLiteral("000000000003"));
    m[QStringLiteral("4")] = frame(QStringLiteral("%1").arg(minor, 2, 16, QLatin1Char('0')) + QStringLiteral("0300001000"));
    if (!serial.isNull())
        m[QStringLiteral("64")] = frame(asciiHex(serial, 24));
    for (int k = 128; k <= 143; ++k)
        m[QString::number(k)] = QStringLiteral("00000000000000");
    m[QStringLiteral("130")] = QStringLiteral("0B020A0283FF00");
    m[QStringLiteral("132")] = QStringLiteral("2F020000000000");
    return m;
}

// A tower map of a cells per module, b sensors per module and c modules:
// cells 3200, 3201, ... mV, every sensor 25 degC, SOC 87.6 %.
inline Map towerMap(int a, int b, int c)
{
    Map m;
    m[QStringLiteral("3")] = frame(QStringLiteral("000000%1%2%3")
                                       .arg(a, 2, 16, QLatin1Char('0'))
                                       .arg(b, 2, 16, QLatin1Char('0'))
                                       .arg(c, 2, 16, QLatin1Char('0')));
    QString cells;
    for (int i = 0; i < a * c; ++i)
        cells += QStringLiteral("%1%2").arg((3200 + i) & 0xFF, 2, 16, QLatin1Char('0')).arg((3200 + i) >> 8, 2, 16, QLatin1Char('0'));
    m[QStringLiteral("68")] = cells.toUpper();
    m[QStringLiteral("67")] = QString(QStringLiteral("19")).repeated(b * c);
    m[QStringLiteral("132")] = QStringLiteral("6C0300009CFF00");
    m[QStringLiteral("4")] = frame(QStringLiteral("150100001000")); // image A, version 1.21
    return m;
}

} // namespace RawMaps
