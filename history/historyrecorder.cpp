// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historyrecorder.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QThread>

#include <cstdlib>

#include "history/cyclesnapshot.h"

Q_DECLARE_LOGGING_CATEGORY(lcHistory)

namespace History {

/**
 * The side of the recorder that owns the file. In the threaded recorder it
 * lives in the worker thread and only runs jobs; it reports back to the
 * recorder through queued calls.
 */
class RecorderWorker : public QObject
{
public:
    // The owner receives every result and status. Threaded mode makes toOwner queue those calls to
    // the owner's thread instead of calling them directly.
    explicit RecorderWorker(HistoryRecorder *owner, bool threaded) : m_owner(owner), m_threaded(threaded) {}

    void open(const HistoryRecorder::Options &options)
    {
        // Ends any visit in the previous file before switching files; publish then reports how the
        // open went.
        closeVisit(QDateTime::currentMSecsSinceEpoch());
        m_options = options;
        m_store.open(options.path, options.store);
        publish();
    }

    void close(TimeMs at)
    {
        closeVisit(at);
        m_pending.reset();
        m_store.close();
        m_lastRecording = false;
        // Reports directly instead of through publish, since the store is closed whatever its
        // status was.
        tell(false, QStringLiteral("Site history: not recording"), QString());
    }

    void beginVisit(const VisitStart &start)
    {
        closeVisit(start.started);
        // Only remembers the start; the visit row is made later by visitFor, when the first data
        // with a serial arrives. The cycle count is reset so the first cycle of the connection is
        // kept.
        m_pending = start;
        m_cycles = 0;
    }

    void endVisit(TimeMs at)
    {
        closeVisit(at);
        m_pending.reset();
    }

    void recordCycle(const Snapshot &s)
    {
        if (!m_store.canRecord())
            return;
        // Every Nth cycle of a visit, its first one always: a cycle of another
        // system (a new visit) starts the count again.
        if (!m_visit || HistoryStore::siteKey(s.serial) != m_visitKey)
            m_cycles = 0;
        // An everyNth below 1 counts as 1. With 3, counts 0, 1, 2, 3 keep the cycles at 0 and 3,
        // that is the 1st and the 4th of the visit.
        const int every = std::max(1, m_options.everyNth);
        if (m_cycles++ % every != 0)
            return;
        qint64 id = 0;
        // The job returns false on any failed step, so attempt can check for a damaged file and
        // run it again.
        attempt([&]() {
            const qint64 visit = visitFor(s.serial, s.time);
            if (!visit)
                return false;
            if (s.deviceClock.isValid()) {
                const qint64 offset = clockOffsetMs(s.deviceClock, s.time);
                // The device clock counts whole seconds: only a real change (a clock set) is stored again.
                if (!m_offset || std::llabs(offset - *m_offset) > 2000) {
                    // If the offset cannot be stored, the snapshot is not written either.
                    if (!m_store.setClockOffset(visit, offset))
                        return false;
                    m_offset = offset;
                }
            }
            id = m_store.recordSnapshot(visit, s);
            return id != 0;
        });
        if (id)
            toOwner([id](HistoryRecorder *r) { emit r->cycleRecorded(id); });
    }

    void recordEvents(const QString &serial, const QVector<EventRecord> &events)
    {
        if (!m_store.canRecord() || events.isEmpty())
            return;
        // -1 marks "not stored"; 0 is a valid result meaning none of the records were new.
        int stored = -1;
        attempt([&]() {
            const qint64 visit = visitFor(serial, QDateTime::currentMSecsSinceEpoch());
            if (!visit)
                return false;
            stored = m_store.recordEvents(visit, events);
            return stored >= 0;
        });
        if (stored >= 0) {
            const int given = events.size();
            // Sends both counts: 10 given with 7 stored means 3 were already in the file.
            toOwner([stored, given](HistoryRecorder *r) { emit r->eventsStored(stored, given); });
        }
    }

