// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/startup.h"

#include "app/core/debuglog.h"
#include "app/core/workdir.h"
#include "history/historysettings.h"
#include "appinit.h"
#include "bmuversion.h"
#include "login.h"
#include "mainwindow.h"
#include "stylesheet.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>

#include <cstdio>

int runBmutool(int argc, char *argv[], const AfterStart &afterStart)
{
    // The working folder comes first: dbLogs, the INI files and the firmware
    // folders are all looked for in it.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const WorkDir::Request workDir =
        WorkDir::parse(args, QDir::currentPath(), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
                       QDir::homePath());
    if (workDir.help) {
        std::fputs(qPrintable(WorkDir::usage()), stdout);
        return 0;
    }
    if (workDir.version) {
        std::printf("bmutool %s\n", BMU_VERSION);
        return 0;
    }
    if (!workDir.error.isEmpty()) {
        std::fprintf(stderr, "bmutool: %s\n%s", qPrintable(workDir.error), qPrintable(WorkDir::usage()));
        return 2;
    }
    // --history FILE is taken from the folder the program was started in.
    History::HistorySettings::setCommandLineFile(History::HistorySettings::parseCommandLine(args, QDir::currentPath()));
    bool workDirCreated = false;
    if (workDir.given) {
        const QString error = WorkDir::enter(workDir.path, &workDirCreated);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "bmutool: %s\n", qPrintable(error));
            return 2;
        }
    }

    // 1. dbLogs is looked for in the working directory, not beside the executable.
    DebugLog::setDirectory(DebugLog::directoryFor(QDir::currentPath()));

    // 2. File logging only when the user has created the folder.
    if (QDir(DebugLog::directory()).exists()) {
        qSetMessagePattern(DebugLog::messagePattern());
        qInstallMessageHandler(DebugLog::messageHandler);
    }

    // 3. Scaled on high-density screens, so the layouts hold from 1024 x 600 up to 4K.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // 4. Every window is drawn by Qt's raster engine; nothing uses OpenGL. On X11
    // Qt would still load the GL driver at start-up (under a software renderer
    // such as Mesa's llvmpipe some 50 MB of the program's 115). An explicit
    // QT_XCB_GL_INTEGRATION in the environment is kept.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(BMU_VERSION));
    // A working folder made just now gets the installation's example INI files.
    if (workDirCreated)
        WorkDir::seedExamples(QDir(QCoreApplication::applicationDirPath())
                                  .filePath(QStringLiteral("../share/bmutool/examples")),
                              QDir::currentPath());

    // 4. Frameless windows with "canMove" can be dragged.
    AppInit::instance()->start();

    // 5. Without the style sheet the program keeps Qt's default look.
    applyStyleSheet(app);

    // 6. The login dialog is the first window shown.
    Login *login = new Login();
    login->show();

    // 7. Hidden until a login succeeds; it connects to the login's role signals.
    MainWindow *window = new MainWindow(login);

    if (afterStart)
        afterStart(login, window);

    // 8.
    qDebug() << "App Start~";

    // 9. Ends when the last visible window closes.
    return app.exec();
}
