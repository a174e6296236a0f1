// SPDX-License-Identifier: GPL-3.0-or-later
// The log transfer: the end date is written to the device, then pages of
// seven records are read newest first until they reach back before the
// start date or the device runs out of records.
//
// The device serves the pages of a log one after the other, so a page read
// cannot simply be asked again: the repeated request would get the next
// page. A page that does not come resumes the read instead: the oldest day
// already handed on is written as the new end date, which makes the device
// serve its pages afresh from the newest record of that day, and the
// records of that day already handed on are passed over when they come
// again. A loss costs about one page, whatever the length of the read.
//
// The read is followed in pages of seven records handed on, not in the
// device's pages: after a resume the two no longer line up, and the end of
// the read (one more page after the first one that begins before the start
// date) is decided on the pages a read without losses would have had, so
// that it hands on exactly the same records.

#include "link/linkengine.h"

#include "link/fieldreader.h"
#include "link/linkdebug.h"

#include <cstring>
#include <tuple>

namespace {

constexpr quint16 kPageLength = 224;
constexpr int kRecordSize = Frame::StreamDecoder::kLogRecordSize;
constexpr int kRecordsPerPage = kPageLength / kRecordSize;
/// A BMU page answer of this many digits or fewer (header, CRC and less
/// than a record) carries no record.
constexpr int kEmptyBmuPageDigits = 64;

/// The date fields at the start of a record: year - 2000, month, day.
struct RecordDate
{
    int year;
    int month;
    int day;

    explicit RecordDate(const char *record)
        : year(2000 + quint8(record[0]))
        , month(quint8(record[1]))
        , day(quint8(record[2]))
    {
    }
    QDate date() const { return QDate(year, month, day); }
    /// Fields that make no date (month 13, day 0, erased records) compare field by field.
    bool before(const QDate &d) const
    {
        return std::make_tuple(year, month, day) < std::make_tuple(d.year(), d.month(), d.day());
    }
};

/// The log request: 03, then the end date (year low byte first, month, day).
QByteArray logRequestData(const QDate &end)
{
    QByteArray data(5, Qt::Uninitialized);
    data[0] = char(0x03);
    data[1] = char(end.year() & 0xFF);
    data[2] = char((end.year() >> 8) & 0xFF);
    data[3] = char(end.month());
    data[4] = char(end.day());
    return data;
}

} // namespace

// --- records handed on -----------------------------------------------------------------

void LinkEngine::HandedOn::clear()
{
    records.clear();
    served.clear();
}

void LinkEngine::HandedOn::add(const char *record)
{
    records.append(record, kRecordSize);
    served.append(true); // handed on in this run of the pages: not one to pass over
}

bool LinkEngine::HandedOn::serveAgain(const char *record)
{
    for (int i = 0; i < served.size(); ++i) {
        if (!served.at(i) && std::memcmp(records.constData() + i * kRecordSize, record, kRecordSize) == 0) {
            served[i] = true;
            return true;
        }
    }
    return false;
}

void LinkEngine::HandedOn::resume()
{
    served.fill(false);
}

// --- the read ------------------------------------------------------------------------------

void LinkEngine::readLogs(int source, const QDate &from, const QDate &to)
{
    beginChain(Chain::LogRead);
    m_log.index = source;
    m_log.high = Registers::logSourceHigh(source);
    m_log.start = from;
    m_log.end = to;
    m_log.pagesTaken = 0;
    m_log.recordsTaken = 0;
    m_log.pageBeforeStart = false;
    m_log.pastStart = false;
    m_log.restarts = 0;
    m_log.lastPage.clear();
    m_log.resumed = false;
    m_log.oldest = QDate();
    m_log.oldestDay.clear();
    m_log.undated.clear();
    if (!to.isValid()) {
        LINK_DEBUG << "Logs结束日期无效" << to;
        endChain(Chain::LogRead, Outcome::Failed, source);
        return;
    }
    const QByteArray data = logRequestData(to);
    LINK_DEBUG << data.mid(1).toHex();
    m_log.request = Frame::writeRequest(m_log.high, Registers::low(Registers::Name::LogRequest, source == 0), 1, data);
    LINK_DEBUG << "开始读Logs:" << Frame::toHexText(m_log.request);
    request(Chain::LogRead, m_log.request);
}

void LinkEngine::sendLogPageRead()
{
    // Not asked again on silence: a lost page resumes the read.
    request(Chain::LogRead, Frame::readRequest(m_log.high, Registers::low(Registers::Name::LogPage), 1, kPageLength),
            true, 0);
}

void LinkEngine::logRequestAcked()
{
    if (!m_log.active)
        return;
    sendLogPageRead();
}

