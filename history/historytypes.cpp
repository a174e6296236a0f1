// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historytypes.h"

#include "logs/logdecoder.h"

namespace History {

namespace {

// Pairs each action kind with the name it is stored under. actionKindName and actionKindFromName
// both search this table, so each kind and each name must appear in it exactly once.
struct KindName
{
    ActionKind kind;
    const char *name;
};

const KindName kKindNames[] = {
    {ActionKind::FirmwareUpdate, "firmware"}, {ActionKind::SettingsWrite, "settings"},
    {ActionKind::SocCalibration, "soc"},      {ActionKind::ClockSet, "clock"},
    {ActionKind::SerialWrite, "serial"},      {ActionKind::LogClear, "clear-logs"},
};

struct SeriesName
{
    Series series;
    const char *name;
    const char *unit;
};

// The degree sign in "°C" is not ASCII, so seriesUnit decodes units with fromUtf8. The names are
// plain ASCII and are read as Latin-1.
const SeriesName kSeriesNames[] = {
    {Series::Soc, "soc", "%"},           {Series::Voltage, "voltage", "V"},      {Series::Current, "current", "A"},
    {Series::MaxTemp, "maxtemp", "°C"},  {Series::CellSpread, "cellspread", "mV"}, {Series::MaxCell, "maxcell", "mV"},
    {Series::MinCell, "mincell", "mV"},
};

} // namespace

// A linear search of the table. A kind that is missing from it gives an empty string.
QString actionKindName(ActionKind kind)
{
    for (const KindName &k : kKindNames) {
        if (k.kind == kind)
            return QString::fromLatin1(k.name);
    }
    return QString();
}

// The comparison is exact and case-sensitive: "clock" gives ClockSet, while "Clock" or "" gives
// nullopt.
std::optional<ActionKind> actionKindFromName(const QString &name)
{
    for (const KindName &k : kKindNames) {
        if (name == QLatin1String(k.name))
            return k.kind;
    }
    return std::nullopt;
}

QString outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Done:
        return QStringLiteral("done");
    case Outcome::Failed:
        return QStringLiteral("failed");
    case Outcome::Refused:
        return QStringLiteral("refused");
    case Outcome::NoAnswer:
        return QStringLiteral("no answer");
    }
    // Reached only for a value outside the four enumerators, such as an integer cast to Outcome.
    // It gives an empty name.
    return QString();
}

QString seriesName(Series series)
{
    for (const SeriesName &s : kSeriesNames) {
        if (s.series == series)
            return QString::fromLatin1(s.name);
    }
    return QString();
}

std::optional<Series> seriesFromName(const QString &name)
{
    for (const SeriesName &s : kSeriesNames) {
        if (name == QLatin1String(s.name))
            return s.series;
    }
    return std::nullopt;
}

QString seriesUnit(Series series)
{
    for (const SeriesName &s : kSeriesNames) {
        if (s.series == series)
            return QString::fromUtf8(s.unit);
    }
    return QString();
}

QString SiteInfo::displayName() const
{
    if (!label.isEmpty())
        return label;
    if (!serial.isEmpty())
        return serial;
    return QStringLiteral("Stand-in #%1").arg(id);
}

QStringList EventInfo::row() const
{
    // The log decoder takes the whole 32-byte record as uppercase hex text, with the source
    // choosing the BMU or tower layout.
    return LogDecoder::decodeLogRecord(source, QString::fromLatin1(record.toHex().toUpper()));
}

QStringList EventInfo::detail() const
{
    // mid(7) skips the 6 time bytes and the code byte, leaving the 25 data bytes. Source 0 uses
    // the BMU decoder and any other source uses the tower decoder.
    const QString data = QString::fromLatin1(record.mid(7).toHex().toUpper());
    return source == 0 ? LogDecoder::decodeBmuDetail(code, data) : LogDecoder::decodeBmsDetail(code, data);
}

} // namespace History
