// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include "live/celloverview.h"
#include "live/celltable.h"

/**
 * The plain values the system model hands out: what is known of the
 * connected system, its poll cycles, its log rows and the service work done
 * on it. None of them holds a widget or a pointer; every one can be copied,
 * queued across threads and kept.
 */

/// Raw block map of one device: block key ("2", "64", "128", "sf_132", ...) -> hex text.
using RawBlockMap = QMap<QString, QVariant>;

/**
 * Who the connected system is. The serial number is the device's identity:
 * two readings with the same serial number come from the same BMU. It is
 * learned from block "64" of the first BMU map of a connection; the versions
 * and counts follow the maps of the poll cycle.
 */
struct DeviceIdentity
{
    QString serialNumber;    ///< product serial number; empty while unknown
    QString productType;     ///< "Product_Type": "Solvane", ..., "UNKNOWN"
    QString hardwareVersion; ///< "version_HW"
    QString bmuVersion;      ///< running BMU firmware ("BMU_version"); empty when the BMU names no image
    QString bmsVersion;      ///< running BMS firmware of the first tower read in the cycle
    QString ptVersion;       ///< parameter table version of that tower
    int towerCount = 0;      ///< towers the BMU counts

    bool isKnown() const { return !serialNumber.isEmpty(); }
    bool operator==(const DeviceIdentity &o) const
    {
        return serialNumber == o.serialNumber && productType == o.productType && hardwareVersion == o.hardwareVersion
            && bmuVersion == o.bmuVersion && bmsVersion == o.bmsVersion && ptVersion == o.ptVersion
            && towerCount == o.towerCount;
    }
    bool operator!=(const DeviceIdentity &o) const { return !(*this == o); }
};

/// One connection to the device (one TCP connection, so one device).
struct ConnectionInfo
{
    int number = 0;          ///< 1, 2, ... per model; 0: no connection was made
    QString address;         ///< "ip:port" when known
    QDateTime startedAt;
    QDateTime endedAt;       ///< invalid while the connection is open
    bool lost = false;       ///< ended because the link dropped (not closed by the program)
    DeviceIdentity identity; ///< as far as it is known when the signal is sent
};

/**
 * The system values of one BMU map as numbers, plus the named values map
 * the information page shows them from (display texts, see SystemDecoder).
 */
struct SystemValues
{
    double soc = 0;            ///< %
    double batteryVoltage = 0; ///< V ("BAT_V")
    double packVoltage = 0;    ///< V, output ("PACK_V")
    double current = 0;        ///< A, negative while charging
    double powerKw = 0;        ///< kW, without sign
    int maxCellMv = 0;
    int minCellMv = 0;
    int maxTemperature = 0;    ///< degC
    int minTemperature = 0;    ///< degC
    int moduleCount = 0;       ///< "Modules_number"
    int inverterCode = 0;      ///< "inverter_Type"
    QString systemStatus;      ///< "system_status"
    QString faultText;         ///< "event_BMU": fault names, faulty and offline towers
    int bmsUpdateProgress = 0; ///< "BMS_Update_process"
    int sfUpdateProgress = 0;  ///< "SF_Update_process"
    QMap<QString, QVariant> named; ///< the decoder's named values map after the BMU map

    /// The numbers of a named values map (missing values read as 0 or empty).
    static SystemValues fromNamed(const QMap<QString, QVariant> &named);
};

/**
 * What one tower map says, decoded once: the measurements of the tower
 * window, every cell voltage and temperature, the alarm texts, and the raw
 * map itself (for the export's realtime table).
 */
struct TowerReading
{
    int tower = 0;          ///< 1..6
    int cycle = 0;          ///< poll cycle the map came in (0: not from a counted cycle)
    int connection = 0;     ///< connection the map came on
    QDateTime readAt;       ///< when the map came
    CellTable::Summary values;
    CellOverview::Tower cells; ///< counts, voltages (mV) and temperatures (degC) in list order
    QString messageText;    ///< alarm and system fault text as the tower window shows it
    RawBlockMap raw;

    bool isValid() const { return tower > 0; }
    const QList<int> &cellVoltagesMv() const { return cells.voltages; }
    const QList<int> &temperaturesC() const { return cells.temperatures; }

    /// Decodes one raw tower map (no time, cycle or connection set).
    static TowerReading fromMap(int tower, const RawBlockMap &raw);
};

