// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDate>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVector>

#include "link/blocks.h"
#include "link/frame.h"
#include "link/function.h"

class QTcpSocket;

/**
 * The device link: the one TCP connection to the BMU and every request chain
 * that runs over it.
 *
 * Chains. Each exchange is a chain of requests in which the handler of one
 * answer sends the next request: the connection handshake, the poll cycle,
 * a log read, the configuration read and write, the product information,
 * SOC read and calibration, the clock, the serial number, clearing the logs,
 * the firmware transfer, and frames typed by the user. Every run of a chain
 * ends exactly once, with its answer, its time-out or the lost connection,
 * and says so through chainEnded(). Late answers after that are dropped.
 *
 * Answers. Received bytes are split into frames (Frame::StreamDecoder). A
 * frame is taken only as the answer of a request that is outstanding: its
 * header echoes the request's function, register and sequence (a firmware
 * packet is matched by its register only: the device's echoed sequence says
 * which packet comes next), and it arrived in a read after the request went
 * out. Anything else is dropped and counted (health().unexpectedAnswers).
 * A request without an answer within Timings::operationWatchMs is asked
 * again, up to kAnswerResends times, before its chain is given up.
 *
 * Mode. The response timer serves the handshake, the poll period and the
 * firmware transfer; mode() tells which (Mode, numbered as the device link
 * always numbered them).
 *
 * The engine has no widgets. Everything the user must see leaves through
 * signals: messageRequested() for the message box (connect it queued: a box
 * must never hold a frame half-handled), monitorReceived() for the
 * monitoring text box, linkConnected()/linkDisconnected()/connectFinished()
 * for the connect button and the address field. frameWritten() shows every
 * frame sent. Tests and benchmarks reach its inner state (and feed it bytes
 * without a socket) through LinkEngineTestAccess (link/linkengine_testaccess.h).
 *
 * All state of one connection (scrambling, handshake counter, poll cycle,
 * log read, firmware transfer) lives in the engine: several engines run side
 * by side in one process. All time lengths come from Timings::current().
 */
class LinkEngine : public QObject
{
    Q_OBJECT

public:
    /// What the response timer does when it fires.
    enum class Mode {
        Idle = 0,              ///< nothing: the timer stops
        UnlockReread = 1,      ///< read the handshake register again after an unlock write
        Polling = 2,           ///< start the next poll cycle every poll period
        FirmwareFinishing = 3, ///< last packet acknowledged: report success
        FirmwarePacket = 4,    ///< a packet is outstanding: resend it or give up
        FirmwareStarting = 5,  ///< transfer started: send the start command
    };
    Q_ENUM(Mode)

    /// The request chains.
    enum class Chain {
        Handshake,
        PollCycle,
        LogRead,
        ConfigRead,
        ConfigWrite,
        ProductInfo,
        SocRead,
        SocWrite,
        Clock,
        SerialNumber,
        ClearLogs,
        FirmwareTransfer,
        Custom, ///< a frame typed by the user, or any other frame
    };
    Q_ENUM(Chain)

    /// How a chain ended.
    enum class Outcome {
        Done,         ///< its last answer came
        TimedOut,     ///< an answer did not come, also after the resends
        Disconnected, ///< the connection was lost
        Refused,      ///< the device refused a write (function 90)
        Replaced,     ///< a new run of the same chain started first
        Stopped,      ///< the caller stopped it (live data switched off)
        Failed,       ///< it could not start (a firmware list without packets)
    };
    Q_ENUM(Outcome)

    /// Marker that ends a log read on logs_data_From_TCP.
    static const QString kLogsDoneMarker;
    /**
     * Reason of signal_update_done(false, …) when the connection was lost
     * after the last packet had been acknowledged, in the wait before the
     * transfer counts as done: the device holds the whole image, but whether
     * it took it is not known.
     */
    static const QString kFirmwareAnswerLost;

