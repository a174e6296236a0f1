// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>

#include "findings/findinginputs.h"

/**
 * Findings: what matters in the state of a system, said in plain words with
 * the evidence, worked out by pure functions over FindingInputs.
 */
namespace Findings {

enum class Severity {
    Info,  ///< "info": good to know
    Check, ///< "check": look at it at this visit
    Act,   ///< "act": something must be done
};
/// "info", "check", "act".
QString severityName(Severity s);

/// One piece of evidence: a label and its value ("BMS2 module 3 cell 5", "3187 mV").
struct Evidence
{
    QString label;
    QString value;
};

struct Finding
{
    QString rule;          ///< stable key of the rule ("cell-spread", "cell-drift", ...)
    Severity severity = Severity::Info;
    QString title;         ///< one line
    QString explanation;   ///< plain words
    QString action;        ///< what to do
    QList<Evidence> evidence;
    int tower = 0;         ///< the tower it is about (1..6), 0 the system
    QList<int> cells;      ///< list indexes of the cells it is about (in that tower)
    int eventSource = -1;  ///< the event log it is about, -1 none
    int eventCode = -1;    ///< the event code it is about, -1 none
};

/**
 * The thresholds of the rules, group [findings] of setting.ini. Defaults are
 * the member initialisers; README lists them.
 */
struct Thresholds
{
    int cellSpreadCheckMv = 50;     ///< cellSpreadCheckMv
    int cellSpreadActMv = 100;      ///< cellSpreadActMv
    int tempSpreadCheckC = 8;       ///< tempSpreadCheckC
    int tempSpreadActC = 15;        ///< tempSpreadActC
    double socDeviationPercent = 10;///< socDeviationPercent: a tower's SOC from the others' mean
    double sohDeviationPercent = 5; ///< sohDeviationPercent
    int weakestVisits = 3;          ///< weakestVisits: visits a cell was the weakest of its tower
    int driftVisits = 3;            ///< driftVisits: visits over which the gap grew at every step
    int driftMinMv = 10;            ///< driftMinMv: least growth of the gap over those visits
    double sohDropPercent = 1.0;    ///< sohDropPercent: SOH fallen since the last visit
    int recurCount = 5;             ///< recurCount: same code this many times ...
    int recurDays = 30;             ///< recurDays: ... within this many days
    int linkTimeouts = 5;           ///< linkTimeouts
    int linkCrcErrors = 5;          ///< linkCrcErrors
    int clockOffsetSeconds = 300;   ///< clockOffsetSeconds
    /// Codes that are routine records, not events (routineBmuCodes, routineTowerCodes).
    QSet<int> routineBmuCodes{3, 4, 32, 37, 38, 46, 64, 65, 66, 67};
    QSet<int> routineTowerCodes{1, 5, 7, 8, 9, 10, 11, 12};

    /**
     * Reads group [findings] of the INI file at path. A missing key keeps
     * its default; a value that cannot be used (not a number, out of range,
     * act below check) keeps the default and adds a sentence to *problems.
     */
    static Thresholds read(const QString &path, QStringList *problems);
    /// The keys, defaults and meanings (for the README table and --help).
    static QList<QStringList> documentation();
};

/// Every finding of the inputs, the most severe first (act, check, info), then by rule order.
QList<Finding> evaluate(const FindingInputs &in, const Thresholds &t = Thresholds());

// The rules one by one (evaluate() runs them all).
QList<Finding> cellSpread(const FindingInputs &in, const Thresholds &t);
QList<Finding> temperatureSpread(const FindingInputs &in, const Thresholds &t);
QList<Finding> towerOutliers(const FindingInputs &in, const Thresholds &t);
QList<Finding> weakCells(const FindingInputs &in, const Thresholds &t);
QList<Finding> sohDrop(const FindingInputs &in, const Thresholds &t);
QList<Finding> eventCodes(const FindingInputs &in, const Thresholds &t);
QList<Finding> towerPresence(const FindingInputs &in, const Thresholds &t);
QList<Finding> linkHealth(const FindingInputs &in, const Thresholds &t);
QList<Finding> deviceClock(const FindingInputs &in, const Thresholds &t);
QList<Finding> firmware(const FindingInputs &in, const Thresholds &t);

/// "BMS2 module 3, cell 5" for list index i of a tower with a cells per module.
QString cellName(int tower, int index, int cellsPerModule);
/// "1 h 02 min", "45 s", "3 days 4 h": a duration in words.
QString durationText(qint64 ms);

} // namespace Findings

Q_DECLARE_METATYPE(Findings::Finding)
