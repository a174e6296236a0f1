// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/linkengine.h"

#include <QTcpSocket>

#include "link/blocks.h"
#include "link/deviceaddress.h"
#include "link/fieldreader.h"
#include "link/linkdebug.h"
#include "link/settingsframes.h"
#include "link/timings.h"

Q_LOGGING_CATEGORY(lcLink, "bmu.link")
Q_LOGGING_CATEGORY(lcDecode, "bmu.decode")

const QString LinkEngine::kLogsDoneMarker = QStringLiteral("Read_Logs_Done");
const QString LinkEngine::kFirmwareAnswerLost
    = QStringLiteral("Data transmission has been interrupted after the last packet.");

namespace {

using Registers::Name;
constexpr quint8 kBmu = Registers::kBmu;
// The device confirms the unlock with 61 3D; scrambled by the receive key it reads 0D 51.
const QString kConfirmWord = QStringLiteral("613D");
const QString kConfirmWordScrambled = QStringLiteral("0D51");
// Two zero bytes scrambled by the receive key: the device scrambles its data.
const QString kReceiveKeyWord = QStringLiteral("6C6C");
const QByteArray kUnlockWord = QByteArray::fromHex("2B4E");
/// Answers remembered after they came, so that one arriving twice is framed and dropped.
constexpr int kAnsweredMemory = 8;

bool sameRequest(quint8 function, quint8 requestFunction)
{
    if (function == Frame::kRead)
        return requestFunction == Frame::kRead;
    return requestFunction == Frame::kWrite; // acknowledgement or refusal of a write
}

// A firmware packet may also be acknowledged by a read answer of its register.
template <typename P>
bool answers(quint8 function, const P &p)
{
    return sameRequest(function, p.function) || (!p.matchSequence && function == Frame::kRead);
}

} // namespace

LinkEngine::LinkEngine(QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    qRegisterMetaType<LinkEngine::Chain>("LinkEngine::Chain");
    qRegisterMetaType<LinkEngine::Outcome>("LinkEngine::Outcome");
    m_clock.start();
    connect(m_socket, &QTcpSocket::connected, this, &LinkEngine::onConnect);
    connect(m_socket, &QTcpSocket::disconnected, this, &LinkEngine::onDisConnect);
    connect(m_socket, &QTcpSocket::readyRead, this, &LinkEngine::onReadMsg);
    connect(&m_responseTimer, &QTimer::timeout, this, &LinkEngine::on_myTimer_TCP_out);
    connect(&m_upgradeTimer, &QTimer::timeout, this, &LinkEngine::on_myTimer_update_out);
    m_partialTimer.setSingleShot(true);
    connect(&m_partialTimer, &QTimer::timeout, this, &LinkEngine::onPartialFrameTimeout);
    m_answerTimer.setSingleShot(true);
    connect(&m_answerTimer, &QTimer::timeout, this, &LinkEngine::onAnswerTimeout);

    // A header can start a frame only when it answers a request that is
    // outstanding, or one answered a moment ago (that answer, arriving twice).
    m_decoder.setPlausible([this](const char *h) {
        const quint8 function = quint8(h[1]);
        const quint8 high = quint8(h[2]);
        const quint8 low = quint8(h[3]);
        for (const Pending &p : qAsConst(m_pending)) {
            if (p.high == high && p.low == low && answers(function, p))
                return true;
        }
        for (const Pending &p : qAsConst(m_answered)) {
            if (p.high == high && p.low == low && answers(function, p))
                return true;
        }
        return false;
    });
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
    m_pending.clear();
    m_answered.clear();
    m_answeredNext = 0;
    m_health = Health();
    m_lastCompleteCycleAt = -1;
    // Unbuffered: a notification is answered with one read straight from the
    // socket into our own buffer (a buffered socket first asks the system how
    // many bytes wait, reads them into its buffer and then copies them out),
    // and a request goes out in one send as it is written. Such a socket does
    // not say disconnected() when the peer closes during a read: onReadMsg()
    // sees that itself.
    m_socket->connectToHost(ip, port, QIODevice::ReadWrite | QIODevice::Unbuffered, QAbstractSocket::AnyIPProtocol);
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
    return DeviceAddress::connectText(text);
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
    endAllChains(Outcome::Disconnected);
    emit linkDisconnected();
}

