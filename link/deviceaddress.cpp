// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/deviceaddress.h"

#include <QStringList>

namespace DeviceAddress {

std::optional<quint32> parseIpv4(const QString &text)
{
    // Split keeps empty parts, so "1..2.3" makes four parts with one empty, refused below, and a
    // trailing "." makes five.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    quint32 value = 0;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return std::nullopt;
        uint n = 0;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
            n = n * 10 + uint(c.unicode() - '0');
        }
        // At most three digits keep n under 1000, so this check alone bounds each part.
        if (n > 255)
            return std::nullopt;
        value = (value << 8) | n;
    }
    return value;
}

QString connectText(const QString &text)
{
    // Only the number of parts is counted: "a.b.c.d" passes unchanged.
    if (text.split(QLatin1Char('.')).size() == 4)
        return text;
    return QString::fromLatin1(kDefault);
}

} // namespace DeviceAddress
