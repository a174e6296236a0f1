// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>

#include "link/linkengine.h"

class ConnectionState;
class MyMessageBox;
class QLineEdit;
class QPushButton;
class QTextEdit;

/**
 * Widget face of the device link (never shown). The link itself runs in
 * LinkEngine; this face drives the main window's connect button, live-data
 * toggle, address field and monitor text box, shows the link's messages in
 * its own message box, and passes the six result signals and the chain ends
 * on. Everything it passes on arrives queued, after the engine has finished
 * the read it came from.
 *
 * The engine's calls and signals are typed; this face translates at the
 * edge: log dates arrive as "yyyyMMdd" texts, a firmware transfer list as
 * frame texts, and the SOC answer leaves on logs_data_From_TCP with
 * kSocReplyIndex as its hex text.
 */
class TCP_Comm : public QWidget
{
    Q_OBJECT

public:
    /// Index on logs_data_From_TCP that carries the SOC answer.
    static constexpr int kSocReplyIndex = 500;

    explicit TCP_Comm(QWidget *parent = nullptr);
    ~TCP_Comm() override;

    /// The four widgets of the main window the link drives directly.
    void setWidgets(QPushButton *btnWifi, QPushButton *btnInfoRenew, QLineEdit *tcpServerIP,
                    QTextEdit *textEditMonitoring);
    /// Opens the connection (blocks up to the connect wait) and reports the result in the message box.
    void connectToDevice(QString ip, quint16 port);
    /// Arms the monitor echo and sends the hex text unchanged (no CRC added).
    void sendCustomFrame(QString hex);
    void readPcsConfig();
    void writePcsConfig(const QMap<QString, QString> &config);
    void readProductInfo();
    void writeSerialNumber(QString sn);

    bool isConnected() const;
    LinkEngine *engine() const { return m_engine; }
    /// The state of the connection that every page and window follows.
    ConnectionState *connectionState() const { return m_state; }
    MyMessageBox *messageBox() const { return m_messageBox; }
    /// What the connection-lost box adds under "Communication interrupted!"
    /// (a write whose outcome that leaves unknown); asked once per loss.
    void setDisconnectNote(std::function<QString()> note) { m_disconnectNote = std::move(note); }

signals:
    void send_Data_ToInfo_from_TCP(int index_data, QMap<QString, QVariant> map_Data_TCP);
    void logs_data_From_TCP(int index, QString str_logs);
    void pcsCfg_data_From_TCP(QString cfg, bool IsRead);
    void productInfo_data_From_TCP(QString info);
    void signal_update_done(bool, QString);
    void signal_updating(int sn_pack, int size_pack);
    /// A request chain of the link ended (see LinkEngine::chainEnded).
    void chainEnded(LinkEngine::Chain chain, LinkEngine::Outcome outcome, int index);

public slots:
    /// 1 starts the connection handshake and polling, 0 stops polling.
    void receive_data(int n);
    /// Starts a firmware transfer: element 0 the start command, 1..N the packets, each a frame text.
    void tcp_Update_FW_slot(QStringList list_fw_data);
    /**
     * Starts a log read of index (0 the BMU, 1..6 a tower) with dates written
     * "yyyyMMdd"; an empty start date reads the first page only. A start text
     * that is no date reads from the first day the device can store.
     */
    void tcp_receiveLogsData(int index, QString str_startDateLogs, QString str_endDateLogs);
    void others_slot(QString str_cmd, QString str_data);

private slots:
    void onConnect();
    void onDisConnect();
    void onConnectFinished(bool ok, QString ip, quint16 port);
    void onMessage(QString kind, QString text);
    void onMonitor(QString text);

private:
    LinkEngine *m_engine = nullptr;
    ConnectionState *m_state = nullptr;
    MyMessageBox *m_messageBox = nullptr;
    std::function<QString()> m_disconnectNote;
    // The face outlives the window whose widgets it drives (neither has a
    // parent): a connection that drops after the window is gone finds none.
    QPointer<QPushButton> m_btnWifi;
    QPointer<QPushButton> m_btnInfoRenew;
    QPointer<QLineEdit> m_tcpServerIP;
    QPointer<QTextEdit> m_textEditMonitoring;
};
