// SPDX-License-Identifier: GPL-3.0-or-later
// The realtime poll cycle: the BMU's blocks, then every present tower's
// blocks, one raw block map per device. The block table says what to read
// next and how each answer is kept.

#include "link/linkengine.h"

#include "link/blocks.h"
#include "link/fieldreader.h"
#include "link/linkdebug.h"
#include "link/mapentry.h"

namespace {

// Removes every entry whose key is not in keys.
void keepOnly(QMap<QString, QVariant> &map, const QVector<QString> &keys)
{
    for (auto it = map.begin(); it != map.end();) {
        if (keys.contains(it.key()))
            ++it;
        else
            it = map.erase(it);
    }
}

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
    const int high = tower < 0 ? Registers::kBmu : b.secondary ? Blocks::secondaryHigh(tower) : tower;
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
    const int slot = tower < 0 ? 0 : tower + 1;
    if (m_poll.maps.size() <= slot)
        m_poll.maps.resize(slot + 1);
    QMap<QString, QVariant> &map = m_poll.maps[slot];
    const QString key = Blocks::key(b);
    // The data bytes of the answer (header and CRC left out).
    const int dataSize = qMax(0, m_lastAnswer.size() - FieldReader::kDataOffset - FieldReader::kCrcSize);
    const char *data = m_lastAnswer.constData() + FieldReader::kDataOffset;

    if (m_poll.step == 0) {
        m_poll.keys.clear();
        if (tower < 0) {
            // The tower count byte is read as two decimal digits (06 is 6).
            bool ok = false;
            const int count = answerText().mid(Frame::kHeaderSize * 2 + 8, 2).toInt(&ok, 10);
            m_poll.parallelCount = ok ? count : 0;
            LINK_DEBUG << "BMS并联数量：" << m_poll.parallelCount;
        }
    }

    // The next request goes out before this answer is written into the map:
    // the device works on it meanwhile.
    switch (b.form) {
    case Blocks::Form::FullFrame:
    case Blocks::Form::DataOnly:
        logBlock(tower, b);
        ++m_poll.step;
        requestPollBlock();
        if (b.form == Blocks::Form::FullFrame)
            putHexEntry(map, key, m_lastAnswer.constData(), m_lastAnswer.size());
        else
            putHexEntry(map, key, data, dataSize);
        m_poll.keys.append(key);
        return;
    case Blocks::Form::Pages:
        if (m_poll.page == 1)
            m_poll.pages.clear();
        m_poll.pages.append(data, dataSize);
        LINK_DEBUG << "BMS 0x44 页长度" << 2 * dataSize;
        if (dataSize >= b.length && m_poll.page < b.pages) {
            ++m_poll.page;
            requestPollBlock();
            return;
        }
        m_poll.page = 1;
        ++m_poll.step;
        requestPollBlock();
        putHexEntry(map, key, m_poll.pages.constData(), m_poll.pages.size());
        m_poll.keys.append(key);
        return;
    case Blocks::Form::Records: {
        const int count = dataSize / Blocks::kRecordSize;
        for (int i = 0; i < count; ++i) {
            const QString recordKey = Blocks::recordKey(i);
            putHexEntry(map, recordKey, data + Blocks::kRecordSize * i, Blocks::kRecordSize);
            m_poll.keys.append(recordKey);
        }
        // Entries of an earlier cycle that this one did not read (a block
        // no longer read, fewer records) leave the map: it holds exactly the
        // blocks of this cycle.
        if (map.size() != m_poll.keys.size())
            keepOnly(map, m_poll.keys);
        if (tower < 0)
            chooseTowers();
        if (m_poll.queue.isEmpty()) {
            emit send_Data_ToInfo_from_TCP(slot, map);
            LINK_DEBUG << (tower < 0 ? "读完BMS" : "读完所有BMS数据");
            endPollCycle(Outcome::Done);
        } else {
            // The next tower's first request goes out before the map is handed on.
            startNextTower();
            emit send_Data_ToInfo_from_TCP(slot, map);
        }
        return;
    }
    }
}

void LinkEngine::logBlock(int tower, const Blocks::Block &b) const
{
    if (!lcLink().isDebugEnabled())
        return;
    if (tower < 0 && b.low == Blocks::kBmuSerial.low)
        LINK_DEBUG << "产品序列号：" << answerText().mid(16, 48);
    if (tower >= 0 && b.low == Blocks::kTowerCounts.low) {
        const QString &text = answerText();
        const int cells = m_fun.hexToUInt(text.mid(22, 2));
        const int modules = m_fun.hexToUInt(text.mid(26, 2));
        LINK_DEBUG << "电芯数量和模组数量：" << cells << modules << cells * modules;
    }
}

// Records 142 and 143 of the BMU say which towers to read: a set bit i in
// bytes 4..5 of both skips tower i, a set bit i in bytes 0..3 of record 143
// skips its secondary block.
void LinkEngine::chooseTowers()
{
    const QMap<QString, QVariant> &map = m_poll.maps.at(0);
    const QString r142 = map.value(Blocks::recordKey(14)).toString();
    const QString r143 = map.value(Blocks::recordKey(15)).toString();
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
