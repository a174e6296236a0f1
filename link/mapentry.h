#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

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
