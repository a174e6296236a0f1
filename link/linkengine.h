#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include "link/frame.h"
#include "link/function.h"

class QTcpSocket;

/**
 * The device link: the one TCP connection to the BMU and every request chain
 * that runs over it (connection handshake, poll cycle, log transfer,
 * settings commands, firmware transfer).
 *
 * There is no request queue: the handler of each answer sends the next
 * request, and a mode tells the response timer what to do when an answer
 * does not come:
 *   0 idle, 1 FE09 re-read after an unlock write, 2 polling,
 *   3 last firmware packet acknowledged, 4 firmware packet outstanding,
 *   5 firmware transfer started (start command not yet sent).
 *
 * Received bytes are split into frames (Frame::StreamDecoder): a read answer
 * is 8 + length + 2 bytes, an acknowledgement or refusal 10 bytes; bytes that
 * follow an acknowledgement in the same read are discarded; a short answer
 * under a bigger length field is taken when its own CRC holds; a partial
 * frame that gets no further bytes within Timings::partialFrameMs is dropped.
 * Each frame is checked, echoed to the monitor if armed and routed on its
 * own.
 *
 * The poll cycle keeps one chain at a time: a tick of the poll period while
 * the running cycle still gets answers does not start a second chain (the
 * next cycle starts when this one ends); a cycle without any answer for a
 * whole period is abandoned and a new one started. Answers that the running
 * cycle does not expect are ignored, so a map never holds blocks of two
 * devices.
 *
 * The engine has no widgets. Everything the user must see leaves through
 * signals: messageRequested() for the message box, monitorReceived() for the
 * monitoring text box, linkConnected()/linkDisconnected()/connectFinished()
 * for the connect button and the address field. It also runs without a
 * socket: feedBytes() takes received bytes, frameWritten() shows every frame
 * sent (also when a socket is attached).
 *
 * All time lengths come from Timings::current(). The scrambling flag and the
 * handshake counter are process-wide (ProcessValues).
 */
class LinkEngine : public QObject
{
    Q_OBJECT

public:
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
     * "192.168.16.254" (the caller shows it in the address field).
     */
    static QString deviceAddressText(const QString &text);
    QTcpSocket *socket() const { return m_socket; }

