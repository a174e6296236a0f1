// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "link/function.h"

class FieldReader;

/**
 * Turns the raw block maps of the poll cycle into the named values map that
 * the information page shows.
 *
 * Raw block map: block key ("2", "3", "4", "9", "68", "128".."143") to a hex
 * text. Blocks "2", "3", "4" (BMU) and "4", "9" (tower) are whole answer
 * frames (data byte k at characters 16+2k); "128".."143" are 7-byte records.
 * A missing block reads as an empty text and every field of it as 0.
 *
 * Named values map: value name to a display string, except
 * "BMS_parallel_number" and "inverter_Type" which are ints.
 *
 * State: the named values map lives in the decoder. A BMU map (index 0)
 * empties it and fills the system values; a tower map (index 1..6) adds its
 * tower's values on top, so the map carries the BMU values of the cycle and
 * the towers decoded since. The decoder also keeps, for the rest of the
 * program, the tower count, the last BMU raw texts and the working list.
 *
 * A tower map whose index is above the tower count (or any negative index) is
 * dropped: nothing is decoded and no signal is emitted.
 */
class SystemDecoder : public QObject
{
    Q_OBJECT

public:
    explicit SystemDecoder(QObject *parent = nullptr);

    /**
     * Decodes one raw map. Returns a copy of the named values map after the
     * decoding, or an empty map when the map was dropped; *dropped (if given)
     * tells which. Emits nothing.
     */
    QMap<QString, QVariant> decode(int index, const QMap<QString, QVariant> &raw, bool *dropped = nullptr);

    /// The current named values map.
    QMap<QString, QVariant> values() const { return m_values; }
    /// Towers the last BMU map counts (1 before the first).
    int towerCount() const { return m_towerCount; }
    /// Blocks "2", "3", "4", "68" of the last BMU map (for the export).
    QStringList lastBmuRawTexts() const { return m_lastBmuRawTexts; }
    /// The BMU texts of this cycle, then block "9" of each tower map decoded since.
    QStringList workingList() const { return m_workingList; }

    /// Version text of a whole-frame block "4" (data bytes 0..4): the high nibble
    /// of data byte 4 selects image A (1) or B (2); empty text for any other selector.
    static QString runningVersion(const QString &block4);

public slots:
    /// Decodes the map and emits signal_send_transData, unless the map is dropped
    /// (then mapDropped is emitted instead).
    void receive_data_from_TCP(int index_data, QMap<QString, QVariant> myMap_running_Data);

signals:
    /// One decoded map: the index as received and a copy of the named values map.
    void signal_send_transData(int index_data, QMap<QString, QVariant> myMap_BMU_transData);
    /// A tower map that was not decoded (index above the tower count).
    void mapDropped(int index_data);

private:
    void decodeBmu(const QMap<QString, QVariant> &raw);
    void decodeTower(int index, const QMap<QString, QVariant> &raw);
    QString faultText(const FieldReader &r128, const QMap<QString, QVariant> &raw) const;
    static QString runningVersion(const FieldReader &block4Data);

    QMap<QString, QVariant> m_values;
    QStringList m_towerKeys; ///< keys the tower maps added to m_values since the last BMU map
    int m_towerCount = 1;
    QStringList m_lastBmuRawTexts;
    QStringList m_workingList;
};
