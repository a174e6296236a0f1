// SPDX-License-Identifier: GPL-3.0-or-later
// bmutool-walkthrough: the program driven through a technician's session
// against bmusim, with a picture of the whole screen after every step (see
// scripts/walkthrough.sh). Not installed.
//
// Environment: BMUTOOL_WALKTHROUGH names the output folder, BMUSIM the
// simulator and BMUSIM_SCENARIOS its scenario folder; the working folder is
// the current one (files/, extra/, cloud/, certs/ made by the script).

#include "app/startup.h"
#include "login.h"
#include "mainwindow.h"
#include "walkthrough.h"

#include <QDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    Walkthrough::Setup setup;
    setup.outDir = qEnvironmentVariable("BMUTOOL_WALKTHROUGH");
    setup.bmusim = qEnvironmentVariable("BMUSIM");
    setup.scenarioDir = qEnvironmentVariable("BMUSIM_SCENARIOS");
    setup.workDir = QDir::currentPath();
    if (setup.outDir.isEmpty() || setup.bmusim.isEmpty() || setup.scenarioDir.isEmpty()) {
        std::fputs("bmutool-walkthrough: set BMUTOOL_WALKTHROUGH, BMUSIM and BMUSIM_SCENARIOS "
                   "(scripts/walkthrough.sh does)\n",
                   stderr);
        return 2;
    }
    Walkthrough walk(setup);
    // The simulator first: setting.ini must name its port before the main window reads it.
    QString error;
    if (!walk.prepare(&error)) {
        std::fprintf(stderr, "bmutool-walkthrough: %s\n", qPrintable(error));
        return 2;
    }
    return runBmutool(argc, argv, [&walk](Login *login, MainWindow *window) {
        walk.begin(login, window);
    });
}
