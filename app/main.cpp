#include "app/core/debuglog.h"
#include "appinit.h"
#include "login.h"
#include "stylesheet.h"

#include <QApplication>
#include <QDebug>
#include <QDir>

int main(int argc, char *argv[])
{
    // 1. dbLogs is looked for in the working directory, not beside the executable.
    DebugLog::setDirectory(DebugLog::directoryFor(QDir::currentPath()));

    // 2. File logging only when the user has created the folder.
    if (QDir(DebugLog::directory()).exists()) {
        qSetMessagePattern(DebugLog::messagePattern());
        qInstallMessageHandler(DebugLog::messageHandler);
    }

    // 3.
    QApplication app(argc, argv);

    // 4. Frameless windows with "canMove" can be dragged.
    AppInit::instance()->start();

    // 5. Without the style sheet the program keeps Qt's default look.
    applyStyleSheet(app);

    // 6. The login dialog is the first window shown.
    Login *login = new Login();
    login->show();

    // 7. The main window belongs here: created without a parent, handed the
    //    login dialog so that it connects to the role signals, and kept
    //    hidden until a login succeeds.

    // 8.
    qDebug() << "App Start~";

    // 9. Ends when the last visible window closes.
    return app.exec();
}
