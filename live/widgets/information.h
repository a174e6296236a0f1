// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>
#include <QWidget>

#include "live/systemdecoder.h"

namespace Ui {
class Information;
}

/**
 * Widget face of the system value decoder. Never shown: it receives each
 * raw block map of the poll cycle, decodes it into the named values map and
 * passes that on.
 */
class Information : public QWidget
{
    Q_OBJECT

public:
    explicit Information(QWidget *parent = nullptr);
    ~Information() override;

    /// The decoder behind this face (its working list is the firmware update's system data).
    const SystemDecoder &decoder() const { return m_decoder; }

signals:
    void signal_send_transData(int index_data, QMap<QString, QVariant> myMap_BMU_transData);

public slots:
    /// Decodes the map and passes the named values on; tower maps above the tower count are dropped.
    void receive_data_from_TCP(int index_data, QMap<QString, QVariant> myMap_running_Data);

private:
    Ui::Information *ui;
    SystemDecoder m_decoder;
};
