#include "app/core/debuglog.h"
#include "app/core/stallwatch.h"
#include "app/core/workdir.h"
#include "appinit.h"
#include "login.h"
#include "mainwindow.h"
#include "screenshotrun.h"
#include "stylesheet.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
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
    if (!workDir.error.isEmpty()) {
        std::fprintf(stderr, "bmutool: %s\n%s", qPrintable(workDir.error), qPrintable(WorkDir::usage()));
        return 2;
    }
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
    QApplication app(argc, argv);
    // A working folder made just now gets the installation's example INI files.
    if (workDirCreated)
        WorkDir::seedExamples(QDir(QCoreApplication::applicationDirPath())
                                  .filePath(QStringLiteral("../share/bmutool/examples")),
                              QDir::currentPath());

    // Benchmark only: --stall-watch FILE records the longest event-loop stall.
    StallWatch *stallWatch = nullptr;
    const int watchArg = args.indexOf(QStringLiteral("--stall-watch"));
    if (watchArg > 0 && watchArg + 1 < args.size())
        stallWatch = new StallWatch(args.at(watchArg + 1), &app);

    // 4. Frameless windows with "canMove" can be dragged.
    AppInit::instance()->start();

    // 5. Without the style sheet the program keeps Qt's default look.
    applyStyleSheet(app);

    // 6. The login dialog is the first window shown.
    Login *login = new Login();
    login->show();
    if (stallWatch)
        QTimer::singleShot(0, stallWatch, &StallWatch::markLoginShown);

    // 7. Hidden until a login succeeds; it connects to the login's role signals.
    MainWindow *window = new MainWindow(login);

    // Unattended tour for the documentation's pictures (see scripts/screenshots.sh).
    const QString screenshotDir = qEnvironmentVariable("BMUTOOL_SCREENSHOTS");
    if (!screenshotDir.isEmpty())
        (new ScreenshotRun(login, window, screenshotDir, window))->start();

    // 8.
    qDebug() << "App Start~";

    // 9. Ends when the last visible window closes.
    return app.exec();
}