void LinkEngine::onReadMsg()
{
    // One read of what the socket holds; more than fits comes with the next notification.
    if (m_readBuffer.size() != kReadChunk)
        m_readBuffer.resize(kReadChunk);
    const qint64 got = m_socket->read(m_readBuffer.data(), kReadChunk);
    if (got > 0) {
        feedBytes(QByteArray(m_readBuffer.constData(), int(got)));
        return;
    }
    // The peer closed the connection (or it broke) while the bytes were read
    // directly: the socket is already unconnected and says nothing.
    if (got < 0 && m_socket->state() != QAbstractSocket::ConnectedState)
        onDisConnect();
}

qint64 LinkEngine::lastCompleteCycleAgeMs() const
{
    return m_lastCompleteCycleAt < 0 ? -1 : m_clock.elapsed() - m_lastCompleteCycleAt;
}

// --- chains ----------------------------------------------------------------------

bool LinkEngine::isChainActive(Chain chain) const
{
    switch (chain) {
    case Chain::Handshake:
        return m_handshake.active;
    case Chain::PollCycle:
        return m_poll.active;
    case Chain::LogRead:
        return m_log.active;
    case Chain::FirmwareTransfer:
        return m_firmware.active;
    default:
        return m_activeChains.contains(chain);
    }
}

bool LinkEngine::beginChain(Chain chain)
{
    if (isChainActive(chain))
        endChain(chain, Outcome::Replaced, chain == Chain::LogRead ? m_log.index : -1);
    switch (chain) {
    case Chain::Handshake:
        m_handshake.active = true;
        break;
    case Chain::PollCycle:
        m_poll.active = true;
        break;
    case Chain::LogRead:
        m_log.active = true;
        break;
    case Chain::FirmwareTransfer:
        m_firmware.active = true;
        break;
    default:
        m_activeChains.append(chain);
        break;
    }
    return true;
}

void LinkEngine::endChain(Chain chain, Outcome outcome, int index)
{
    if (!isChainActive(chain))
        return;
    switch (chain) {
    case Chain::Handshake:
        m_handshake.active = false;
        break;
    case Chain::PollCycle:
        m_poll.active = false;
        break;
    case Chain::LogRead:
        m_log.active = false;
        break;
    case Chain::FirmwareTransfer:
        m_firmware.active = false;
        break;
    default:
        m_activeChains.removeAll(chain);
        break;
    }
    dropPending(chain);
    LINK_DEBUG << "chain ended" << chain << outcome << index;
    emit chainEnded(chain, outcome, index);
}

void LinkEngine::endAllChains(Outcome outcome)
{
    if (m_firmware.active) {
        // Every packet was acknowledged: the device has the whole image.
        const bool wholeImage = m_mode == Mode::FirmwareFinishing;
        endFirmware(false, wholeImage ? kFirmwareAnswerLost : QStringLiteral("Data transmission has been interrupted."),
                    outcome);
    }
    if (m_poll.active)
        endPollCycle(outcome);
    if (m_log.active)
        endChain(Chain::LogRead, outcome, m_log.index);
    if (m_handshake.active)
        endChain(Chain::Handshake, outcome);
    const QList<Chain> single = m_activeChains;
    for (Chain c : single)
        endChain(c, outcome);
    m_pending.clear();
    m_answerTimer.stop();
}

void LinkEngine::countHealth(int Health::*counter)
{
    ++(m_health.*counter);
    emit healthChanged();
}

