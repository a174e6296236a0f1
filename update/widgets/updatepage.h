// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

class QWidget;
class Update;

/**
 * What the update page of the main window does: the checks of the update
 * button before the operation timer starts the run, the progress of each
 * packet, the scan of the firmware folder on the first visit and the
 * latest-version text. The main window keeps the fixed slot names and
 * forwards to this class; widgets are found by their object names under the
 * window given.
 */
class UpdatePage : public QObject
{
    Q_OBJECT

public:
    UpdatePage(QWidget *window, Update *update, QObject *parent = nullptr);

    /**
     * The update button: false (with "Please click 'Read' to get the BMS
     * firmware version" in the text box) while no running version is shown;
     * otherwise switches live data off, writes "Start to update firmware."
     * and returns true: the caller starts the operation timer.
     */
    bool prepareStart();
    /// A packet sent for the first time: progress bars and the second page's lines.
    void updating(int sn_pack, int size_pack);
    /// The update page was shown: the first visit of the run scans the firmware folder.
    void pageVisited();
    /// The product type of the last BMU map: the latest-version text follows it.
    void showLatestVersion(const QString &productTypeText);
    bool scanned() const { return m_scanned; }

private:
    template<typename T>
    T *child(const char *name) const;

    QWidget *m_window = nullptr;
    Update *m_update = nullptr;
    bool m_scanned = false;
    QString m_productType;
};
