// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

class SystemDecoder;

/// The decoders bmuctl borrows from the live-data part of the core.

/// Named values of one raw block map, or nothing when the decoder drops the map.
/// The decoder keeps its state (tower count) from one map to the next.
class ValuesDecoder
{
public:
    ValuesDecoder();
    ~ValuesDecoder();
    ValuesDecoder(const ValuesDecoder &) = delete;
    ValuesDecoder &operator=(const ValuesDecoder &) = delete;
    std::optional<QMap<QString, QVariant>> decode(int index, const QMap<QString, QVariant> &raw);

private:
    SystemDecoder *m_decoder;
};

/// Inverter name of a code ("UNKNOWN" for a code without a name).
QString inverterName(int code);
/// True when the inverter name table has a non-empty name for the code.
bool inverterKnown(int code);
/// Code of an inverter name; -1 when no entry has that name.
int inverterCode(const QString &name);
/// The names of the table, in code order.
QStringList inverterNames();
