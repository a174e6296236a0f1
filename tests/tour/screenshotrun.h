// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

class Login;
class MainWindow;

/**
 * Unattended tour of the program for the documentation: logs in as partner,
 * connects to the address of the connect field (loopback only), switches
 * live data on, waits for the towers, and saves a picture of the login, every
 * page, a tower window, the cell overview and a message box into a folder. Message boxes that
 * pop up meanwhile are answered with their last button. Quits when done.
 *
 * Started by main when the environment variable BMUTOOL_SCREENSHOTS names
 * the output folder.
 */
class ScreenshotRun : public QObject
{
    Q_OBJECT

public:
    ScreenshotRun(Login *login, MainWindow *window, const QString &outDir, QObject *parent = nullptr);

    /// Starts the tour from the event loop.
    void start();

private:
    void step();
    bool save(QWidget *w, const QString &name);
    void answerMessageBoxes();
    void finish(int code);

    Login *m_login;
    MainWindow *m_window;
    QString m_outDir;
    int m_state = 0;
    int m_waited = 0;
    bool m_holdBoxes = false; ///< the box being photographed is not answered

};
