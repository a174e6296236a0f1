// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historysettings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include "history/historystore.h"
#include "history/pgconnection.h"

namespace History {

namespace {

QString &commandLineFileRef()
{
    // Function-local static holding the path given on the command line, shared by
    // setCommandLineFile and commandLineFile for the life of the process.
    static QString path;
    return path;
}

const char *const kGroup = "history";

} // namespace

HistorySettings HistorySettings::read(const QString &iniPath)
{
    HistorySettings s;
    // A missing ini file gives default settings without creating the file through QSettings.
    if (!QFileInfo::exists(iniPath))
        return s;
    QSettings ini(iniPath, QSettings::IniFormat);
    ini.beginGroup(QLatin1String(kGroup));
    const QString record = ini.value(QStringLiteral("record"), QStringLiteral("1")).toString().trimmed();
    // Recording is on unless the value is "0", "false" or "off" (the words in any case). A missing
    // key reads as "1", so "Off" turns it off while "no" leaves it on.
    s.record = !(record == QLatin1String("0") || record.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0
                 || record.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0);
    s.file = ini.value(QStringLiteral("file")).toString().trimmed();
    s.caFile = ini.value(QStringLiteral("caFile")).toString().trimmed();
    const QString server = ini.value(QStringLiteral("server")).toString().trimmed();
    if (!server.isEmpty()) {
        PgAddress address;
        address.url = server;
        address.caFile = s.caFile;
        QString error;
        address.check(&error);
        // A server that fails PgAddress::check is dropped and stays empty; problem names the ini
        // file and the reason.
        if (error.isEmpty())
            s.server = server;
        else
            s.problem = QStringLiteral("The history server in %1 is not used: %2")
                            .arg(QFileInfo(iniPath).fileName(), error);
    }
    ini.endGroup();
    return s;
}

bool HistorySettings::write(const QString &iniPath, QString *error) const
{
    if (!server.trimmed().isEmpty()) {
        PgAddress address;
        address.url = server.trimmed();
        address.caFile = caFile;
        QString why;
        address.check(&why);
        // An invalid server makes write fail before anything is written, so none of the fields are
        // saved.
        if (!why.isEmpty()) {
            if (error)
                *error = QStringLiteral("The history server is not saved: %1").arg(why);
            return false;
        }
    }
    QSettings ini(iniPath, QSettings::IniFormat);
    ini.beginGroup(QLatin1String(kGroup));
    ini.setValue(QStringLiteral("record"), record ? QStringLiteral("1") : QStringLiteral("0"));
    ini.setValue(QStringLiteral("file"), file);
    ini.setValue(QStringLiteral("server"), server.trimmed());
    ini.setValue(QStringLiteral("caFile"), caFile);
    ini.endGroup();
    // Syncing first makes status() reflect whether the file was actually written.
    ini.sync();
    if (ini.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("%1 cannot be written.").arg(QDir::toNativeSeparators(iniPath));
        return false;
    }
    return true;
}

QString HistorySettings::resolvedFile(const QString &workDir) const
{
    // A path from the command line overrides the ini file. Otherwise a relative file name is made
    // absolute against workDir, and no name means the store's default file name there.
    if (!commandLineFile().isEmpty())
        return commandLineFile();
    const QDir dir(workDir);
    if (!file.isEmpty())
        return QDir::cleanPath(dir.absoluteFilePath(file));
    return QDir::cleanPath(dir.absoluteFilePath(HistoryStore::defaultFileName()));
}

void HistorySettings::setCommandLineFile(const QString &path)
{
    commandLineFileRef() = path;
}

QString HistorySettings::commandLineFile()
{
    return commandLineFileRef();
}

QString HistorySettings::parseCommandLine(const QStringList &args, const QString &startDir)
{
    QString value;
    // Starts at 1 to skip the program name, and a later option overrides an earlier one. A
    // "--history" at the very end has no value and is ignored, and mid(10) removes the
    // "--history=" prefix.
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--history") && i + 1 < args.size())
            value = args.at(++i);
        else if (a.startsWith(QLatin1String("--history=")))
            value = a.mid(10);
    }
    if (value.isEmpty())
        return QString();
    // A relative value is resolved against startDir and cleaned.
    return QDir::cleanPath(QDir(startDir).absoluteFilePath(value));
}

} // namespace History
