// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Frames of a BMU as the tests need them, built from the frame layout
// (address, function, register high and low, sequence, length, data, CRC).

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

#include "link/frame.h"

namespace LinkTest {

/// A read answer echoing the header, with the data bytes and a valid CRC.
inline QByteArray readAnswer(int high, int low, const QByteArray &data, int sequence = 1, int length = -1)
{
    QByteArray f;
    const int len = length < 0 ? data.size() : length;
    f.append(char(0x01)).append(char(0x03)).append(char(high)).append(char(low));
    f.append(char(sequence >> 8)).append(char(sequence & 0xFF));
    f.append(char(len >> 8)).append(char(len & 0xFF));
    f.append(data);
    return Frame::withCrc(f);
}

/// A write acknowledgement: the header echoed with function 10.
inline QByteArray writeAck(int high, int low, int sequence = 1, int length = 2)
{
    QByteArray f;
    f.append(char(0x01)).append(char(0x10)).append(char(high)).append(char(low));
    f.append(char(sequence >> 8)).append(char(sequence & 0xFF));
    f.append(char(length >> 8)).append(char(length & 0xFF));
    return Frame::withCrc(f);
}

/// A date written "yyyyMMdd" as the logs page writes it; the empty text is no date.
inline QDate logDate(const QString &text)
{
    return text.isEmpty() ? QDate() : QDate::fromString(text, QStringLiteral("yyyyMMdd"));
}

/// The frames of a transfer list text, as the link sends them.
inline QList<QByteArray> framesOf(const QStringList &list)
{
    QList<QByteArray> frames;
    for (const QString &element : list)
        frames.append(Frame::fromHexText(element));
    return frames;
}

/// Upper-case hex with one blank between bytes, as the request literals are written.
inline QString spaced(const QByteArray &frame)
{
    return QString::fromLatin1(frame.toHex(' ').toUpper());
}

/// Bytes of a hex text (blanks allowed).
inline QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

/// n bytes of a repeating pattern starting at first.
inline QByteArray pattern(int n, int first = 1)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char((first + i) & 0xFF));
    return b;
}

} // namespace LinkTest
