// The realtime poll cycle: the BMU's blocks, then every present tower's
// blocks, one raw block map per device. The block table says what to read
// next and how each answer is kept.

#include "link/linkengine.h"

#include "link/blocks.h"
#include "link/linkdebug.h"

namespace {

const Blocks::Block &blockAt(int tower, int step)
{
    return tower < 0 ? Blocks::kBmuCycle[step] : Blocks::kTowerCycle[step];
}

int cycleSize(int tower)
{
    return tower < 0 ? Blocks::kBmuCycleSize : Blocks::kTowerCycleSize;
}

} // namespace

void LinkEngine::startPollCycle()
{
    beginChain(Chain::PollCycle);
    m_poll.tickSkipped = false;
    m_poll.tower = -1;
    m_poll.step = 0;
    m_poll.page = 1;
    ++m_poll.number;
    emit pollCycleStarted(m_poll.number);
    requestPollBlock();
}

void LinkEngine::endPollCycle(Outcome outcome)
{
    if (!m_poll.active)
        return;
    if (outcome == Outcome::Done) {
        ++m_health.completeCycles;
        m_lastCompleteCycleAt = m_clock.elapsed();
        emit healthChanged();
        emit pollCycleFinished(m_poll.number);
    }
    endChain(Chain::PollCycle, outcome, m_poll.number);
    // A tick came while this cycle was running: its period has elapsed, so the
    // next cycle starts now, one period before the next one.
    if (m_poll.tickSkipped && m_mode == Mode::Polling && m_responseTimer.isActive()) {
        m_responseTimer.start();
        LINK_DEBUG << "接收数据";
        startPollCycle();
    }
}

void LinkEngine::requestPollBlock()
{
    const int tower = m_poll.tower;
    while (m_poll.step < cycleSize(tower)) {
        const Blocks::Block &b = blockAt(tower, m_poll.step);
        if (!b.secondary || m_poll.secondary.contains(Blocks::secondaryHigh(tower)))
            break;
        ++m_poll.step; // a tower whose secondary block is not read
    }
    const Blocks::Block &b = blockAt(tower, m_poll.step);
    const int high = tower < 0 ? 0xFE : b.secondary ? Blocks::secondaryHigh(tower) : tower;
    const int sequence = b.form == Blocks::Form::Pages ? m_poll.page : 1;
    const QByteArray frame = Frame::readRequest(quint8(high), b.low, quint16(sequence), b.length);
    if (tower >= 0)
        LINK_DEBUG << "读BMS运行数据，索引号为" << b.low << "：" << frame.toHex();
    request(Chain::PollCycle, frame);
}

void LinkEngine::pollAnswer(int high, int low)
{
    if (!m_poll.active)
        return;
    const int tower = m_poll.tower;
    const Blocks::Block &b = blockAt(tower, m_poll.step);
    if (low != b.low) {
        LINK_DEBUG << "非本轮等待的应答，忽略:" << high << low;
        return;
    }
    const QString &text = m_lastAnswerText;
    const QString key = Blocks::key(b);

    if (m_poll.step == 0) {
        m_poll.map.clear();
        if (tower < 0) {
            // The tower count byte is read as two decimal digits (06 is 6).
            bool ok = false;
            const int count = text.mid(Frame::kHeaderSize * 2 + 8, 2).toInt(&ok, 10);
            m_poll.parallelCount = ok ? count : 0;
            LINK_DEBUG << "BMS并联数量：" << m_poll.parallelCount;
        }
    }

    switch (b.form) {
    case Blocks::Form::FullFrame:
        m_poll.map.insert(key, text);
        break;
    case Blocks::Form::DataOnly:
        m_poll.map.insert(key, dataOnly());
        break;
    case Blocks::Form::Pages: {
        const QString page = dataOnly();
        if (m_poll.page == 1)
            m_poll.pages.clear();
        m_poll.pages += page.toLatin1();
        LINK_DEBUG << "BMS 0x44 页长度" << page.size();
        if (page.size() >= 2 * b.length && m_poll.page < b.pages) {
            ++m_poll.page;
            requestPollBlock();
            return;
        }
        m_poll.map.insert(key, QString::fromLatin1(m_poll.pages));
        m_poll.page = 1;
        break;
    }
    case Blocks::Form::Records: {
        const QString data = dataOnly();
        const int count = data.size() / (2 * Blocks::kRecordSize);
        for (int i = 0; i < count; ++i)
            m_poll.map.insert(Blocks::recordKey(i), data.mid(2 * Blocks::kRecordSize * i, 2 * Blocks::kRecordSize));
        emit send_Data_ToInfo_from_TCP(tower < 0 ? 0 : tower + 1, m_poll.map);
        if (tower < 0)
            chooseTowers();
        if (m_poll.queue.isEmpty()) {
            LINK_DEBUG << (tower < 0 ? "读完BMS" : "读完所有BMS数据");
            endPollCycle(Outcome::Done);
        } else {
            startNextTower();
        }
        return;
    }
    }

    if (tower < 0 && b.low == Blocks::kBmuSerial.low)
        LINK_DEBUG << "产品序列号：" << text.mid(16, 48);
    if (tower >= 0 && b.low == Blocks::kTowerCounts.low) {
        const int cells = m_fun.hexToUInt(text.mid(22, 2));
        const int modules = m_fun.hexToUInt(text.mid(26, 2));
        LINK_DEBUG << "电芯数量和模组数量：" << cells << modules << cells * modules;
    }
    ++m_poll.step;
    requestPollBlock();
}

// Records 142 and 143 of the BMU say which towers to read: a set bit i in
// bytes 4..5 of both skips tower i, a set bit i in bytes 0..3 of record 143
// skips its secondary block.
void LinkEngine::chooseTowers()
{
    const QString r142 = m_poll.map.value(Blocks::recordKey(14)).toString();
    const QString r143 = m_poll.map.value(Blocks::recordKey(15)).toString();
    const QList<int> skipped = m_fun.setBitIndexes(r142.mid(8, 4) + r143.mid(8, 4));
    const QList<int> noSecondary = m_fun.setBitIndexes(r143.mid(0, 8));
    m_poll.queue.clear();
    m_poll.secondary.clear();
    for (int i = 0; i < m_poll.parallelCount; ++i) {
        if (!skipped.contains(i))
            m_poll.queue.append(i);
        if (!noSecondary.contains(i))
            m_poll.secondary.append(Blocks::secondaryHigh(i));
    }
}

void LinkEngine::startNextTower()
{
    const int tower = m_poll.queue.takeFirst();
    LINK_DEBUG << "开始读BMS" << tower;
    m_poll.tower = tower;
    m_poll.step = 0;
    m_poll.page = 1;
    requestPollBlock();
}