void LinkEngine::resumeLogRead()
{
    if (m_log.restarts >= kLogRestarts) {
        LINK_DEBUG << "Logs读取失败：设备无应答" << m_log.index << m_log.recordsTaken;
        endChain(Chain::LogRead, Outcome::TimedOut, m_log.index);
        return;
    }
    ++m_log.restarts;
    // Nothing dated handed on yet: from the first end date again.
    const QDate from = m_log.oldest.isValid() ? m_log.oldest : m_log.end;
    m_log.resumed = true;
    m_log.oldestDay.resume();
    m_log.undated.resume();
    m_log.lastPage.clear(); // the first page served again may equal the last one taken
    m_log.request = Frame::writeRequest(m_log.high, Registers::low(Registers::Name::LogRequest, m_log.index == 0), 1,
                                        logRequestData(from));
    LINK_DEBUG << "Logs页丢失，从最早的日期继续读取" << m_log.index << from << m_log.recordsTaken;
    request(Chain::LogRead, m_log.request);
}

bool LinkEngine::handedOnBefore(const char *record, const QDate &day)
{
    if (!day.isValid())
        return m_log.undated.serveAgain(record);
    if (!m_log.oldest.isValid() || day < m_log.oldest) {
        // Older than anything handed on: the resumed read has caught up.
        m_log.resumed = false;
        return false;
    }
    // Every record after the oldest day was handed on before the page was lost.
    if (day > m_log.oldest)
        return true;
    return m_log.oldestDay.serveAgain(record);
}

void LinkEngine::noteHandedOn(const char *record, const QDate &day)
{
    if (!day.isValid()) {
        m_log.undated.add(record);
        return;
    }
    if (!m_log.oldest.isValid() || day < m_log.oldest) {
        m_log.oldest = day;
        m_log.oldestDay.clear();
    }
    if (day == m_log.oldest)
        m_log.oldestDay.add(record);
}

void LinkEngine::logPage(int index, bool tower)
{
    if (!m_log.active)
        return;
    const int dataSize = qMax(0, m_lastAnswer.size() - FieldReader::kDataOffset - FieldReader::kCrcSize);
    const char *data = m_lastAnswer.constData() + FieldReader::kDataOffset;
    const bool full = dataSize >= kPageLength;

    if (full && m_log.pagesTaken > 0 && m_log.lastPage.size() == dataSize
        && std::memcmp(m_log.lastPage.constData(), data, size_t(dataSize)) == 0) {
        // The same page again: the device's answer arrived twice. The answer
        // to the request still outstanding is yet to come.
        LINK_DEBUG << "重复的Logs页，丢弃";
        countHealth(&Health::unexpectedAnswers);
        request(Chain::LogRead,
                Frame::readRequest(m_log.high, Registers::low(Registers::Name::LogPage), 1, kPageLength), true, 0,
                false);
        return;
    }
    ++m_log.pagesTaken;
    m_log.lastPage = QByteArray(data, dataSize);

    // The records are handed on one by one: a resumed read passes over those
    // handed on before, and each seventh record handed on ends a page of the read.
    enum class Next { Page, End, EndQuietly };
    Next next = full ? Next::Page : Next::End; // a short page: the device has no more records
    QByteArray kept;
    bool passedOver = false;
    int taken = 0;
    const int records = dataSize / kRecordSize;
    for (int i = 0; i < records; ++i) {
        const char *record = data + i * kRecordSize;
        const RecordDate fields(record);
        const QDate day = fields.date();
        if (m_log.resumed && handedOnBefore(record, day)) {
            passedOver = true;
            continue;
        }
        kept.append(record, kRecordSize);
        ++taken;
        noteHandedOn(record, day);
        // The first record of a page of the read dates the page.
        if (m_log.recordsTaken % kRecordsPerPage == 0)
            m_log.pageBeforeStart = m_log.start.isValid() && fields.before(m_log.start);
        ++m_log.recordsTaken;
        if (m_log.recordsTaken % kRecordsPerPage != 0)
            continue;
        // A page of the read is complete.
        if (m_log.start.isNull()) {
            next = Next::EndQuietly;
        } else if (!m_log.pageBeforeStart) {
            m_log.pastStart = false;
            continue;
        } else if (!m_log.pastStart) {
            // One more page after the first one that begins before the start date.
            m_log.pastStart = true;
            continue;
        } else {
            next = Next::End;
        }
        if (i + 1 < records)
            passedOver = true; // the rest of the device's page is not handed on
        break;
    }
    if (taken > 0)
        m_log.restarts = 0; // resumes count in a row without a new record

    // A tower page is handed on whatever it holds; a BMU page of the header only carries nothing.
    const bool carries = (tower || 2 * m_lastAnswer.size() > kEmptyBmuPageDigits) && !(passedOver && taken == 0);
    const QString text = passedOver ? Frame::toHexText(kept) : dataOnly();

    if (next == Next::Page) {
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
    if (next == Next::End) {
        emit logs_data_From_TCP(index, kLogsDoneMarker);
        LINK_DEBUG << "Logs已获取完成！";
    }
}
