// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDate>
#include <QMap>
#include <QStringList>
#include <QVariant>

#include <functional>

class CtlSession;
class QCommandLineParser;

/// Adds --from, --to and --answer-timeout-ms, shared by the commands that read logs.
void addLogReadOptions(QCommandLineParser &parser);
/**
 * Reads --from and --to (dates YYYY-MM-DD, From not after To) and
 * --answer-timeout-ms (positive). False after printing the reason.
 */
bool takeLogReadOptions(const QCommandLineParser &parser, QDate *from, QDate *to, int *answerTimeoutMs);

/// The device reads that several bmuctl commands share.

/**
 * Reads the event log of source (0 the BMU, 1..6 a tower) for the date range
 * as the logs page does, page by page newest first, into records (64-digit
 * texts, in the order received). False with the reason printed and
 * *exitCode set when the device stays silent for answerTimeoutMs or the link fails.
 * onPage, when given, gets the text of each page as it arrives (the next
 * page is already asked for then); records may then be null.
 */
bool readLogRecords(CtlSession &session, int source, const QDate &from, const QDate &to, int answerTimeoutMs,
                    QStringList *records, int *exitCode,
                    const std::function<void(const QString &page)> &onPage = {});

/**
 * Unlocks the device as the program does and polls complete cycles; onMap
 * gets every device map (index 0 the BMU, 1..6 the towers) in the order they
 * are read. Polling stops after the last cycle. False with the reason printed
 * and *exitCode set when the device stays silent for answerTimeoutMs or the link fails.
 */
bool pollCycles(CtlSession &session, int cycles, int answerTimeoutMs,
                const std::function<void(int index, const QMap<QString, QVariant> &raw)> &onMap, int *exitCode);
