// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/stagedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

/// Moves the finished temporary file over the target in one step.
bool replaceFile(const QString &from, const QString &to, QString *error)
{
#ifdef Q_OS_WIN
    // MOVEFILE_REPLACE_EXISTING lets the move overwrite the target. MOVEFILE_WRITE_THROUGH makes
    // the call return only after the move has reached the disk.
    if (!MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                     reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = QStringLiteral("the file is in use by another program or cannot be replaced (error %1)")
                     .arg(GetLastError());
        return false;
    }
#else
    // errno is read right after the failing rename, before any other call can change it.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
#endif
    return true;
}

} // namespace

// The temporary file sits in the target's folder, so the final rename stays on one file system.
// Its name is ".~" plus the file name, and QTemporaryFile replaces XXXXXX with a unique suffix.
StagedFile::StagedFile(const QString &target)
    : target(target)
    , temp(QFileInfo(target).absolutePath() + QStringLiteral("/.~") + QFileInfo(target).fileName()
           + QStringLiteral(".XXXXXX"))
{
}

bool StagedFile::open(QString *error)
{
    // The temporary file is created in the target's folder, so a missing folder is reported here
    // by name.
    if (!QFileInfo(QFileInfo(target).absolutePath()).isDir()) {
        *error = QStringLiteral("the folder %1 does not exist")
                     .arg(QDir::toNativeSeparators(QFileInfo(target).absolutePath()));
        return false;
    }
    if (!temp.open()) {
        *error = temp.errorString();
        return false;
    }
    return true;
}

bool StagedFile::commit(QString *error)
{
    // Permissions are read before the replace. An existing target passes its own to the new file;
    // a new target gets owner read-write plus read for group and others.
    const QFileDevice::Permissions perms = QFileInfo::exists(target)
                                               ? QFile::permissions(target)
                                               : (QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                  | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    if (temp.isOpen()) {
        if (!temp.flush()) {
            *error = temp.errorString();
            return false;
        }
        temp.close();
    }
    // An empty temporary file is refused, so the target is never replaced with nothing. The
    // temporary file keeps auto-removal.
    if (QFileInfo(temp.fileName()).size() == 0) {
        *error = QStringLiteral("nothing could be written");
        return false;
    }
    QFile::setPermissions(temp.fileName(), perms);
    if (!replaceFile(temp.fileName(), target, error))
        return false;
    // After the rename the temporary name is gone, so auto-removal is turned off to keep the
    // destructor from removing that path.
    temp.setAutoRemove(false);
    return true;
}
