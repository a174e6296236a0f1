// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/widgets/tcp_comm.h"

#include "link/connectionstate.h"
#include "link/linkdebug.h"
#include "link/linkengine.h"
#include "common/widgets/mymessagebox.h"

#include <QDate>

#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

// The engine, the state and the message box are children of this widget, so Qt deletes them
// together with it.
TCP_Comm::TCP_Comm(QWidget *parent)
    : QWidget(parent)
    , m_engine(new LinkEngine(this))
    , m_state(new ConnectionState(m_engine, this)) // first on the engine's signals: see its comment
    , m_messageBox(new MyMessageBox(this))
{
    setObjectName(QStringLiteral("TCP_Comm"));
    resize(395, 300);
    setWindowTitle(QStringLiteral("Form"));

    // Results reach the receivers queued: a receiver that opens a modal box
    // must never hold the engine in the middle of a read, with frames that
    // arrived behind the one handled waiting (or timing out) meanwhile.
    const auto queued = Qt::QueuedConnection;
    // Each result is passed on signal to signal with the same arguments. It is emitted again by
    // this face once the event loop delivers the queued call.
    connect(m_engine, &LinkEngine::send_Data_ToInfo_from_TCP, this, &TCP_Comm::send_Data_ToInfo_from_TCP, queued);
    connect(m_engine, &LinkEngine::logs_data_From_TCP, this, &TCP_Comm::logs_data_From_TCP, queued);
    // The SOC answer shares the log signal, as its hex text (empty for a calibration's acknowledgement).
    connect(
        m_engine, &LinkEngine::socReceived, this,
        [this](const QByteArray &data) { emit logs_data_From_TCP(kSocReplyIndex, Frame::toHexText(data)); }, queued);
    connect(m_engine, &LinkEngine::pcsCfg_data_From_TCP, this, &TCP_Comm::pcsCfg_data_From_TCP, queued);
    connect(m_engine, &LinkEngine::productInfo_data_From_TCP, this, &TCP_Comm::productInfo_data_From_TCP, queued);
    connect(m_engine, &LinkEngine::signal_update_done, this, &TCP_Comm::signal_update_done, queued);
    connect(m_engine, &LinkEngine::signal_updating, this, &TCP_Comm::signal_updating, queued);
    connect(m_engine, &LinkEngine::chainEnded, this, &TCP_Comm::chainEnded, queued);

    // linkConnected and connectFinished are direct connections: their handlers run inside the
    // engine's emission, so the button and address field change before the engine's call returns.
    connect(m_engine, &LinkEngine::linkConnected, this, &TCP_Comm::onConnect);
    // The loss is queued like the results, and events to one receiver arrive in the order they
    // were posted. Results emitted before the loss therefore reach this face's receivers first.
    connect(m_engine, &LinkEngine::linkDisconnected, this, &TCP_Comm::onDisConnect, queued);
    connect(m_engine, &LinkEngine::connectFinished, this, &TCP_Comm::onConnectFinished);
    connect(m_engine, &LinkEngine::messageRequested, this, &TCP_Comm::onMessage, queued);
    connect(m_engine, &LinkEngine::monitorReceived, this, &TCP_Comm::onMonitor, queued);
}

// QWidget's destructor deletes the child engine, state and message box.
TCP_Comm::~TCP_Comm() = default;

// Each widget is stored in a QPointer, so a widget deleted later reads as null. Every handler
// below checks for that, and any of the four may also be passed as nullptr.
void TCP_Comm::setWidgets(QPushButton *btnWifi, QPushButton *btnInfoRenew, QLineEdit *tcpServerIP,
                          QTextEdit *textEditMonitoring)
{
    m_btnWifi = btnWifi;
    m_btnInfoRenew = btnInfoRenew;
    m_tcpServerIP = tcpServerIP;
    m_textEditMonitoring = textEditMonitoring;
}

bool TCP_Comm::isConnected() const
{
    return m_engine->isConnected();
}

void TCP_Comm::connectToDevice(QString ip, quint16 port)
{
    m_engine->connectToDevice(ip, port);
}

void TCP_Comm::sendCustomFrame(QString hex)
{
    m_engine->sendCustomFrame(hex);
}

void TCP_Comm::readPcsConfig()
{
    m_engine->readPcsConfig();
}

