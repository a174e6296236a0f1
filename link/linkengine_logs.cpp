// The log transfer: the end date is written to the device, then pages of
// seven records are read newest first until they reach back before the
// start date or the device runs out of records.

#include "link/linkengine.h"

#include "link/linkdebug.h"

void LinkEngine::tcp_receiveLogsData(int index, QString str_startDateLogs, QString str_endDateLogs)
{
    m_startDate = str_startDateLogs;
    const int year = str_endDateLogs.mid(0, 4).toInt();
    const int month = str_endDateLogs.mid(4, 2).toInt();
    const int day = str_endDateLogs.mid(6, 2).toInt();
    const QString yearHex = m_fun.intToHex(year, 4);
    const QString dateText = yearHex.mid(2, 2) + yearHex.mid(0, 2) + m_fun.intToHex(month, 2)
        + m_fun.intToHex(day, 2);
    LINK_DEBUG << dateText;

    QString text;
    if (index == 0)
        text = QStringLiteral("01 10 FE 08 00 01 00 05 03") + dateText;
    else
        text = QStringLiteral("01 10 ") + m_fun.intToHex(index - 1, 2) + QStringLiteral("07 00 01 00 05 03")
            + dateText;
    text = Frame::textWithCrc(text);
    LINK_DEBUG << "开始读Logs:" << text;
    sendFrame(Frame::fromHexText(text));
}

void LinkEngine::logFirstPage(bool tower)
{
    if (tower)
        sendRequestText(QStringLiteral("01 03 ") + m_registerHighText + QStringLiteral("42 00 01 00 E0"));
    else
        sendRequestText(QStringLiteral("01 03 FE 42 00 01 00 E0"));
}

void LinkEngine::logPage(int index, bool tower)
{
    QString text = m_lastAnswerText;
    if (tower) {
        text = dataOnly();
        emit logs_data_From_TCP(index, text);
    } else if (text.size() > 64) {
        text = dataOnly();
        emit logs_data_From_TCP(index, text);
    }

    const QString pageDate = QStringLiteral("20%1%2%3")
                                 .arg(m_fun.hexToUInt(text.mid(0, 2)), 2, 10, QLatin1Char('0'))
                                 .arg(m_fun.hexToUInt(text.mid(2, 2)), 2, 10, QLatin1Char('0'))
                                 .arg(m_fun.hexToUInt(text.mid(4, 2)), 2, 10, QLatin1Char('0'));
    LINK_DEBUG << pageDate;

    if (text.size() < 448) {
        emit logs_data_From_TCP(index, QStringLiteral("Read_Logs_Done"));
        return;
    }
    if (m_startDate.isEmpty())
        return;

    const quint64 start = m_startDate.toULongLong();
    const quint64 page = pageDate.toULongLong();
    if (page >= start) {
        m_logPageFlag = 0;
        logFirstPage(tower);
    } else if (m_logPageFlag == 0) {
        // One more page after the first one that begins before the start date.
        m_logPageFlag = 1;
        logFirstPage(tower);
    } else {
        emit logs_data_From_TCP(index, QStringLiteral("Read_Logs_Done"));
        LINK_DEBUG << "Logs已获取完成！";
    }
}
