// SPDX-License-Identifier: GPL-3.0-or-later
// --history FILE of the device commands.

#include "cli/historyrecording.h"

#include <QCommandLineParser>

#include "cli/ctlsession.h"
#include "history/historyrecorder.h"
#include "link/frame.h"
#include "link/timings.h"
#include "model/systemmodel.h"

#ifndef BMU_PROGRAM_VERSION
// Without a build-time version the visits record the program as "bmuctl 0".
#define BMU_PROGRAM_VERSION "0"
#endif

using namespace History;

CliHistory::CliHistory() = default;

CliHistory::~CliHistory()
{
    // Destroying the object runs finish(), so pending actions and the visit end are written even
    // when a command did not call finish(). A later call to finish() does nothing, because the
    // recorder has been reset.
    finish();
}

void CliHistory::addOption(QCommandLineParser &p)
{
    p.addOption({"history", "Record what the command read or did into the site history FILE "
                            "(e.g. history.sqlite).", "file"});
}

void CliHistory::take(const QCommandLineParser &p, CtlSession &session, const QString &role)
{
    // Without --history no recorder exists, so enabled() stays false. readIdentity then returns
    // true, and beginVisit and recordLogPages return at once.
    if (!p.isSet("history"))
        return;
    m_role = role;
    m_recorder = std::make_unique<HistoryRecorder>();
    // The recorder is the context object, so this connection, like the model connections below, is
    // dropped when the recorder is reset in finish().
    QObject::connect(m_recorder.get(), &HistoryRecorder::messageRequested, m_recorder.get(),
                     [](const QString &, const QString &text) { printError("history: " + text); });
    HistoryRecorder::Options o;
    o.path = p.value("history");
    // With threaded set to false the recorder works in the caller's thread, and finish() waits for
    // its queue before the process ends.
    o.threaded = false;
    m_recorder->start(o);
    // What the model announces is recorded; the connections end with the recorder.
    m_model = &session.model();
    QObject::connect(m_model, &SystemModel::cycleCompleted, m_recorder.get(),
                     [this](const CycleSnapshot &cycle) { takeCycle(cycle); });
    QObject::connect(m_model, &SystemModel::actionRecorded, m_recorder.get(),
                     [this](const ServiceAction &action) { takeAction(action); });
}

TimeMs CliHistory::now()
{
    // Taken once: the laptop time moves on from the time given.
    static const qint64 shift = [] {
        const QByteArray given = qgetenv("BMUCTL_HISTORY_TIME");
        if (given.isEmpty())
            return qint64(0);
        const QDateTime t = QDateTime::fromString(QString::fromLatin1(given), Qt::ISODate);
        if (!t.isValid()) {
            printError("history: BMUCTL_HISTORY_TIME must be yyyy-MM-ddTHH:mm:ss; the clock of this computer is used");
            return qint64(0);
        }
        return t.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch();
    }();
    return QDateTime::currentMSecsSinceEpoch() + shift;
}

