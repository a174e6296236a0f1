// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QCommandLineParser>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QString>

#include <functional>
#include <memory>

#include "link/linkengine.h"

class SystemModel;

/// Exit codes of bmuctl.
enum ExitCode {
    ExitOk = 0,
    ExitUsage = 1,      ///< bad command line
    ExitConnection = 2, ///< connection refused or lost
    ExitTimeout = 3,    ///< the device did not answer in time
    ExitDevice = 4,     ///< refused write or unusable answer
    ExitFile = 5,       ///< a file could not be written or annotated
};

/// Writes "bmuctl: text" to standard error.
void printError(const QString &text);
/// Writes one line to standard output (flushed within 50 ms, before an error
/// and at exit).
void printLine(const QByteArray &line);

/**
 * One connection of bmuctl to a BMU: the link engine, the options every
 * device command shares (--host, --port and the time options) and waiting on
 * the engine's signals with a time limit.
 */
class CtlSession : public QObject
{
    Q_OBJECT

public:
    CtlSession();
    ~CtlSession() override;

    /// Adds --host, --port and the time options to a command's parser.
    static void addConnectionOptions(QCommandLineParser &parser);
    /// Reads those options (host and port are required); false after printing the reason.
    bool takeOptions(const QCommandLineParser &parser);

    /// Connects; false after printing the reason (exitCode() tells why).
    bool open();
    /**
     * Reads the handshake register to learn whether the device scrambles its
     * data, without unlocking or polling.
     */
    bool learnScrambling();
    /**
     * Runs the event loop until done() holds. False, with the reason printed,
     * when timeoutMs pass first (timeoutText), a write is refused ("report
     * error:" and the code) or the connection is lost.
     */
    bool waitUntil(const std::function<bool()> &done, int timeoutMs, const QString &timeoutText);

    LinkEngine &engine() { return m_engine; }
    /**
     * The model of the connected system for a command that needs one (the
     * export, the commands that change the device): made on the first call,
     * it follows the engine's connection, maps and chain ends from then on.
     * Commands that do not call it run without one.
     */
    SystemModel &model();
    int exitCode() const { return m_exitCode; }
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    /// True when a write acknowledgement of register high/low has been received.
    bool acknowledged(int high, int low) const { return m_acknowledged.contains((high << 8) | low); }

signals:
    void changed();

private:
    LinkEngine m_engine;
    std::unique_ptr<SystemModel> m_model;
    QString m_host;
    quint16 m_port = 0;
    int m_exitCode = ExitOk;
    bool m_refused = false;
    QString m_refusedCode;
    bool m_disconnected = false;
    QSet<int> m_acknowledged; ///< registers (high << 8 | low) whose write was acknowledged
    QTimer m_waitTimer;       ///< the time limit of waitUntil(), one timer for the whole run
};
