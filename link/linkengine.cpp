#include "link/linkengine.h"

#include <QTcpSocket>

#include "link/linkdebug.h"
#include "link/processvalues.h"
#include "link/settingsframes.h"
#include "link/timings.h"

namespace {

const QString kHandshakeRead = QStringLiteral("01 03 FE 09 00 01 00 02 AB 19");
const QString kUnlockWrite = QStringLiteral("01 10 FE 09 00 01 00 02 2B 4E");
// The device confirms the unlock with 61 3D; scrambled by the receive key it reads 0D 51.
const QString kConfirmWord = QStringLiteral("613D");
const QString kConfirmWordScrambled = QStringLiteral("0D51");
// Two zero bytes scrambled by the receive key: the device scrambles its data.
const QString kReceiveKeyWord = QStringLiteral("6C6C");

} // namespace

LinkEngine::LinkEngine(QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::connected, this, &LinkEngine::onConnect);
    connect(m_socket, &QTcpSocket::disconnected, this, &LinkEngine::onDisConnect);
    connect(m_socket, &QTcpSocket::readyRead, this, &LinkEngine::onReadMsg);
    connect(&m_responseTimer, &QTimer::timeout, this, &LinkEngine::on_myTimer_TCP_out);
    connect(&m_upgradeTimer, &QTimer::timeout, this, &LinkEngine::on_myTimer_update_out);
    m_partialTimer.setSingleShot(true);
    connect(&m_partialTimer, &QTimer::timeout, this, &LinkEngine::onPartialFrameTimeout);
}

LinkEngine::~LinkEngine()
{
    // No disconnect handling while the object goes away.
    m_socket->disconnect(this);
}

// --- connection ----------------------------------------------------------------

bool LinkEngine::connectToDevice(const QString &ip, quint16 port)
{
    m_socket->abort();
    m_decoder.clear();
    m_socket->connectToHost(ip, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    const bool ok = m_socket->waitForConnected(Timings::current().connectWaitMs);
    if (!ok)
        LINK_DEBUG << "连接失败" << ip << port << m_socket->errorString();
    emit connectFinished(ok, ip, port);
    return ok;
}

void LinkEngine::abortConnection()
{
    m_socket->abort();
}

QString LinkEngine::deviceAddressText(const QString &text)
{
    if (text.split(QLatin1Char('.')).size() == 4)
        return text;
    return QStringLiteral("192.168.16.254");
}

bool LinkEngine::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void LinkEngine::onConnect()
{
    LINK_DEBUG << "连接成功";
    // A device that waits for each acknowledgement would otherwise stall on
    // delayed small segments.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    emit linkConnected();
}

void LinkEngine::onDisConnect()
{
    LINK_DEBUG << "连接断开";
    receive_data(0);
    m_socket->abort();
    m_decoder.clear();
    m_partialTimer.stop();
    emit linkDisconnected();
}

void LinkEngine::onReadMsg()
{
    feedBytes(m_socket->readAll());
}

// --- sending -------------------------------------------------------------------

void LinkEngine::sendFrame(const QByteArray &frame)
{
    const QByteArray out = ProcessValues::scramblingFlag() ? Frame::scrambleForSend(frame) : frame;
    LINK_DEBUG << "send Data:" << out.toHex();
    emit frameWritten(out);
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        m_socket->write(out);
        m_socket->flush();
    }
}

void LinkEngine::sendRequestText(const QString &text)
{
    sendFrame(Frame::requestWithCrc(text));
}

void LinkEngine::sendCustomFrame(const QString &hex)
{
    m_monitorEchoFlag = 0;
    sendFrame(Frame::fromHexText(hex));
}

void LinkEngine::others_slot(QString str_cmd, QString str_data)
{
    LINK_DEBUG << str_cmd << str_data;
    sendFrame(Frame::fromHexText(str_data));
}

void LinkEngine::readScramblingState()
{
    ProcessValues::handshakeCounter() = 100;
    sendFrame(Frame::fromHexText(kHandshakeRead));
}

// --- settings and maintenance -----------------------------------------------------

void LinkEngine::readPcsConfig()
{
    sendRequestText(QStringLiteral("01 03 FE 46 00 01 00 10"));
}

void LinkEngine::writePcsConfig(const QMap<QString, QString> &config)
{
    QString text = QStringLiteral("01 10 FE 46 00 01 00 10") + SettingsFrames::pcsConfigData(config);
    text = Frame::textWithCrc(text);
    LINK_DEBUG << "写入配置数据:" << text;
    sendFrame(Frame::fromHexText(text));
}

void LinkEngine::readProductInfo()
{
    sendRequestText(QStringLiteral("01 03 FE 48 00 01 00 60"));
}

void LinkEngine::writeSerialNumber(const QString &sn)
{
    const QByteArray bytes = sn.toUtf8();
    const QString text = Frame::textWithCrc(QStringLiteral("01 10 FE 40 00 01 00 ")
                                            + m_fun.intToHex(bytes.size(), 2)
                                            + QString::fromLatin1(bytes.toHex()));
    LINK_DEBUG << text;
    sendFrame(Frame::fromHexText(text));
}

