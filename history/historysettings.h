// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace History {

/**
 * The site history's part of setting.ini, section [history]:
 *
 *     [history]
 *     record=1                  ; 0 turns the recording of the program off
 *     file=D:/service/history.sqlite ; empty: history.sqlite in the working folder
 *     server=postgresql://tech@history.example.com/bmu ; the team's server, never with a password
 *     caFile=team-ca.pem        ; the authority of the server's certificate
 *
 * `bmutool --history FILE` overrides the file for one run
 * (setCommandLineFile()). A server address with a password in it is not
 * taken: the password belongs in the user's ~/.pgpass, never in a file the
 * whole team copies around.
 */
struct HistorySettings
{
    bool record = true;
    QString file;    ///< as written; empty = the default file
    QString server;  ///< URL of the team's server; empty = no shared history
    QString caFile;
    /// Why a value was not taken (a password in the server address), empty when all is well.
    QString problem;

    /// Reads the [history] section of the INI file at path; a missing file or section gives the defaults.
    static HistorySettings read(const QString &iniPath);
    /**
     * Writes the section (the other sections of the file stay). Refuses
     * (false, *error set) a server address that holds a password or that the
     * shared history would not connect to.
     */
    bool write(const QString &iniPath, QString *error) const;

    /// The file to record into: the command line's, else file (relative to workDir), else workDir/history.sqlite.
    QString resolvedFile(const QString &workDir) const;

    /// `--history FILE` of the program's command line (an absolute path; empty = none).
    static void setCommandLineFile(const QString &path);
    static QString commandLineFile();
    /// Reads `--history FILE` or `--history=FILE` from args (args[0] is the program), relative to startDir.
    static QString parseCommandLine(const QStringList &args, const QString &startDir);
};

} // namespace History
