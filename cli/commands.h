// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>

/// Each command takes its own arguments (the program name first, the
/// command words removed) and returns the exit code.
int runPoll(const QStringList &args);
int runDecodeValues(const QStringList &args);
// Strips the blanks from the hex words and appends the CRC. It prints the first answer as hex and
// exits with 4 when that answer fails its CRC check.
int runSend(const QStringList &args);
// Prints the inverter code and its name. The port and network fields are added only when the code
// has a name in the table.
int runConfigGet(const QStringList &args);
// Checks every option before connecting. It then writes the configuration and, once that is
// acknowledged, sets the device clock.
int runConfigSet(const QStringList &args);
int runProductInfo(const QStringList &args);
int runSocGet(const QStringList &args);
int runSocSet(const QStringList &args);
int runClockSet(const QStringList &args);
int runClearLogs(const QStringList &args);
int runSerialSet(const QStringList &args);
int runLogs(const QStringList &args);
int runDecodeLog(const QStringList &args);
int runPasswd(const QStringList &args);
int runFwCheck(const QStringList &args);
int runFwList(const QStringList &args);
int runUpdate(const QStringList &args);
int runExport(const QStringList &args);
int runAnnotate(const QStringList &args);
int runDownload(const QStringList &args);
int runHistorySites(const QStringList &args);
int runHistoryVisits(const QStringList &args);
int runHistoryTrend(const QStringList &args);
int runHistoryEvents(const QStringList &args);
int runHistorySinceLast(const QStringList &args);
int runHistoryLabel(const QStringList &args);
int runHistoryMerge(const QStringList &args);
int runHistoryMigrate(const QStringList &args);
int runHistoryPush(const QStringList &args);
int runHistoryPull(const QStringList &args);
int runHistorySyncStatus(const QStringList &args);
int runReport(const QStringList &args);
