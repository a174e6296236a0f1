// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/cellvalue.h"

#include <QLocale>

#include <cmath>

namespace Xlsx {

QString Value::toText() const
{
    switch (kind) {
    case Empty:
        return QString();
    case Number:
        // FloatingPointShortest uses the fewest digits that read back as the same double, and 'g'
        // switches to exponent form for long runs of zeros, so 1000000 gives "1e+06".
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    case Bool:
        return number != 0 ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    case DateTime:
        return dateTimeFromSerial(number).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
    case Text:
    case Error:
        return text;
    }
    return QString();
}

double serialFromDateTime(const QDateTime &dt)
{
    return serialFromDateTime(dt.date(), dt.time());
}

double serialFromDateTime(const QDate &date, const QTime &time)
{
    static const QDate epoch(1899, 12, 30);
    const qint64 days = epoch.daysTo(date);
    // Worked example: 1900-01-01 12:00 is 2 days after the epoch plus 43200000 / 86400000 of a
    // day, giving 2.5.
    return double(days) + double(time.msecsSinceStartOfDay()) / 86400000.0;
}

QDateTime dateTimeFromSerial(double serial)
{
    static const QDate epoch(1899, 12, 30);
    if (!std::isfinite(serial) || serial < -1e7 || serial > 1e7)
        return QDateTime();
    // floor, not truncation, keeps the fraction non-negative for negative serials: -0.25 gives day
    // -1 at 18:00.
    const double whole = std::floor(serial);
    qint64 ms = qRound64((serial - whole) * 86400000.0);
    qint64 days = qint64(whole);
    // Rounding the fraction can give a whole day (0.9999999999 rounds to 86400000 ms); that carry
    // moves into the next day, so QTime never receives 86400000.
    if (ms >= 86400000) {
        ms -= 86400000;
        ++days;
    }
    return QDateTime(epoch.addDays(days), QTime::fromMSecsSinceStartOfDay(int(ms)));
}

} // namespace Xlsx
