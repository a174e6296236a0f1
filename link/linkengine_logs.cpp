// The log transfer: the end date is written to the device, then pages of
// seven records are read newest first until they reach back before the
// start date or the device runs out of records.
//
// The device serves the pages of a log one after the other, so a page read
// cannot simply be asked again: the repeated request would get the next
// page. A page that does not come starts the read again instead (the end
// date written anew makes the device serve its pages afresh), and the pages
// already handed on are skipped when they come again.

#include "link/linkengine.h"

#include "link/fieldreader.h"
#include "link/linkdebug.h"

namespace {

constexpr quint8 kBmu = 0xFE;
constexpr quint8 kBmuLogRequest = 0x08;
constexpr quint8 kTowerLogRequest = 0x07;
constexpr quint8 kLogPage = 0x42;
constexpr quint16 kPageLength = 224;
/// Digits of a full page: seven records of 32 bytes.
constexpr int kFullPageDigits = 2 * kPageLength;
/// A BMU page of this many digits or fewer carries no record.
constexpr int kEmptyBmuPageDigits = 64;

} // namespace

void LinkEngine::tcp_receiveLogsData(int index, QString str_startDateLogs, QString str_endDateLogs)
{
    const int year = str_endDateLogs.mid(0, 4).toInt();
    const int month = str_endDateLogs.mid(4, 2).toInt();
    const int day = str_endDateLogs.mid(6, 2).toInt();
    QByteArray data;
    data.append(char(0x03));
    data.append(char(year & 0xFF)); // the year low byte first
    data.append(char((year >> 8) & 0xFF));
    data.append(char(month));
    data.append(char(day));
    LINK_DEBUG << data.mid(1).toHex();

    beginChain(Chain::LogRead);
    m_log.index = index;
    m_log.high = index == 0 ? kBmu : quint8(index - 1);
    m_log.startDate = str_startDateLogs;
    m_log.request = Frame::writeRequest(m_log.high, index == 0 ? kBmuLogRequest : kTowerLogRequest, 1, data);
    m_log.pagesTaken = 0;
    m_log.skipPages = 0;
    m_log.restarts = 0;
    m_log.lastPage.clear();
    LINK_DEBUG << "开始读Logs:" << Frame::toHexText(m_log.request);
    request(Chain::LogRead, m_log.request);
}

void LinkEngine::sendLogPageRead()
{
    // Not asked again on silence: a lost page restarts the read.
    request(Chain::LogRead, Frame::readRequest(m_log.high, kLogPage, 1, kPageLength), true, 0);
}

void LinkEngine::logRequestAcked(bool tower)
{
    Q_UNUSED(tower)
    if (!m_log.active)
        return;
    sendLogPageRead();
}

void LinkEngine::restartLogRead()
{
    if (m_log.restarts >= kLogRestarts) {
        LINK_DEBUG << "Logs读取失败：设备无应答" << m_log.index << m_log.pagesTaken;
        endChain(Chain::LogRead, Outcome::TimedOut, m_log.index);
        return;
    }
    ++m_log.restarts;
    m_log.skipPages = m_log.pagesTaken;
    LINK_DEBUG << "Logs页丢失，重新开始读取" << m_log.index << m_log.skipPages;
    request(Chain::LogRead, m_log.request);
}

void LinkEngine::logPage(int index, bool tower)
{
    if (!m_log.active)
        return;
    QString text = answerText();
    const QString data = dataOnly();
    // The page's data bytes (frame minus its eight header bytes and its CRC).
    const QByteArray dataBytes = m_lastAnswer.size() > FieldReader::kDataOffset + 2
                                     ? m_lastAnswer.mid(FieldReader::kDataOffset, m_lastAnswer.size() - FieldReader::kDataOffset - 2)
                                     : QByteArray();
    const bool full = data.size() >= kFullPageDigits;

    if (m_log.skipPages > 0 && full) {
        // A page handed on before the read started again: the next one is the page that was lost.
        --m_log.skipPages;
        sendLogPageRead();
        return;
    }
    m_log.skipPages = 0;
    if (full && m_log.pagesTaken > 0 && dataBytes == m_log.lastPage) {
        // The same page again: the device's answer arrived twice. The answer
        // to the request still outstanding is yet to come.
        LINK_DEBUG << "重复的Logs页，丢弃";
        countHealth(&Health::unexpectedAnswers);
        request(Chain::LogRead, Frame::readRequest(m_log.high, kLogPage, 1, kPageLength), true, 0, false);
        return;
    }

    // A tower page always carries records; a BMU page of the header only carries none.
    const bool carries = tower || text.size() > kEmptyBmuPageDigits;
    if (carries)
        text = data;
    ++m_log.pagesTaken;
    m_log.lastPage = dataBytes;
    // A new page: the restart limit counts lost pages in a row, so a long read
    // with a loss now and then still completes.
    m_log.restarts = 0;

    // The date of the page's first record as the number yyyymmdd ("20" and
    // each field in at least two digits).
    const FieldReader first = FieldReader::fromHex(text.left(6));
    quint64 page = 20;
    for (int k = 0; k < 3; ++k) {
        const uint v = first.u8(k);
        page = page * (v >= 100 ? 1000 : 100) + v;
    }
    LINK_DEBUG << page;

    bool more = false;
    if (text.size() >= kFullPageDigits && !m_log.startDate.isEmpty()) {
        const quint64 start = m_log.startDate.toULongLong();
        if (page >= start) {
            m_logPageFlag = 0;
            more = true;
        } else if (m_logPageFlag == 0) {
            // One more page after the first one that begins before the start date.
            m_logPageFlag = 1;
            more = true;
        }
    }
    if (more) {
        // The next page is asked for before this one is handed on: the
        // receivers decode it while the device prepares the next.
        sendLogPageRead();
        if (carries)
            emit logs_data_From_TCP(index, text);
        return;
    }

    if (carries)
        emit logs_data_From_TCP(index, text);
    // The chain ends before the marker goes out: a receiver may start the next read at once.
    endChain(Chain::LogRead, Outcome::Done, m_log.index);
    if (text.size() < kFullPageDigits || !m_log.startDate.isEmpty()) {
        emit logs_data_From_TCP(index, kLogsDoneMarker);
        LINK_DEBUG << "Logs已获取完成！";
    }
}