LinkEngine::Chain LinkEngine::chainOf(const QByteArray &frame) const
{
    if (frame.size() < Frame::kHeaderSize)
        return Chain::Custom;
    const quint8 function = quint8(frame.at(1));
    const quint8 high = quint8(frame.at(2));
    const bool write = function == Frame::kWrite;
    const bool bmu = high == kBmu;
    switch (Registers::nameAt(high, quint8(frame.at(3)))) {
    case Name::Handshake:
        // The unlock word is two bytes; the four bytes of the clear-logs word make it a clearing.
        return write && frame.size() > Frame::kShortFrameSize + 2 ? Chain::ClearLogs : Chain::Handshake;
    case Name::InverterConfig:
        return write ? Chain::ConfigWrite : Chain::ConfigRead;
    case Name::ProductInfo:
        return Chain::ProductInfo;
    case Name::Clock:
        return write ? Chain::Clock : Chain::Custom;
    case Name::SerialNumber:
        return write ? Chain::SerialNumber : Chain::Custom;
    case Name::LogRequest:
    case Name::LogPage:
        return bmu ? Chain::LogRead : Chain::Custom;
    case Name::FirmwareStart:
    case Name::FirmwarePacket:
        return write && bmu ? Chain::FirmwareTransfer : Chain::Custom;
    case Name::SocSoh:
        return write ? Chain::SocWrite : Chain::SocRead;
    case Name::None:
        break;
    }
    return Chain::Custom;
}

// --- requests and their supervision ------------------------------------------------

void LinkEngine::request(Chain chain, const QByteArray &frame, bool supervised, int resends, bool write)
{
    if (frame.size() >= Frame::kHeaderSize) {
        Pending p;
        p.chain = chain;
        p.frame = frame;
        p.function = quint8(frame.at(1));
        p.high = quint8(frame.at(2));
        p.low = quint8(frame.at(3));
        p.sequence = quint16((quint8(frame.at(4)) << 8) | quint8(frame.at(5)));
        // The device's echo of a packet's sequence says which packet comes next.
        p.matchSequence
            = !(chain == Chain::FirmwareTransfer && Registers::nameAt(p.high, p.low) == Name::FirmwarePacket);
        p.resendsLeft = resends;
        p.supervised = supervised;
        p.sentAt = m_clock.elapsed();
        p.deadline = p.sentAt + Timings::current().operationWatchMs;
        p.sentAfterRead = m_readSerial;
        if (!write) {
            // Waiting again for a request already sent (its answer came twice): the
            // real answer may be in the same read as the copy, so the request counts
            // as sent when it went out, not now.
            for (int i = m_answered.size() - 1; i >= 0; --i) {
                const Pending &o = m_answered.at(i);
                if (o.function == p.function && o.high == p.high && o.low == p.low && o.sequence == p.sequence) {
                    p.sentAfterRead = o.sentAfterRead;
                    p.sentAt = o.sentAt;
                    break;
                }
            }
        }
        // A request of the same register and sequence replaces the older one.
        for (int i = 0; i < m_pending.size(); ++i) {
            const Pending &o = m_pending.at(i);
            if (o.function == p.function && o.high == p.high && o.low == p.low && o.sequence == p.sequence) {
                m_pending.remove(i);
                break;
            }
        }
        m_pending.append(p);
        if (supervised)
            armAnswerTimer();
    }
    if (write)
        writeOut(frame);
}

void LinkEngine::writeOut(const QByteArray &frame)
{
    const QByteArray out = m_scrambling ? Frame::scrambleForSend(frame) : frame;
    LINK_DEBUG << "send Data:" << out.toHex();
    emit frameWritten(out);
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        // Unbuffered: the bytes go out in this call; what the system does not
        // take at once waits in the socket's buffer.
        m_socket->write(out);
        if (m_socket->bytesToWrite() > 0)
            m_socket->flush();
    }
}

