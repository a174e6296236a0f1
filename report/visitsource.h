// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

#include "findings/findinginputs.h"
#include "history/historytypes.h"
#include "report/reportcollect.h"

class SystemModel;
struct CycleSnapshot;
struct LogRow;
struct ServiceAction;

namespace Report {

/**
 * What the findings and the service report take from the data owner: it
 * follows a SystemModel and hands out a CollectInput made of the model's
 * last complete cycle, the log rows read on this visit, the service actions
 * done, the towers' presence over the recent cycles, the clock offset and
 * the link's counters. The program and `bmuctl report` fill their reports
 * through it, so both see the same visit in the same way.
 *
 * A visit here is the stay with one device: it begins with the first
 * complete cycle of that device and ends when the model says another device
 * came (deviceChanged()). Presence is counted over the last kPresenceCycles
 * cycles, so a tower that was skipped once an hour ago is not reported for
 * the rest of the day.
 *
 * It reads the model only when asked (input()) and on the model's signals;
 * it never holds a widget. changed() tells when new inputs are there (a
 * complete cycle, log rows, an action ended, another device).
 */
class VisitSource : public QObject
{
    Q_OBJECT

public:
    /// Cycles over which the presence of each tower is counted.
    static constexpr int kPresenceCycles = 30;

    explicit VisitSource(const SystemModel *model, QObject *parent = nullptr);

    /**
     * Where the link's counters come from (the engine's health, counted
     * since the engine began); without one the report has none. The report
     * gets what was counted since this visit began.
     */
    void setLinkCounters(std::function<std::optional<Findings::LinkCounters>()> counters)
    {
        m_linkCounters = std::move(counters);
    }

    /// True once a complete cycle of the device is held.
    bool hasCycle() const;
    /// Laptop time (ms) the visit began: the first complete cycle, or the connection that brought it.
    qint64 visitStartMs() const { return m_visitStartMs; }

    /**
     * The inputs of this visit: cycle, presence, link counters, clock offset,
     * the log rows as records, the actions, the firmware at the start of the
     * visit. The caller adds the site history, thresholds, firmware folder,
     * role, program and time of the report.
     */
    CollectInput input() const;

    // The conversions, public for bmuctl and the tests.
    /// The history's snapshot of a model cycle (the towers that answered in it).
    static History::Snapshot snapshotOf(const CycleSnapshot &cycle);
    /// The 32-byte record a decoded log row came from; empty when its texts cannot be one.
    static QByteArray recordOf(const LogRow &row);
    /// One action as the report lists it: time, what, target, before, after, outcome.
    static QStringList actionRow(const ServiceAction &action);

signals:
    void changed();

private:
    void takeCycle(const CycleSnapshot &cycle);
    void reset();

    const SystemModel *m_model;
    std::function<std::optional<Findings::LinkCounters>()> m_linkCounters;
    qint64 m_visitStartMs = 0;
    std::optional<QMap<QString, QString>> m_firmwareAtStart;
    std::optional<Findings::LinkCounters> m_linkAtStart;      ///< the counters when the visit began
    std::optional<Findings::LinkCounters> m_linkAtConnection; ///< the counters when the last connection began
    QList<QMap<int, bool>> m_recent; ///< per recent cycle: tower -> answered
};

} // namespace Report
