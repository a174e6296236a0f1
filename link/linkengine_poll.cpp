// The realtime poll cycle: the BMU blocks, then every present tower's blocks,
// one raw block map per device.

#include "link/linkengine.h"

#include "link/linkdebug.h"
#include "link/processvalues.h"

void LinkEngine::startPollCycle()
{
    m_cycleActive = true;
    m_answeredSinceTick = false;
    m_tickSkipped = false;
    ++m_cycleNumber;
    expectPoll(0xFE, 0x02);
    emit pollCycleStarted(m_cycleNumber);
    sendFrame(Frame::fromHexText(QStringLiteral("01 03 FE 02 00 01 00 06 0F 1B")));
}

void LinkEngine::endPollCycle()
{
    m_cycleActive = false;
    expectPoll(-1, -1);
    emit pollCycleFinished(m_cycleNumber);
    // A tick came while this cycle was running: its period has elapsed, so the
    // next cycle starts now, one period before the next one.
    if (m_tickSkipped && m_mode == 2 && m_responseTimer.isActive()) {
        m_responseTimer.start();
        LINK_DEBUG << "接收数据";
        startPollCycle();
    }
}

void LinkEngine::expectPoll(int high, int low)
{
    m_expectHigh = high;
    m_expectLow = low;
}

bool LinkEngine::acceptPollAnswer(int high, int low)
{
    if (!m_cycleActive || high != m_expectHigh || low != m_expectLow) {
        LINK_DEBUG << "非本轮等待的应答，忽略:" << high << low;
        return false;
    }
    m_answeredSinceTick = true;
    return true;
}

void LinkEngine::readBmsBlock(int high, int low, int length, int sequence)
{
    expectPoll(high, low);
    const QString text = Frame::textWithCrc(QStringLiteral("01 03") + m_fun.intToHex(high, 2)
                                            + m_fun.intToHex(low, 2) + m_fun.intToHex(sequence, 4)
                                            + m_fun.intToHex(length, 4));
    LINK_DEBUG << "读BMS运行数据，索引号为" << low << "：" << text;
    sendFrame(Frame::fromHexText(text));
}

void LinkEngine::storeRecords(const QString &data)
{
    const int count = data.size() / 14;
    for (int i = 0; i < count; ++i)
        m_map.insert(QString::number(128 + i), data.mid(14 * i, 14));
}

void LinkEngine::pollBmuAnswer(int low)
{
    if (!acceptPollAnswer(0xFE, low))
        return;
    const QString &text = m_lastAnswerText;
    switch (low) {
    case 0x02: {
        m_map.clear();
        bool ok = false;
        const int count = text.mid(24, 2).toInt(&ok, 10);
        ProcessValues::parallelBmsCount() = ok ? count : 0;
        LINK_DEBUG << "BMS并联数量：" << ProcessValues::parallelBmsCount();
        m_map.insert(QStringLiteral("2"), text);
        expectPoll(0xFE, 0x03);
        sendFrame(Frame::fromHexText(QStringLiteral("01 03 FE 03 00 01 00 06 32 DB")));
        break;
    }
    case 0x03:
        m_map.insert(QStringLiteral("3"), text);
        expectPoll(0xFE, 0x04);
        sendFrame(Frame::fromHexText(QStringLiteral("01 03 FE 04 00 01 00 06 87 1B")));
        break;
    case 0x04:
        m_map.insert(QStringLiteral("4"), text);
        expectPoll(0xFE, 0x05);
        sendFrame(Frame::fromHexText(QStringLiteral("01 03 FE 05 00 01 00 06 BA DB")));
        break;
    case 0x05:
        m_map.insert(QStringLiteral("5"), text);
        expectPoll(0xFE, 0x40);
        sendFrame(Frame::fromHexText(QStringLiteral("01 03 FE 40 00 01 00 18 F7 1C")));
        break;
    case 0x40:
        m_map.insert(QStringLiteral("64"), text);
        expectPoll(0xFE, 0x44);
        sendFrame(Frame::fromHexText(QStringLiteral("01 03 FE 44 00 01 00 28 06 C8")));
        LINK_DEBUG << "产品序列号：" << text.mid(16, 48);
        break;
    case 0x44:
        m_map.insert(QStringLiteral("68"), text);
        expectPoll(0xFE, 0x80);
        sendFrame(Frame::fromHexText(QStringLiteral("01 03 FE 80 00 01 00 70 F6 E3")));
        break;
    case 0x80: {
        storeRecords(dataOnly());
        emit send_Data_ToInfo_from_TCP(0, m_map);

        const QString r142 = m_map.value(QStringLiteral("142")).toString();
        const QString r143 = m_map.value(QStringLiteral("143")).toString();
        const QList<int> skipped = m_fun.setBitIndexes(r142.mid(8, 4) + r143.mid(8, 4));
        const QList<int> noSecondary = m_fun.setBitIndexes(r143.mid(0, 8));
        QList<int> &queue = ProcessValues::bmsReadQueue();
        QList<int> &secondary = ProcessValues::secondaryReadSet();
        queue.clear();
        secondary.clear();
        for (int i = 0; i < ProcessValues::parallelBmsCount(); ++i) {
            if (!skipped.contains(i))
                queue.append(i);
            if (!noSecondary.contains(i))
                secondary.append(0x80 + i);
        }
        if (queue.isEmpty()) {
            LINK_DEBUG << "读完BMS";
            endPollCycle();
            return;
        }
        startNextTower();
        break;
    }
    default:
        break;
    }
}