bool LinkEngine::takePending(const QByteArray &frame, quint64 serial, Chain *chain)
{
    const quint8 function = quint8(frame.at(1));
    const quint8 high = quint8(frame.at(2));
    const quint8 low = quint8(frame.at(3));
    const quint16 sequence = quint16((quint8(frame.at(4)) << 8) | quint8(frame.at(5)));
    for (int i = 0; i < m_pending.size(); ++i) {
        const Pending &p = m_pending.at(i);
        if (p.high != high || p.low != low || !answers(function, p))
            continue;
        if (p.matchSequence && p.sequence != sequence)
            continue;
        // Bytes that were already received when the request went out are not its answer.
        if (serial <= p.sentAfterRead)
            continue;
        *chain = p.chain;
        m_health.lastRoundTripMs = m_clock.elapsed() - p.sentAt;
        m_health.longestRoundTripMs = qMax(m_health.longestRoundTripMs, m_health.lastRoundTripMs);
        // A ring: the oldest is overwritten, nothing is moved.
        if (m_answered.size() < kAnsweredMemory)
            m_answered.append(p);
        else
            m_answered[m_answeredNext] = p;
        m_answeredNext = (m_answeredNext + 1) % kAnsweredMemory;
        m_pending.remove(i);
        armAnswerTimer();
        return true;
    }
    return false;
}

void LinkEngine::dropPending(Chain chain)
{
    for (int i = m_pending.size() - 1; i >= 0; --i) {
        if (m_pending.at(i).chain == chain)
            m_pending.remove(i);
    }
    armAnswerTimer();
}

void LinkEngine::armAnswerTimer()
{
    qint64 earliest = -1;
    for (const Pending &p : qAsConst(m_pending)) {
        if (p.supervised && (earliest < 0 || p.deadline < earliest))
            earliest = p.deadline;
    }
    // Nothing to supervise: a running timer is left to fire once and find
    // nothing (stopping it after every answer and starting it again for the
    // next request cost more than handling the answer).
    if (earliest < 0)
        return;
    // A timer that fires no later than the earliest deadline is left alone:
    // firing early finds nothing expired and arms it again.
    if (m_answerTimer.isActive() && m_answerDue <= earliest + 1)
        return;
    const qint64 now = m_clock.elapsed();
    const qint64 wait = qMax<qint64>(0, earliest - now);
    m_answerDue = now + wait;
    m_answerTimer.start(int(wait));
}

void LinkEngine::onAnswerTimeout()
{
    const qint64 now = m_clock.elapsed();
    QList<Pending> expired;
    for (int i = m_pending.size() - 1; i >= 0; --i) {
        Pending &p = m_pending[i];
        if (!p.supervised || p.deadline > now)
            continue;
        countHealth(&Health::timeouts);
        if (p.resendsLeft > 0) {
            --p.resendsLeft;
            p.sentAt = now;
            p.deadline = now + Timings::current().operationWatchMs;
            p.sentAfterRead = m_readSerial;
            countHealth(&Health::resends);
            LINK_DEBUG << "应答超时，重发:" << p.frame.toHex();
            writeOut(p.frame);
            continue;
        }
        expired.prepend(p);
        m_pending.remove(i);
    }
    for (const Pending &p : qAsConst(expired)) {
        LINK_DEBUG << "应答超时，放弃:" << p.chain << p.frame.toHex();
        switch (p.chain) {
        case Chain::PollCycle:
            if (m_poll.active)
                endPollCycle(Outcome::TimedOut);
            break;
        case Chain::LogRead:
            // A lost page resumes the read; a log request that stays
            // unanswered after its resends ends it.
            if (m_log.active && Registers::nameAt(p.high, p.low) == Name::LogPage)
                resumeLogRead();
            else
                endChain(Chain::LogRead, Outcome::TimedOut, m_log.index);
            break;
        case Chain::FirmwareTransfer:
            break; // the transfer keeps its own time-outs
        default:
            endChain(p.chain, Outcome::TimedOut);
            break;
        }
    }
    armAnswerTimer();
}

// --- sending -------------------------------------------------------------------

