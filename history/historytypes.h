// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <limits>
#include <optional>

/**
 * The plain values the site history stores and hands back. Nothing here
 * knows SQLite or the link: the recorder is fed these structs (built from a
 * poll cycle's raw block maps by History::snapshotFromMaps(), or later by the
 * system model), and the queries answer with them.
 *
 * Times: a laptop time is milliseconds since 1970-01-01 00:00 UTC
 * (QDateTime::currentMSecsSinceEpoch()). A device time (the BMU clock, the
 * time stamps of log records) has no time zone: it is kept as the wall-clock
 * fields read as UTC.
 *
 * Scaled device values stay integers as the device sends them: a field
 * named ...Tenths is the value times 10 (SOC 64.3 % is 643).
 */
namespace History {

/// Milliseconds since 1970-01-01 00:00 UTC of the laptop clock.
using TimeMs = qint64;

/// The towers a system can have (BMS1..BMS6).
constexpr int kMaxTowers = 6;

/// The values of one tower in one poll cycle.
struct TowerValues
{
    int number = 0;            ///< 1..6
    int state = 0;             ///< block "2" data byte 0 (1 standby, 2 active, 3 fault)
    int socTenths = 0;         ///< record "132" bytes 0-1
    int sohTenths = 0;         ///< record "132" bytes 2-3
    int voltageTenths = 0;     ///< pack (output) voltage, record "133" bytes 4-5
    int batteryVoltageTenths = 0; ///< sum of the cells, record "131" bytes 4-5
    int currentTenths = 0;     ///< signed, record "132" bytes 4-5
    int maxCellMv = 0;         ///< record "133" bytes 0-1
    int minCellMv = 0;         ///< record "133" bytes 2-3
    int maxTempC = 0;          ///< record "130" byte 4, signed
    int minTempC = 0;          ///< record "130" byte 5, signed
    int cellsPerModule = 0;    ///< block "3" data byte 3
    int sensorsPerModule = 0;  ///< block "3" data byte 4
    int modules = 0;           ///< block "3" data byte 5
    QVector<qint16> cellsMv;   ///< cell j of module m at m * cellsPerModule + j
    QVector<qint8> temperaturesC; ///< sensor k of module m at m * sensorsPerModule + k
};

/// The system values of one poll cycle (the BMU map).
struct SystemValues
{
    int state = -1;            ///< system state code, record "128" byte 6 (-1 unknown)
    int towers = 0;            ///< parallel tower count of BMU block "2"
    int socTenths = 0;         ///< record "132" bytes 0-1
    int sohTenths = 0;         ///< record "132" bytes 2-3
    int voltageTenths = 0;     ///< pack voltage, record "130" bytes 2-3
    int batteryVoltageTenths = 0; ///< record "130" bytes 0-1
    int currentTenths = 0;     ///< signed, record "130" bytes 4-5
    int maxCellMv = 0;         ///< record "131" bytes 0-1
    int minCellMv = 0;         ///< record "131" bytes 2-3
    int maxTempC = 0;          ///< record "134" byte 0, signed
    int minTempC = 0;          ///< record "134" byte 1, signed
    quint64 faultBits = 0;     ///< the 48-bit BMU fault field, record "128" bytes 0..5
    quint32 faultTowers = 0;   ///< towers with a fault, record "141" bytes 0..3
    quint32 offlineTowers = 0; ///< record "142" bytes 4-5 and "143" bytes 4-5
};

/// One complete poll cycle as the history keeps it.
struct Snapshot
{
    TimeMs time = 0;           ///< laptop time the cycle completed
    QString serial;            ///< product serial number the cycle came from
    /// The BMU clock of the cycle (block "5"); invalid when not read.
    QDateTime deviceClock;
    SystemValues system;
    QVector<TowerValues> towers; ///< the towers read in this cycle, any order
    /// Running firmware: "BMU" -> "3.16A", "BMS1" -> "1.21A", "PT1" -> "12.0", ...
    QMap<QString, QString> firmware;
};

/// One log record as read from the device.
struct EventRecord
{
    int source = 0;            ///< 0 the BMU log, 1..6 the log of a tower
    QByteArray record;         ///< the 32 bytes: time (6), code, 25 data bytes
};

/// The service actions the history records.
enum class ActionKind {
    FirmwareUpdate,  ///< "firmware": target, versions before and after
    SettingsWrite,   ///< "settings": the inverter link configuration
    SocCalibration,  ///< "soc": SOC and SOH written
    ClockSet,        ///< "clock": the device clock set
    SerialWrite,     ///< "serial": the product serial number written
    LogClear,        ///< "clear-logs": the event logs cleared
};
/// The stored name of a kind ("firmware", "settings", ...).
QString actionKindName(ActionKind kind);
/// The kind of a stored name; nullopt for an unknown name.
std::optional<ActionKind> actionKindFromName(const QString &name);

/// How an action ended.
enum class Outcome {
    Done,      ///< "done": the device acknowledged it
    Failed,    ///< "failed": the procedure reported a failure
    Refused,   ///< "refused": the device refused the write
    NoAnswer,  ///< "no answer": the device did not answer in time
};
QString outcomeName(Outcome outcome);

/// One service action.
struct Action
{
    TimeMs time = 0;
    QString serial;            ///< the system it was done on
    ActionKind kind = ActionKind::SettingsWrite;
    QString target;            ///< "BMU", "BMS", "PT", "All", a tower, or empty
    QString before;            ///< value(s) before, as text; empty when not known
    QString after;             ///< value(s) written or reached
    Outcome outcome = Outcome::Done;
    QString detail;            ///< the device's or the procedure's words
    QString role;              ///< "Partner" or "Admin"
};

/// What is known when a connection starts.
struct VisitStart
{
    QString serial;            ///< product serial number (empty or unreadable: a stand-in site)
    QString role;              ///< "Partner" or "Admin"
    QString program;           ///< "bmutool 2.1.1", "bmuctl 2.1.1"
    TimeMs started = 0;
    /// Device clock minus laptop clock, ms, when known.
    std::optional<qint64> clockOffsetMs;
};

// --- what the queries answer --------------------------------------------------------

struct SiteInfo
{
    qint64 id = 0;
    QString serial;            ///< empty for a stand-in
    bool standIn = false;
    QString label;
    TimeMs firstSeen = 0;
    TimeMs lastSeen = 0;       ///< end of the latest visit (its last cycle when it was cut short)
    int towers = 0;            ///< towers of the latest cycle recorded
    int visits = 0;
    /// What to call the site: the label, else the serial, else the stand-in's name.
    QString displayName() const;
};

struct VisitInfo
{
    qint64 id = 0;
    qint64 siteId = 0;
    TimeMs started = 0;
    TimeMs ended = 0;          ///< the last thing recorded when the visit was not closed
    bool closed = false;       ///< ended by the program, not cut short
    QString role;
    QString program;
    std::optional<qint64> clockOffsetMs;
    int snapshots = 0;
    int events = 0;            ///< events first read in this visit
    int actions = 0;
    QString uid;               ///< the visit's identity in every copy of the history (a UUID)
    QString laptop;            ///< host name of the laptop that recorded it
    QString user;              ///< login name of the user who recorded it
    bool pulled = false;       ///< recorded by another laptop and brought in from the team's server
};

/// The series a trend can show.
enum class Series { Soc, Voltage, Current, MaxTemp, CellSpread, MaxCell, MinCell };
/// "soc", "voltage", "current", "maxtemp", "cellspread", "maxcell", "mincell".
QString seriesName(Series series);
std::optional<Series> seriesFromName(const QString &name);
/// The unit of a series: "%", "V", "A", "°C", "mV".
QString seriesUnit(Series series);

struct TrendQuery
{
    qint64 siteId = 0;
    Series series = Series::Soc;
    int tower = 0;             ///< 0 the system values, 1..6 a tower
    TimeMs from = std::numeric_limits<qint64>::min();
    TimeMs to = std::numeric_limits<qint64>::max();
    int points = 2000;         ///< at most this many points; 0 = every stored point
};

struct TrendPoint
{
    TimeMs time = 0;
    double value = 0;
    bool operator==(const TrendPoint &o) const { return time == o.time && value == o.value; }
};

struct EventQuery
{
    qint64 siteId = 0;
    int source = -1;           ///< -1 every source
    int code = -1;             ///< -1 every code
    /// Device time range, inclusive; invalid = open.
    QDateTime from;
    QDateTime to;
    int limit = 0;             ///< 0 = no limit
};

struct EventInfo
{
    qint64 id = 0;
    int source = 0;
    QDateTime time;            ///< device time; invalid when the record's date is not a date
    int code = 0;
    QByteArray record;         ///< the 32 bytes as read
    qint64 visitId = 0;        ///< the visit that read it first
    /// The four row texts of the logs table: date-time, code, description, data.
    QStringList row() const;
    /// The detail texts of the record (BMU or tower decoder).
    QStringList detail() const;
};

struct ActionInfo
{
    qint64 id = 0;
    qint64 visitId = 0;
    TimeMs time = 0;
    ActionKind kind = ActionKind::SettingsWrite;
    QString target;
    QString before;
    QString after;
    QString outcome;
    QString detail;
    QString role;
};

/// "Since the last visit": what changed between two site visits.
struct SinceLast
{
    /// A value then (at the end of the last visit) and now (the latest cycle).
    struct Change
    {
        std::optional<double> then;
        std::optional<double> now;
        std::optional<double> change() const
        {
            return then && now ? std::optional<double>(*now - *then) : std::nullopt;
        }
    };
    /// The lowest cell of a tower: where it sits and its voltage.
    struct Cell
    {
        int index = -1;        ///< list index m * a + j; -1 unknown
        int module = 0;        ///< from 1
        int cell = 0;          ///< within its module, from 1
        int mv = 0;
    };
    struct Tower
    {
        int number = 0;
        Change soh;            ///< %
        Change cellSpread;     ///< mV, highest minus lowest cell
        std::optional<Cell> weakestThen;
        std::optional<Cell> weakestNow;
    };
    struct Firmware
    {
        QString component;     ///< "BMU", "BMS1", "PT1", ...
        QString then;
        QString now;
    };
    struct EventCount
    {
        int source = 0;
        int code = 0;
        QString description;
        int since = 0;         ///< stored events after the last visit
        int before = 0;        ///< stored events up to the last visit
        double perDaySince = 0;
        double perDayBefore = 0;
        bool isNew = false;    ///< never seen up to the last visit
    };

    qint64 siteId = 0;
    /// The visits (connections) of the site visit before the latest one; empty when there was none.
    QList<VisitInfo> lastVisit;
    /// The visits of the latest site visit.
    QList<VisitInfo> currentVisit;
    QList<Tower> towers;
    QList<Firmware> firmware;   ///< components whose version differs
    QList<EventCount> events;   ///< codes new or more frequent since the last visit
    QList<ActionInfo> lastActions; ///< the actions done at the last visit
};

} // namespace History