    // Protocol limits.
    static constexpr int kStartCommandRepeats = 5;  ///< start command repeated after the first sending
    static constexpr int kPacketMisses = 6;         ///< missing packet acknowledgements before the transfer fails
    static constexpr int kUnlockWrites = 2;         ///< unlock words written before polling starts anyway
    static constexpr int kHandshakeAnswerLimit = 5; ///< handshake counter from which answers only adjust scrambling
    static constexpr int kAnswerResends = 2;        ///< a request asked again this often before its chain gives up
    static constexpr int kLogRestarts = 3;          ///< a log read resumes this often in a row without a new record
    /// Largest data length of an answer the device sends (tower alarms: 512).
    static constexpr int kMaxAnswerLength = 1024;

    /// Counters of the link since the last connect.
    struct Health
    {
        int crcErrors = 0;         ///< frames that failed their CRC
        int timeouts = 0;          ///< requests whose answer did not come in time
        int resends = 0;           ///< requests asked again (also firmware packets)
        int unexpectedAnswers = 0; ///< answers nobody asked for, or twice
        int completeCycles = 0;    ///< poll cycles that read every device
        qint64 lastRoundTripMs = -1; ///< request to answer of the last exchange
        qint64 longestRoundTripMs = -1; ///< request to answer of the slowest exchange
    };

    explicit LinkEngine(QObject *parent = nullptr);
    ~LinkEngine() override;

    // --- connection ---------------------------------------------------------
    /**
     * Aborts the socket, connects to ip:port and blocks for up to
     * Timings::connectWaitMs. Emits connectFinished(ok, ip, port) once; on
     * success linkConnected() has already been emitted. Returns the result.
     */
    bool connectToDevice(const QString &ip, quint16 port);
    /// Closes the connection at once (no disconnect handling is skipped).
    void abortConnection();
    bool isConnected() const;
    /**
     * The address the connect button uses: the text itself when it splits
     * into exactly four parts at ".", otherwise the device's default address
     * DeviceAddress::kDefault (the caller shows it in the address field).
     */
    static QString deviceAddressText(const QString &text);
    QTcpSocket *socket() const { return m_socket; }

    // --- sending ------------------------------------------------------------
    /**
     * Sends one complete frame as a request of the chain its register
     * belongs to (supervised like any request): a write is scrambled (and
     * its CRC renewed) while the scrambling flag is on; writes the debug line
     * "send Data:", emits frameWritten() with the bytes as sent and writes
     * them to the socket in one write, when connected.
     */
    void sendFrame(const QByteArray &frame);
    /// A request text without CRC: appends the CRC and sends it.
    void sendRequestText(const QString &text);
    /// Arms the monitor echo and sends the hex text unchanged (no CRC added).
    void sendCustomFrame(const QString &hex);
    /**
     * Reads FE09 only to learn the scrambling state: neither an unlock write
     * nor polling follows. Its answer emits handshakeWordReceived().
     */
    void readScramblingState();

    // --- settings and maintenance -------------------------------------------
    /// Reads the inverter configuration (FE46); answer: pcsCfg_data_From_TCP(data, true).
    void readPcsConfig();
    /// Writes the inverter configuration; keys "Inverter", "Port", "Ip", "Mask",
    /// "Gateway". Acknowledgement: pcsCfg_data_From_TCP("", false).
    void writePcsConfig(const QMap<QString, QString> &config);
    /// Reads the product information record (FE48); answer: productInfo_data_From_TCP.
    void readProductInfo();
    /// Writes the product serial number (FE40).
    void writeSerialNumber(const QString &sn);

    // --- what the link learned ----------------------------------------------
    /// Data scrambling on the link, as the handshake decided it.
    bool scramblingFlag() const { return m_scrambling; }
    /// Product serial number of the last FE40 answer.
    QString productSerialNumber() const { return m_serialNumber; }
    /// Tower count of the last BMU block "2".
    int parallelBmsCount() const { return m_poll.parallelCount; }
    Health health() const { return m_health; }
    /// Milliseconds since the last poll cycle that read every device; -1 before the first.
    qint64 lastCompleteCycleAgeMs() const;
    /// True while a run of the chain has not ended.
    bool isChainActive(Chain chain) const;
    /// Number of poll cycles started since construction.
    int pollCycleNumber() const { return m_poll.number; }

