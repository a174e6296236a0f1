// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

#include "history/historyrecorder.h"
#include "history/historytypes.h"
#include "model/systemtypes.h"

class SystemModel;

namespace History {

/**
 * The program's recording of the site history: follows the system model
 * (never a widget) and hands what it announces to a HistoryRecorder, which
 * writes it on its own thread:
 * - a connection that starts begins a visit (the row is made with the first
 *   data, when the serial number is known), its end ends it;
 * - every complete poll cycle (the towers that answered in it);
 * - every log row read, rebuilt to the 32 bytes the device sent, under the
 *   serial number of the device it came from (rows read before the serial
 *   number is known wait for it);
 * - every service action when it has ended, with its outcome.
 *
 * The file is opened with the first connection after setEnabled(true), so
 * that a run that never connects makes no file. setEnabled(false) stops the
 * recording (the open visit is ended).
 */
class ModelHistory : public QObject
{
    Q_OBJECT

public:
    ModelHistory(SystemModel *model, HistoryRecorder *recorder, QObject *parent = nullptr);

    /// Records into options.path from the next connection on (or at once when one is open).
    void setEnabled(bool enabled, const HistoryRecorder::Options &options);
    bool isEnabled() const { return m_enabled; }
    /// True once the recorder was started on the file (the first connection after setEnabled(true)).
    bool isStarted() const { return m_started; }
    /// The file recorded into (or that would be).
    QString path() const { return m_options.path; }
    HistoryRecorder *recorder() const { return m_recorder; }
    /// "bmutool 2.1.1": what the visits record as their program.
    void setProgram(const QString &program) { m_program = program; }

    // --- the conversions (pure) --------------------------------------------------------
    /// A poll cycle as the history keeps it: the BMU map and the maps of the towers that answered.
    static Snapshot snapshotOf(const CycleSnapshot &cycle);
    /// The 32 bytes of a log row (its date-time, code and data texts); nullopt for a row that is not one.
    static std::optional<EventRecord> eventOf(int source, const LogRow &row);
    /// An ended service action; nullopt while it is pending.
    static std::optional<Action> actionOf(const ServiceAction &action);

private:
    void ensureStarted();
    void connectionStarted(const ConnectionInfo &connection);
    void connectionEnded(const ConnectionInfo &connection);
    void takeRows(int source, const QList<LogRow> &rows);
    void flushRows(const QString &serial);

    SystemModel *m_model;
    HistoryRecorder *m_recorder;
    HistoryRecorder::Options m_options;
    QString m_program;
    bool m_enabled = false;
    bool m_started = false;
    bool m_inVisit = false;
    /// Log records read before the serial number of their device was known.
    QVector<EventRecord> m_waiting;
};

} // namespace History
