// SPDX-License-Identifier: GPL-3.0-or-later
// bmutool: the desktop service and monitoring tool.

#include "app/core/stallwatch.h"
#include "app/startup.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

int main(int argc, char *argv[])
{
    // Benchmark only: --stall-watch FILE records the longest event-loop stall
    // from the moment the login window is up (bench/bench_gui.sh).
    QString stallFile;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QString::fromLocal8Bit(argv[i]) == QLatin1String("--stall-watch"))
            stallFile = QString::fromLocal8Bit(argv[i + 1]);
    }
    if (stallFile.isEmpty())
        return runBmutool(argc, argv);
    return runBmutool(argc, argv, [stallFile](Login *, MainWindow *) {
        auto *watch = new StallWatch(stallFile, QCoreApplication::instance());
        QTimer::singleShot(0, watch, &StallWatch::markLoginShown);
    });
}