    // --- log read and firmware transfer -------------------------------------
    /**
     * Reads the log of a source (0 the BMU, 1..6 tower n) for the days from
     * .. to: the end date is written to the device, then pages of seven
     * records are read newest first until one more page has been read after
     * the first page that begins before from, or the device runs out of
     * records. Pages arrive on logs_data_From_TCP, then kLogsDoneMarker.
     * A null from reads the first page only and sends no marker. A page that
     * does not come resumes the read from the oldest day already received,
     * passing over the records already handed on. An invalid to ends the
     * chain at once with Outcome::Failed.
     */
    void readLogs(int source, const QDate &from, const QDate &to);
    /**
     * Starts a firmware transfer: frames[0] the start command, frames[1..N]
     * the packets, each a complete frame with its CRC, sent as they are
     * (scrambled while the scrambling flag is on). Fewer than two frames end
     * at once with signal_update_done(false, "Data size error").
     */
    void startFirmwareTransfer(const QList<QByteArray> &frames);

public slots:
    /// 1 starts the connection handshake and polling, 0 stops polling.
    void receive_data(int n);
    /// Sends a complete frame text given by a settings handler; str_cmd is a label.
    void others_slot(QString str_cmd, QString str_data);

signals:
    /// One complete raw block map: index 0 the BMU, 1..6 the tower.
    void send_Data_ToInfo_from_TCP(int index_data, QMap<QString, QVariant> map_Data_TCP);
    /// The records of one log page as hex text (the page's data; after a
    /// resumed read, the records not handed on before), or kLogsDoneMarker.
    void logs_data_From_TCP(int index, QString str_logs);
    /// The SOC answer's data bytes (SOC x 10 and SOH x 10, 16-bit little-endian);
    /// empty for the acknowledgement of a SOC calibration.
    void socReceived(QByteArray data);
    /// Configuration read (IsRead true, data text) or write acknowledged (false, "").
    void pcsCfg_data_From_TCP(QString cfg, bool IsRead);
    /// Product information record, data only.
    void productInfo_data_From_TCP(QString info);
    /// End of one firmware transfer (emitted once per transfer).
    void signal_update_done(bool, QString);
    /// Firmware packet sn_pack sent for the first time; size_pack is its frame length in bytes.
    void signal_updating(int sn_pack, int size_pack);

    /**
     * A run of a chain ended; emitted exactly once per run. index: the log
     * source of a log read, the cycle number of a poll cycle, otherwise -1.
     */
    void chainEnded(LinkEngine::Chain chain, LinkEngine::Outcome outcome, int index);

    /// The user must see a message box: kind "error", "warn" or "check".
    /// Connect it with Qt::QueuedConnection when the box is modal.
    void messageRequested(QString kind, QString text);
    /// The armed monitor echo: the face appends "Receive: %1" with this text.
    void monitorReceived(QString text);
    /// The socket connected (the face disables Btn_Wifi and TcpServerIP).
    void linkConnected();
    /// The connection was lost; polling is already stopped, every running
    /// chain has ended and the socket is aborted.
    void linkDisconnected();
    /// End of connectToDevice(): the face shows "Connection is successful !"
    /// or "Connection failed! ip:%1 , port: %2".
    void connectFinished(bool ok, QString ip, quint16 port);

    /// Every frame sent, as it went out (after scrambling).
    void frameWritten(QByteArray frame);
    /// Every frame taken out of the received stream, with its CRC verdict.
    void frameReceived(QByteArray frame, bool crcOk);
    /// A good frame that answered no outstanding request.
    void answerDropped(QByteArray frame);
    /// A partial frame was dropped because the rest did not come.
    void partialFrameDropped(QByteArray bytes);
    /// The FE09 handshake word (two data bytes as hex) after the scrambling decision.
    void handshakeWordReceived(QString word, bool scrambling);
    /// A refused write: function byte and the byte after it, as four hex digits.
    void refusedWrite(QString code);
    /// A poll cycle sent its FE02 request.
    void pollCycleStarted(int cycle);
    /// A poll cycle read its last device.
    void pollCycleFinished(int cycle);
    /// A counter of health() changed.
    void healthChanged();

private slots:
    void on_myTimer_TCP_out();
    void on_myTimer_update_out();
    void onConnect();
    void onDisConnect();
    void onReadMsg();
    void onPartialFrameTimeout();
    void onAnswerTimeout();

private:
    friend class LinkEngineTestAccess;

