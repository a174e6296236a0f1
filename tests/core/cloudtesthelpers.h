// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Shared by the cloud download tests: throw-away certificates made at test
// time by scripts/make-test-certs.sh, and small file helpers.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include "tests/testdirs.h"

namespace CloudTest {

/// Makes ca.pem, server.pem and server.key in dir; false with the script's output in *error.
inline bool makeCertificates(const QString &dir, QString *error)
{
    QProcess p;
    p.start(QStringLiteral("bash"),
            {TestDirs::source("/scripts/make-test-certs.sh"), dir});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QString::fromLocal8Bit(p.readAllStandardError() + p.readAllStandardOutput());
        return false;
    }
    return QFile::exists(dir + QStringLiteral("/ca.pem")) && QFile::exists(dir + QStringLiteral("/server.pem"))
        && QFile::exists(dir + QStringLiteral("/server.key"));
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// Every entry of a folder, hidden ones too (a temporary file left behind shows here).
inline QSet<QString> entries(const QString &dir)
{
    const QStringList list = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return QSet<QString>(list.begin(), list.end());
}

/// Bytes that differ from file to file, so a mixed-up file shows.
inline QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed * 7) & 0xFF);
    return b;
}

} // namespace CloudTest
