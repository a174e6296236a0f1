// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "simprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <functional>
#include <type_traits>

class QThread;

/**
 * The technician's walkthrough: drives the running program through a
 * working session against bmusim (login, connect, live data, a tower window,
 * the cell overview, the device lost and back, fewer towers, settings, logs,
 * export and annotation, an update cut off by a dead device, a cloud
 * download, a return to a site with earlier visits: its history, findings
 * and service report) and saves a picture of the whole screen after every step.
 *
 * The script runs on a thread of its own, so that it reads as a sequence of
 * steps and is not held up by the program's modal boxes: every look at a
 * widget runs on the GUI thread through a blocking call, every action
 * (a click, typed text) is queued to it, so that a box the action opens
 * runs its own event loop while the script goes on. Every wait has a
 * condition and a time limit; a wait that runs out is photographed and
 * logged, and the walk goes on. Every box or dialog that appears is
 * photographed where it stands, then answered with its last button.
 *
 * The walkthrough owns bmusim: it starts it before the program reads
 * setting.ini (so that the file names the simulator's port and its
 * firmware cloud), kills it to lose the device and starts it again on the
 * same ports.
 *
 * Output folder: NN-step.png per picture (and a copy 320 pixels wide in
 * thumbs/), shots.tsv (file and caption per picture, for the contact sheet), walkthrough.log (what happened, with the
 * status line at each picture), sim-N.log per simulator start.
 */
class Walkthrough
{
public:
    struct Setup
    {
        QString outDir;      ///< pictures, log, manifest
        QString workDir;     ///< the program's working folder (files/, cloud/, certs/, extra/)
        QString bmusim;      ///< path of bmusim
        QString scenarioDir; ///< sim/scenarios
    };

    explicit Walkthrough(const Setup &setup);
    ~Walkthrough();

    /// Starts bmusim (six towers, with the cloud) and writes setting.ini. False with a reason.
    bool prepare(QString *error);
    /// Starts the script once the login dialog and the (hidden) main window exist.
    void begin(QWidget *login, QWidget *window);
    /// Number of waits that ran out.
    int timeouts() const { return m_timeouts; }

private:
    // ---- the steps ----
    void run();
    void stepLogin();
    void stepConnect();
    void stepLive();
    void stepTowerWindows();
    void stepDeviceLost();
    void stepDeviceBack();
    void stepFewerTowers();
    void stepSettings();
    void stepSlowDevice();
    void stepLogs();
    void stepExport();
    void stepUpdate();
    void stepDownload();
    void stepSiteHistory();
    void stepFindings();

    // ---- simulator ----
    bool startSim(const QString &scenario, const QStringList &extra = {});
    void killSim(const QString &why);
    /// Device gone and the loss noticed by the program (its box answered).
    void loseDevice(const QString &why);
    /// Connect button, then the connection confirmed.
    bool reconnect(const QString &what);
    /// Live data on and a complete poll cycle shown.
    bool liveOn(const QString &what);

    // ---- talking to the GUI thread ----
    template<typename F>
    auto gui(F f) -> std::invoke_result_t<F>
    {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            if (!m_abort)
                QMetaObject::invokeMethod(m_context, f, Qt::BlockingQueuedConnection);
        } else {
            R r{};
            if (!m_abort)
                QMetaObject::invokeMethod(m_context, [&r, &f] { r = f(); }, Qt::BlockingQueuedConnection);
            return r;
        }
    }
    /// Queues an action on the GUI thread and returns at once.
    void post(std::function<void()> f);

    /// On the GUI thread: the widget of that object name (main window first, then every window).
    QWidget *find(const QString &name) const;
    /// Clicks a button as a user would: only when it is shown and enabled (else logged).
    bool click(const QString &name);
    /// Clears a line edit and types text into it key by key.
    void type(const QString &name, const QString &text);
    bool chooseInCombo(const QString &name, const QString &text);
    /// Selects the row of a table whose text in column contains part; false when none does.
    bool chooseRow(const QString &name, int column, const QString &part);
    /// Shows the tab of that title in a tab widget.
    bool chooseTab(const QString &name, const QString &title);
    /// The top-level windows shown now, other than the main window.
    QList<QPointer<QWidget>> otherWindows();
    /// The file dialog on screen, if one is.
    QPointer<QWidget> visibleFileDialog();
    QString textOf(const QString &name);
    bool isEnabled(const QString &name);
    bool isShown(const QString &name);
    QString statusLine();
    /// Rests the pointer on a widget: its tool tip is photographed (and logged), or its absence logged.
    void hover(const QString &name, const QString &caption);
    /// The top-level window of that title (tower windows, the cell overview).
    QPointer<QWidget> windowTitled(const QString &title);
    bool exposed(QPointer<QWidget> w);
    void raise(QPointer<QWidget> w);
    void closeWindow(QPointer<QWidget> w);

    // ---- waiting, pictures, log ----
    /// Polls cond (on this thread) every 100 ms, answering boxes meanwhile; false after ms.
    bool waitFor(const QString &what, int ms, const std::function<bool()> &cond);
    /// Lets ms pass while boxes are photographed and answered.
    void idle(int ms);
    /// Photographs and answers every box or dialog that appeared since the last look.
    void handleDialogs();
    /// Number of box texts seen so far (a mark for boxSince).
    int boxMark() const { return m_boxes.size(); }
    /// A box whose text contains part appeared after mark.
    bool boxSince(int mark, const QString &part) const;
    void shot(const QString &caption);
    void section(const QString &name);
    void log(const QString &line);

    Setup m_setup;
    QObject *m_context = nullptr; ///< receiver on the GUI thread
    QPointer<QWidget> m_login;
    QPointer<QWidget> m_window;
    QThread *m_thread = nullptr;
    std::atomic_bool m_abort{false};
    SimProcess m_sim;
    int m_simStarts = 0;
    quint16 m_port = 0;
    quint16 m_cloudPort = 0;
    int m_shots = 0;
    int m_timeouts = 0;
    QString m_section;
    QElapsedTimer m_clock;
    QFile m_log;
    QFile m_manifest;
    QStringList m_boxes;                ///< texts of the message boxes seen, in order
    QHash<QWidget *, int> m_seen;       ///< dialogs photographed while still shown
    bool m_fileDialogExpected = false;  ///< a step handles the next file dialog itself
};