void TCP_Comm::writePcsConfig(const QMap<QString, QString> &config)
{
    m_engine->writePcsConfig(config);
}

void TCP_Comm::readProductInfo()
{
    m_engine->readProductInfo();
}

void TCP_Comm::writeSerialNumber(QString sn)
{
    m_engine->writeSerialNumber(sn);
}

void TCP_Comm::receive_data(int n)
{
    m_engine->receive_data(n);
}

// The texts become byte frames in their given order, so the start command stays first for the
// engine.
void TCP_Comm::tcp_Update_FW_slot(QStringList list_fw_data)
{
    QList<QByteArray> frames;
    frames.reserve(list_fw_data.size());
    for (const QString &element : qAsConst(list_fw_data))
        frames.append(Frame::fromHexText(element));
    m_engine->startFirmwareTransfer(frames);
}

// An empty start text leaves start as a null QDate, which is what the engine gets for a first-page
// read. The end text is converted without a check, so an unparsable end date reaches the engine as
// an invalid QDate.
void TCP_Comm::tcp_receiveLogsData(int index, QString str_startDateLogs, QString str_endDateLogs)
{
    const QString format = QStringLiteral("yyyyMMdd");
    QDate start;
    if (!str_startDateLogs.isEmpty()) {
        start = QDate::fromString(str_startDateLogs, format);
        if (!start.isValid()) {
            LINK_DEBUG << "起始日期无效，从最早的日期读取" << str_startDateLogs;
            start = QDate(2000, 1, 1); // the device stores the year as year - 2000
        }
    }
    m_engine->readLogs(index, start, QDate::fromString(str_endDateLogs, format));
}

void TCP_Comm::others_slot(QString str_cmd, QString str_data)
{
    m_engine->others_slot(str_cmd, str_data);
}

// Only locks the connect button and the address field. onConnectFinished repeats the button change
// after a successful connect.
void TCP_Comm::onConnect()
{
    if (m_btnWifi) {
        m_btnWifi->setEnabled(false);
        m_btnWifi->setStyleSheet(QStringLiteral("image:url(:/icons/WIFI.png);"));
    }
    if (m_tcpServerIP)
        m_tcpServerIP->setEnabled(false);
}

// Runs queued, after the engine has finished its read. It unchecks the live-data toggle, unlocks
// the connect button, shows the loss message and then unlocks the address field.
void TCP_Comm::onDisConnect()
{
    if (m_btnInfoRenew)
        m_btnInfoRenew->setChecked(false);
    if (m_btnWifi) {
        m_btnWifi->setEnabled(true);
        m_btnWifi->setStyleSheet(QStringLiteral("image:url(:/icons/wifi-off.png);"));
    }
    QString text = QStringLiteral("Communication interrupted!");
    // The note is asked for at this moment, and only when a callback is set; an empty note adds no
    // second line.
    if (const QString note = m_disconnectNote ? m_disconnectNote() : QString(); !note.isEmpty())
        text += QLatin1Char('\n') + note;
    onMessage(QStringLiteral("error"), text);
    if (m_tcpServerIP)
        m_tcpServerIP->setEnabled(true);
}

void TCP_Comm::onConnectFinished(bool ok, QString ip, quint16 port)
{
    if (ok) {
        onMessage(QStringLiteral("check"), QStringLiteral("Connection is successful !"));
        if (m_btnWifi) {
            m_btnWifi->setEnabled(false);
            m_btnWifi->setStyleSheet(QStringLiteral("image:url(:/icons/WIFI.png);"));
        }
    } else {
        onMessage(QStringLiteral("error"), QStringLiteral("Connection failed! ip:%1 , port: %2").arg(ip).arg(port));
        if (m_btnWifi)
            m_btnWifi->setStyleSheet(QStringLiteral("image:url(:/icons/wifi-off.png);"));
    }
}

void TCP_Comm::onMessage(QString kind, QString text)
{
    m_messageBox->inform(kind, text);
}

// Each monitor text is appended as one line starting with "Receive:". Nothing happens when no text
// box was set or it has been deleted.
void TCP_Comm::onMonitor(QString text)
{
    if (m_textEditMonitoring)
        m_textEditMonitoring->append(QStringLiteral("Receive: %1").arg(text));
}
