// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QTemporaryFile>

/**
 * A file saved atomically: the data goes to a temporary file in the target's
 * folder (".~<name>.XXXXXX"), which replaces the target in one step only
 * when commit() finds it complete. Until then, and after any failure, the
 * target stays as it was and the temporary file is removed with this object.
 */
struct StagedFile
{
    explicit StagedFile(const QString &target);
    /// Opens the temporary file; false with *error when the folder is missing or not writable.
    bool open(QString *error);
    /**
     * Flushes and closes the temporary file (if still open) and moves it over
     * the target, keeping the target's permissions. False with *error when
     * the data could not be written completely or the target not replaced.
     */
    bool commit(QString *error);

    QString target;
    QTemporaryFile temp; ///< written by the caller, or by a library through temp.fileName()
};
