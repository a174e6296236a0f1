// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

/// Sizes in words for the progress lines of the update page.
namespace AmountText {

/// "900 kB"; below 10 kB in bytes ("312 bytes").
inline QString size(qint64 bytes)
{
    if (bytes < 10 * 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    return QStringLiteral("%1 kB").arg((bytes + 1023) / 1024);
}

/// "312 of 900 kB"; below 10 kB in bytes ("300 of 1000 bytes").
inline QString of(qint64 done, qint64 total)
{
    if (total < 10 * 1024)
        return QStringLiteral("%1 of %2 bytes").arg(done).arg(total);
    return QStringLiteral("%1 of %2 kB").arg(done / 1024).arg((total + 1023) / 1024);
}

} // namespace AmountText