void LinkEngine::sendFrame(const QByteArray &frame)
{
    const Chain chain = chainOf(frame);
    switch (chain) {
    case Chain::Handshake:
        beginChain(chain);
        request(chain, frame);
        break;
    case Chain::PollCycle:
    case Chain::LogRead:
    case Chain::FirmwareTransfer:
        request(chain, frame, false);
        break;
    default:
        beginChain(chain);
        // A settings command is watched for the operation time and not asked again.
        request(chain, frame, true, 0);
        break;
    }
}

void LinkEngine::sendRequestText(const QString &text)
{
    sendFrame(Frame::requestWithCrc(text));
}

void LinkEngine::sendCustomFrame(const QString &hex)
{
    m_monitorEchoArmed = true;
    sendFrame(Frame::fromHexText(hex));
}

void LinkEngine::others_slot(QString str_cmd, QString str_data)
{
    LINK_DEBUG << str_cmd << str_data;
    sendFrame(Frame::fromHexText(str_data));
}

// --- settings and maintenance -----------------------------------------------------

void LinkEngine::readPcsConfig()
{
    sendFrame(Frame::readRequest(kBmu, Registers::low(Name::InverterConfig), 1, 16));
}

void LinkEngine::writePcsConfig(const QMap<QString, QString> &config)
{
    const QByteArray frame
        = Frame::writeRequest(kBmu, Registers::low(Name::InverterConfig), 1,
                              Frame::fromHexText(SettingsFrames::pcsConfigData(config)));
    LINK_DEBUG << "写入配置数据:" << Frame::toHexText(frame);
    sendFrame(frame);
}

void LinkEngine::readProductInfo()
{
    sendFrame(Frame::readRequest(kBmu, Registers::low(Name::ProductInfo), 1, 96));
}

void LinkEngine::writeSerialNumber(const QString &sn)
{
    const QByteArray frame = Frame::writeRequest(kBmu, Registers::low(Name::SerialNumber), 1, sn.toUtf8());
    LINK_DEBUG << Frame::toHexText(frame);
    sendFrame(frame);
}

// --- receiving -----------------------------------------------------------------

void LinkEngine::feedBytes(const QByteArray &bytes)
{
    // Frames are handled one after the other and in order: reads that arrive
    // while a frame is being handled (a receiver that runs an event loop)
    // wait until that frame is done.
    const quint64 serial = ++m_readSerial;
    if (m_feeding) {
        m_incoming.append(Read{serial, bytes});
        return;
    }
    m_feeding = true;
    if (m_partialTimer.isActive())
        m_partialTimer.stop();
    takeFrames(bytes, serial);
    while (!m_incoming.isEmpty()) {
        const Read read = m_incoming.takeFirst();
        takeFrames(read.bytes, read.serial);
    }
    m_feeding = false;
    if (m_decoder.pending() > 0)
        m_partialTimer.start(Timings::current().partialFrameMs);
}

void LinkEngine::takeFrames(const QByteArray &read, quint64 serial)
{
    m_decoder.append(read);
    QByteArray frame;
    for (;;) {
        const Frame::StreamDecoder::Result r = m_decoder.next(&frame);
        if (r == Frame::StreamDecoder::Result::NeedMore)
            break;
        handleFrame(frame, r == Frame::StreamDecoder::Result::Frame, serial);
    }
}

void LinkEngine::onPartialFrameTimeout()
{
    if (m_decoder.pending() == 0)
        return;
    QByteArray frame;
    QByteArray dropped;
    if (m_decoder.takeOnQuiet(&frame, &dropped) == Frame::StreamDecoder::Result::Frame) {
        handleFrame(frame, true, m_readSerial);
    } else if (!dropped.isEmpty()) {
        LINK_DEBUG << "不完整的数据帧已丢弃:" << dropped.toHex().toUpper() << dropped.size();
        emit partialFrameDropped(dropped);
    }
    // What follows the dropped bytes may hold whole frames.
    if (m_decoder.pending() > 0)
        feedBytes(QByteArray());
}

