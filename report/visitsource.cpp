// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/visitsource.h"

#include <QRegularExpression>

#include <algorithm>

#include "history/cyclesnapshot.h"
#include "model/systemmodel.h"
#include "update/firmwarefiles.h"

namespace Report {

namespace {

// A single entry gives just its value: {"soc": "80"} gives "80". More entries give "key value"
// items in key order, joined by ", ": "a 1, b 2". An empty map gives "".
QString joined(const QMap<QString, QString> &values)
{
    QStringList parts;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        parts << (values.size() == 1 ? it.value() : it.key() + QStringLiteral(" ") + it.value());
    return parts.join(QStringLiteral(", "));
}

} // namespace

// deviceChanged ends the visit. connectionStarted records the link counters at that moment
// (nullopt without a source), which the next visit's first cycle takes as its baseline.
VisitSource::VisitSource(const SystemModel *model, QObject *parent)
    : QObject(parent)
    , m_model(model)
{
    connect(model, &SystemModel::cycleCompleted, this, &VisitSource::takeCycle);
    connect(model, &SystemModel::deviceChanged, this, [this] {
        reset();
        emit changed();
    });
    connect(model, &SystemModel::connectionStarted, this, [this] {
        m_linkAtConnection = m_linkCounters ? m_linkCounters() : std::nullopt;
    });
    connect(model, &SystemModel::logRowsAdded, this, &VisitSource::changed);
    connect(model, &SystemModel::logRowsCleared, this, &VisitSource::changed);
    connect(model, &SystemModel::actionRecorded, this, &VisitSource::changed);
}

void VisitSource::reset()
{
    m_visitStartMs = 0;
    m_firmwareAtStart.reset();
    m_linkAtStart.reset();
    m_recent.clear();
}

void VisitSource::takeCycle(const CycleSnapshot &cycle)
{
    // An empty m_firmwareAtStart means no cycle of this visit yet, so only the first cycle sets
    // the start time, the firmware and the link baseline.
    if (!m_firmwareAtStart) {
        const ConnectionInfo &c = m_model->connection();
        // The start is the connection's start when valid, otherwise the completion time of this
        // first cycle.
        m_visitStartMs = c.startedAt.isValid() ? c.startedAt.toMSecsSinceEpoch()
                                               : cycle.completedAt.toMSecsSinceEpoch();
        m_firmwareAtStart = snapshotOf(cycle).firmware;
        // The link counts from its start; this visit's share begins with
        // the connection that brought its first cycle.
        m_linkAtStart = m_linkAtConnection;
    }
    QMap<int, bool> answered;
    for (const TowerInCycle &t : cycle.towers)
        answered.insert(t.tower, t.answered);
    m_recent.append(answered);
    // A sliding window: the 31st cycle pushes out the oldest, keeping 30.
    while (m_recent.size() > kPresenceCycles)
        m_recent.removeFirst();
    emit changed();
}

bool VisitSource::hasCycle() const
{
    // Needs both a started visit and a valid last cycle in the model.
    return m_firmwareAtStart.has_value() && m_model->lastCycle().isValid();
}

History::Snapshot VisitSource::snapshotOf(const CycleSnapshot &cycle)
{
    return History::snapshotFromCycle(cycle, cycle.completedAt.toMSecsSinceEpoch());
}

QByteArray VisitSource::recordOf(const LogRow &row)
{
    return row.record();
}

QStringList VisitSource::actionRow(const ServiceAction &a)
{
    QString outcome = ServiceAction::outcomeName(a.outcome);
    if (!a.detail.isEmpty())
        outcome += QStringLiteral(": ") + a.detail;
    return {a.startedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), ServiceAction::kindName(a.kind), a.target,
            joined(a.before), joined(a.after), outcome};
}

CollectInput VisitSource::input() const
{
    CollectInput in;
    const CycleSnapshot &cycle = m_model->lastCycle();
    if (cycle.isValid())
        in.cycle = snapshotOf(cycle);
    // With no visit start recorded, the snapshot's time stands in.
    in.visitStartMs = m_visitStartMs ? m_visitStartMs : in.cycle.time;
    in.firmwareAtStart = m_firmwareAtStart;
    if (cycle.isValid())
        in.productCode = FirmwareFiles::readRunningVersions(m_model->workingList()).productCode;

    QMap<int, Findings::TowerPresence> presence;
    // Per tower, cycles counts the cycles in the window that listed it and answered counts how
    // many of those it answered: listed in 30, answered in 28 gives 30 and 28. A cycle that does
    // not list a tower is not counted for it.
    for (const QMap<int, bool> &c : m_recent) {
        for (auto it = c.cbegin(); it != c.cend(); ++it) {
            Findings::TowerPresence &p = presence[it.key()];
            p.number = it.key();
            ++p.cycles;
            p.answered += it.value() ? 1 : 0;
        }
    }
    in.presence = presence.values();
    if (m_linkCounters) {
        in.link = m_linkCounters();
        // Counts since the visit began: 12 CRC errors now and 5 at the start give 7. A result
        // below zero is clamped to 0. Without a baseline, the totals since the engine began stay.
        if (in.link && m_linkAtStart) {
            in.link->crcErrors = std::max(0, in.link->crcErrors - m_linkAtStart->crcErrors);
            in.link->timeouts = std::max(0, in.link->timeouts - m_linkAtStart->timeouts);
            in.link->resends = std::max(0, in.link->resends - m_linkAtStart->resends);
            in.link->completeCycles = std::max(0, in.link->completeCycles - m_linkAtStart->completeCycles);
        }
    }
    if (in.cycle.deviceClock.isValid())
        in.clockOffsetMs = History::clockOffsetMs(in.cycle.deviceClock, in.cycle.time);

    for (int source : m_model->logSources()) {
        for (const LogRow &row : m_model->logRows(source)) {
            const QByteArray record = recordOf(row);
            // Rows that give no record are left out.
            if (!record.isEmpty())
                in.readEvents.append({source, record});
        }
    }
    QList<QStringList> actions;
    for (const ServiceAction &a : m_model->actions()) {
        // The actions done on this device (the model keeps those of the whole run).
        if (a.identity.serialNumber.isEmpty() || a.identity.serialNumber == in.cycle.serial)
            actions.append(actionRow(a));
    }
    in.actions = actions;
    return in;
}

} // namespace Report