    /// Received bytes, exactly as one socket read would deliver them.
    void feedBytes(const QByteArray &bytes);

    /// A request waiting for its answer.
    struct Pending
    {
        Chain chain = Chain::Custom;
        QByteArray frame;          ///< as given, before scrambling (resent as it is)
        quint8 function = 0;
        quint8 high = 0;
        quint8 low = 0;
        quint16 sequence = 0;
        bool matchSequence = true;
        int resendsLeft = 0;
        bool supervised = true;    ///< false: the chain keeps its own timers
        qint64 deadline = 0;       ///< on m_clock
        qint64 sentAt = 0;         ///< on m_clock
        quint64 sentAfterRead = 0; ///< reads received before it went out
    };

    /// The connection handshake (register FE09).
    struct Handshake
    {
        bool active = false;
        bool scramblingOnly = false; ///< only learn the scrambling state
        int counter = 0;             ///< unlock words written
    };

    /// One poll cycle: the BMU's blocks, then each present tower's.
    struct PollCycle
    {
        bool active = false;
        int number = 0;
        int tower = -1;             ///< -1 while the BMU is read, else the tower index
        int step = 0;               ///< index into the device's block list
        int page = 1;               ///< page of a Pages block in progress
        QByteArray pages;           ///< pages read so far
        int parallelCount = 0;      ///< towers reported by the BMU
        QList<int> queue;           ///< tower indexes still to read
        QList<int> secondary;       ///< 0x80 + t of towers whose secondary block is read
        bool answeredSinceTick = false;
        bool tickSkipped = false;
        /// The raw block map of each device (0 the BMU, t + 1 tower t), kept
        /// from cycle to cycle: a block read again overwrites its entry instead
        /// of the map being built anew for every device.
        QVector<QMap<QString, QVariant>> maps;
        QVector<QString> keys;      ///< keys written while reading the current device
    };

    /**
     * Records of a log read already handed on, kept so that a resumed read
     * passes over them when the device serves them again: each record handed
     * on is passed over once.
     */
    struct HandedOn
    {
        QByteArray records;   ///< 32-byte records, in the order handed on
        QVector<bool> served; ///< served again since the read resumed (or handed on since)
        void clear();
        void add(const char *record);
        /// Marks the first record equal to this one that was not served again yet; false when none is left.
        bool serveAgain(const char *record);
        /// The read resumes: every record may come once more.
        void resume();
    };

    /// One log read: the end date written, then pages newest first.
    struct LogRead
    {
        bool active = false;
        int index = 0;
        quint8 high = Registers::kBmu;
        QDate start;                ///< null: the first page only, no end marker
        QDate end;
        QByteArray request;         ///< the end date write last sent
        int pagesTaken = 0;         ///< page answers taken
        int recordsTaken = 0;       ///< records handed on; every seventh begins a page of the read
        bool pageBeforeStart = false; ///< the page of the read being handed on begins before the start date
        /// The log page flag: a page began before the start date, so one more
        /// page is read. It belongs to this read and starts cleared.
        bool pastStart = false;
        int restarts = 0;           ///< resumes in a row without a new record
        QByteArray lastPage;        ///< data of the last page taken (a page twice is one page)
        bool resumed = false;       ///< serving again what was handed on, until a record older than that comes
        QDate oldest;               ///< the oldest day handed on
        HandedOn oldestDay;         ///< the records of that day handed on
        HandedOn undated;           ///< records handed on whose date is not a date
    };

    /// One firmware transfer.
    struct FirmwareTransfer
    {
        bool active = false;
        QList<QByteArray> frames;   ///< start command, then the packets
        int packet = 0;
        int packetMisses = 0;
        int startRepeats = 0;
        qint64 deadline = 0; ///< the packet out times out then (engine clock)
    };