QString LinkEngine::dataOnly() const
{
    const int size = m_lastAnswer.size();
    if (size <= FieldReader::kDataOffset + FieldReader::kCrcSize)
        return QString();
    return Frame::toHexText(m_lastAnswer.constData() + FieldReader::kDataOffset,
                            size - FieldReader::kDataOffset - FieldReader::kCrcSize);
}

void LinkEngine::setAnswer(const QByteArray &frame)
{
    m_lastAnswer = frame;
    m_lastAnswerTextMade = false;
}

const QString &LinkEngine::answerText() const
{
    if (!m_lastAnswerTextMade) {
        m_lastAnswerText = Frame::toHexText(m_lastAnswer);
        m_lastAnswerTextMade = true;
    }
    return m_lastAnswerText;
}

void LinkEngine::handleFrame(const QByteArray &frame, bool crcOk, quint64 serial)
{
    setAnswer(frame);
    LINK_DEBUG << answerText() << answerText().size();
    emit frameReceived(frame, crcOk);

    // The echo shows the frame before the CRC verdict, so a damaged one is seen too.
    if (m_monitorEchoArmed) {
        m_monitorEchoArmed = false;
        emit monitorReceived(answerText());
    }
    if (!crcOk) {
        LINK_DEBUG << "数据错误:CRC不匹配！！";
        countHealth(&Health::crcErrors);
        return;
    }
    Chain chain = Chain::Custom;
    if (!takePending(frame, serial, &chain)) {
        LINK_DEBUG << "非等待的应答，丢弃:" << answerText();
        countHealth(&Health::unexpectedAnswers);
        emit answerDropped(frame);
        return;
    }
    route(frame, chain);
}

void LinkEngine::route(QByteArray frame, Chain chain)
{
    const int function = quint8(frame.at(1));
    const int high = quint8(frame.at(2));
    const int low = quint8(frame.at(3));
    LINK_DEBUG << "返回的数据对象：" << high << low;

    if (function == Frame::kRead) {
        if (m_scrambling && frame.size() > Frame::kShortFrameSize) {
            frame = Frame::unscrambleAnswer(frame);
            setAnswer(frame);
        }
        if (high == kBmu) {
            if (low == Blocks::kBmuSerial.low) {
                QByteArray serial = FieldReader::frameData(frame).bytes(0, 19);
                const int zero = serial.indexOf('\0');
                if (zero >= 0)
                    serial.truncate(zero);
                m_serialNumber = QString::fromUtf8(serial);
            }
            bmuHandler(low, function, chain);
        } else if (high < Registers::kSecondaryBase) {
            bmsHandler(high, high, low, function, chain);
        } else if (high < kBmu) { // FF is no register high byte
            bmsHandler(high - Registers::kSecondaryBase, high, low, function, chain);
        }
    } else if (function == Frame::kWrite) {
        if (high == kBmu) {
            switch (Registers::nameAt(high, low)) {
            case Name::Handshake:
                if (chain == Chain::ClearLogs)
                    endChain(Chain::ClearLogs, Outcome::Done);
                // The device acknowledges like an unlock write: the register is read again.
                m_mode = Mode::UnlockReread;
                m_responseTimer.start(Timings::current().unlockRereadMs);
                break;
            case Name::FirmwareStart:
                firmwareStartAcked(true);
                break;
            case Name::LogRequest:
                logRequestAcked();
                break;
            case Name::FirmwarePacket:
                firmwarePacketAcked(false);
                break;
            case Name::InverterConfig:
                endChain(Chain::ConfigWrite, Outcome::Done);
                emit pcsCfg_data_From_TCP(QString(), false);
                break;
            default:
                endChain(chain, Outcome::Done);
                break;
            }
        } else if (high < Registers::kSecondaryBase) {
            LINK_DEBUG << high << low;
            bmsHandler(high, high, low, function, chain);
        } else {
            endChain(chain, Outcome::Done);
        }
    } else if (function == Frame::kRefused) {
        const QString code = answerText().mid(2, 4);
        emit refusedWrite(code);
        emit messageRequested(QStringLiteral("error"), QStringLiteral("report error:") + code);
        switch (chain) {
        case Chain::FirmwareTransfer:
            break; // the transfer waits for its own time-out
        case Chain::LogRead:
            endChain(chain, Outcome::Refused, m_log.index);
            break;
        default:
            endChain(chain, Outcome::Refused);
            break;
        }
    }
}

