// SPDX-License-Identifier: GPL-3.0-or-later
#include "screenshotrun.h"

#include "login.h"
#include "mainwindow.h"
#include "common/widgets/mymessagebox.h"
#include "history/historyrecorder.h"
#include "history/widgets/historypage.h"
#include "live/widgets/bms_info.h"
#include "live/widgets/celloverviewwindow.h"
#include "link/linkengine.h"
#include "link/widgets/tcp_comm.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QHostAddress>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

// Creates the output folder and starts a 700 ms repeating timer, owned by this object, that
// dismisses message boxes for as long as the object lives. The tour itself waits until start is
// called.
ScreenshotRun::ScreenshotRun(Login *login, MainWindow *window, const QString &outDir, QObject *parent)
    : QObject(parent)
    , m_login(login)
    , m_window(window)
    , m_outDir(outDir)
{
    // The result of mkpath is ignored. If the folder cannot be made, each save later logs "FAILED
    // to save" instead of stopping the tour.
    QDir().mkpath(m_outDir);
    auto *answer = new QTimer(this);
    connect(answer, &QTimer::timeout, this, &ScreenshotRun::answerMessageBoxes);
    answer->start(700);
}

void ScreenshotRun::start()
{
    // Only the first step is scheduled here. Every later step schedules the next one itself with
    // its own delay, so exactly one step timer is pending at any moment.
    QTimer::singleShot(800, this, &ScreenshotRun::step);
}

// Renders only the given widget, not the screen, into <outDir>/<name>.png and logs the path
// whether or not the write worked. Callers ignore the returned flag, so a failed picture never
// stops the tour.
bool ScreenshotRun::save(QWidget *w, const QString &name)
{
    const QString path = QDir(m_outDir).filePath(name + QStringLiteral(".png"));
    const bool ok = w->grab().save(path);
    qInfo().noquote() << (ok ? "saved" : "FAILED to save") << path;
    return ok;
}

// Runs on each tick of the constructor's timer. It scans all top-level widgets for visible
// MyMessageBox instances, so a box raised by any step is dismissed within about 700 ms.
void ScreenshotRun::answerMessageBoxes()
{
    // Set by step 10 while it shows the box on purpose. Without this check the box could be
    // clicked away before step 11 grabs it.
    if (m_holdBoxes)
        return;
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *w : widgets) {
        auto *box = qobject_cast<MyMessageBox *>(w);
        if (!box || !box->isVisible())
            continue;
        // A box with a second button gets that button clicked. A box without one is closed
        // instead.
        if (auto *b = box->findChild<QPushButton *>(QStringLiteral("btn_mbox_btn02")))
            b->click();
        else
            box->close();
    }
}

void ScreenshotRun::finish(int code)
{
    // The exit is queued with zero delay, so it happens after the current step has returned rather
    // than inside the timer callback that called finish.
    QTimer::singleShot(0, qApp, [code] { QApplication::exit(code); });
}