    void recordAction(const Action &a)
    {
        if (!m_store.canRecord())
            return;
        qint64 id = 0;
        attempt([&]() {
            const qint64 visit = visitFor(a.serial, a.time);
            if (!visit)
                return false;
            id = m_store.recordAction(visit, a);
            return id != 0;
        });
        if (id)
            toOwner([id](HistoryRecorder *r) { emit r->actionRecorded(id); });
    }

private:
    /// The visit of the system with this serial, made when it is the first data of the connection.
    qint64 visitFor(const QString &serial, TimeMs time)
    {
        const QString key = HistoryStore::siteKey(serial);
        // Data of the same site continues the open visit.
        if (m_visit && key == m_visitKey)
            return m_visit;
        if (m_visit)
            closeVisit(time); // another system behind the same connection
        VisitStart v;
        // Without a pending beginVisit the visit starts at the data's time, with the other
        // VisitStart fields at their defaults.
        if (m_pending) {
            v = *m_pending;
            // The first visit of the connection starts with it; a later one when its system showed up.
            if (m_visitsOfConnection > 0)
                v.started = time;
        } else {
            v.started = time;
        }
        v.serial = serial;
        // A failed beginVisit returns 0 and leaves no visit open, so the next data tries again. On
        // success the start's clock offset becomes the one later cycles are compared against.
        m_visit = m_store.beginVisit(v);
        if (m_visit) {
            m_visitKey = key;
            m_offset = v.clockOffsetMs;
            ++m_visitsOfConnection;
        }
        return m_visit;
    }

    void closeVisit(TimeMs at)
    {
        // The end is written only while the store can record, but the state is cleared either way
        // so the next data opens a new visit.
        if (m_visit && m_store.canRecord())
            m_store.endVisit(m_visit, at);
        m_visit = 0;
        m_visitKey.clear();
        m_offset.reset();
    }

    /// Runs a job; a file found damaged is moved aside and the job tried once more in a new file.
    template<typename F>
    void attempt(F &&job)
    {
        // The job is retried only when it failed on a file the store reports as Damaged. The visit
        // state is cleared first, so the retry makes a new visit row in the new file, using the
        // pending start's time.
        if (!job() && m_store.status() == HistoryStore::Status::Damaged) {
            m_visit = 0;
            m_visitKey.clear();
            m_offset.reset();
            m_visitsOfConnection = 0;
            if (m_store.startOver())
                job();
        }
        // Runs after every job, so a failure that stopped the recording is reported once.
        publish();
    }

    /// Tells the owner when the state changed or there is a message.
    void publish()
    {
        const bool recording = m_store.canRecord();
        const QString message = m_store.takeMessage();
        // Skips when nothing changed, but the first call always reports because m_published starts
        // false.
        if (recording == m_lastRecording && message.isEmpty() && m_published)
            return;
        m_published = true;
        m_lastRecording = recording;
        QString status;
        switch (m_store.status()) {
        case HistoryStore::Status::Ready:
            status = QStringLiteral("Site history: recording to %1").arg(m_options.path);
            break;
        case HistoryStore::Status::ReadOnlyNewer:
            status = QStringLiteral("Site history: %1 is read-only (newer program), not recording").arg(m_options.path);
            break;
        default:
            status = QStringLiteral("Site history: not recording (%1)")
                         .arg(m_store.errorText().isEmpty() ? statusName(m_store.status()) : m_store.errorText());
            break;
        }
        tell(recording, status, message);
    }

    void tell(bool recording, const QString &status, const QString &message)
    {
        toOwner([recording, status, message](HistoryRecorder *r) { r->report(recording, status, message); });
    }

    template<typename F>
    void toOwner(F &&f)
    {
        HistoryRecorder *owner = m_owner;
        if (m_threaded)
            QMetaObject::invokeMethod(owner, [owner, f]() { f(owner); }, Qt::QueuedConnection);
        else
            f(owner);
    }

    HistoryRecorder *m_owner;
    bool m_threaded;
    HistoryRecorder::Options m_options;
    HistoryStore m_store;
    // The start of the current connection, kept for every visit made on it until endVisit or
    // close.
    std::optional<VisitStart> m_pending;
    // 0 means no visit row is open.
    qint64 m_visit = 0;
    QString m_visitKey;
    // The clock offset last stored for the open visit; recordCycle stores again only on a change
    // of more than 2000 ms.
    std::optional<qint64> m_offset;
    int m_visitsOfConnection = 0;
    qint64 m_cycles = 0;
    bool m_lastRecording = false;
    bool m_published = false;

