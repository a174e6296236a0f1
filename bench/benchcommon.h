// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Shared helpers of the benchmarks: a time-boxed runner, peak and current
// resident memory, one JSON line per measurement on standard output, and
// a message handler that keeps the debug lines of the core off the
// terminal (their formatting cost stays in the numbers).

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "sim/scenario.h"

namespace Bench {

/// Peak resident set of the process so far, KiB.
inline qint64 peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // kilobytes on Linux
}

/// Current resident set, KiB (0 when /proc is not there).
inline qint64 currentRssKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return 0;
    return fields.at(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024);
}

/// Number of debug/warning lines the core wrote while the benchmark ran.
inline qint64 &messageCount()
{
    static qint64 count = 0;
    return count;
}

inline void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    ++messageCount();
    if (type == QtFatalMsg || type == QtCriticalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(msg));
        if (type == QtFatalMsg)
            std::abort();
    }
}

/// Drops debug and warning lines unless BENCH_VERBOSE is set.
inline void silenceDebugOutput()
{
    if (qEnvironmentVariableIsEmpty("BENCH_VERBOSE"))
        qInstallMessageHandler(quietHandler);
}

/// What one measurement found.
struct Result
{
    qint64 iterations = 0;
    qint64 elapsedNs = 0;
    double nsPerOp() const { return iterations > 0 ? double(elapsedNs) / double(iterations) : 0.0; }
};

/**
 * Runs op in growing batches until one batch takes at least minMs, and
 * returns that batch. op is called once untimed first (warm-up, lazy
 * set-up). Every batch is capped at maxIterations.
 */
inline Result run(const std::function<void()> &op, int minMs = 400, qint64 maxIterations = 1LL << 40)
{
    op();
    qint64 n = 1;
    for (;;) {
        QElapsedTimer timer;
        timer.start();
        for (qint64 i = 0; i < n; ++i)
            op();
        const qint64 ns = timer.nsecsElapsed();
        if (ns >= qint64(minMs) * 1000000 || n >= maxIterations)
            return {n, ns};
        // Aim a little above the target so the next batch is the last one.
        const double perOp = double(qMax<qint64>(ns, 1)) / double(n);
        qint64 next = qint64(double(minMs) * 1.2e6 / perOp) + 1;
        next = qBound(n * 2, next, n * 100);
        n = qMin(next, maxIterations);
    }
}

/**
 * Prints one JSON line: bench, name, iterations, ns_per_op, throughput with
 * its unit (unitsPerOp units are handled by one op), peak and current RSS.
 * extra fields are merged in.
 */
inline void report(const char *bench, const QString &name, const Result &r, double unitsPerOp, const QString &unit,
                   const QJsonObject &extra = QJsonObject())
{
    QJsonObject o;
    o.insert(QStringLiteral("bench"), QString::fromLatin1(bench));
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("iterations"), double(r.iterations));
    o.insert(QStringLiteral("ns_per_op"), qRound64(r.nsPerOp() * 10.0) / 10.0);
    const double seconds = double(r.elapsedNs) / 1e9;
    const double throughput = seconds > 0 ? double(r.iterations) * unitsPerOp / seconds : 0.0;
    o.insert(QStringLiteral("throughput"), qRound64(throughput * 10.0) / 10.0);
    o.insert(QStringLiteral("unit"), unit);
    o.insert(QStringLiteral("peak_rss_kib"), double(peakRssKiB()));
    o.insert(QStringLiteral("rss_kib"), double(currentRssKiB()));
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

/// A shipped scenario (file name under sim/scenarios); exits on failure.
inline Scenario loadScenario(const QString &file)
{
    Scenario s;
    QString error;
    const QString path = QStringLiteral(BMU_SOURCE_DIR "/sim/scenarios/") + file;
    if (!Scenario::fromFile(path, &s, &error)) {
        std::fprintf(stderr, "cannot read scenario %s: %s\n", qPrintable(path), qPrintable(error));
        std::exit(2);
    }
    return s;
}

/// MiB as a throughput unit.
constexpr double kMiB = 1024.0 * 1024.0;

} // namespace Bench
