// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

#include "findings/findings.h"
#include "history/historytypes.h"
#include "report/reportdata.h"

namespace History {
class HistoryStore;
}

/**
 * Gathers what a service report shows from one polled cycle, the link's
 * counters, the firmware folder, the log records read and the site history
 * (optional), and works out the findings over it.
 */
namespace Report {

struct CollectInput
{
    History::Snapshot cycle;                      ///< the last complete poll cycle
    QList<Findings::TowerPresence> presence;      ///< towers answered over the cycles polled
    std::optional<Findings::LinkCounters> link;
    std::optional<qint64> clockOffsetMs;          ///< device minus laptop clock
    QString productCode;                          ///< "D71", "D72" or empty
    QStringList firmwareFiles;                    ///< base names in the firmware folder
    QString firmwareFolder;
    QVector<History::EventRecord> readEvents;     ///< log records read in this visit
    History::HistoryStore *store = nullptr;       ///< an open site history, or null
    QString role;
    QString program;
    qint64 visitStartMs = 0;                      ///< laptop time the visit began
    qint64 nowMs = 0;                             ///< laptop time of the report
    Findings::Thresholds thresholds;
    QStringList notes;                            ///< carried into the report
    int trendPoints = 600;                        ///< points per trend series; 0: no trends (the live findings)
    /// Running firmware at the start of this visit when the caller knows it (else the history's first visit).
    std::optional<QMap<QString, QString>> firmwareAtStart;
    /**
     * The actions of this visit (time, what, target, before, after, outcome)
     * when the caller holds them (the system model); else they come from the
     * history's visits of this stay.
     */
    std::optional<QList<QStringList>> actions;
};

/// The report data and (when inputs is given) the findings' inputs.
ReportData collect(const CollectInput &in, Findings::FindingInputs *inputs = nullptr);

/// Findings' tower from a recorded tower.
Findings::TowerCells towerCells(const History::TowerValues &t);

/// Device wall-clock time (UTC fields) of a laptop time, with the device's offset.
QDateTime deviceTimeOf(qint64 laptopMs, qint64 offsetMs);

} // namespace Report