    friend class HistoryRecorder;
};

HistoryRecorder::HistoryRecorder(QObject *parent) : QObject(parent)
{
    m_statusText = QStringLiteral("Site history: not recording");
}

HistoryRecorder::~HistoryRecorder()
{
    shutDown();
}

void HistoryRecorder::shutDown()
{
    // Without a worker, from before start() or after an earlier shutdown, there is nothing to
    // close.
    if (!m_worker)
        return;
    const TimeMs now = QDateTime::currentMSecsSinceEpoch();
    if (m_thread) {
        // Every job queued before runs first; then the file is closed and the thread ends.
        QMetaObject::invokeMethod(m_worker, [w = m_worker, now]() { w->close(now); }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        // The worker is deleted only after its thread has finished, so it is never destroyed while
        // it still runs a job.
        delete m_worker;
        delete m_thread;
        m_thread = nullptr;
    } else {
        m_worker->close(now);
        delete m_worker;
    }
    m_worker = nullptr;
}

template<typename F>
void HistoryRecorder::post(F &&job)
{
    // Jobs posted before start() or after stop() are dropped silently.
    if (!m_worker)
        return;
    if (m_thread) {
        RecorderWorker *w = m_worker;
        // The job is copied into the queued call. w stays valid because shutDown waits for the
        // thread before deleting it.
        QMetaObject::invokeMethod(w, [w, job]() { job(*w); }, Qt::QueuedConnection);
    } else {
        job(*m_worker);
    }
}

void HistoryRecorder::start(const Options &options)
{
    // A second start first closes the previous file and worker.
    shutDown();
    m_options = options;
    m_worker = new RecorderWorker(this, options.threaded);
    if (options.threaded) {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("history"));
        m_worker->moveToThread(m_thread);
        m_thread->start(QThread::LowPriority);
    }
    // Opening is the first queued job, so every later call runs against the opened store.
    post([options](RecorderWorker &w) { w.open(options); });
}

void HistoryRecorder::stop()
{
    shutDown();
    // Reported here as well because the worker's own report may still be queued; report emits
    // nothing when neither the state nor the text changed.
    report(false, QStringLiteral("Site history: not recording"), QString());
}

void HistoryRecorder::beginVisit(const VisitStart &start)
{
    post([start](RecorderWorker &w) { w.beginVisit(start); });
}

void HistoryRecorder::endVisit(TimeMs at)
{
    post([at](RecorderWorker &w) { w.endVisit(at); });
}

void HistoryRecorder::recordCycle(const Snapshot &snapshot)
{
    post([snapshot](RecorderWorker &w) { w.recordCycle(snapshot); });
}

void HistoryRecorder::recordEvents(const QString &serial, const QVector<EventRecord> &events)
{
    post([serial, events](RecorderWorker &w) { w.recordEvents(serial, events); });
}

void HistoryRecorder::recordAction(const Action &action)
{
    post([action](RecorderWorker &w) { w.recordAction(action); });
}

void HistoryRecorder::waitForIdle()
{
    // An empty blocking call returns once every earlier job has run. It is skipped without a
    // thread, where jobs already ran, and on the worker thread, where it would deadlock.
    if (m_thread && m_thread->isRunning() && QThread::currentThread() != m_thread)
        QMetaObject::invokeMethod(m_worker, []() {}, Qt::BlockingQueuedConnection);
}

void HistoryRecorder::report(bool recording, const QString &status, const QString &message)
{
    // statusChanged fires only on a change, but a non-empty message is always passed on.
    const bool changed = recording != m_recording || status != m_statusText;
    m_recording = recording;
    m_statusText = status;
    if (!message.isEmpty())
        emit messageRequested(QStringLiteral("warn"), message);
    if (changed)
        emit statusChanged(status, recording);
}

} // namespace History
