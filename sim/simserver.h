// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "sim/devicemodel.h"
#include "sim/scenario.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;
class QTimer;

/// Fault injection and file options of the simulator server.
struct SimOptions
{
    bool split = false;        ///< every answer in two TCP writes, splitGapMs apart
    int splitGapMs = 30;
    int delayMs = 0;           ///< every answer this late
    int delayEvery = 0;        ///< only every Nth answer is delayMs late (0: every answer)
    int dropEvery = 0;         ///< every Nth request gets no answer (0: never)
    int corruptEvery = 0;      ///< every Nth answer has a bad CRC (0: never)
    bool refuseWrites = false; ///< every write refused with function 0x90
    int loseFirmwareAckEvery = 0; ///< every Nth firmware packet is taken but not acknowledged (0: never)
    bool ignoreFirmwareStart = false; ///< firmware start commands get no answer
    int closeAfter = 0;        ///< the connection is closed after N answers (0: never)
    bool splitBytes = false;   ///< every answer one byte per TCP write
    int joinEvery = 0;         ///< every Nth answer goes out in one write behind a copy of the answer before it
    int duplicateEvery = 0;    ///< every Nth answer is sent twice (0: never)
    int garbageEvery = 0;      ///< every Nth answer has stray bytes that look like a frame start before it
    int foreignEvery = 0;      ///< every Nth answer comes with another device's register (CRC valid)
    int longLengthEvery = 0;   ///< every Nth answer announces 32 bytes more than it carries (CRC over what it carries)
    bool corruptData = false;  ///< corruptEvery damages a data byte instead of the CRC
    int closeMidAnswerAfter = 0; ///< half of the Nth answer (counted from listen() or setOptions()) goes out, then the connection closes (0: never)
    bool mute = false;         ///< requests are taken but never answered
    bool verbose = false;      ///< one line per frame on standard error
    QString firmwareDir;       ///< where received images are written; empty = working folder
};

/**
 * Carries a DeviceModel over TCP on 127.0.0.1.
 *
 * Each connection has its own receive buffer, so requests that arrive split
 * over several reads or joined in one are taken frame by frame; a partial
 * frame that gets no further bytes within 500 ms is dropped. Answers leave
 * in request order, each after the configured delay, and with split on in
 * two writes. A new connection starts a new device session (locked again).
 * The model's time is the time since listen().
 */
class SimServer : public QObject
{
    Q_OBJECT

public:
    SimServer(const Scenario &scenario, const SimOptions &options, const QDateTime &startClock = QDateTime(),
              QObject *parent = nullptr);
    ~SimServer() override;

    /// Listens on 127.0.0.1:port (0 picks a free port); false with *error on failure.
    bool listen(quint16 port, QString *error = nullptr);
    quint16 port() const;
    DeviceModel &model() { return m_model; }
    const SimOptions &options() const { return m_options; }
    /// Switches faults on or off while connections stay up (the counters go on).
    void setOptions(const SimOptions &options);

signals:
    void clientConnected();
    void clientDisconnected();
    /// A complete request frame was taken from a connection's buffer.
    void requestReceived(const QByteArray &request);
    /// The device produced an answer, before any fault touched it.
    void answerProduced(const QByteArray &answer);
    /// The last byte of an answer was written.
    void answerSent(const QByteArray &answer);
    /// A received firmware image was written to this file.
    void firmwareSaved(const QString &path);

private:
    struct Chunk
    {
        qint64 due = 0;
        QByteArray bytes;
        QByteArray answer;  ///< set on the last chunk of an answer
        bool closeAfter = false; ///< the connection closes after this chunk
    };
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        QByteArray buffer;
        QTimer *staleTimer = nullptr;
        QTimer *sendTimer = nullptr;
        QList<Chunk> queue;
        qint64 lastDue = 0;
        int answers = 0;
        bool closing = false;
        QByteArray lastAnswer; ///< the answer before, for joinEvery
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void onDisconnected(QTcpSocket *socket);
    void processRequest(QTcpSocket *socket, const QByteArray &request);
    void queueAnswer(QTcpSocket *socket, QByteArray answer);
    void sendDue(QTcpSocket *socket);
    void saveImages();

    DeviceModel m_model;
    SimOptions m_options;
    QTcpServer *m_server = nullptr;
    QElapsedTimer m_uptime;
    QHash<QTcpSocket *, Connection> m_connections;
    qint64 m_requests = 0;
    qint64 m_answers = 0;
    qint64 m_answersBeforeOptions = 0; ///< answers before the last setOptions()
};

/// Takes the next complete request frame out of a buffer: a read is 10 bytes, a
/// write 8 + length + 2. Bytes that cannot start a frame, and frames whose CRC
/// fails, are skipped byte by byte. Returns false when more bytes are needed.
bool takeRequestFrame(QByteArray &buffer, QByteArray *frame);
