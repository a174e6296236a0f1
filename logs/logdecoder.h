// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

/**
 * Decoding of event log records: pure functions without state, safe for any
 * input (short, long or malformed texts decode with missing bytes read as 0).
 *
 * A record is 32 bytes as 64 hex digits: bytes 0..5 date and time (year
 * minus 2000, month, day, hour, minute, second), byte 6 the event code,
 * bytes 7..31 the 25 data bytes whose layout depends on the log and code.
 * Log index 0 is the BMU log, 1..6 the logs of BMS1..BMS6.
 *
 * Multi-byte data fields are big-endian; 4-byte fields are unsigned.
 */
namespace LogDecoder {

/// Number of hex digits of one record.
constexpr int RecordDigits = 64;

/**
 * The four row texts of one record: date and time ("2024-03-05 09:07:02"),
 * the code in decimal, the event name (BMU names for log index 0, BMS names
 * otherwise; empty for a code without a name) and the data bytes as pairs of
 * digits each followed by one blank, in the letter case received.
 * Always returns four texts.
 */
QStringList decodeLogRecord(int logIndex, const QString &record);
/// The same over a view (a record inside a page's text).
QStringList decodeLogRecord(int logIndex, QStringView record);
/**
 * Appends the row decodeLogRecord() gives as a compact JSON array of its four
 * texts, exactly as QJsonDocument writes it, without building the texts: a
 * log read prints thousands of rows.
 */
void appendRecordJson(QByteArray &out, int logIndex, QStringView record);

/**
 * Detail texts of a BMU record. dataText holds the data bytes as hex digits;
 * every character that is not a hex digit is skipped, so the data column of
 * a row ("AB 01 ...") and a plain digit run decode the same. A byte beyond the
 * end of the data reads as 0. Empty list for a code without a detail decoder.
 */
QStringList decodeBmuDetail(int code, const QString &dataText);

/// Detail texts of a record of any BMS log; same input rules as decodeBmuDetail.
QStringList decodeBmsDetail(int code, const QString &dataText);

/**
 * Cuts a log page text into its records: record i is the 64 digits from digit
 * 64*i, for every whole record; trailing digits are dropped, a text shorter
 * than one record gives an empty list.
 */
QStringList splitLogPage(const QString &page);

} // namespace LogDecoder