// A state machine driven by single-shot timers. Each call runs the case for m_state and
// post-increments it, then schedules itself again. A waiting case decrements m_state so that it
// runs again, and a failed connection sets m_state to jump ahead. Case 13 calls finish and
// schedules nothing further, and case 1 does the same after a non-loopback refusal.
void ScreenshotRun::step()
{
    // Each delay is chosen for what the case waits on: 500 ms after a click, 800 ms after opening
    // a window, 4.2 s for the gauges to settle.
    auto next = [this](int ms) { QTimer::singleShot(ms, this, &ScreenshotRun::step); };
    auto *ip = m_window->findChild<QLineEdit *>(QStringLiteral("TcpServerIP"));
    auto *wifi = m_window->findChild<QPushButton *>(QStringLiteral("Btn_Wifi"));
    auto *renew = m_window->findChild<QPushButton *>(QStringLiteral("Btn_Info_Renew"));

    // Because of the post-increment, m_state already names the next case while the current one
    // runs. This is why "--m_state" repeats the current case and "m_state = 4" makes the next call
    // run case 4.
    switch (m_state++) {
    case 0:
        save(m_login, QStringLiteral("login"));
        // The login picture is taken before installer is emitted on the dialog.
        emit m_login->installer();
        next(500);
        return;
    case 1: {
        // The tour talks to the local simulator only.
        const QHostAddress target(ip->text());
        // A QHostAddress built from anything but a literal address, such as "localhost" or an
        // empty field, is null and not loopback. In that case the tour ends with exit code 2.
        if (!target.isLoopback()) {
            qCritical().noquote() << "screenshot tour: refusing to connect to" << ip->text()
                                  << "- point \"rm\" of setting.ini at 127.0.0.1";
            finish(2);
            return;
        }
        wifi->click();
        next(500);
        return;
    }
    case 2:
        // If Btn_Wifi is still enabled 500 ms after its click, the connection is taken as failed.
        // Setting m_state to 4 skips the live-data switch and the tower wait.
        if (wifi->isEnabled()) {
            qWarning() << "screenshot tour: no connection, the pages are taken without live data";
            m_state = 4;
            next(200);
            return;
        }
        renew->click();
        next(1000);
        return;
    case 3: {
        // Wait for the last tower of the first cycle, then for the gauges to settle.
        auto *tower = m_window->findChild<QPushButton *>(QStringLiteral("pBtn_BMS%1").arg(qMax(1, m_window->towerCount())));
        // Polls every 500 ms until the button of the last tower shows an SOC text. For towerCount
        // 6 that is pBtn_BMS6, and qMax keeps at least pBtn_BMS1. After 40 polls (about 20 s) the
        // tour goes on anyway.
        if ((!tower || !tower->text().startsWith(QStringLiteral("SOC"))) && ++m_waited < 40) {
            --m_state;
            next(500);
            return;
        }
        next(4200);
        return;
    }
    case 4:
        save(m_window, QStringLiteral("information"));
        // invokeMethod by name also reaches private slots, and in the same thread the slot runs
        // before the call returns.
        QMetaObject::invokeMethod(m_window, "on_pBtn_BMS1_clicked");
        next(800);
        return;
    case 5:
        save(m_window->bmsInfo(1), QStringLiteral("tower"));
        m_window->bmsInfo(1)->hide();
        // The update page scans the firmware folder and sends what is newer.
        QMetaObject::invokeMethod(m_window, "on_Btn_Manu_Update_clicked");
        QMetaObject::invokeMethod(m_window, "on_Btn_Update_clicked");
        // m_waited is reset because case 3 may already have counted it up. Case 6 allows 120 polls
        // of 500 ms, about one minute, before taking the picture regardless.
        m_waited = 0;
        next(1000);
        return;
    case 6: {
        auto *text = m_window->findChild<QTextEdit *>(QStringLiteral("textEdit_Update"));
        const QString shown = text ? text->toPlainText() : QString();
        // Any of three texts in the update log ends the wait: all firmware up to date, a failure,
        // or a prompt to click.
        const bool ended = shown.contains(QStringLiteral("All of firmwares")) || shown.contains(QStringLiteral("Update Fail"))
            || shown.contains(QStringLiteral("Please click"));
        if (!ended && ++m_waited < 120) {
            --m_state;
            next(500);
            return;
        }
        save(m_window, QStringLiteral("update"));
        // The page indexes 2, 4 and 0 must match the page each following picture is named after.
        m_window->setPage(2);
        next(400);
        return;
    }
    case 7:
        save(m_window, QStringLiteral("logs"));
        m_window->setPage(4);
        next(400);
        return;
    case 8:
        save(m_window, QStringLiteral("settings"));
        QMetaObject::invokeMethod(m_window, "on_Btn_Manu_Others_clicked");
        next(400);
        return;
    case 9:
        save(m_window, QStringLiteral("maintenance"));
        m_window->setPage(0);
        QMetaObject::invokeMethod(m_window, "on_Btn_CellOverview_clicked");
        next(800);
        return;
    case 10: {
        QWidget *overview = m_window->cellOverview();
        save(overview, QStringLiteral("celloverview"));
        overview->hide();
        // The message box of live data asked for while not connected.
        MyMessageBox *box = m_window->messageBox();
        box->setIcon(QStringLiteral("warn"));
        box->setText(QStringLiteral("Connect the WiFi firstly!"));
        box->setButton(QStringLiteral("OK"));
        // Without this flag the timer would answer the box before step 11 photographs it. The flag
        // is cleared again right after that picture.
        m_holdBoxes = true;
        box->show();
        next(500);
        return;
    }
    case 11:
        save(m_window->messageBox(), QStringLiteral("messagebox"));
        m_window->messageBox()->hide();
        m_holdBoxes = false;
        // The device goes away: the values stay, greyed, and the status line says so.
        m_window->tcpComm()->engine()->abortConnection();
        next(1500);
        return;
    case 12:
        save(m_window, QStringLiteral("stale"));
        // The History page: the demo site's past visits and this one.
        m_window->setPage(m_window->historyPageIndex());
        // Waiting for the recorder to go idle first keeps the refresh from reading history while
        // the recorder is still busy.
        m_window->historyRecorder()->waitForIdle();
        m_window->historyPage()->refresh();
        next(1500);
        return;
    case 13:
        save(m_window, QStringLiteral("history"));
        finish(0);
        return;
    default:
        return;
    }
}