bool CliHistory::readIdentity(CtlSession &s)
{
    if (!enabled())
        return true;
    LinkEngine &engine = s.engine();
    QByteArray serialFrame;
    QByteArray clockFrame;
    // The handler captures serialFrame, clockFrame and engine by reference, so it is disconnected
    // at the end of this function, before those locals go out of scope.
    const QMetaObject::Connection answers = QObject::connect(
        &engine, &LinkEngine::frameReceived, &s, [&](const QByteArray &frame, bool crcOk) {
            // Only answers with a valid CRC, of at least the short frame size, that are read
            // answers from address 0xFE are kept. Byte 3 then tells the serial answer (0x40) from
            // the clock answer (0x05).
            if (!crcOk || frame.size() < Frame::kShortFrameSize || quint8(frame.at(1)) != Frame::kRead
                || quint8(frame.at(2)) != 0xFE)
                return;
            const QByteArray plain = engine.scramblingFlag() ? Frame::unscrambleAnswer(frame) : frame;
            if (quint8(frame.at(3)) == 0x40)
                serialFrame = plain;
            else if (quint8(frame.at(3)) == 0x05)
                clockFrame = plain;
            emit s.changed();
        });
    // The clock request is sent only after the serial answer arrives. The comma expression makes
    // the send part of the && chain, so a serial timeout skips the clock request.
    engine.sendFrame(Frame::readRequest(0xFE, 0x40, 1, 24));
    const bool ok = s.waitUntil([&]() { return !serialFrame.isEmpty(); }, Timings::current().operationWatchMs,
                                "Serial number read timeout (read for the site history)")
        && (engine.sendFrame(Frame::readRequest(0xFE, 0x05, 1, 6)), true)
        && s.waitUntil([&]() { return !clockFrame.isEmpty(); }, Timings::current().operationWatchMs,
                       "Clock read timeout (read for the site history)");
    // One time stamp, taken after both answers, serves as the snapshot's time and as the reference
    // for the clock offset.
    const TimeMs read = now();
    QObject::disconnect(answers);
    if (!ok)
        return false;
    CycleMaps maps;
    // The map keys "64" and "5" are the decimal forms of registers 0x40 and 0x05. snapshotFromMaps
    // decodes the serial and the clock from these frames.
    maps.bmu.insert("64", Frame::toHexText(serialFrame));
    maps.bmu.insert("5", Frame::toHexText(clockFrame));
    const Snapshot identity = snapshotFromMaps(maps, read);
    m_serial = identity.serial;
    m_deviceClock = identity.deviceClock;
    // The offset is set only for a readable device clock; otherwise it stays empty and the visit
    // records it as not read.
    if (m_deviceClock.isValid())
        m_clockOffset = clockOffsetMs(m_deviceClock, read);
    return true;
}

void CliHistory::beginVisit()
{
    // The visit begins at most once per recorder; finish() clears the flag.
    if (!enabled() || m_visitBegun)
        return;
    m_visitBegun = true;
    VisitStart v;
    v.serial = m_serial;
    v.role = m_role;
    v.program = QStringLiteral("bmuctl " BMU_PROGRAM_VERSION);
    v.started = now();
    v.clockOffsetMs = m_clockOffset;
    m_recorder->beginVisit(v);
}

void CliHistory::takeCycle(const CycleSnapshot &cycle)
{
    // Each cycle replaces the known serial and device clock, so later log records and actions name
    // the system last polled.
    const Snapshot snapshot = snapshotFromCycle(cycle, now());
    m_serial = snapshot.serial;
    m_deviceClock = snapshot.deviceClock;
    m_recorder->recordCycle(snapshot);
}

void CliHistory::recordLogPages(int source, const QStringList &pages)
{
    if (!enabled())
        return;
    QVector<EventRecord> records;
    for (const QString &page : pages)
        records += eventsFromPage(source, page);
    // The records are filed under the serial known at this moment, from readIdentity() or the last
    // cycle.
    m_recorder->recordEvents(m_serial, records);
}

void CliHistory::takeAction(const ServiceAction &action)
{
    // Service actions that actionFromService does not turn into a history action are not recorded.
    std::optional<Action> a = actionFromService(action);
    if (!a)
        return;
    // The laptop time as the history records it (BMUCTL_HISTORY_TIME), the
    // system this command identified, the role it runs as.
    a->time = now();
    // An action that already carries a serial or a role keeps it; only empty ones are filled in.
    if (a->serial.isEmpty())
        a->serial = m_serial;
    if (a->role.isEmpty())
        a->role = m_role;
    m_recorder->recordAction(*a);
}

void CliHistory::finish()
{
    if (!m_recorder)
        return;
    // An action the command left pending had no answer before it ended.
    if (m_model) {
        // The pending ids are collected first, so the model's list is not walked while
        // finishAction changes those actions.
        QList<int> pending;
        for (const ServiceAction &a : m_model->actions()) {
            if (a.outcome == ServiceAction::Outcome::Pending)
                pending << a.id;
        }
        for (int id : qAsConst(pending))
            m_model->finishAction(id, ServiceAction::Outcome::TimedOut,
                                  QStringLiteral("the command ended before the device answered"));
        // Clearing the model pointer means a second call does not touch the model again.
        m_model = nullptr;
    }
    if (m_visitBegun)
        m_recorder->endVisit(now());
    m_visitBegun = false;
    // Everything still queued is written before the recorder is destroyed.
    m_recorder->waitForIdle();
    m_recorder.reset();
}
