// SPDX-License-Identifier: GPL-3.0-or-later
#include "simprocess.h"

#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

SimProcess::~SimProcess()
{
    kill();
}

// Kills any earlier child first, so one object never runs two simulators. After forking, it polls
// the log file every 50 ms for lines that hold only a number. The first such line is the device
// port and the second the cloud port; the second is needed only with cloud. It returns false if
// the child exits early, and it kills the child if the timeout passes.
bool SimProcess::start(const Options &options, QString *error, int timeoutMs)
{
    kill();
    m_options = options;
    QStringList args{QStringLiteral("--port"), QString::number(options.port), QStringLiteral("--scenario"),
                     options.scenario};
    if (!options.firmwareDir.isEmpty())
        args << QStringLiteral("--firmware-dir") << options.firmwareDir;
    if (options.cloud)
        args << QStringLiteral("--cloud-port") << QString::number(options.cloudPort) << QStringLiteral("--cloud-dir")
             << options.cloudDir << QStringLiteral("--cert") << options.cert << QStringLiteral("--key") << options.key;
    args << options.extra;

    // Everything the child needs is made before fork: after it only exec-safe calls.
    std::vector<std::string> storage;
    storage.push_back(options.program.toStdString());
    for (const QString &a : qAsConst(args))
        storage.push_back(a.toStdString());
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    const std::string log = options.logFile.toStdString();

    const pid_t pid = fork();
    if (pid < 0) {
        *error = QStringLiteral("fork failed");
        return false;
    }
    if (pid == 0) {
        // The kernel sends SIGKILL to the child when the thread that forked it ends, so the
        // simulator cannot outlive the walkthrough.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (in >= 0)
            dup2(in, 0);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    m_pid = pid;

    const int lines = options.cloud ? 2 : 1;
    // MultilineOption lets ^ and $ match each line. A log holding "40123\n40124\n" yields ports
    // 40123 and then 40124.
    const QRegularExpression number(QStringLiteral("^(\\d+)$"), QRegularExpression::MultilineOption);
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        QList<quint16> ports;
        auto it = number.globalMatch(output());
        while (it.hasNext())
            ports << static_cast<quint16>(it.next().captured(1).toUInt());
        if (ports.size() >= lines) {
            m_port = ports.at(0);
            m_cloudPort = options.cloud ? ports.at(1) : 0;
            return true;
        }
        int status = 0;
        // With WNOHANG this only reaps a child that has already ended, and never blocks. m_pid is
        // cleared so that kill does not signal a pid the system may reuse.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            *error = QStringLiteral("bmusim ended at start: %1").arg(output().trimmed());
            return false;
        }
        QThread::msleep(50);
    }
    kill();
    *error = QStringLiteral("bmusim printed no port within %1 ms").arg(timeoutMs);
    return false;
}

// SIGKILL cannot be caught, and the blocking waitpid that follows reaps the child. After kill
// returns, the process is gone and leaves no zombie.
void SimProcess::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// The whole log is read again on every call, which is what lets start and the packet count in the
// walkthrough see the file grow. Returns an empty string while the file cannot be opened, for
// example before the child has created it.
QString SimProcess::output() const
{
    QFile f(m_options.logFile);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(f.readAll());
}
