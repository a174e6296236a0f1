// SPDX-License-Identifier: GPL-3.0-or-later
#include "model/systemtypes.h"

#include "update/firmwarefiles.h"

#include <QRegularExpression>

// Builds the values from a map of named texts: each field reads its key as text and converts it,
// so a missing or non-numeric key gives 0 or an empty text; the whole map is also kept in named.
SystemValues SystemValues::fromNamed(const QMap<QString, QVariant> &named)
{
    auto text = [&named](const char *key) { return named.value(QLatin1String(key)).toString(); };
    auto number = [&named](const char *key) { return named.value(QLatin1String(key)).toString().toDouble(); };
    auto whole = [&named](const char *key) { return named.value(QLatin1String(key)).toString().toInt(); };
    SystemValues v;
    v.soc = number("SOC");
    v.batteryVoltage = number("BAT_V");
    v.packVoltage = number("PACK_V");
    v.current = number("Current");
    v.powerKw = number("Power");
    v.maxCellMv = whole("maxV");
    v.minCellMv = whole("minV");
    v.maxTemperature = whole("maxT");
    v.minTemperature = whole("minT");
    v.moduleCount = whole("Modules_number");
    // inverter_Type is converted from the variant itself, not through its text as the other whole
    // numbers are.
    v.inverterCode = named.value(QStringLiteral("inverter_Type")).toInt();
    v.systemStatus = text("system_status");
    v.faultText = text("event_BMU");
    v.bmsUpdateProgress = whole("BMS_Update_process");
    v.sfUpdateProgress = whole("SF_Update_process");
    v.named = named;
    return v;
}

// Derives the summary values, the tower's cell overview and the message text from the same raw
// map, and keeps the raw map too.
TowerReading TowerReading::fromMap(int tower, const RawBlockMap &raw)
{
    TowerReading r;
    r.tower = tower;
    r.values = CellTable::summary(raw);
    r.cells = CellOverview::towerFromMap(tower, raw);
    r.messageText = CellTable::messageText(raw);
    r.raw = raw;
    return r;
}

// Texts are read in the order date-time, code, description, data; a missing text gives an empty
// value or code 0, and at stays invalid when the date-time does not match the format.
LogRow LogRow::fromTexts(const QStringList &texts)
{
    LogRow row;
    row.dateTime = texts.value(0);
    row.at = QDateTime::fromString(row.dateTime, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    row.code = texts.value(1).toInt();
    row.description = texts.value(2);
    row.data = texts.value(3);
    return row;
}

// Packs the row into 32 bytes: six time bytes, the code byte, then the data's hex bytes, cut or
// zero-padded to 32; an empty result means the row cannot be packed.
QByteArray LogRow::record() const
{
    // "20yy-MM-dd HH:mm:ss": the six time bytes as decimal numbers, the
    // year's without its "20".
    if (!dateTime.startsWith(QLatin1String("20")) || code < 0 || code > 255)
        return QByteArray();
    static const QRegularExpression separators(QStringLiteral("[- :]"));
    // Example: "2024-03-05 14:07:09" becomes "24-03-05 14:07:09", which splits into 24, 3, 5, 14,
    // 7 and 9.
    const QStringList fields = dateTime.mid(2).split(separators);
    if (fields.size() != 6)
        return QByteArray();
    QByteArray bytes;
    for (const QString &f : fields) {
        bool ok = false;
        const int v = f.toInt(&ok);
        if (!ok || v < 0 || v > 255)
            return QByteArray();
        bytes.append(char(v));
    }
    bytes.append(char(code));
    bytes.append(QByteArray::fromHex(data.toLatin1()));
    // Seven bytes come before the data, so data beyond 25 bytes is cut off.
    if (bytes.size() > 32)
        bytes.truncate(32);
    else
        bytes.append(QByteArray(32 - bytes.size(), '\0'));
    return bytes;
}

// Gives the display text of a kind; a value outside the listed kinds gives an empty text.
QString ServiceAction::kindName(Kind kind)
{
    switch (kind) {
    case Kind::FirmwareUpdate: return QStringLiteral("firmware update");
    case Kind::SettingsWrite: return QStringLiteral("settings write");
    case Kind::SocCalibration: return QStringLiteral("SOC/SOH calibration");
    case Kind::ClockSet: return QStringLiteral("clock set");
    case Kind::SerialNumberWrite: return QStringLiteral("serial number write");
    case Kind::LogClearing: return QStringLiteral("log clearing");
    }
    return QString();
}

// Gives the display text of an outcome; a value outside the listed outcomes gives an empty text.
QString ServiceAction::outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Pending: return QStringLiteral("pending");
    case Outcome::Done: return QStringLiteral("done");
    case Outcome::Refused: return QStringLiteral("refused");
    case Outcome::TimedOut: return QStringLiteral("timed out");
    case Outcome::Disconnected: return QStringLiteral("connection lost");
    case Outcome::Failed: return QStringLiteral("failed");
    }
    return QString();
}

// Builds a firmware update record from the running image name and the one being sent: the target
// comes from the sent name, or from the running one when nothing is sent, and Version is the
// second field of each name.
ServiceAction ServiceAction::firmwareImage(const QString &running, const QString &sending)
{
    ServiceAction a;
    a.kind = Kind::FirmwareUpdate;
    a.target = FirmwareFiles::imageTarget(sending.isEmpty() ? running : sending);
    a.before.insert(QStringLiteral("Image"), running);
    a.before.insert(QStringLiteral("Version"), FirmwareFiles::nameFields(running).value(1));
    a.after.insert(QStringLiteral("Image"), sending);
    a.after.insert(QStringLiteral("Version"), FirmwareFiles::nameFields(sending).value(1));
    return a;
}