/// One tower in a completed poll cycle.
struct TowerInCycle
{
    int tower = 0;         ///< 1..6
    bool answered = false; ///< its map came in this cycle (the BMU may skip an offline tower)
    TowerReading reading;  ///< this cycle's map, or the last one before it (invalid when none came yet)
};

/**
 * One complete poll cycle: the BMU map and a map of every tower the BMU
 * asked to be read. Handed out as a whole, never changed afterwards.
 */
struct CycleSnapshot
{
    int number = 0;          ///< the link's poll cycle number
    int connection = 0;
    QDateTime completedAt;
    DeviceIdentity identity;
    SystemValues system;
    RawBlockMap bmuRaw;
    QVector<TowerInCycle> towers; ///< towers 1..identity.towerCount, in order

    bool isValid() const { return completedAt.isValid(); }
    /// Tower n (1..6) of the cycle, or nullptr when the BMU does not count it.
    const TowerInCycle *tower(int n) const
    {
        for (const TowerInCycle &t : towers) {
            if (t.tower == n)
                return &t;
        }
        return nullptr;
    }
};

/// One event log row as the logs page shows it.
struct LogRow
{
    QDateTime at;        ///< date and time of the record (invalid when the record's date is not a date)
    QString dateTime;    ///< "yyyy-MM-dd HH:mm:ss" as decoded
    int code = 0;        ///< event code
    QString description; ///< event name; empty for a code without one
    QString data;        ///< data bytes as hex pairs, each followed by a blank

    /// The four texts of the row: date-time, code, description, data.
    QStringList texts() const { return {dateTime, QString::number(code), description, data}; }
    /// A row from the decoder's four texts.
    static LogRow fromTexts(const QStringList &texts);
    /// The device's 32-byte record again (six time bytes, the code, 25 data
    /// bytes); empty when the date-time text or the code cannot be one.
    QByteArray record() const;
};

/**
 * A service action done on the device during a connection: what, when, by
 * which role, how it ended, and the values before and after where known
 * (keys such as "SOC", "SOH", "Inverter", "Ip", "Clock", "SerialNumber",
 * "Version", "File").
 */
struct ServiceAction
{
    enum class Kind {
        FirmwareUpdate,   ///< one image sent to one target
        SettingsWrite,    ///< inverter link configuration written
        SocCalibration,   ///< SOC and SOH written
        ClockSet,         ///< device clock set
        SerialNumberWrite,
        LogClearing,      ///< the device's event logs cleared
    };
    enum class Outcome {
        Pending,      ///< sent, no result yet
        Done,         ///< the device acknowledged it
        Refused,      ///< the device refused it
        TimedOut,     ///< no acknowledgement in time
        Disconnected, ///< the connection was lost first
        Failed,       ///< it could not be done (nothing sent, or replaced by a second one)
    };

    int id = 0;           ///< 1, 2, ... per model
    Kind kind = Kind::ClockSet;
    Outcome outcome = Outcome::Pending;
    QDateTime startedAt;
    QDateTime endedAt;    ///< invalid while pending
    QString role;         ///< role logged in ("Partner", "Admin"; empty for bmuctl)
    QString target;       ///< "BMU", "BMS2", a firmware name, ...; empty when the whole system
    QMap<QString, QString> before; ///< values before, where known
    QMap<QString, QString> after;  ///< values written
    QString detail;       ///< why it failed, or the device's message
    int connection = 0;
    DeviceIdentity identity; ///< the device it was done on, as known then

    static QString kindName(Kind kind);
    static QString outcomeName(Outcome outcome);

    /**
     * The update of one image: target from the image's type ("BMU", "BMS",
     * "PT"), "Image" and "Version" before (the image running, as the system
     * data names it) and after (the image sent, from the firmware folder).
     */
    static ServiceAction firmwareImage(const QString &running, const QString &sending);
};

/// What the login and setting.ini decide for the run.
struct SessionValues
{
    QString role;              ///< "Partner" or "Admin" after a login; empty before
    QString firmwareDirectory; ///< working directory + "/files" (Partner) or "/test" (Admin)
    QString deviceAddress;     ///< "rm": the address the connect field offers
    quint16 devicePort = 8080; ///< "rmPort"
    QString cloudBaseAddress;  ///< "domain" when it is an http(s) address, else the built-in one
};

Q_DECLARE_METATYPE(DeviceIdentity)
Q_DECLARE_METATYPE(ConnectionInfo)
Q_DECLARE_METATYPE(CycleSnapshot)
Q_DECLARE_METATYPE(LogRow)
Q_DECLARE_METATYPE(ServiceAction)
