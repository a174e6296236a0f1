// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

#include "history/historystore.h"
#include "history/historytypes.h"

class QThread;

namespace History {

class RecorderWorker;

/**
 * Records the site history while the program talks to a system: the visit
 * of each connection, the complete poll cycles, the log records read and the
 * service actions, into one HistoryStore.
 *
 * Threads: with Options::threaded (the program) every call only queues a job
 * for one worker thread that owns the file, so the caller never waits on the
 * disk; jobs run in the order they were queued. Without it (bmuctl) the job
 * runs at once in the caller's thread. Either way the signals arrive in the
 * recorder's thread.
 *
 * Identity: every snapshot, log batch and action names the serial number it
 * came from. The visit row is made with the first of them (the serial is
 * known only after the first BMU map); data of another serial on the same
 * connection (a serial number written, another system behind the address)
 * ends that visit and begins one for the other site.
 *
 * Failures never reach the caller as errors: a file that cannot be written
 * stops the recording with one messageRequested() and statusChanged();
 * everything queued afterwards is dropped, and the caller's live data goes
 * on. A file found damaged while writing is moved aside, a new one started,
 * the visit begun again in it and the job tried once more (the message names
 * the moved file).
 */
class HistoryRecorder : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString path = HistoryStore::defaultFileName();
        int everyNth = 1;     ///< record every Nth complete cycle of a visit (1: every one)
        bool threaded = true; ///< false: jobs run in the caller's thread
        HistoryStore::Options store;
    };

    explicit HistoryRecorder(QObject *parent = nullptr);
    /// Ends an open visit, finishes every queued job and closes the file.
    ~HistoryRecorder() override;

    /// Opens (or makes) the file; statusChanged() tells the outcome.
    void start(const Options &options);
    /// Ends an open visit and closes the file; nothing is recorded until start().
    void stop();

    /// A connection began. The visit row is made with the first data.
    void beginVisit(const VisitStart &start);
    /// The connection ended.
    void endVisit(TimeMs at);
    /// A complete poll cycle (kept when it is the Nth of the visit).
    void recordCycle(const Snapshot &snapshot);
    /// Log records read from the system with this serial number.
    void recordEvents(const QString &serial, const QVector<EventRecord> &events);
    void recordAction(const Action &action);
    /// Blocks until every job queued so far is done (bmuctl before it exits, tests).
    void waitForIdle();

    /// True while jobs are written (the file is open and writable).
    bool isRecording() const { return m_recording; }
    /// One line for the status bar: where it records, or why it does not.
    QString statusText() const { return m_statusText; }
    QString path() const { return m_options.path; }

signals:
    /// The recording started, stopped or changed its file.
    void statusChanged(const QString &text, bool recording);
    /// Something the user must read (kind "warn"), once per event: the file read-only,
    /// moved aside, or the recording stopped.
    void messageRequested(const QString &kind, const QString &text);
    /// A cycle was written.
    void cycleRecorded(qint64 snapshotId);
    /// A batch of log records was stored: `stored` of them were new.
    void eventsStored(int stored, int given);
    /// An action was written.
    void actionRecorded(qint64 actionId);

private:
    friend class RecorderWorker;
    template<typename F>
    void post(F &&job);
    void report(bool recording, const QString &status, const QString &message);
    void shutDown();

    Options m_options;
    QThread *m_thread = nullptr;
    RecorderWorker *m_worker = nullptr;
    bool m_recording = false;
    QString m_statusText;
};

} // namespace History
