// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <functional>

/**
 * The daily debug log file.
 *
 * When the folder "dbLogs" exists in the working directory at start, main()
 * installs messageHandler(); from then on every debug-level message is
 * appended to "<dir>/yyyy-MM-dd_debug.log" as the message text followed by
 * CR LF, in the local 8-bit code page. Warnings, criticals, fatals and infos
 * are dropped. The file is opened (write-only, append) and closed again for
 * every message, so each record is on disk when the call returns and a run
 * that crosses midnight continues in the next day's file.
 *
 * All functions run on the GUI thread; nothing here locks.
 */
namespace DebugLog {

/// Sets the log directory path; a trailing slash is added if missing.
void setDirectory(const QString &path);

/// The log directory path as set at start (ends in '/'); empty before.
QString directory();

/// The directory path for a working directory: "<workingDir>/dbLogs/".
QString directoryFor(const QString &workingDir);

/// The daily file of the given date: directory() + "yyyy-MM-dd_debug.log".
QString fileNameFor(const QDate &date);

/// Replaces the clock that names the daily file (tests); an empty function
/// restores QDateTime::currentDateTime.
void setClock(std::function<QDateTime()> clock);

/// Appends one record (text + "\r\n", toLocal8Bit) to today's file.
/// Returns false when the file could not be opened; the record is lost.
bool writeRecord(const QString &text);

/// Qt message handler: writes debug-level messages with writeRecord(),
/// ignores every other type.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text);

/// The message pattern set when file logging is on.
QString messagePattern();

} // namespace DebugLog
