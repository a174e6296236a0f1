// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware transfer: the start command until the device acknowledges it,
// then one packet at a time, each after the previous one was acknowledged.

#include "link/linkengine.h"

#include "link/fieldreader.h"
#include "link/linkdebug.h"
#include "link/timings.h"

void LinkEngine::startFirmwareTransfer(const QList<QByteArray> &frames)
{
    if (m_firmware.active)
        endFirmware(false, QStringLiteral("Data transmission has been interrupted."), Outcome::Replaced);
    if (frames.size() < 2) {
        emit signal_update_done(false, QStringLiteral("Data size error"));
        emit chainEnded(Chain::FirmwareTransfer, Outcome::Failed, -1);
        return;
    }
    // The handshake read only adjusts the scrambling flag: no unlock, no polling.
    readScramblingState();
    beginChain(Chain::FirmwareTransfer);
    m_firmware.frames = frames;
    m_firmware.packet = 0;
    m_firmware.packetMisses = 0;
    m_firmware.startRepeats = 0;
    m_mode = Mode::FirmwareStarting;
    m_responseTimer.start(Timings::current().settleMs());
}

void LinkEngine::sendFirmwareElement(int n)
{
    if (n < 0 || n >= m_firmware.frames.size())
        return;
    // The transfer supervises itself; the request is registered so that its
    // acknowledgement is taken.
    request(Chain::FirmwareTransfer, m_firmware.frames.at(n), false);
}

void LinkEngine::endFirmware(bool ok, const QString &reason, Outcome outcome)
{
    if (!m_firmware.active)
        return;
    m_upgradeTimer.stop();
    if (m_mode == Mode::FirmwareStarting || m_mode == Mode::FirmwarePacket || m_mode == Mode::FirmwareFinishing) {
        m_responseTimer.stop();
        m_mode = Mode::Idle;
    }
    endChain(Chain::FirmwareTransfer, outcome);
    emit signal_update_done(ok, reason);
}

// The start command was acknowledged: packet 1 goes out, supervised.
void LinkEngine::firmwareStartAcked(bool supervise)
{
    Q_UNUSED(supervise)
    if (!m_firmware.active || m_firmware.frames.size() < 2)
        return;
    m_upgradeTimer.stop();
    LINK_DEBUG << "正在发送第" << 1 << "块数据：";
    emit signal_updating(1, m_firmware.frames.at(1).size());
    m_firmware.packet = 1;
    m_firmware.packetMisses = 0;
    m_mode = Mode::FirmwarePacket;
    sendFirmwareElement(1);
    m_responseTimer.stop();
    superviseFirmwarePacket(Timings::current().firmwareStepMs);
}

// The packet out times out ms from now. A running timer that fires no later
// is kept (and armed again for the rest when it fires): a transfer has tens
// of thousands of packets, and restarting a timer for each cost more than
// the rest of the packet's handling.
void LinkEngine::superviseFirmwarePacket(int ms)
{
    m_firmware.deadline = m_clock.elapsed() + ms;
    if (m_responseTimer.isActive()) {
        const int left = m_responseTimer.remainingTime();
        if (left >= 0 && left <= ms)
            return;
    }
    m_responseTimer.start(ms);
}

void LinkEngine::firmwarePacketAcked(bool readAnswer)
{
    if (!m_firmware.active)
        return;
    // The device echoes the sequence number of the packet it took.
    const int n = FieldReader(m_lastAnswer).u16be(4) + 1;
    if (n > m_firmware.frames.size()) {
        // Not a packet of this list: the outstanding packet stays supervised.
        LINK_DEBUG << "应答序号超出范围，忽略:" << n;
        if (m_firmware.packet > 0 && m_firmware.packet < m_firmware.frames.size())
            request(Chain::FirmwareTransfer, m_firmware.frames.at(m_firmware.packet), false, 0, false);
        return;
    }
    if (n == m_firmware.packet && m_mode == Mode::FirmwarePacket) {
        // The packet before was acknowledged twice (its resend as well): the
        // packet asked for is already out and supervised. It is not sent or
        // announced again.
        LINK_DEBUG << "重复应答，忽略:" << n;
        request(Chain::FirmwareTransfer, m_firmware.frames.at(n), false, 0, false);
        return;
    }
    m_firmware.packet = n;
    m_firmware.packetMisses = 0;
    m_mode = Mode::FirmwarePacket;
    if (n < m_firmware.frames.size()) {
        LINK_DEBUG << "正在发送第" << n << "块数据：";
        emit signal_updating(n, m_firmware.frames.at(n).size());
        sendFirmwareElement(n);
        superviseFirmwarePacket(readAnswer ? Timings::current().firmwareReadAckMs
                                           : Timings::current().firmwareStepMs);
        LINK_DEBUG << m_firmware.frames.at(n).toHex() << m_firmware.frames.at(n).size();
    } else {
        LINK_DEBUG << "升级完成";
        m_mode = Mode::FirmwareFinishing;
        m_responseTimer.stop();
        m_responseTimer.start(Timings::current().settleMs());
    }
}
