// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

/**
 * The working folder of bmutool. Without --workdir it is the folder the
 * program was started from: the INI files, dbLogs and the firmware folders
 * are all looked for there. `--workdir DIR` makes DIR the working folder
 * (created when missing); `--workdir` without a value takes "bmutool" under
 * the user's documents folder, which is what the menu entry starts with.
 */
namespace WorkDir {

/// What the command line asks for.
struct Request
{
    bool given = false; ///< --workdir was on the command line
    QString path;       ///< absolute folder; empty when not given
    QString error;      ///< a usage fault (then path is empty)
    bool help = false;  ///< -h or --help
    bool version = false; ///< -v or --version
};

/// Name of the folder under the documents folder that `--workdir` alone takes.
QString defaultFolderName();

/**
 * Reads --workdir DIR, --workdir=DIR and --workdir (alone, or followed by an
 * argument that starts with "-") from args (args[0] is the program). A
 * leading "~" stands for home; a relative DIR is taken from startDir.
 */
Request parse(const QStringList &args, const QString &startDir, const QString &documentsDir, const QString &homeDir);

/// Usage text of bmutool's own options.
QString usage();

/**
 * Creates path if it is missing and makes it the process's current folder.
 * *created tells whether the folder was made now. Returns an empty text on
 * success, else what went wrong.
 */
QString enter(const QString &path, bool *created = nullptr);

/**
 * Copies the example INI files ("setting.ini", "Config.ini") of examplesDir
 * into folder, leaving files that are already there alone. The copy of
 * Config.ini (stored passwords) is readable by the user only. Returns the
 * names copied.
 */
QStringList seedExamples(const QString &examplesDir, const QString &folder);

} // namespace WorkDir
