// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry point for the log record decoders: the input is a log page
// as received (any bytes, any length), cut into records and decoded for the
// BMU log and a tower log, with the detail decoders on every code.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <QLoggingCategory>
#include <cstdint>
#include <cstdlib>

#include "logs/logdecoder.h"

namespace {

void verify(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Debug lines cost more than the decoding: off.
    static const bool quiet = (QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")), true);
    Q_UNUSED(quiet);
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    // Mostly hex digits as the link hands them on, sometimes the raw bytes.
    const QString page = data[0] & 1 ? QString::fromLatin1(bytes) : QString::fromLatin1(bytes.toHex());
    const QStringList records = LogDecoder::splitLogPage(page);
    verify(records.size() == page.size() / LogDecoder::RecordDigits);
    for (const QString &record : records) {
        verify(record.size() == LogDecoder::RecordDigits);
        for (int logIndex : {0, 1}) {
            const QStringList row = LogDecoder::decodeLogRecord(logIndex, record);
            verify(row.size() == 4);
            // The JSON form bmuctl prints holds the same four texts.
            QByteArray json;
            LogDecoder::appendRecordJson(json, logIndex, record);
            verify(json == QJsonDocument(QJsonArray::fromStringList(row)).toJson(QJsonDocument::Compact));
            const int code = row.at(1).toInt();
            if (logIndex == 0)
                LogDecoder::decodeBmuDetail(code, row.at(3));
            else
                LogDecoder::decodeBmsDetail(code, row.at(3));
        }
    }
    // A record shorter or longer than 32 bytes, and every code on the data.
    LogDecoder::decodeLogRecord(data[0] % 7, page);
    QByteArray json;
    LogDecoder::appendRecordJson(json, data[0] % 7, page);
    verify(json == QJsonDocument(QJsonArray::fromStringList(LogDecoder::decodeLogRecord(data[0] % 7, page)))
                       .toJson(QJsonDocument::Compact));
    LogDecoder::decodeBmuDetail(data[0], page);
    LogDecoder::decodeBmsDetail(data[0], page);
    return 0;
}
