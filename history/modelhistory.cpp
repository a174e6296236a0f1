// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/modelhistory.h"

#include <QRegularExpression>

#include "history/cyclesnapshot.h"
#include "model/systemmodel.h"

namespace History {

ModelHistory::ModelHistory(SystemModel *model, HistoryRecorder *recorder, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_recorder(recorder)
{
    // Model signals drive the recorder through three flags. m_enabled is the user's switch,
    // m_started means the recorder runs, and m_inVisit marks an open visit.
    connect(model, &SystemModel::connectionStarted, this, &ModelHistory::connectionStarted);
    connect(model, &SystemModel::connectionEnded, this, &ModelHistory::connectionEnded);
    // Cycles are recorded only between connectionStarted and connectionEnded while enabled. Other
    // cycles are dropped.
    connect(model, &SystemModel::cycleCompleted, this, [this](const CycleSnapshot &cycle) {
        if (m_enabled && m_inVisit)
            m_recorder->recordCycle(snapshotOf(cycle));
    });
    connect(model, &SystemModel::logRowsAdded, this, &ModelHistory::takeRows);
    connect(model, &SystemModel::identityKnown, this,
            [this](const DeviceIdentity &identity) { flushRows(identity.serialNumber); });
    // Rows still waiting for a serial are dropped on a device change, so they are never filed
    // under the next device's serial.
    connect(model, &SystemModel::deviceChanged, this, [this] { m_waiting.clear(); });
    connect(model, &SystemModel::actionRecorded, this, [this](const ServiceAction &action) {
        // Actions need only a running recorder, not an open visit.
        if (!m_enabled || !m_started)
            return;
        if (const std::optional<Action> a = actionOf(action))
            m_recorder->recordAction(*a);
    });
}

void ModelHistory::setEnabled(bool enabled, const HistoryRecorder::Options &options)
{
    // The recorder is stopped only when it runs and history is switched off or moved to another
    // path. Re-enabling with the same path keeps it running. The options are stored first, so a
    // restart uses the new ones.
    const bool changed = m_started && (!enabled || options.path != m_options.path);
    m_options = options;
    m_enabled = enabled;
    if (changed) {
        m_recorder->stop();
        m_started = false;
    }
    // When already connected, a visit begins now instead of at the next connectionStarted.
    if (m_enabled && m_model->isConnected()) {
        ensureStarted();
        connectionStarted(m_model->connection());
    }
}

void ModelHistory::ensureStarted()
{
    if (m_started)
        return;
    m_started = true;
    m_recorder->start(m_options);
}

void ModelHistory::connectionStarted(const ConnectionInfo &connection)
{
    // Cleared even when disabled, so rows of an earlier connection never reach this one.
    m_waiting.clear();
    if (!m_enabled)
        return;
    ensureStarted();
    VisitStart v;
    v.role = m_model->session().role;
    v.program = m_program;
    v.started = connection.startedAt.isValid() ? connection.startedAt.toMSecsSinceEpoch()
                                               : QDateTime::currentMSecsSinceEpoch();
    m_recorder->beginVisit(v);
    m_inVisit = true;
}

void ModelHistory::connectionEnded(const ConnectionInfo &connection)
{
    if (!m_enabled || !m_inVisit)
        return;
    // Cleared before endVisit, so a repeated connectionEnded ends the visit only once.
    m_inVisit = false;
    m_recorder->endVisit(connection.endedAt.isValid() ? connection.endedAt.toMSecsSinceEpoch()
                                                      : QDateTime::currentMSecsSinceEpoch());
}

void ModelHistory::takeRows(int source, const QList<LogRow> &rows)
{
    if (!m_enabled || !m_started)
        return;
    QVector<EventRecord> records;
    records.reserve(rows.size());
    for (const LogRow &row : rows) {
        if (const std::optional<EventRecord> e = eventOf(source, row))
            records.append(*e);
    }
    const QString serial = m_model->dataIdentity().serialNumber;
    // Until the serial is known, records wait in m_waiting. identityKnown later hands them to
    // flushRows.
    if (serial.isEmpty()) {
        m_waiting += records;
        return;
    }
    m_recorder->recordEvents(serial, records);
}

void ModelHistory::flushRows(const QString &serial)
{
    if (m_waiting.isEmpty() || serial.isEmpty())
        return;
    // Taken out and then cleared, so the member is surely empty afterwards. If history was
    // switched off meanwhile, the records are dropped.
    const QVector<EventRecord> records = std::move(m_waiting);
    m_waiting.clear();
    if (m_enabled && m_started)
        m_recorder->recordEvents(serial, records);
}

Snapshot ModelHistory::snapshotOf(const CycleSnapshot &cycle)
{
    return snapshotFromCycle(cycle, cycle.completedAt.toMSecsSinceEpoch());
}

std::optional<EventRecord> ModelHistory::eventOf(int source, const LogRow &row)
{
    const QByteArray record = row.record();
    // Rows without raw record bytes are skipped.
    if (record.isEmpty())
        return std::nullopt;
    return EventRecord{source, record};
}

std::optional<Action> ModelHistory::actionOf(const ServiceAction &s)
{
    return actionFromService(s);
}

} // namespace History