void LinkEngine::bmuHandler(int low, int function, Chain chain)
{
    Q_UNUSED(function)
    if (chain == Chain::PollCycle) {
        pollAnswer(kBmu, low);
        return;
    }
    switch (Registers::nameAt(kBmu, quint8(low))) {
    case Name::Handshake:
        handshakeAnswer();
        break;
    case Name::FirmwareStart:
        firmwareStartAcked(false);
        break;
    case Name::FirmwarePacket:
        firmwarePacketAcked(true);
        break;
    case Name::LogRequest:
        logRequestAcked();
        break;
    case Name::LogPage:
        logPage(0, false);
        break;
    case Name::InverterConfig:
        endChain(Chain::ConfigRead, Outcome::Done);
        if (m_lastAnswer.size() > Frame::kShortFrameSize)
            emit pcsCfg_data_From_TCP(dataOnly(), true);
        break;
    case Name::ProductInfo:
        endChain(Chain::ProductInfo, Outcome::Done);
        if (m_lastAnswer.size() > Frame::kShortFrameSize)
            emit productInfo_data_From_TCP(dataOnly());
        break;
    default:
        endChain(chain, Outcome::Done);
        break;
    }
}

// A tower's registers (also under its secondary register high byte), read or written.
void LinkEngine::bmsHandler(int tower, int high, int low, int function, Chain chain)
{
    Q_UNUSED(function)
    if (chain == Chain::PollCycle) {
        pollAnswer(high, low);
        return;
    }
    switch (Registers::nameAt(quint8(high), quint8(low))) {
    case Name::SocSoh:
        endChain(chain, Outcome::Done);
        emit socReceived(FieldReader::frameData(m_lastAnswer).all());
        break;
    case Name::FirmwareStart:
        firmwareStartAcked(true);
        break;
    case Name::FirmwarePacket:
        firmwarePacketAcked(false);
        break;
    case Name::LogRequest:
        logRequestAcked();
        break;
    case Name::LogPage:
        logPage(tower + 1, true);
        break;
    default:
        endChain(chain, Outcome::Done);
        break;
    }
}

// --- handshake -------------------------------------------------------------------

void LinkEngine::receive_data(int n)
{
    if (n == 1) {
        m_handshake.counter = 0;
        handshakeRead(false);
    } else if (n == 0) {
        if (m_responseTimer.isActive())
            m_responseTimer.stop();
        if (m_handshake.active && !m_handshake.scramblingOnly)
            endChain(Chain::Handshake, Outcome::Stopped);
    } else {
        LINK_DEBUG << "信号错误";
    }
}

void LinkEngine::readScramblingState()
{
    handshakeRead(true);
}

void LinkEngine::handshakeRead(bool scramblingOnly)
{
    // An unlock write's re-read goes on with the same run of the handshake.
    if (!m_handshake.active)
        beginChain(Chain::Handshake);
    m_handshake.scramblingOnly = scramblingOnly;
    request(Chain::Handshake, Frame::readRequest(kBmu, Registers::low(Name::Handshake), 1, 2));
}

