// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/core/debuglog.h"

#include <QFile>

namespace DebugLog {

namespace {

QString &dirPath()
{
    // Empty until setDirectory() is called; file names are then relative to the current working
    // directory.
    static QString path;
    return path;
}

std::function<QDateTime()> &clock()
{
    static std::function<QDateTime()> c;
    return c;
}

QDateTime now()
{
    // An empty std::function tests false, so setClock({}) falls back to the system clock.
    return clock() ? clock()() : QDateTime::currentDateTime();
}

} // namespace

void setDirectory(const QString &path)
{
    // "/x/dbLogs" becomes "/x/dbLogs/"; a path that already ends in '/' is kept as it is.
    dirPath() = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

QString directory()
{
    return dirPath();
}

QString directoryFor(const QString &workingDir)
{
    return workingDir + QStringLiteral("/dbLogs/");
}

QString fileNameFor(const QDate &date)
{
    return dirPath() + QStringLiteral("%1_debug.log").arg(date.toString(QStringLiteral("yyyy-MM-dd")));
}

void setClock(std::function<QDateTime()> c)
{
    clock() = std::move(c);
}

bool writeRecord(const QString &text)
{
    const QString record = text + QStringLiteral("\r\n");
    QFile file(fileNameFor(now().date()));
    const bool opened = file.open(QIODevice::WriteOnly | QIODevice::Append);
    if (opened)
        file.write(record.toLocal8Bit());
    // Closing after every record flushes it to disk before the call returns.
    file.close();
    return opened;
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    Q_UNUSED(context)
    if (type != QtDebugMsg)
        return;
    // The result is dropped, so a file that cannot be opened loses the message without notice.
    writeRecord(text);
}

QString messagePattern()
{
    // Qt fills %{file} and %{line} only when the message log context is compiled in; otherwise
    // they stay empty.
    return QStringLiteral("(%{time yyyy-MM-dd hh:mm:ss.zzz}) %{file}: %{line} - %{message}");
}

} // namespace DebugLog
