// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/core/workdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace WorkDir {

namespace {

const QLatin1String kOption("--workdir");

// Only "~" alone or a "~/" prefix is expanded, so "~user" stays a relative name; relative paths
// are joined to startDir and cleanPath folds "." and "..": "../x" from "/a/b" gives "/a/x".
QString resolve(QString dir, const QString &startDir, const QString &homeDir)
{
    if (dir == QLatin1String("~"))
        dir = homeDir;
    else if (dir.startsWith(QLatin1String("~/")))
        dir = QDir(homeDir).filePath(dir.mid(2));
    return QDir::cleanPath(QDir(startDir).absoluteFilePath(dir));
}

} // namespace

QString defaultFolderName()
{
    return QStringLiteral("bmutool");
}

Request parse(const QStringList &args, const QString &startDir, const QString &documentsDir, const QString &homeDir)
{
    Request r;
    // args[0] is skipped; the options are read in order, so the last --workdir given decides the
    // path.
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            r.help = true;
            continue;
        }
        if (a == QLatin1String("-v") || a == QLatin1String("--version")) {
            r.version = true;
            continue;
        }
        QString value;
        bool hasValue = false;
        if (a == kOption) {
            // A following argument that starts with "-" is left as the next option, so "--workdir
            // -v" takes the default folder and still sets version.
            if (i + 1 < args.size() && !args.at(i + 1).startsWith(QLatin1Char('-'))) {
                value = args.at(++i);
                hasValue = true;
            }
        } else if (a.startsWith(kOption + QLatin1Char('='))) {
            value = a.mid(kOption.size() + 1);
            hasValue = true;
            // An empty value after "=" ends the scan at once: help or version seen earlier are
            // kept, but later arguments are not read.
            if (value.isEmpty()) {
                r.error = QStringLiteral("--workdir= needs a folder");
                r.path.clear();
                return r;
            }
        } else {
            continue; // Qt's own options (-platform, -style, ...) are left to QApplication.
        }
        r.given = true;
        if (hasValue) {
            r.path = resolve(value, startDir, homeDir);
        } else {
            // With no documents folder known the default folder goes under home instead, as
            // "/home/u/bmutool" for the home "/home/u".
            const QString docs = documentsDir.isEmpty() ? homeDir : documentsDir;
            r.path = QDir::cleanPath(QDir(docs).filePath(defaultFolderName()));
        }
    }
    return r;
}

QString usage()
{
    return QStringLiteral(
        "Usage: bmutool [--workdir [DIR]] [--history FILE]\n"
        "Service and monitoring tool for the battery storage system.\n"
        "\n"
        "The working folder holds setting.ini, Config.ini, dbLogs/ (create it to get a\n"
        "daily debug log) and the firmware folders files/ and test/. It is the folder\n"
        "bmutool is started from, unless:\n"
        "  --workdir DIR   use DIR (created when missing; ~ is the home folder)\n"
        "  --workdir       use %1 under your documents folder (the menu entry does this)\n"
        "A working folder created by --workdir gets the example setting.ini and\n"
        "Config.ini of the installation.\n"
        "  --history FILE  record the site history into FILE (default: history.sqlite\n"
        "                  in the working folder, or [history] file= of setting.ini)\n"
        "  -h, --help      show this text\n"
        "  -v, --version   show the version\n")
        .arg(defaultFolderName());
}

QString enter(const QString &path, bool *created)
{
    // *created is cleared first so it is false on every error return.
    if (created)
        *created = false;
    const QFileInfo info(path);
    if (info.exists() && !info.isDir())
        return QStringLiteral("%1 is not a folder").arg(path);
    if (!info.exists()) {
        // mkpath creates any missing parent folders as well.
        if (!QDir().mkpath(path))
            return QStringLiteral("cannot create the folder %1").arg(path);
        if (created)
            *created = true;
    }
    // This changes the folder every later relative path is taken from, including configPath() of
    // PasswordCodec and the firmware folders Session gives the model.
    if (!QDir::setCurrent(path))
        return QStringLiteral("cannot change to the folder %1").arg(path);
    return QString();
}

QStringList seedExamples(const QString &examplesDir, const QString &folder)
{
    QStringList copied;
    for (const QString &name : {QStringLiteral("setting.ini"), QStringLiteral("Config.ini")}) {
        const QString from = QDir(examplesDir).filePath(name);
        const QString to = QDir(folder).filePath(name);
        // A file already in folder is never overwritten, and a missing example is skipped without
        // a word; only the copies made are listed.
        if (QFileInfo::exists(to) || !QFileInfo::exists(from))
            continue;
        if (QFile::copy(from, to)) {
            // Config.ini holds the stored passwords: for the user alone.
            QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner;
            // setting.ini is also made readable by group and others, while Config.ini keeps read
            // and write for the owner only.
            if (name == QLatin1String("setting.ini"))
                mode |= QFile::ReadGroup | QFile::ReadOther;
            QFile::setPermissions(to, mode);
            copied << name;
        }
    }
    return copied;
}

} // namespace WorkDir
