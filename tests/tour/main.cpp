// SPDX-License-Identifier: GPL-3.0-or-later
// bmutool-tour: the program with an unattended tour that takes the
// documentation's screenshots (see scripts/screenshots.sh). Not installed.

#include "app/startup.h"
#include "mainwindow.h"
#include "screenshotrun.h"

#include <QByteArray>
#include <QDir>

int main(int argc, char *argv[])
{
    const QString outDir = qEnvironmentVariable("BMUTOOL_SCREENSHOTS", QDir::currentPath());
    return runBmutool(argc, argv, [outDir](Login *login, MainWindow *window) {
        (new ScreenshotRun(login, window, outDir, window))->start();
    });
}
