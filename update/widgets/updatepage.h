// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include "link/linkengine.h"
#include "update/firmwareupdater.h"

class QLabel;
class QPushButton;
class QWidget;
class Update;

/**
 * What the update page of the main window does: the checks of the update
 * button before the operation timer starts the run, the progress of each
 * packet, the scan of the firmware folder on the first visit and the
 * latest-version text. The main window keeps the fixed slot names and
 * forwards to this class; widgets are found by their object names under the
 * window given.
 *
 * Beyond that the page:
 *  - follows the firmware folder (a file watcher, and a rescan at every
 *    visit): "Latest in folder" says what the folder offers, or that it
 *    offers nothing;
 *  - has a Read button (`Btn_Update_Read`) that reads the running versions
 *    with one cycle of live data while live data is off;
 *  - says in words what the run does (`label_Update_Progress`): which image
 *    of how many, and how much of it is sent;
 *  - greys Update, Target and Read while a run goes on, and gives live data
 *    back when the run ends if it was on before;
 *  - drops its "click 'Read'" prompts once the versions are known or a new
 *    connection starts, and marks where a new connection begins.
 */
class UpdatePage : public QObject
{
    Q_OBJECT

public:
    UpdatePage(QWidget *window, Update *update, QObject *parent = nullptr);

    /// The device link whose connection, poll cycles and transfer the page follows.
    void setLink(LinkEngine *engine);

    /**
     * The update button: false (with "Please click 'Read' to get the BMS
     * firmware version" in the text box) while no running version is shown;
     * otherwise switches live data off, writes "Start to update firmware."
     * and returns true: the caller starts the operation timer.
     */
    bool prepareStart();
    /// A packet sent for the first time: progress bars, words and the second page's lines.
    void updating(int sn_pack, int size_pack);
    /// The update page was shown: the first visit of the run scans the firmware folder
    /// (with its message box), later visits look again without one.
    void pageVisited();
    /// The product type of the last BMU map: the latest-version text follows it.
    void showLatestVersion(const QString &productTypeText);
    /// The firmware folder may have changed (a download, the watcher): look again, without a box.
    void refreshFolder();
    /// The folder was scanned by someone else (after a download): show what it offers and watch it.
    void folderScanned();
    /// The Read button: the running versions through one live cycle.
    void readVersions();
    bool scanned() const { return m_scanned; }
    /// The line under the update's bar.
    QLabel *progressLabel() const { return m_progress; }
    QPushButton *readButton() const { return m_read; }
    /// The folders the page watches (the firmware folder, or its parent while it is missing).
    QStringList watchedPaths() const;

    /// The prompt of the update button while no running version is shown.
    static QString readPrompt();

private:
    template<typename T>
    T *child(const char *name) const;

    void showLatestText();
    void watchFolder();
    void imageStarting();
    void runEnded(FirmwareUpdater::RunResult result);
    void setRunControlsEnabled(bool enabled);
    void chainEnded(LinkEngine::Chain chain, LinkEngine::Outcome outcome);
    void linkConnected();
    void linkDisconnected();
    /// Removes the "click 'Read'" prompts from the text box; true when one was there.
    bool dropPrompts();

    QWidget *m_window = nullptr;
    Update *m_update = nullptr;
    LinkEngine *m_engine = nullptr;
    QLabel *m_progress = nullptr;
    QPushButton *m_read = nullptr;
    QFileSystemWatcher m_watcher;
    bool m_scanned = false;
    bool m_everScanned = false;
    bool m_liveWasOn = false;  ///< live data was on when the run started
    bool m_runActive = false;  ///< from the click on Update until the run ends
    bool m_readingOnce = false; ///< Read switched live data on for one cycle
    QString m_productType;
    QString m_imageWords;      ///< "BMS image 2 of 3" of the image being sent
};
