#include "live/statustexts.h"

#include "link/function.h"

#include <QRegularExpression>

namespace StatusTexts {

QString systemState(int code)
{
    switch (code) {
    case 0: return QStringLiteral("Initializing...");
    case 1: return QStringLiteral("Standby.");
    case 2: return QStringLiteral("Pre-charging.");
    case 3: return QStringLiteral("Activity.");
    case 4: return QStringLiteral("Sleeping.");
    case 5: return QStringLiteral("Black start.");
    case 6: return QStringLiteral("Fault.");
    default: return QString();
    }
}

const QStringList &bmuFaultTable()
{
    static const QStringList table = [] {
        QStringList t;
        t << QStringLiteral("High Cell Voltage")                        // 0
          << QStringLiteral("Low Cell Voltage")
          << QStringLiteral("Over temperature")
          << QStringLiteral("Under temperature")
          << QStringLiteral("AFE comm abnormal")
          << QStringLiteral("Temperature abnromal")                     // 5
          << QStringLiteral("Pack Volt abnormal")
          << QStringLiteral("Overcurrent")
          << QStringLiteral("BMS disconnected")
          << QStringLiteral("Main circuit failure")
          << QStringLiteral("BMS no respond")                           // 10
          << QStringLiteral("Pack Volt Abnormal")
          << QStringLiteral("Insulation failure")
          << QStringLiteral("Air Conditioner Alarm")
          << QStringLiteral("Fire Alarm")
          << QStringLiteral("The emergency switch is pressed")          // 15
          << QStringLiteral("Handle switch disconnect")
          << QStringLiteral("The cabinet door is open")
          << QStringLiteral("Fuse Abnormal")
          << QStringLiteral("Memory Abnormal")
          << QStringLiteral("BMS Abnormal");                            // 20
        // The reserved rows name their own bit after a full-width colon.
        for (int bit = 21; bit <= 31; ++bit)
            t << QString::fromUtf8("Fault code\xEF\xBC\x9A%1").arg(bit);
        t << QStringLiteral("Pre-charge not completed")                 // 32
          << QStringLiteral("Address Assignment Failure")
          << QStringLiteral("Parameter init Abnormal")
          << QStringLiteral("Communication timeout with the inverter")  // 35
          << QStringLiteral("Internal communication failure")
          << QStringLiteral("Incorrect module type")
          << QStringLiteral("Incorrect module number")
          << QStringLiteral("Incorrect production type")
          << QStringLiteral("System failure");                          // 40
        for (int bit = 41; bit <= 47; ++bit)
            t << QString::fromUtf8("Fault code\xEF\xBC\x9A%1").arg(bit);
        return t;
    }();
    return table;
}

QString bmuFaultNames(const QString &fieldHex)
{
    const Function f;
    const QStringList &table = bmuFaultTable();
    QString out;
    for (int bit : f.setBitIndexes(fieldHex)) {
        if (bit < table.size())
            out += table.at(bit) + QLatin1Char('\n');
    }
    return out;
}

const QHash<int, QString> &inverterTable()
{
    static const QHash<int, QString> table = {
        {0, QStringLiteral("UNKNOWN")},
        {1, QStringLiteral("GOODWE")},
        {2, QStringLiteral("DEYE")},
        {3, QStringLiteral("SMA_CML")},
        {4, QStringLiteral("KACO/SMART1")},
        {5, QStringLiteral("SOLIS_EH3P50K")},
        {6, QStringLiteral("Megarevo")},
    };
    return table;
}

QStringList inverterNames()
{
    QStringList names;
    for (int code = 0; code <= 6; ++code)
        names << inverterTable().value(code);
    return names;
}

QString inverterName(int code)
{
    const QString name = inverterTable().value(code);
    return name.isEmpty() ? QStringLiteral("UNKNOWN") : name;
}

bool hasInverterName(int code)
{
    return !inverterTable().value(code).isEmpty();
}

int inverterCode(const QString &name)
{
    for (auto it = inverterTable().cbegin(); it != inverterTable().cend(); ++it) {
        if (it.value() == name)
            return it.key();
    }
    return 0;
}

QString imageVersion(int selector, int major, int minor)
{
    if (selector == 1)
        return QStringLiteral("%1.%2A").arg(major).arg(minor);
    if (selector == 2)
        return QStringLiteral("%1.%2B").arg(major).arg(minor);
    return QString();
}

QString hardwareVersion(int value)
{
    return QStringLiteral("HW:V%1").arg(value);
}

QString ptVersion(int value)
{
    return QStringLiteral("%1.0").arg(value);
}

QString firmwareSummary(const QString &bmuVersion, const QString &bmsVersion, const QString &ptVersion)
{
    return QStringLiteral("FW: %1-%2 PT: %3").arg(bmuVersion, bmsVersion, ptVersion);
}

QString displayFaultText(const QString &eventText)
{
    // Each list number is followed by ", " on the wire text; the last one needs none.
    static const QRegularExpression trailing(QStringLiteral(", (?=\\r?\\n|$)"));
    QString text = eventText;
    return text.replace(trailing, QString());
}

} // namespace StatusTexts
