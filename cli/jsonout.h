// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVariant>

#include "link/jsontext.h"

/// A raw block map as JSON: every value a string.
QJsonObject rawToJson(const QMap<QString, QVariant> &raw);
/// A named values map as JSON: "BMS_parallel_number" and "inverter_Type"
/// as numbers, every other value as a string.
QJsonObject valuesToJson(const QMap<QString, QVariant> &values);
/// A JSON object back to a raw block map (strings).
QMap<QString, QVariant> rawFromJson(const QJsonObject &object);
/// One compact line (the one JSON writer, link/jsontext.h).
QByteArray jsonLine(const QJsonObject &object);

/**
 * Appends a map as one compact JSON object, keys in the map's order (the
 * order QJsonDocument writes them). With values true, "BMS_parallel_number"
 * and "inverter_Type" are numbers, as valuesToJson() gives them. The same
 * text as jsonLine(rawToJson(map)) or jsonLine(valuesToJson(map)), without
 * building a QJsonObject: a poll writes one such line per device map.
 */
void appendMapJson(QByteArray &out, const QMap<QString, QVariant> &map, bool values);