// --- receiving -----------------------------------------------------------------

void LinkEngine::feedBytes(const QByteArray &bytes)
{
    // A receiver may run a nested event loop (a modal message box) while a
    // frame is handled; reads that arrive meanwhile wait until that frame is
    // done, so frames are always handled one after the other and in order.
    m_incoming.append(bytes);
    if (m_feeding)
        return;
    m_feeding = true;
    // These bytes may complete the buffered frame; a receiver that runs an
    // event loop must not see the rest of this read dropped meanwhile.
    m_partialTimer.stop();
    while (!m_incoming.isEmpty())
        takeFrames(m_incoming.takeFirst());
    m_feeding = false;
    if (m_decoder.pending() > 0)
        m_partialTimer.start(Timings::current().partialFrameMs);
    else
        m_partialTimer.stop();
}

void LinkEngine::takeFrames(const QByteArray &read)
{
    m_decoder.append(read);
    QByteArray frame;
    while (m_decoder.next(&frame) == Frame::StreamDecoder::Result::Frame) {
        const bool acknowledgement = static_cast<quint8>(frame.at(1)) == Frame::kWrite;
        handleFrame(frame);
        if (acknowledgement && m_decoder.pending() > 0) {
            // What the device appends to an acknowledgement in the same read is not a frame.
            LINK_DEBUG << "丢弃应答后的数据:" << m_decoder.takePending().toHex();
            break;
        }
    }
}

void LinkEngine::onPartialFrameTimeout()
{
    if (m_decoder.pending() == 0)
        return;
    const QByteArray dropped = m_decoder.takePending();
    LINK_DEBUG << "不完整的数据帧已丢弃:" << dropped.toHex().toUpper() << dropped.size();
    emit partialFrameDropped(dropped);
}

QString LinkEngine::dataOnly() const
{
    if (m_lastAnswerText.size() <= 20)
        return QString();
    return m_lastAnswerText.mid(16, m_lastAnswerText.size() - 20);
}

void LinkEngine::handleFrame(const QByteArray &received)
{
    if (m_upgradeTimer.isActive())
        m_upgradeTimer.stop();

    const Frame::Checked checked = Frame::validateAnswer(received);
    m_lastAnswerText = Frame::toHexText(checked.frame);
    m_registerHighText = m_lastAnswerText.mid(4, 2);
    LINK_DEBUG << m_lastAnswerText << m_lastAnswerText.size();
    emit frameReceived(checked.frame, checked.crcOk);

    // The echo shows the frame before the CRC verdict, so a damaged one is seen too.
    if (m_monitorEchoFlag == 0) {
        emit monitorReceived(m_lastAnswerText);
        m_monitorEchoFlag = 1;
    }
    if (!checked.crcOk) {
        LINK_DEBUG << "数据错误:CRC不匹配！！";
        return;
    }
    route(checked.frame);
}

void LinkEngine::route(QByteArray frame)
{
    if (frame.size() < Frame::kShortFrameSize)
        return;
    const int function = static_cast<quint8>(frame.at(1));
    const int high = static_cast<quint8>(frame.at(2));
    const int low = static_cast<quint8>(frame.at(3));
    LINK_DEBUG << "返回的数据对象：" << high << low;

    if (function == Frame::kRead) {
        if (ProcessValues::scramblingFlag() && frame.size() > Frame::kShortFrameSize) {
            frame = Frame::unscrambleAnswer(frame);
            m_lastAnswerText = Frame::toHexText(frame);
        }
        if (high == 0xFE) {
            if (low == 0x40) {
                QByteArray serial = frame.mid(Frame::kHeaderSize, 19);
                const int zero = serial.indexOf('\0');
                if (zero >= 0)
                    serial.truncate(zero);
                ProcessValues::productSerialNumber() = QString::fromUtf8(serial);
            }
            bmuHandler(low, function);
        } else if (high < 0x80) {
            bmsHandler(high, high, low, function);
        } else if (high <= 0xFD) {
            bmsHandler(high - 0x80, high, low, function);
        }
    } else if (function == Frame::kWrite) {
        if (high == 0xFE) {
            switch (low) {
            case 0x09:
                m_mode = 1;
                m_responseTimer.start(Timings::current().unlockRereadMs);
                break;
            case 0x07:
                firmwareStartAcked(true);
                break;
            case 0x08:
                logFirstPage(false);
                break;
            case 0x41:
                firmwarePacketAcked(false);
                break;
            case 0x46:
                emit pcsCfg_data_From_TCP(QString(), false);
                break;
            default:
                break;
            }
        } else if (high < 0x80) {
            LINK_DEBUG << high << low;
            bmsHandler(high, high, low, function);
        }
    } else if (function == Frame::kRefused) {
        const QString code = m_lastAnswerText.mid(2, 4);
        emit refusedWrite(code);
        emit messageRequested(QStringLiteral("error"), QStringLiteral("report error:") + code);
    }
}

