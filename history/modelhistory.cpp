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
    connect(model, &SystemModel::connectionStarted, this, &ModelHistory::connectionStarted);
    connect(model, &SystemModel::connectionEnded, this, &ModelHistory::connectionEnded);
    connect(model, &SystemModel::cycleCompleted, this, [this](const CycleSnapshot &cycle) {
        if (m_enabled && m_inVisit)
            m_recorder->recordCycle(snapshotOf(cycle));
    });
    connect(model, &SystemModel::logRowsAdded, this, &ModelHistory::takeRows);
    connect(model, &SystemModel::identityKnown, this,
            [this](const DeviceIdentity &identity) { flushRows(identity.serialNumber); });
    connect(model, &SystemModel::deviceChanged, this, [this] { m_waiting.clear(); });
    connect(model, &SystemModel::actionRecorded, this, [this](const ServiceAction &action) {
        if (!m_enabled || !m_started)
            return;
        if (const std::optional<Action> a = actionOf(action))
            m_recorder->recordAction(*a);
    });
}

void ModelHistory::setEnabled(bool enabled, const HistoryRecorder::Options &options)
{
    const bool changed = m_started && (!enabled || options.path != m_options.path);
    m_options = options;
    m_enabled = enabled;
    if (changed) {
        m_recorder->stop();
        m_started = false;
    }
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
    const QVector<EventRecord> records = std::move(m_waiting);
    m_waiting.clear();
    if (m_enabled && m_started)
        m_recorder->recordEvents(serial, records);
}

Snapshot ModelHistory::snapshotOf(const CycleSnapshot &cycle)
{
    CycleMaps maps;
    maps.bmu = cycle.bmuRaw;
    for (const TowerInCycle &t : cycle.towers) {
        if (t.answered && t.reading.isValid())
            maps.towers.insert(t.tower, t.reading.raw);
    }
    return snapshotFromMaps(maps, cycle.completedAt.toMSecsSinceEpoch());
}

std::optional<EventRecord> ModelHistory::eventOf(int source, const LogRow &row)
{
    // The date-time text is "20" followed by the six bytes of the record
    // (year minus 2000, month, day, hour, minute, second), each in decimal.
    if (!row.dateTime.startsWith(QLatin1String("20")))
        return std::nullopt;
    static const QRegularExpression fields(QStringLiteral("^(\\d+)-(\\d+)-(\\d+) (\\d+):(\\d+):(\\d+)$"));
    const QRegularExpressionMatch m = fields.match(row.dateTime.mid(2));
    if (!m.hasMatch() || row.code < 0 || row.code > 255)
        return std::nullopt;
    QByteArray record(32, '\0');
    for (int k = 0; k < 6; ++k) {
        const int v = m.capturedRef(k + 1).toInt();
        if (v > 255)
            return std::nullopt;
        record[k] = char(v);
    }
    record[6] = char(row.code);
    QString hex = row.data;
    hex.remove(QLatin1Char(' '));
    const QByteArray data = QByteArray::fromHex(hex.toLatin1());
    for (int i = 0; i < 25 && i < data.size(); ++i)
        record[7 + i] = data.at(i);
    return EventRecord{source, record};
}

std::optional<Action> ModelHistory::actionOf(const ServiceAction &s)
{
    Action a;
    switch (s.outcome) {
    case ServiceAction::Outcome::Pending: return std::nullopt;
    case ServiceAction::Outcome::Done: a.outcome = Outcome::Done; break;
    case ServiceAction::Outcome::Refused: a.outcome = Outcome::Refused; break;
    case ServiceAction::Outcome::TimedOut: a.outcome = Outcome::NoAnswer; break;
    case ServiceAction::Outcome::Disconnected:
    case ServiceAction::Outcome::Failed: a.outcome = Outcome::Failed; break;
    }
    switch (s.kind) {
    case ServiceAction::Kind::FirmwareUpdate: a.kind = ActionKind::FirmwareUpdate; break;
    case ServiceAction::Kind::SettingsWrite: a.kind = ActionKind::SettingsWrite; break;
    case ServiceAction::Kind::SocCalibration: a.kind = ActionKind::SocCalibration; break;
    case ServiceAction::Kind::ClockSet: a.kind = ActionKind::ClockSet; break;
    case ServiceAction::Kind::SerialNumberWrite: a.kind = ActionKind::SerialWrite; break;
    case ServiceAction::Kind::LogClearing: a.kind = ActionKind::LogClear; break;
    }
    const auto text = [](const QMap<QString, QString> &values) {
        QStringList parts;
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            parts << it.key() + QLatin1Char('=') + it.value();
        return parts.join(QStringLiteral(", "));
    };
    const QDateTime at = s.endedAt.isValid() ? s.endedAt : s.startedAt;
    a.time = at.isValid() ? at.toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    // The serial number before the write names the system a serial number write was done on.
    a.serial = s.identity.serialNumber;
    a.target = s.target;
    a.before = text(s.before);
    a.after = text(s.after);
    a.detail = s.outcome == ServiceAction::Outcome::Disconnected && s.detail.isEmpty()
        ? QStringLiteral("connection lost")
        : s.detail;
    a.role = s.role;
    return a;
}

} // namespace History
