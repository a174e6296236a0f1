#include "cli/decoderhook.h"

#include <QStringList>

// ---------------------------------------------------------------------------
// DECODER HOOK: the system value decoder is not in the core yet. Until it is,
// decode() answers "no values" and bmuctl prints "values": null. Wire the
// core's decoder here (one instance, state carried from map to map).
// ---------------------------------------------------------------------------

ValuesDecoder::ValuesDecoder() = default;
ValuesDecoder::~ValuesDecoder() = default;

std::optional<QMap<QString, QVariant>> ValuesDecoder::decode(int index, const QMap<QString, QVariant> &raw)
{
    Q_UNUSED(index)
    Q_UNUSED(raw)
    return std::nullopt;
}

bool ValuesDecoder::available()
{
    return false;
}

// The inverter name table; to be pointed at the core's table when it lands.
namespace {
const QStringList &table()
{
    static const QStringList names{"UNKNOWN", "GOODWE", "DEYE", "SMA_CML", "KACO/SMART1", "SOLIS_EH3P50K",
                                   "Megarevo"};
    return names;
}
} // namespace

QString inverterName(int code)
{
    const QString name = table().value(code);
    return name.isEmpty() ? QStringLiteral("UNKNOWN") : name;
}

bool inverterKnown(int code)
{
    return !table().value(code).isEmpty();
}

int inverterCode(const QString &name)
{
    return table().indexOf(name);
}

QStringList inverterNames()
{
    return table();
}
