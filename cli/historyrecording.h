// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

#include "history/cyclesnapshot.h"
#include "history/historytypes.h"

class CtlSession;
class QCommandLineParser;
class SystemModel;
struct CycleSnapshot;
struct ServiceAction;

namespace History {
class HistoryRecorder;
}

/**
 * --history FILE of bmuctl's device commands: what a command read or did,
 * recorded into the site history (a visit per command, the poll cycles, the
 * log records, the service actions). Cycles and actions come from the
 * session's SystemModel, the owner the program records through too. The
 * recorder works in bmuctl's own thread. Problems of the file are told on
 * standard error ("bmuctl: history: ..."); the command goes on and keeps its
 * exit code.
 *
 * BMUCTL_HISTORY_TIME ("yyyy-MM-ddTHH:mm:ss", local time) moves the laptop
 * time the records carry (for demos that prepare past visits).
 */
class CliHistory
{
public:
    CliHistory();
    ~CliHistory();

    static void addOption(QCommandLineParser &parser);
    /**
     * Opens the file when --history is given and records what the session's
     * model announces from then on: every poll cycle it completes and every
     * service action it ends (the commands begin and end their actions in the
     * model, as the program's pages do). role is what the visit records.
     */
    void take(const QCommandLineParser &parser, CtlSession &session, const QString &role = QStringLiteral("Partner"));
    bool enabled() const { return m_recorder != nullptr; }

    /// Laptop time as the history records it.
    static History::TimeMs now();

    /**
     * For the commands that do not poll: reads the serial number (FE40) and
     * the device clock (FE05), so that the records name their system. True
     * when history is off; false, with the reason printed and the session's
     * exit code set, when the device does not answer.
     */
    bool readIdentity(CtlSession &session);
    /// The connection is up (after readIdentity() when the command does not poll).
    void beginVisit();

    /// The pages of a log read, as the link delivered them.
    void recordLogPages(int source, const QStringList &pages);

    /// The serial number and device clock the command knows (readIdentity() or the last cycle recorded).
    QString serial() const { return m_serial; }
    QDateTime deviceClock() const { return m_deviceClock; }

    /// Ends the actions the model still holds pending, the visit, and writes what is queued.
    void finish();

private:
    void takeCycle(const CycleSnapshot &cycle);
    void takeAction(const ServiceAction &action);

    std::unique_ptr<History::HistoryRecorder> m_recorder;
    QString m_role;
    QString m_serial;
    QDateTime m_deviceClock;
    std::optional<qint64> m_clockOffset;
    SystemModel *m_model = nullptr;
    bool m_visitBegun = false;
};
