// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

#include "link/frame.h"

/**
 * Sets map[key] to value. An entry that is already there is overwritten in
 * place: no map node is freed or made, and a variant of the same type keeps
 * its storage. The poll and the decoders fill the same keys every cycle.
 */
template <typename T>
inline void putEntry(QMap<QString, QVariant> &map, const QString &key, const T &value)
{
    const auto it = map.find(key);
    if (it == map.end())
        map.insert(key, QVariant::fromValue(value));
    else
        it.value().setValue(value);
}

/**
 * Sets map[key] to the hex text of size bytes at data. An entry that is
 * already there keeps its node, and its text keeps its storage when it has
 * the same length and nobody else holds it.
 */
inline void putHexEntry(QMap<QString, QVariant> &map, const QString &key, const char *data, int size)
{
    const auto it = map.find(key);
    if (it == map.end()) {
        map.insert(key, Frame::toHexText(data, size));
        return;
    }
    QVariant &value = it.value();
    if (value.userType() == QMetaType::QString)
        Frame::setHexText(*static_cast<QString *>(value.data()), data, size);
    else
        value.setValue(Frame::toHexText(data, size));
}
