// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Helpers of the firmware tests: an independent CRC, test images and system
// data (the BMU blocks 2, 3, 4, 68 and a tower block 9 as whole answer frames).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtTest>

#include "link/frame.h"

namespace FirmwareTest {

/// CRC-16/MODBUS bit by bit (reflected 0x8005 = 0xA001, init 0xFFFF), kept
/// apart from the table-driven one of the program; checked against the
/// catalogue value 0x4B37 of "123456789".
inline quint16 bitwiseModbus(const QByteArray &data)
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
inline QString bitwiseUsbText(const QByteArray &data)
{
    const quint16 crc = static_cast<quint16>(~bitwiseModbus(data));
    return QStringLiteral("%1%2")
        .arg(crc & 0xFF, 2, 16, QLatin1Char('0'))
        .arg(crc >> 8, 2, 16, QLatin1Char('0'))
        .toUpper();
}

inline QByteArray pattern(int n, quint32 seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<char>(seed >> 16);
    }
    return b;
}

/// A whole answer frame text (header, data, CRC) as the poll cycle stores it.
inline QString frameText(quint8 high, quint8 low, const QByteArray &data)
{
    QByteArray f;
    f.append('\x01').append('\x03').append(static_cast<char>(high)).append(static_cast<char>(low));
    f.append('\x00').append('\x01');
    f.append(static_cast<char>(data.size() >> 8)).append(static_cast<char>(data.size() & 0xFF));
    f.append(data);
    return Frame::toHexText(Frame::withCrc(f));
}

/// System data: BMU blocks 2, 3, 4, 68 and (when tableVersion >= 0) one tower block 9.
inline QStringList systemData(int productType, int mcuType, int moduleType, int aMajor, int aMinor, int bMajor, int bMinor,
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

inline QByteArray group(int hardware, int bank, int major, int minor)
{
    QByteArray g(4, '\0');
    g[0] = static_cast<char>(hardware);
    g[1] = static_cast<char>(bank);
    g[2] = static_cast<char>(minor);
    g[3] = static_cast<char>(major);
    return g;
}

/// The frame bytes of a list element; its last two bytes must be the CRC of the rest.
inline void verifyElementCrc(const QString &element)
{
    const QByteArray bytes = QByteArray::fromHex(element.toLatin1());
    QVERIFY2(bytes.size() > 2, qPrintable(element.left(40)));
    const quint16 crc = bitwiseModbus(bytes.left(bytes.size() - 2));
    QCOMPARE(static_cast<quint8>(bytes.at(bytes.size() - 2)), static_cast<quint8>(crc & 0xFF));
    QCOMPARE(static_cast<quint8>(bytes.at(bytes.size() - 1)), static_cast<quint8>(crc >> 8));
    // The CRC digits are upper case.
    QCOMPARE(element.right(4), element.right(4).toUpper());
}

} // namespace FirmwareTest