    // --- sending ------------------------------------------------------------
    /**
     * Sends one complete frame: a write is scrambled (and its CRC renewed)
     * while the scrambling flag is on; writes the debug line "send Data:"
     * with the lower-case hex, emits frameWritten() with the bytes as sent
     * and writes them to the socket in one write, when connected.
     */
    void sendFrame(const QByteArray &frame);
    /// A request text without CRC: appends the CRC and sends it.
    void sendRequestText(const QString &text);
    /// Arms the monitor echo and sends the hex text unchanged (no CRC added).
    void sendCustomFrame(const QString &hex);
    /**
     * Reads FE09 only to learn the scrambling state: the handshake counter is
     * set to 100, so neither an unlock write nor polling follows. Its answer
     * emits handshakeWordReceived().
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
    /// Writes the product serial number (FE40); its acknowledgement is not looked at.
    void writeSerialNumber(const QString &sn);

    // --- testing and inspection ----------------------------------------------
    /// Received bytes, exactly as one socket read would deliver them.
    void feedBytes(const QByteArray &bytes);
    int mode() const { return m_mode; }
    QString lastAnswerText() const { return m_lastAnswerText; }
    bool isResponseTimerActive() const { return m_responseTimer.isActive(); }
    int responseTimerInterval() const { return m_responseTimer.interval(); }
    bool isUpgradeTimerActive() const { return m_upgradeTimer.isActive(); }
    int retryCounter() const { return m_retryCounter; }
    int packetNumber() const { return m_packetNumber; }
    bool isPollCycleActive() const { return m_cycleActive; }
    /// Number of poll cycles started since construction.
    int pollCycleNumber() const { return m_cycleNumber; }

public slots:
    /// 1 starts the connection handshake and polling, 0 stops polling.
    void receive_data(int n);
    /// Starts a firmware transfer: element 0 the start command, 1..N the packets.
    void tcp_Update_FW_slot(QStringList list_fw_data);
    /// Starts a log read: index 0 the BMU, 1..6 a tower; dates "yyyyMMdd".
    void tcp_receiveLogsData(int index, QString str_startDateLogs, QString str_endDateLogs);
    /// Sends a complete frame text given by a settings handler; str_cmd is a label.
    void others_slot(QString str_cmd, QString str_data);
    void on_myTimer_TCP_out();
    void on_myTimer_update_out();

signals:
    /// One complete raw block map: index 0 the BMU, 1..6 the tower.
    void send_Data_ToInfo_from_TCP(int index_data, QMap<QString, QVariant> map_Data_TCP);
    /// One log page (data only), "Read_Logs_Done", or with index 500 the SOC answer.
    void logs_data_From_TCP(int index, QString str_logs);
    /// Configuration read (IsRead true, data text) or write acknowledged (false, "").
    void pcsCfg_data_From_TCP(QString cfg, bool IsRead);
    /// Product information record, data only.
    void productInfo_data_From_TCP(QString info);
    /// End of one firmware transfer.
    void signal_update_done(bool, QString);
    /// Firmware packet sn_pack sent for the first time; size_pack is its length in bytes.
    void signal_updating(int sn_pack, int size_pack);

    /// The user must see a message box: kind "error", "warn" or "check".
    /// A face that shows a modal box should connect with Qt::QueuedConnection:
    /// frames that arrive while a frame is being handled wait for it to end.
    void messageRequested(QString kind, QString text);
    /// The armed monitor echo: the face appends "Receive: %1" with this text.
    void monitorReceived(QString text);
    /// The socket connected (the face disables Btn_Wifi and TcpServerIP).
    void linkConnected();
    /// The connection was lost; polling is already stopped and the socket
    /// aborted (the face unchecks Btn_Info_Renew, enables Btn_Wifi, shows
    /// "Communication interrupted!" and enables TcpServerIP).
    void linkDisconnected();
    /// End of connectToDevice(): the face shows "Connection is successful !"
    /// or "Connection failed! ip:%1 , port: %2".
    void connectFinished(bool ok, QString ip, quint16 port);

    /// Every frame sent, as it went out (after scrambling).
    void frameWritten(QByteArray frame);
    /// Every frame taken out of the received stream, with its CRC verdict.
    void frameReceived(QByteArray frame, bool crcOk);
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

private slots:
    void onConnect();
    void onDisConnect();
    void onReadMsg();
    void onPartialFrameTimeout();

private:
    void takeFrames(const QByteArray &read);
    void handleFrame(const QByteArray &received);
    void route(QByteArray frame);
    void bmuHandler(int low, int function);
    void bmsHandler(int tower, int high, int low, int function);

    // handshake
    void handshakeAnswer();
    void startPolling();

    // poll cycle
    void startPollCycle();
    void endPollCycle();
    bool acceptPollAnswer(int high, int low);
    void expectPoll(int high, int low);
    void readBmsBlock(int high, int low, int length, int sequence);
    void pollBmuAnswer(int low);
    void pollBmsAnswer(int tower, int low);
    void startNextTower();
    void storeRecords(const QString &dataOnly);

    // logs
    void logFirstPage(bool tower);
    void logPage(int index, bool tower);

    // firmware
    void firmwareStartAcked(bool supervise);
    void firmwarePacketAcked(bool readAnswer);
    void sendFirmwareElement(int n);

    QString dataOnly() const;

    QTcpSocket *m_socket = nullptr;
    QTimer m_responseTimer;
    QTimer m_upgradeTimer;
    QTimer m_partialTimer;
    Function m_fun;
    Frame::StreamDecoder m_decoder;
    QList<QByteArray> m_incoming; ///< reads waiting while a frame is being handled
    bool m_feeding = false;

    QMap<QString, QVariant> m_map;
    QStringList m_fwList;
    QString m_lastAnswerText;
    int m_mode = 0;
    int m_packetNumber = 0;
    int m_retryCounter = 0;
    int m_logPageFlag = 0;
    QString m_startDate;
    QString m_registerHighText;
    QString m_pageAccumulator;
    int m_monitorEchoFlag = 1;

    // poll cycle state
    bool m_cycleActive = false;
    bool m_answeredSinceTick = false;
    bool m_tickSkipped = false;
    int m_cycleNumber = 0;
    int m_expectHigh = -1;
    int m_expectLow = -1;
};
