// The firmware transfer: the start command until the device acknowledges it,
// then one packet at a time, each after the previous one was acknowledged.

#include "link/linkengine.h"

#include "link/linkdebug.h"
#include "link/processvalues.h"
#include "link/timings.h"

void LinkEngine::tcp_Update_FW_slot(QStringList list_fw_data)
{
    if (list_fw_data.size() < 2) {
        emit signal_update_done(false, QStringLiteral("Data size error"));
        return;
    }
    // The handshake read only adjusts the scrambling flag: no unlock, no polling.
    ProcessValues::handshakeCounter() = 100;
    sendFrame(Frame::fromHexText(QStringLiteral("01 03 FE 09 00 01 00 02 AB 19")));
    m_fwList = list_fw_data;
    m_mode = 5;
    m_responseTimer.start(Timings::current().firmwareStepMs);
}

void LinkEngine::sendFirmwareElement(int n)
{
    if (n < 0 || n >= m_fwList.size())
        return;
    sendFrame(Frame::fromHexText(m_fwList.at(n)));
}

void LinkEngine::firmwareStartAcked(bool supervise)
{
    if (m_fwList.size() < 2)
        return;
    LINK_DEBUG << "正在发送第" << 1 << "块数据：";
    emit signal_updating(1, m_fwList.at(1).size() / 2);
    sendFirmwareElement(1);
    if (!supervise)
        return;
    m_packetNumber = 1;
    m_retryCounter = 0;
    m_mode = 4;
    m_responseTimer.start(Timings::current().firmwareStepMs);
}

void LinkEngine::firmwarePacketAcked(bool readAnswer)
{
    m_responseTimer.stop();
    bool ok = false;
    const int n = m_lastAnswerText.mid(8, 4).toInt(&ok, 16) + 1;
    m_packetNumber = n;
    m_retryCounter = 0;
    m_mode = 4;
    if (n < m_fwList.size()) {
        LINK_DEBUG << "正在发送第" << n << "块数据：";
        emit signal_updating(n, m_fwList.at(n).size() / 2);
        sendFirmwareElement(n);
        m_responseTimer.start(readAnswer ? Timings::current().firmwareReadAckMs
                                         : Timings::current().firmwareStepMs);
        LINK_DEBUG << m_fwList.at(n) << m_fwList.at(n).size();
    } else if (n == m_fwList.size()) {
        LINK_DEBUG << "升级完成";
        m_mode = 3;
        m_responseTimer.start(Timings::current().firmwareStepMs);
    }
}