void LinkEngine::bmuHandler(int low, int function)
{
    Q_UNUSED(function)
    switch (low) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x40:
    case 0x44:
    case 0x80:
        pollBmuAnswer(low);
        break;
    case 0x09:
        handshakeAnswer();
        break;
    case 0x07:
        firmwareStartAcked(false);
        break;
    case 0x41:
        firmwarePacketAcked(true);
        break;
    case 0x08:
        logFirstPage(false);
        break;
    case 0x42:
        logPage(0, false);
        break;
    case 0x46:
        if (m_lastAnswerText.size() > 20)
            emit pcsCfg_data_From_TCP(dataOnly(), true);
        break;
    case 0x48:
        if (m_lastAnswerText.size() > 20)
            emit productInfo_data_From_TCP(dataOnly());
        break;
    default:
        break;
    }
}

void LinkEngine::bmsHandler(int tower, int high, int low, int function)
{
    Q_UNUSED(function)
    switch (low) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0F:
    case 0x4F:
    case 0x40:
    case 0x43:
    case 0x44:
    case 0x84:
    case 0x80:
        if (acceptPollAnswer(high, low))
            pollBmsAnswer(tower, low);
        break;
    case 0x0B:
        emit logs_data_From_TCP(500, dataOnly());
        break;
    case 0x06:
        firmwareStartAcked(false);
        break;
    case 0x41:
        firmwarePacketAcked(false);
        break;
    case 0x07:
        logFirstPage(true);
        break;
    case 0x42:
        logPage(tower + 1, true);
        break;
    default:
        break;
    }
}

// --- handshake -------------------------------------------------------------------

void LinkEngine::receive_data(int n)
{
    if (n == 1) {
        ProcessValues::handshakeCounter() = 0;
        sendFrame(Frame::fromHexText(kHandshakeRead));
    } else if (n == 0) {
        if (m_responseTimer.isActive())
            m_responseTimer.stop();
    } else {
        LINK_DEBUG << "信号错误";
    }
}

void LinkEngine::handshakeAnswer()
{
    const QString word = m_lastAnswerText.mid(16, 4);
    bool &scrambling = ProcessValues::scramblingFlag();
    if (word == kReceiveKeyWord || word == kConfirmWordScrambled) {
        scrambling = !scrambling;
        LINK_DEBUG << (scrambling ? "true" : "false");
    }
    emit handshakeWordReceived(word, scrambling);

    int &counter = ProcessValues::handshakeCounter();
    if (counter >= 5)
        return;
    const bool confirmed = word == kConfirmWord || word == kConfirmWordScrambled;
    if (!confirmed) {
        if (counter < 2) {
            ++counter;
            const QString text = Frame::textWithCrc(kUnlockWrite);
            LINK_DEBUG << "写入：" << text;
            sendFrame(Frame::fromHexText(text));
            return;
        }
        if (counter != 2)
            return;
    }
    startPolling();
}

void LinkEngine::startPolling()
{
    m_mode = 2;
    startPollCycle();
    m_responseTimer.start(Timings::current().pollPeriodMs);
}

// --- timers ------------------------------------------------------------------------

void LinkEngine::on_myTimer_TCP_out()
{
    switch (m_mode) {
    case 1:
        m_responseTimer.stop();
        sendFrame(Frame::fromHexText(kHandshakeRead));
        break;
    case 2:
        if (m_cycleActive && m_answeredSinceTick) {
            // The running cycle still gets answers: it is not started twice.
            LINK_DEBUG << "上一轮数据未读完，本次不发起新一轮";
            m_answeredSinceTick = false;
            m_tickSkipped = true;
            return;
        }
        if (m_cycleActive)
            LINK_DEBUG << "上一轮数据无应答，放弃";
        LINK_DEBUG << "接收数据";
        startPollCycle();
        break;
    case 3:
        m_responseTimer.stop();
        LINK_DEBUG << "升级下一个固件";
        emit signal_update_done(true, QString());
        break;
    case 4: {
        ++m_retryCounter;
        m_responseTimer.stop();
        if (m_retryCounter < 6) {
            m_responseTimer.start(Timings::current().firmwareStepMs);
            LINK_DEBUG << "重发第" << m_packetNumber << "包数据！";
            sendFirmwareElement(m_packetNumber);
        } else if (m_retryCounter == 6) {
            const QString reason = QStringLiteral("Data transmission has been interrupted.");
            emit signal_update_done(false, reason);
            emit messageRequested(QStringLiteral("error"), reason);
        }
        break;
    }
    case 5:
        m_responseTimer.stop();
        LINK_DEBUG << "重发一次升级指令" << m_fwList.value(0);
        sendFirmwareElement(0);
        m_upgradeTimer.start(Timings::current().upgradeCommandMs);
        break;
    default:
        m_responseTimer.stop();
        break;
    }
}

void LinkEngine::on_myTimer_update_out()
{
    m_upgradeTimer.stop();
    ++m_retryCounter;
    if (m_retryCounter > 5)
        return;
    LINK_DEBUG << "重发一次升级指令" << m_fwList.value(0);
    sendFirmwareElement(0);
    m_upgradeTimer.start(Timings::current().upgradeCommandMs);
}
