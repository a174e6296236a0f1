// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where a test finds the source tree (scenarios, scripts, resources) and the
// build tree (bmuctl, bmusim, bmutool). CTest passes both in the environment
// (BMU_SOURCE_DIR, BMU_BINARY_DIR); a test binary started by hand finds the
// build tree from its own place in it and the source tree from the build's
// CMakeCache.txt. The folders stay off the compile line, so a test's object
// is the same in every clone and the compiler cache serves it.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace TestDirs {

inline QString binaryDir()
{
    static const QString dir = [] {
        const QString fromEnv = qEnvironmentVariable("BMU_BINARY_DIR");
        if (!fromEnv.isEmpty())
            return fromEnv;
        return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
    }();
    return dir;
}

inline QString sourceDir()
{
    static const QString dir = [] {
        const QString fromEnv = qEnvironmentVariable("BMU_SOURCE_DIR");
        if (!fromEnv.isEmpty())
            return fromEnv;
        QFile cache(binaryDir() + QStringLiteral("/CMakeCache.txt"));
        if (cache.open(QIODevice::ReadOnly | QIODevice::Text)) {
            const QByteArray key("CMAKE_HOME_DIRECTORY:INTERNAL=");
            while (!cache.atEnd()) {
                const QByteArray line = cache.readLine().trimmed();
                if (line.startsWith(key))
                    return QString::fromLocal8Bit(line.mid(key.size()));
            }
        }
        qFatal("TestDirs: no BMU_SOURCE_DIR and no CMakeCache.txt beside %s", qPrintable(binaryDir()));
        return QString();
    }();
    return dir;
}

/// A path in the source tree; \a relative starts with '/'.
inline QString source(const char *relative) { return sourceDir() + QLatin1String(relative); }
/// A path in the build tree; \a relative starts with '/'.
inline QString binary(const char *relative) { return binaryDir() + QLatin1String(relative); }

} // namespace TestDirs
