// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One run of bmuctl (or another command-line program of ours) from a test:
// its exit code, its JSON lines and its error output.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QString>
#include <QStringList>

struct CtlRun {
    int code = -1; ///< -1: did not start or finish in time; -2: crashed
    QList<QJsonObject> lines;
    QString err;

    /// The "text" of every line that has one, in order.
    QStringList texts() const
    {
        QStringList t;
        for (const QJsonObject &o : lines) {
            if (o.contains(QLatin1String("text")))
                t << o.value(QLatin1String("text")).toString();
        }
        return t;
    }
};

struct CtlRunOptions {
    QString workDir;               ///< empty: the test's own
    QProcessEnvironment extraEnv;  ///< set on top of the test's environment
    int timeoutMs = 60000;
};

/// Runs \a program with \a args and waits on its finished signal, not in a
/// blocking call, so that a simulator or cloud in the test's event loop keeps
/// answering. A run that does not finish in time is killed (code -1).
inline CtlRun runCtl(const QString &program, const QStringList &args, const CtlRunOptions &options = CtlRunOptions())
{
    QProcess p;
    if (!options.workDir.isEmpty())
        p.setWorkingDirectory(options.workDir);
    if (!options.extraEnv.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(options.extraEnv);
        p.setProcessEnvironment(env);
    }
    CtlRun r;
    QSignalSpy finished(&p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    p.start(program, args);
    if (!p.waitForStarted(5000)) {
        r.err = program + QStringLiteral(" did not start");
        return r;
    }
    if (finished.isEmpty() && !finished.wait(options.timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = program + QStringLiteral(" did not finish in time");
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.err = QString::fromUtf8(p.readAllStandardError());
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject())
            qWarning("not a JSON object: %s", line.constData());
        r.lines << doc.object();
    }
    return r;
}