    // receiving
    void takeFrames(const QByteArray &read, quint64 serial);
    void handleFrame(const QByteArray &frame, bool crcOk, quint64 serial);
    void route(QByteArray frame, Chain chain);
    /// The frame being handled from now on; its text is made when first asked for.
    void setAnswer(const QByteArray &frame);
    /// The frame being handled as hex text.
    const QString &answerText() const;
    void bmuHandler(int low, int function, Chain chain);
    void bmsHandler(int tower, int high, int low, int function, Chain chain);
    QString dataOnly() const;

    // requests and their supervision
    /// Sends a request and waits for its answer; write false only waits again
    /// for a request already sent.
    void request(Chain chain, const QByteArray &frame, bool supervised = true, int resends = kAnswerResends,
                 bool write = true);
    void writeOut(const QByteArray &frame);
    bool takePending(const QByteArray &frame, quint64 serial, Chain *chain);
    void dropPending(Chain chain);
    void armAnswerTimer();
    Chain chainOf(const QByteArray &frame) const;
    bool beginChain(Chain chain);
    void endChain(Chain chain, Outcome outcome, int index = -1);
    void endAllChains(Outcome outcome);
    void countHealth(int Health::*counter);

    // handshake
    void handshakeRead(bool scramblingOnly);
    void handshakeAnswer();
    void startPolling();

    // poll cycle
    void startPollCycle();
    void endPollCycle(Outcome outcome);
    void requestPollBlock();
    void pollAnswer(int high, int low);
    /// The debug lines of a poll block.
    void logBlock(int tower, const Blocks::Block &b) const;
    void startNextTower();
    void chooseTowers();

    // logs
    void logRequestAcked();
    void logPage(int index, bool tower);
    void sendLogPageRead();
    /// A page did not come: asks again from the oldest day handed on.
    void resumeLogRead();
    /// Whether a record of a resumed read was handed on before.
    bool handedOnBefore(const char *record, const QDate &day);
    void noteHandedOn(const char *record, const QDate &day);

    // firmware
    void firmwareStartAcked(bool supervise);
    void firmwarePacketAcked(bool readAnswer);
    void sendFirmwareElement(int n);
    void superviseFirmwarePacket(int ms);
    void endFirmware(bool ok, const QString &reason, Outcome outcome);

    QTcpSocket *m_socket = nullptr;
    QTimer m_responseTimer;
    QTimer m_upgradeTimer;
    QTimer m_partialTimer;
    QTimer m_answerTimer;
    qint64 m_answerDue = 0; ///< when m_answerTimer fires, on m_clock
    QElapsedTimer m_clock;
    Function m_fun;
    Frame::StreamDecoder m_decoder;
    struct Read
    {
        quint64 serial;
        QByteArray bytes;
    };
    QVector<Read> m_incoming; ///< reads waiting while a frame is being handled
    static constexpr int kReadChunk = 64 * 1024;
    QByteArray m_readBuffer;  ///< one socket read goes here first
    bool m_feeding = false;
    quint64 m_readSerial = 0;

    QVector<Pending> m_pending;
    QVector<Pending> m_answered; ///< the last requests answered (an answer twice is dropped)
    int m_answeredNext = 0;      ///< slot of m_answered the next answered request takes
    QList<Chain> m_activeChains; ///< single-request chains that have not ended
    Mode m_mode = Mode::Idle;
    bool m_scrambling = false;
    bool m_monitorEchoArmed = false;
    QByteArray m_lastAnswer;  ///< the frame being handled (after any unscrambling)
    /// The same as hex text, for the maps and signals that carry text; made
    /// only when asked for (most blocks of the poll keep their data only).
    mutable QString m_lastAnswerText;
    mutable bool m_lastAnswerTextMade = false;
    QString m_serialNumber;
    Handshake m_handshake;
    PollCycle m_poll;
    LogRead m_log;
    FirmwareTransfer m_firmware;
    Health m_health;
    qint64 m_lastCompleteCycleAt = -1;
};

Q_DECLARE_METATYPE(LinkEngine::Chain)
Q_DECLARE_METATYPE(LinkEngine::Outcome)
