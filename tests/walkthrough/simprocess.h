// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

/**
 * One bmusim child process of the walkthrough, on 127.0.0.1 only. Started
 * with fork and exec rather than QProcess, so that it can be started before
 * the application object exists (the connect port goes into setting.ini,
 * which the main window reads when it is built) and killed from the
 * walkthrough's own thread. Its standard output and error go to a log file;
 * the ports are read from the first lines of that file. The child dies with
 * the thread that started it.
 */
class SimProcess
{
public:
    struct Options
    {
        QString program;       ///< path of bmusim
        QString scenario;      ///< scenario file
        quint16 port = 0;      ///< 0 picks a free one
        bool cloud = false;    ///< also serve the firmware cloud
        quint16 cloudPort = 0; ///< 0 picks a free one
        QString cloudDir, cert, key;
        QString firmwareDir;   ///< where received images land
        QStringList extra;     ///< further options (fault injection, --verbose)
        QString logFile;       ///< standard output and error
    };

    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    /// Starts bmusim and waits (up to timeoutMs) for the port line(s). False with a reason.
    bool start(const Options &options, QString *error, int timeoutMs = 10000);
    /// Kills it at once (like a device whose power is cut) and reaps it; nothing when not running.
    void kill();
    bool isRunning() const { return m_pid > 0; }
    quint16 port() const { return m_port; }
    quint16 cloudPort() const { return m_cloudPort; }
    const Options &options() const { return m_options; }
    /// What the process wrote so far.
    QString output() const;

private:
    Options m_options;
    pid_t m_pid = -1;
    quint16 m_port = 0;
    quint16 m_cloudPort = 0;
};