void LinkEngine::startNextTower()
{
    const int tower = ProcessValues::bmsReadQueue().takeFirst();
    LINK_DEBUG << "开始读BMS" << tower;
    readBmsBlock(tower, 0x02, 6, 1);
}

void LinkEngine::pollBmsAnswer(int tower, int low)
{
    const QString &text = m_lastAnswerText;
    switch (low) {
    case 0x02:
        m_map.clear();
        m_map.insert(QStringLiteral("2"), text);
        readBmsBlock(tower, 0x03, 6, 1);
        break;
    case 0x03: {
        const int cells = m_fun.hexToUInt(text.mid(22, 2));
        const int modules = m_fun.hexToUInt(text.mid(26, 2));
        LINK_DEBUG << "电芯数量和模组数量：" << cells << modules << cells * modules;
        m_map.insert(QStringLiteral("3"), text);
        readBmsBlock(tower, 0x04, 6, 1);
        break;
    }
    case 0x04:
        m_map.insert(QStringLiteral("4"), text);
        readBmsBlock(tower, 0x08, 6, 1);
        break;
    case 0x08:
        m_map.insert(QStringLiteral("8"), text);
        readBmsBlock(tower, 0x09, 6, 1);
        break;
    case 0x09:
        m_map.insert(QStringLiteral("9"), text);
        readBmsBlock(tower, 0x0A, 6, 1);
        break;
    case 0x0A:
        m_map.insert(QStringLiteral("10"), text);
        readBmsBlock(tower, 0x4F, 512, 1);
        break;
    case 0x4F:
        m_map.insert(QStringLiteral("15"), dataOnly());
        readBmsBlock(tower, 0x40, 24, 1);
        break;
    case 0x40:
        m_map.insert(QStringLiteral("64"), text);
        readBmsBlock(tower, 0x43, 240, 1);
        break;
    case 0x43:
        m_map.insert(QStringLiteral("67"), dataOnly());
        ProcessValues::pageCounter() = 1;
        m_pageAccumulator.clear();
        readBmsBlock(tower, 0x44, 240, 1);
        break;
    case 0x44: {
        const QString page = dataOnly();
        m_pageAccumulator += page;
        LINK_DEBUG << "BMS 0x44 页长度" << page.size();
        quint16 &pageCounter = ProcessValues::pageCounter();
        if (page.size() > 479 && pageCounter < 4) {
            ++pageCounter;
            readBmsBlock(tower, 0x44, 240, pageCounter);
            return;
        }
        m_map.insert(QStringLiteral("68"), m_pageAccumulator);
        if (ProcessValues::secondaryReadSet().contains(0x80 + tower))
            readBmsBlock(0x80 + tower, 0x84, 4, 1);
        else
            readBmsBlock(tower, 0x80, 63, 1);
        break;
    }
    case 0x84:
        m_map.insert(QStringLiteral("sf_132"), dataOnly());
        readBmsBlock(tower, 0x80, 63, 1);
        break;
    case 0x80:
        storeRecords(dataOnly());
        emit send_Data_ToInfo_from_TCP(tower + 1, m_map);
        if (!ProcessValues::bmsReadQueue().isEmpty()) {
            startNextTower();
        } else {
            LINK_DEBUG << "读完所有BMS数据";
            endPollCycle();
        }
        break;
    default:
        break;
    }
}
