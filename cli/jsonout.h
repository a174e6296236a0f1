#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVariant>

/// A raw block map as JSON: every value a string.
QJsonObject rawToJson(const QMap<QString, QVariant> &raw);
/// A named values map as JSON: "BMS_parallel_number" and "inverter_Type"
/// as numbers, every other value as a string.
QJsonObject valuesToJson(const QMap<QString, QVariant> &values);
/// A JSON object back to a raw block map (strings).
QMap<QString, QVariant> rawFromJson(const QJsonObject &object);
/// One compact line.
QByteArray jsonLine(const QJsonObject &object);