void LinkEngine::handshakeAnswer()
{
    const QString word = FieldReader::frameData(m_lastAnswer).hex(0, 2);
    if (word == kReceiveKeyWord || word == kConfirmWordScrambled) {
        m_scrambling = !m_scrambling;
        LINK_DEBUG << (m_scrambling ? "true" : "false");
    }
    emit handshakeWordReceived(word, m_scrambling);

    if (m_handshake.scramblingOnly || m_handshake.counter >= kHandshakeAnswerLimit) {
        endChain(Chain::Handshake, Outcome::Done);
        return;
    }
    const bool confirmed = word == kConfirmWord || word == kConfirmWordScrambled;
    if (!confirmed) {
        if (m_handshake.counter < kUnlockWrites) {
            ++m_handshake.counter;
            const QByteArray unlock = Frame::writeRequest(kBmu, Registers::low(Name::Handshake), 1, kUnlockWord);
            LINK_DEBUG << "写入：" << Frame::toHexText(unlock);
            request(Chain::Handshake, unlock);
            return;
        }
        if (m_handshake.counter != kUnlockWrites) {
            endChain(Chain::Handshake, Outcome::Done);
            return;
        }
    }
    endChain(Chain::Handshake, Outcome::Done);
    startPolling();
}

void LinkEngine::startPolling()
{
    m_mode = Mode::Polling;
    startPollCycle();
    m_responseTimer.start(Timings::current().pollPeriodMs);
}

// --- timers ------------------------------------------------------------------------

void LinkEngine::on_myTimer_TCP_out()
{
    switch (m_mode) {
    case Mode::UnlockReread:
        m_responseTimer.stop();
        handshakeRead(false);
        break;
    case Mode::Polling:
        if (m_poll.active) {
            // A cycle ends by itself (its answers or its time-outs); the next
            // one starts as soon as it does.
            LINK_DEBUG << "上一轮数据未读完，本次不发起新一轮";
            m_poll.tickSkipped = true;
            return;
        }
        LINK_DEBUG << "接收数据";
        startPollCycle();
        break;
    case Mode::FirmwareFinishing:
        m_responseTimer.stop();
        LINK_DEBUG << "升级下一个固件";
        endFirmware(true, QString(), Outcome::Done);
        break;
    case Mode::FirmwarePacket:
        if (m_clock.elapsed() < m_firmware.deadline) {
            // Kept running from an earlier packet (or early): the packet out has time left.
            m_responseTimer.start(int(m_firmware.deadline - m_clock.elapsed()));
            break;
        }
        ++m_firmware.packetMisses;
        m_responseTimer.stop();
        countHealth(&Health::timeouts);
        if (m_firmware.packetMisses < kPacketMisses) {
            superviseFirmwarePacket(Timings::current().firmwareStepMs);
            LINK_DEBUG << "重发第" << m_firmware.packet << "包数据！";
            countHealth(&Health::resends);
            sendFirmwareElement(m_firmware.packet);
        } else {
            const QString reason = QStringLiteral("Data transmission has been interrupted.");
            endFirmware(false, reason, Outcome::TimedOut);
            emit messageRequested(QStringLiteral("error"), reason);
        }
        break;
    case Mode::FirmwareStarting:
        if (m_handshake.active && Timings::current().settleMs() == 0) {
            // No wait before the start command: it goes out once the scrambling state is known.
            m_responseTimer.start(1);
            break;
        }
        m_responseTimer.stop();
        LINK_DEBUG << "重发一次升级指令" << m_firmware.frames.value(0).toHex();
        sendFirmwareElement(0);
        m_upgradeTimer.start(Timings::current().upgradeCommandMs);
        break;
    case Mode::Idle:
        m_responseTimer.stop();
        break;
    }
}

void LinkEngine::on_myTimer_update_out()
{
    m_upgradeTimer.stop();
    if (!m_firmware.active)
        return;
    ++m_firmware.startRepeats;
    if (m_firmware.startRepeats > kStartCommandRepeats) {
        // The device never took the start command.
        endFirmware(false, QStringLiteral("Data transmission has been interrupted."), Outcome::TimedOut);
        return;
    }
    LINK_DEBUG << "重发一次升级指令" << m_firmware.frames.value(0).toHex();
    countHealth(&Health::resends);
    sendFirmwareElement(0);
    m_upgradeTimer.start(Timings::current().upgradeCommandMs);
}
