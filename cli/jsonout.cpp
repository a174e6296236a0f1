// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/jsonout.h"

#include "link/jsontext.h"

// Each value goes through QVariant::toString(), so numbers come out as JSON strings.
QJsonObject rawToJson(const QMap<QString, QVariant> &raw)
{
    QJsonObject o;
    for (auto it = raw.cbegin(); it != raw.cend(); ++it)
        o.insert(it.key(), it.value().toString());
    return o;
}

QJsonObject valuesToJson(const QMap<QString, QVariant> &values)
{
    QJsonObject o;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // These two keys become numbers through toInt(), which gives 0 for a value that does not
        // convert.
        if (it.key() == QLatin1String("BMS_parallel_number") || it.key() == QLatin1String("inverter_Type"))
            o.insert(it.key(), it.value().toInt());
        else
            o.insert(it.key(), it.value().toString());
    }
    return o;
}

QMap<QString, QVariant> rawFromJson(const QJsonObject &object)
{
    QMap<QString, QVariant> raw;
    // QJsonValue::toString() gives an empty string for any value that is not a JSON string, so a
    // number or boolean in the object comes back empty.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        raw.insert(it.key(), it.value().toString());
    return raw;
}

QByteArray jsonLine(const QJsonObject &object)
{
    return jsonText(object);
}

void appendMapJson(QByteArray &out, const QMap<QString, QVariant> &map, bool values)
{
    out += '{';
    // first keeps a comma off the front, so commas fall only between pairs and an empty map gives
    // "{}".
    bool first = true;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (!first)
            out += ',';
        first = false;
        appendJsonString(out, it.key());
        out += ':';
        if (values
            && (it.key() == QLatin1String("BMS_parallel_number") || it.key() == QLatin1String("inverter_Type")))
            out += QByteArray::number(it.value().toInt());
        else
            appendJsonString(out, it.value().toString());
    }
    out += '}';
}
