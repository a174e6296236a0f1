// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QtGlobal>

/**
 * What the simulated storage system is made of: the BMU, its towers, the
 * device's handshake behaviour and how the live values move. A scenario is
 * read from a JSON file (format in docs/simulator.md); every field has a
 * default, so "{}" is a valid one-tower scenario.
 */
struct SimVersion
{
    int major = 1;
    int minor = 0;
};

struct TowerScenario
{
    int cellsPerModule = 16;      ///< cells per module (block "3" byte 3)
    int sensorsPerModule = 4;     ///< temperature sensors per module (block "3" byte 4)
    int modules = 4;              ///< modules in the tower (block "3" byte 5)
    int moduleType = 1;           ///< block "3" byte 0, also in the parameter table block "9"
    int mcuType = 5;              ///< BMS hardware (MCU) type
    double capacityAh = 100.0;
    double soc = 60.0;            ///< SOC at the start, percent
    double soh = 98.0;            ///< percent
    double currentShare = 1.0;    ///< share of the system current, 1.0 = equal share
    double temperatureOffsetC = 0.0;
    SimVersion versionA{1, 21};
    SimVersion versionB{1, 20};
    int runningBank = 1;          ///< 1 = image A, 2 = image B
    int ptVersion = 12;           ///< parameter table version (block "9" bytes 0-1)
    QString serialNumber;         ///< empty: derived from the BMU serial number
    QList<QByteArray> alarms;     ///< 6-byte alarm records of block "15"
    quint32 systemFaults = 0;     ///< bits of register 0x84 ("sf_132")
    bool fault = false;           ///< reported in the BMU fault tower mask; carries no current
    bool skipped = false;         ///< masked out of the tower read (offline mask); carries no current
    bool skipSystemFaultRead = false; ///< its register 0x84 is not read (secondary mask)
    int highCell = -1;            ///< index of a cell that drifts high (-1: none)
    int highCellOffsetMv = 0;
};

struct Scenario
{
    QString name = QStringLiteral("default");
    QString description;
    quint32 seed = 1;
    QDateTime clock;              ///< device clock at start; invalid = the server's start time

    // Handshake behaviour
    bool scrambling = false;      ///< read data XOR 0x6C, write data XOR 0x3B
    bool confirmUnlock = true;    ///< false: FE09 never shows the confirmation word
    bool echoRequestedLength = false; ///< short pages keep the asked length in their header

    // BMU
    int productType = 1;          ///< block "2" byte 0
    int bmuMcuType = 3;           ///< block "2" byte 1
    int hardwareVersion = 2;      ///< block "2" byte 2
    int bmuModuleType = 1;        ///< block "3" byte 0
    SimVersion bmuVersionA{3, 16};
    SimVersion bmuVersionB{3, 15};
    int bmuRunningBank = 1;
    QString serialNumber = QStringLiteral("SIM2024BMU000001");
    int systemState = -1;         ///< fixed state code, or -1 to follow the current
    quint64 faultBits = 0;        ///< 48-bit BMU fault field (record "128")

    // Inverter link configuration (FE46)
    int inverterCode = 3;
    int inverterPort = 502;
    QString inverterIp = QStringLiteral("192.168.12.131");
    QString inverterMask = QStringLiteral("255.255.255.0");
    QString inverterGateway = QStringLiteral("192.168.12.1");

    // Motion of the live values
    double currentAmplitudeA = 40.0;  ///< peak system current; the sign changes every half period
    double currentPeriodS = 1800.0;
    double ambientC = 24.0;
    double temperatureSwingC = 3.0;
    double temperaturePeriodS = 3600.0;

    // Event logs
    int logDays = 120;

    /// Days the system has aged past its scenario (bmusim --age-days): the
    /// device clock is that much later, the logs go on for those days (the
    /// records of the days before stay the same), SOH has fallen and one cell
    /// has drifted low. See agedSohPercent() and driftCell().
    int ageDays = 0;

    QList<TowerScenario> towers;

    /// Parses a scenario; on failure returns false and sets *error.
    static bool fromJson(const QByteArray &json, Scenario *out, QString *error);
    /// Reads and parses a scenario file.
    static bool fromFile(const QString &path, Scenario *out, QString *error);

    /// SOH of tower index t after `days` of ageing: it falls by 0.008 % a day
    /// for the first tower and 0.002 % a day more for each further one.
    double agedSohPercent(int tower, double days) const;
    /// The cell (list index in tower index 0) that drifts low as the system ages.
    int driftCell() const;
    /// How far the drifting cell has fallen after `days`, mV (0.8 mV a day).
    static double driftMv(double days) { return days > 0 ? 0.8 * days : 0.0; }
};
