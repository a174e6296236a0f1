// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "sim/scenario.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QVector>

/**
 * The simulated BMU with its towers: answers request frames with answer frames.
 *
 * The model is a pure function of the scenario, the requests it has seen
 * and the time it is given: it never reads the wall clock. Time starts at
 * 0 ms (the device clock then shows the start clock) and moves only through
 * advance() or setElapsed(), so tests drive it directly and get the same
 * bytes every time.
 *
 * Frames (all multi-byte header fields big-endian, CRC-16/MODBUS low byte
 * first): a read (function 03, 10 bytes) is answered with the header echoed,
 * the length field set to the data that follows, the data and the CRC; a
 * write (function 10) is acknowledged with its 8-byte header echoed plus CRC,
 * or refused with the same header under function 0x90. Requests with a bad
 * CRC, reads of registers the device does not have and frames of towers that
 * are not fitted get no answer. A scrambling device XORs the data of every
 * read answer with 0x6C and takes the data of every write XORed with 0x3B.
 */
class DeviceModel
{
public:
    /// A firmware image received completely through a start command and its packets.
    struct ReceivedImage
    {
        QString target;     ///< "BMU", "BMS1".."BMS6" or "LCD"
        QString imageType;  ///< "UA", "UB", "SA", "SB", "PT", "LCD" or "type%1"
        int versionMajor = 0;
        int versionMinor = 0;
        QDateTime time;     ///< device clock when the last packet arrived
        QByteArray data;
    };

    /// Live values of one tower at the current time.
    struct TowerLive
    {
        double currentA = 0;
        double soc = 0;
        double soh = 0;
        QVector<int> cellsMv;
        QVector<int> temperaturesC;
        int maxCell = 0;      ///< index of the highest cell
        int minCell = 0;
        int maxSensor = 0;
        int minSensor = 0;
        double batteryV = 0;
        double packV = 0;
        int state = 0;        ///< 1 standby, 2 active, 3 fault
    };

    /// startClock: the device clock at time 0; invalid = the scenario's clock,
    /// and if that is invalid too, 2024-06-01 12:00:00 UTC.
    explicit DeviceModel(const Scenario &scenario, const QDateTime &startClock = QDateTime());

    /// Answers one request frame: no, one or (never more than one today) answer frames.
    QList<QByteArray> handle(const QByteArray &request);

    void advance(qint64 ms) { m_elapsedMs += ms; }
    void setElapsed(qint64 ms) { m_elapsedMs = ms; }
    qint64 elapsed() const { return m_elapsedMs; }
    /// The device clock (start clock + elapsed time, or what the last clock write set).
    QDateTime clock() const;

    /// A new connection: the device is locked again and the log cursors start from the newest record.
    void startSession();
    bool isUnlocked() const { return m_unlocked; }
    /// Refuse every write with function 0x90 (fault injection).
    void setRefuseWrites(bool refuse) { m_refuseWrites = refuse; }
    /// Every Nth firmware packet (counted over the model's life) is taken but
    /// its acknowledgement is lost (0: never).
    void setLoseFirmwareAckEvery(int n) { m_loseFirmwareAckEvery = n; }
    /// Firmware start commands get no answer and start nothing.
    void setIgnoreFirmwareStart(bool ignore) { m_ignoreFirmwareStart = ignore; }
    /// Short answers (pages) keep the asked length in their header, as some devices do.
    void setEchoRequestedLength(bool echo) { m_scenario.echoRequestedLength = echo; }

    const Scenario &scenario() const { return m_scenario; }
    int towerCount() const { return m_scenario.towers.size(); }

    /// The data a read of this register would carry, unscrambled; *known = false when it gets no answer.
    QByteArray readData(quint8 high, quint8 low, quint16 sequence, quint16 length, bool *known);

    /// The log of a source (0 = BMU, 1..6 = tower), oldest record first.
    QList<QByteArray> logRecords(int source);
    QByteArray inverterConfig() const { return m_inverterConfig; }
    QString serialNumber() const { return m_serialNumber; }
    TowerLive towerLive(int tower) const;
    /// Images received since the last call.
    QList<ReceivedImage> takeReceivedImages();

private:
    struct Transfer
    {
        bool active = false;
        QString target;
        int type = 0;
        int major = 0;
        int minor = 0;
        int count = 0;
        QMap<int, QByteArray> packets;
    };

    double seconds() const { return m_elapsedMs / 1000.0; }
    double towerCurrent(int tower) const;
    double towerCharge(int tower) const;    ///< ampere-seconds moved since time 0
    bool towerCarriesCurrent(int tower) const;

    QByteArray bmuBlock(quint8 low);
    QByteArray towerBlock(int tower, quint8 low, quint16 sequence, quint16 length, bool *known);
    QByteArray bmuRecords() const;
    QByteArray towerRecords(int tower) const;
    QByteArray productInformation() const;
    QByteArray logPage(int source, int records);

    bool write(quint8 high, quint8 low, quint16 sequence, const QByteArray &data);
    bool startTransfer(quint8 high, const QByteArray &data);
    bool receivePacket(quint8 high, quint16 sequence, const QByteArray &data);
    void finishTransfer(quint8 high);
    void ensureLogs();
    void appendLog(int source, int code, const QByteArray &data);

    Scenario m_scenario;
    QDateTime m_startClock;
    qint64 m_elapsedMs = 0;
    QDateTime m_clockBase;        ///< clock set by a write, valid at m_clockBaseMs
    qint64 m_clockBaseMs = 0;
    bool m_unlocked = false;
    bool m_refuseWrites = false;
    int m_loseFirmwareAckEvery = 0;
    bool m_ignoreFirmwareStart = false;
    qint64 m_firmwarePackets = 0;   ///< firmware packets received, for the lost acknowledgements
    QString m_serialNumber;
    QByteArray m_inverterConfig;
    QVector<double> m_socBase;
    QVector<double> m_soh;
    int m_driftCell = -1;             ///< tower 1's cell that drifts low as the system ages
    QVector<SimVersion> m_towerVersionA;
    QVector<SimVersion> m_towerVersionB;
    SimVersion m_bmuVersionA;
    SimVersion m_bmuVersionB;
    bool m_logsReady = false;
    QVector<QList<QByteArray>> m_logs;  ///< per source, oldest first
    QVector<int> m_logCursor;           ///< next record (exclusive) to serve, -1 = newest
    QMap<quint8, Transfer> m_transfers;
    QMap<quint8, int> m_finishedCounts; ///< packet count of the last image completed per register high
    QList<ReceivedImage> m_images;
};
