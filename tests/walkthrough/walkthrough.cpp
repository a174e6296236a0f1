// SPDX-License-Identifier: GPL-3.0-or-later
#include "walkthrough.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <QTextEdit>
#include <QThread>
#include <QToolTip>
#include <QWindow>

#include <cstdio>

namespace {

/// How a dialog is handled: message boxes are answered, file dialogs left to the step.
enum class DialogKind { MessageBox, FileDialog, Progress, Other };

// A snapshot of one visible top-level window, taken on the GUI thread by handleDialogs. The walk
// thread only compares widget or wraps it in a QPointer and never calls through it.
struct SeenDialog
{
    QWidget *widget = nullptr;
    DialogKind kind = DialogKind::Other;
    QString text;
    // Whether the native window is exposed. handleDialogs skips dialogs that are not yet exposed
    // until a later pass, so their picture shows them drawn.
    bool exposed = false;
};

// Lower-cases the caption, replaces each run of characters outside a-z and 0-9 with one hyphen,
// cuts the result to 48 characters and trims hyphens at both ends. For example, "Box: Connect the
// WiFi firstly!" becomes "box-connect-the-wifi-firstly". The trim runs after the cut, so a hyphen
// left at the cut point is dropped too.
QString slug(const QString &caption)
{
    QString s = caption.toLower();
    s.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    s = s.left(48);
    while (s.endsWith(QLatin1Char('-')))
        s.chop(1);
    while (s.startsWith(QLatin1Char('-')))
        s.remove(0, 1);
    return s;
}

// Collapses every whitespace run, newlines included, into one space. Text longer than max is cut
// to max-1 characters plus an ellipsis, so the result never exceeds max. A 120-character text with
// max 110 becomes 109 characters and "…".
QString oneLine(QString text, int max = 110)
{
    text.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
    text = text.trimmed();
    return text.size() > max ? text.left(max - 1) + QChar(0x2026) : text;
}

} // namespace

// Runs in main before the application object exists. It creates outDir/thumbs, truncates
// walkthrough.log and shots.tsv, and starts the clock that every log line and the final duration
// use. Open failures are not checked.
Walkthrough::Walkthrough(const Setup &setup)
    : m_setup(setup)
{
    QDir().mkpath(QDir(m_setup.outDir).filePath(QStringLiteral("thumbs")));
    m_log.setFileName(QDir(m_setup.outDir).filePath(QStringLiteral("walkthrough.log")));
    m_log.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
    m_manifest.setFileName(QDir(m_setup.outDir).filePath(QStringLiteral("shots.tsv")));
    m_manifest.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
    m_clock.start();
}

// The thread is joined before the simulator is killed. m_sim.kill is also reached when begin never
// ran, for example when the application failed to start.
Walkthrough::~Walkthrough()
{
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
    }
    m_sim.kill();
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

bool Walkthrough::prepare(QString *error)
{
    // m_port and m_cloudPort are still 0 here, so the first simulator picks free ports. Those
    // ports are then kept, because startSim passes m_port and m_cloudPort on every later start,
    // which keeps the setting.ini written below valid for the whole walk.
    if (!startSim(QStringLiteral("six-towers.json"))) {
        *error = QStringLiteral("bmusim did not start (see %1)").arg(m_setup.outDir);
        return false;
    }
    m_port = m_sim.port();
    m_cloudPort = m_sim.cloudPort();
    QFile ini(QDir(m_setup.workDir).filePath(QStringLiteral("setting.ini")));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        *error = QStringLiteral("cannot write %1").arg(ini.fileName());
        return false;
    }
    // The walk talks to the local simulator only: device and cloud on 127.0.0.1.
    ini.write(QStringLiteral("[ip]\nrm=127.0.0.1\nrmPort=%1\ndomain=https://127.0.0.1:%2\nproduct=1\ncaFile=%3\n")
                  .arg(m_port)
                  .arg(m_cloudPort)
                  .arg(QDir(m_setup.workDir).filePath(QStringLiteral("certs/ca.pem")))
                  .toUtf8());
    // The same ports are logged so that each sim log can be matched to the program's setting.ini.
    log(QStringLiteral("bmusim on 127.0.0.1:%1, firmware cloud on https://127.0.0.1:%2").arg(m_port).arg(m_cloudPort));
    return true;
}

// Called on the GUI thread with the login dialog and the main window. The walk runs on its own
// thread and reaches widgets only through gui and post, which target m_context.
void Walkthrough::begin(QWidget *login, QWidget *window)
{
    m_login = login;
    m_window = window;
    // m_context is parented to qApp so it lives on the GUI thread and survives every window.
    // Queued calls aimed at it run there.
    m_context = new QObject(qApp);
    m_thread = QThread::create([this] { run(); });
    m_thread->setObjectName(QStringLiteral("walkthrough"));
    // The program may end before the walk does (a window closed by hand): the
    // walk stops, and its blocking calls are served until its thread is gone.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, m_context, [this] {
        // Setting m_abort first stops post from queueing and makes every wait return false. The
        // event loop then keeps being served while the walk thread winds down; without it, the GUI
        // thread would wait on a walk thread that is itself waiting on the GUI thread.
        m_abort = true;
        while (!m_thread->wait(20))
            QCoreApplication::processEvents();
    });
    m_thread->start();
}

// The steps run in a fixed order, and each relies on the state the previous one leaves. For
// example, stepDeviceLost expects the BMS1 and cell overview windows opened by stepTowerWindows,
// and stepUpdate expects the simulator started in stepLogs.
void Walkthrough::run()
{
    const QSize screen = gui([] { return QGuiApplication::primaryScreen()->size(); });
    log(QStringLiteral("walkthrough on a screen of %1 x %2").arg(screen.width()).arg(screen.height()));
    // The walk never leaves the machine.
    const QHostAddress target(gui([this] {
        auto *ip = qobject_cast<QLineEdit *>(find(QStringLiteral("TcpServerIP")));
        return ip ? ip->text() : QString();
    }));
    // An empty field or a host name gives a null address, which is not loopback. The walk stops
    // and the program exits with code 2.
    if (!target.isLoopback()) {
        log(QStringLiteral("the connect field does not name 127.0.0.1: stopped"));
        post([] { QApplication::exit(2); });
        return;
    }

    stepLogin();
    stepConnect();
    stepLive();
    stepTowerWindows();
    stepDeviceLost();
    stepDeviceBack();
    stepFewerTowers();
    stepSettings();
    stepSlowDevice();
    stepLogs();
    stepExport();
    stepUpdate();
    stepDownload();
    stepSiteHistory();
    stepFindings();

    section(QStringLiteral("end"));
    log(QStringLiteral("%1 pictures, %2 waits ran out, %3 s").arg(m_shots).arg(m_timeouts).arg(m_clock.elapsed() / 1000));
    m_sim.kill();
    // A single timed-out wait gives exit code 1, even though every later step still ran and took
    // its pictures.
    const int code = m_timeouts == 0 ? 0 : 1;
    // Open windows are closed before the exit is queued, so the program shuts down through its
    // normal close handlers.
    post([code] {
        for (QWidget *w : QApplication::topLevelWidgets())
            w->close();
        QApplication::exit(code);
    });
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------

void Walkthrough::stepLogin()
{
    section(QStringLiteral("login"));
    // A wait of up to 10 s on the login dialog's native window. shot also waits for exposure, but
    // it would still take a picture without the dialog.
    waitFor(QStringLiteral("login dialog on screen"), 10000, [this] { return exposed(m_login); });
    shot(QStringLiteral("Login dialog"));
    chooseInCombo(QStringLiteral("comboBox_role"), QStringLiteral("Partner"));
    click(QStringLiteral("Btn_Login"));
    waitFor(QStringLiteral("main window on screen"), 10000, [this] { return exposed(m_window); });
    shot(QStringLiteral("Logged in as Partner, not connected"));
}

void Walkthrough::stepConnect()
{
    section(QStringLiteral("connect"));
    // boxSince only looks at boxes recorded from this mark on. A box from an earlier step cannot
    // satisfy the wait below.
    int mark = boxMark();
    click(QStringLiteral("Btn_Info_Renew"));
    waitFor(QStringLiteral("live data refused before connecting"), 5000,
            [&] { return boxSince(mark, QStringLiteral("Connect the WiFi")); });
    reconnect(QStringLiteral("first connection"));
    shot(QStringLiteral("Connected, live data off"));
}

void Walkthrough::stepLive()
{
    section(QStringLiteral("live data"));
    click(QStringLiteral("Btn_Info_Renew"));
    shot(QStringLiteral("Live data switched on, first cycle not yet in"));
    // Towers the BMU reports offline keep their name on the button.
    waitFor(QStringLiteral("first poll cycle shown"), 20000, [this] {
        return statusLine().startsWith(QLatin1String("Live"))
            && textOf(QStringLiteral("pBtn_BMS1")).startsWith(QLatin1String("SOC"));
    });
    shot(QStringLiteral("First poll cycle, six towers"));
    hover(QStringLiteral("wgt_BMS4_Battery"), QStringLiteral("Tool tip of the offline tower's gauge"));
    hover(QStringLiteral("pBtn_BMS4"), QStringLiteral("Tool tip of the offline tower's button"));
    // The second cycle is detected only by a change in the status line text while it still starts
    // with "Live". Two cycles with identical status text would run this wait out at 15 s.
    const QString first = statusLine();
    waitFor(QStringLiteral("second poll cycle"), 15000, [&] {
        const QString now = statusLine();
        return now != first && now.startsWith(QLatin1String("Live"));
    });
    shot(QStringLiteral("Second poll cycle"));
}

void Walkthrough::stepTowerWindows()
{
    section(QStringLiteral("tower window and cell overview"));
    click(QStringLiteral("pBtn_BMS1"));
    waitFor(QStringLiteral("tower window BMS1 on screen"), 5000,
            [this] { return exposed(windowTitled(QStringLiteral("BMS1"))); });
    shot(QStringLiteral("Tower window BMS1"));
    // The six-tower system has an offline tower (BMS4): what does its button open?
    if (click(QStringLiteral("pBtn_BMS4"))) {
        waitFor(QStringLiteral("tower window BMS4 on screen"), 5000,
                [this] { return exposed(windowTitled(QStringLiteral("BMS4"))); });
        shot(QStringLiteral("Tower window of the offline BMS4"));
        closeWindow(windowTitled(QStringLiteral("BMS4")));
    }
    click(QStringLiteral("Btn_CellOverview"));
    waitFor(QStringLiteral("cell overview on screen"), 5000,
            [this] { return exposed(windowTitled(QStringLiteral("Cell overview"))); });
    shot(QStringLiteral("Cell overview, six towers"));
}

void Walkthrough::stepDeviceLost()
{
    section(QStringLiteral("device lost"));
    // The BMS1 window and the cell overview opened in stepTowerWindows are still up. They are
    // photographed in their stale state and closed at the end of this step.
    loseDevice(QStringLiteral("device lost with live data on"));
    shot(QStringLiteral("Device lost: the windows on top"));
    raise(windowTitled(QStringLiteral("BMS1")));
    shot(QStringLiteral("Device lost: tower window BMS1"));
    raise(m_window);
    shot(QStringLiteral("Device lost: main window"));
    hover(QStringLiteral("pBtn_BMS1"), QStringLiteral("Device lost: tool tip of a tower button"));
    hover(QStringLiteral("label_Total_SOC"), QStringLiteral("Device lost: tool tip of the system SOC"));
    closeWindow(windowTitled(QStringLiteral("BMS1")));
    closeWindow(windowTitled(QStringLiteral("Cell overview")));
}

void Walkthrough::stepDeviceBack()
{
    section(QStringLiteral("device back"));
    // The simulator restarts on the ports from prepare, so setting.ini still points at it.
    startSim(QStringLiteral("six-towers.json"));
    reconnect(QStringLiteral("device back"));
    shot(QStringLiteral("Device back, reconnected, live data off"));

    // A technician goes to the settings before any live cycle.
    click(QStringLiteral("Btn_Manu_Setting"));
    int mark = boxMark();
    click(QStringLiteral("BtnSetup"));
    idle(2500);
    // No new box within 2.5 s is only logged, and the walk goes on.
    if (boxMark() == mark)
        log(QStringLiteral("Setup before a live cycle: no box, nothing on the settings page"));
    shot(QStringLiteral("Setup clicked before a live cycle"));
    // The firmware folder is not there yet when the update page is first shown;
    // the technician copies it in afterwards.
    QDir work(m_setup.workDir);
    // Both names are relative to the working folder, where the program looks for files/.
    work.rename(QStringLiteral("files"), QStringLiteral("files-later"));
    log(QStringLiteral("firmware folder files/ moved away"));
    mark = boxMark();
    click(QStringLiteral("Btn_Manu_Update"));
    idle(2000);
    if (boxMark() == mark)
        log(QStringLiteral("no box about the missing firmware folder"));
    shot(QStringLiteral("Update page after that Setup, no firmware folder"));
    // The program may have made an empty folder meanwhile: the files go into it.
    work.mkpath(QStringLiteral("files"));
    const QDir later(work.filePath(QStringLiteral("files-later")));
    for (const QString &name : later.entryList(QDir::Files))
        QFile::rename(later.filePath(name), work.filePath(QStringLiteral("files/") + name));
    work.rmdir(QStringLiteral("files-later"));
    log(QStringLiteral("firmware files copied into files/: %1")
            .arg(QDir(work.filePath(QStringLiteral("files"))).entryList(QDir::Files).join(QStringLiteral(", "))));
    // The walk returns to the battery page before live data is switched on.
    click(QStringLiteral("Btn_Manu_Battery"));
    liveOn(QStringLiteral("device back"));
    shot(QStringLiteral("Device back, live again"));
}

void Walkthrough::stepFewerTowers()
{
    section(QStringLiteral("fewer towers"));
    loseDevice(QStringLiteral("device replaced by a one-tower system"));
    startSim(QStringLiteral("one-tower.json"));
    reconnect(QStringLiteral("one tower"));
    shot(QStringLiteral("Reconnected to one tower, live data off"));
    liveOn(QStringLiteral("one tower"));
    shot(QStringLiteral("One tower, live"));
    // The button is checked first because click would otherwise just log a refusal. Either way the
    // outcome is logged.
    if (isShown(QStringLiteral("pBtn_BMS2")) && isEnabled(QStringLiteral("pBtn_BMS2"))) {
        click(QStringLiteral("pBtn_BMS2"));
        waitFor(QStringLiteral("tower window BMS2 on screen"), 5000,
                [this] { return exposed(windowTitled(QStringLiteral("BMS2"))); });
        shot(QStringLiteral("BMS2 window with one tower left"));
        closeWindow(windowTitled(QStringLiteral("BMS2")));
    } else {
        log(QStringLiteral("pBtn_BMS2 cannot be clicked with one tower"));
    }
    click(QStringLiteral("Btn_CellOverview"));
    waitFor(QStringLiteral("cell overview on screen"), 5000,
            [this] { return exposed(windowTitled(QStringLiteral("Cell overview"))); });
    shot(QStringLiteral("Cell overview, one tower"));
    closeWindow(windowTitled(QStringLiteral("Cell overview")));
}

void Walkthrough::stepSettings()
{
    section(QStringLiteral("settings"));
    click(QStringLiteral("Btn_Manu_Setting"));
    shot(QStringLiteral("Settings page"));
    int mark = boxMark();
    click(QStringLiteral("Btn_Read"));
    // Any new box ends the wait, whatever its text. The order of the entries below (port 0, a bad
    // mask, then valid values) decides which answer each box stands for.
    waitFor(QStringLiteral("configuration read"), 8000, [&] { return boxMark() > mark; });
    shot(QStringLiteral("Settings read"));
    if (isShown(QStringLiteral("btnReadProdInfo"))) {
        click(QStringLiteral("btnReadProdInfo"));
        waitFor(QStringLiteral("product information shown"), 8000, [this] {
            return gui([this] {
                auto *table = qobject_cast<QTableWidget *>(find(QStringLiteral("tabWidProdInfo")));
                return table && table->rowCount() > 0;
            });
        });
        shot(QStringLiteral("Product information read"));
    }

    chooseInCombo(QStringLiteral("comboBoxSetupInverter"), QStringLiteral("SMA_CML"));
    shot(QStringLiteral("Network inverter chosen"));
    type(QStringLiteral("CfgEthPort"), QStringLiteral("0"));
    mark = boxMark();
    click(QStringLiteral("BtnSetup"));
    waitFor(QStringLiteral("port 0 refused"), 5000, [&] { return boxMark() > mark; });
    type(QStringLiteral("CfgEthPort"), QStringLiteral("502"));
    type(QStringLiteral("CfgEthMask"), QStringLiteral("255.0.255.0"));
    mark = boxMark();
    click(QStringLiteral("BtnSetup"));
    waitFor(QStringLiteral("mask 255.0.255.0 refused"), 5000, [&] { return boxMark() > mark; });
    type(QStringLiteral("CfgEthMask"), QStringLiteral("255.255.255.0"));
    type(QStringLiteral("CfgEthIP"), QStringLiteral("192.168.12.140"));
    mark = boxMark();
    click(QStringLiteral("BtnSetup"));
    waitFor(QStringLiteral("configuration written"), 8000, [&] { return boxMark() > mark; });
    shot(QStringLiteral("Settings written"));
}

void Walkthrough::stepSlowDevice()
{
    // Every answer 400 ms late, so the device can be lost between a request and its answer.
    section(QStringLiteral("slow device lost mid-exchange"));
    loseDevice(QStringLiteral("device replaced by a slow one"));
    // With every answer 400 ms late, killing the simulator 150 ms after the click falls between
    // the request and its answer.
    startSim(QStringLiteral("one-tower.json"), {QStringLiteral("--delay-ms"), QStringLiteral("400")});
    reconnect(QStringLiteral("slow device"));
    click(QStringLiteral("Btn_Manu_Battery"));
    liveOn(QStringLiteral("slow device"));
    click(QStringLiteral("Btn_Info_Renew")); // live data off again
    click(QStringLiteral("Btn_Manu_Setting"));
    type(QStringLiteral("CfgEthIP"), QStringLiteral("192.168.12.141"));
    int mark = boxMark();
    click(QStringLiteral("BtnSetup"));
    QThread::msleep(150); // the write is out; its answer comes 400 ms after it
    killSim(QStringLiteral("during a settings write"));
    waitFor(QStringLiteral("loss during the write noticed"), 10000, [&] { return boxMark() > mark; });
    idle(3000);
    shot(QStringLiteral("Settings write cut off by the lost device"));

    startSim(QStringLiteral("one-tower.json"), {QStringLiteral("--delay-ms"), QStringLiteral("400")});
    reconnect(QStringLiteral("slow device for a log read"));
    click(QStringLiteral("Btn_Manu_Logs"));
    gui([this] {
        if (auto *tabs = qobject_cast<QTabWidget *>(find(QStringLiteral("tabWidget"))))
            tabs->setCurrentIndex(0);
    });
    mark = boxMark();
    click(QStringLiteral("Btn_Logs_Read"));
    // "0 records" in the progress label is taken to mean the request is out but no page has come
    // back yet. The simulator is killed right away.
    waitFor(QStringLiteral("log request sent"), 8000,
            [this] { return textOf(QStringLiteral("label_LogsProgress")).contains(QLatin1String("0 records")); });
    killSim(QStringLiteral("before the first log page"));
    waitFor(QStringLiteral("loss during the log read noticed"), 10000, [&] { return boxMark() > mark; });
    idle(3000);
    shot(QStringLiteral("Log read cut off before its first page"));
}

void Walkthrough::stepLogs()
{
    section(QStringLiteral("log read"));
    // This simulator runs on through stepExport and into stepUpdate, whose packet count reads this
    // process's log.
    startSim(QStringLiteral("one-tower.json"), {QStringLiteral("--verbose")});
    reconnect(QStringLiteral("log read"));
    liveOn(QStringLiteral("log read"));
    click(QStringLiteral("Btn_Manu_Logs"));
    shot(QStringLiteral("Logs page"));

    // The From date through its calendar, as a technician picks it.
    gui([this] {
        // The click lands 8 px from the right edge at half height, where the date edit shows its
        // drop-down arrow.
        if (auto *edit = qobject_cast<QDateEdit *>(find(QStringLiteral("dateEdit_Start"))))
            QTest::mouseClick(edit, Qt::LeftButton, Qt::NoModifier, QPoint(edit->width() - 8, edit->height() / 2));
    });
    auto popup = [this] {
        return gui([] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                // The calendar popup is found by class name, since Qt does not expose its type.
                if (w->isVisible() && w->inherits("QCalendarPopup"))
                    return QPointer<QWidget>(w);
            }
            return QPointer<QWidget>();
        });
    };
    if (waitFor(QStringLiteral("calendar of From open"), 3000, [&] { return exposed(popup()); })) {
        shot(QStringLiteral("Calendar of the From date"));
        closeWindow(popup());
    }
    gui([this] {
        if (auto *edit = qobject_cast<QDateEdit *>(find(QStringLiteral("dateEdit_Start"))))
            edit->setDate(QDate::currentDate().addDays(-20));
        if (auto *tabs = qobject_cast<QTabWidget *>(find(QStringLiteral("tabWidget"))))
            tabs->setCurrentIndex(0);
    });

    const int mark = boxMark();
    click(QStringLiteral("Btn_Logs_Read"));
    waitFor(QStringLiteral("first log records in"), 15000, [this] {
        // The leading digit must be 1-9, so the starting "0 records" does not count, while "12
        // records" does.
        return textOf(QStringLiteral("label_LogsProgress")).contains(QRegularExpression(QStringLiteral("[1-9]\\d* records")));
    });
    shot(QStringLiteral("Log read under way"));
    waitFor(QStringLiteral("logs reading done"), 90000,
            [&] { return boxSince(mark, QStringLiteral("Logs reading done")); });
    shot(QStringLiteral("Logs read"));

    gui([this] {
        // The table name follows the current tab index, so tab 0 gives tableWgt_BMS0. The click
        // lands in the middle of header section 1.
        auto *table = qobject_cast<QTableWidget *>(find(QStringLiteral("tableWgt_BMS%1").arg(
            qobject_cast<QTabWidget *>(find(QStringLiteral("tabWidget")))->currentIndex())));
        if (!table)
            return;
        QHeaderView *header = table->horizontalHeader();
        const QPoint at(header->sectionViewportPosition(1) + header->sectionSize(1) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    });
    shot(QStringLiteral("Logs sorted by Code"));
}

void Walkthrough::stepExport()
{
    section(QStringLiteral("export and annotation"));
    const QString workbook = QDir(m_setup.outDir).filePath(QStringLiteral("walkthrough-logs.xlsx"));
    QFile::remove(workbook);
    // Runs queued on the GUI thread. The QPointer makes the answer skip a dialog that closed in
    // the meantime.
    auto answerFileDialog = [this](QPointer<QWidget> w, const QString &path) {
        post([w, path] {
            if (auto *dialog = qobject_cast<QFileDialog *>(w.data())) {
                // The whole path typed into the name field, as a user may do.
                if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                    name->setText(path);
                else
                    dialog->selectFile(path);
                // As the dialog's own accept button does.
                QMetaObject::invokeMethod(dialog, "accept");
            }
        });
    };

    // While this flag is set, handleDialogs leaves file dialogs alone so the step can answer its
    // own. It is cleared right after, so any later file dialog counts as unexpected and is
    // cancelled.
    m_fileDialogExpected = true;
    int mark = boxMark();
    const bool exporting = click(QStringLiteral("Btn_Info_Export"));
    if (exporting && waitFor(QStringLiteral("save dialog"), 8000, [&] { return exposed(visibleFileDialog()); })) {
        shot(QStringLiteral("Export: save dialog"));
        answerFileDialog(visibleFileDialog(), workbook);
    }
    m_fileDialogExpected = false;
    if (exporting)
        waitFor(QStringLiteral("export finished"), 60000, [&] { return boxMark() > mark; });

    m_fileDialogExpected = true;
    mark = boxMark();
    const bool annotating = click(QStringLiteral("Btn_Logs_Annotate"));
    if (annotating && waitFor(QStringLiteral("open dialog"), 8000, [&] { return exposed(visibleFileDialog()); })) {
        shot(QStringLiteral("Annotation: open dialog"));
        answerFileDialog(visibleFileDialog(), workbook);
    }
    m_fileDialogExpected = false;
    if (annotating)
        waitFor(QStringLiteral("annotation finished"), 60000, [&] { return boxMark() > mark; });
    shot(QStringLiteral("Logs page after export and annotation"));
}

void Walkthrough::stepUpdate()
{
    section(QStringLiteral("firmware update"));
    // A newer BMS image arrives in the firmware folder after the page was first shown.
    const QDir extra(QDir(m_setup.workDir).filePath(QStringLiteral("extra")));
    // QFile::copy does not overwrite an existing file, so an image already in files/ is logged as
    // a failed copy.
    for (const QString &name : extra.entryList({QStringLiteral("*.bin")}, QDir::Files)) {
        const bool copied =
            QFile::copy(extra.filePath(name), QDir(m_setup.workDir).filePath(QStringLiteral("files/") + name));
        log(QStringLiteral("%1 %2 into files/").arg(copied ? QStringLiteral("copied") : QStringLiteral("FAILED to copy"), name));
    }
    if (!statusLine().startsWith(QLatin1String("Live")))
        liveOn(QStringLiteral("before the update"));
    click(QStringLiteral("Btn_Manu_Update"));
    shot(QStringLiteral("Update page, a newer image just added"));

    auto updateText = [this] { return textOf(QStringLiteral("textEdit_Update")); };
    // Counts every occurrence of the marker in the whole log of the running simulator. The count
    // only grows while that process lives.
    auto packets = [this] { return m_sim.output().count(QLatin1String("<- 0110FE41")); };
    click(QStringLiteral("Btn_Update"));
    waitFor(QStringLiteral("first image under way"), 20000, [&] { return updateText().contains(QLatin1String("Updating")); });
    waitFor(QStringLiteral("first image's packets flowing"), 20000, [&] { return packets() > 200; });
    shot(QStringLiteral("Update: first image being sent"));
    waitFor(QStringLiteral("first image done"), 90000, [&] {
        const QString t = updateText();
        return t.contains(QLatin1String("Update Successfully")) || t.contains(QLatin1String("Fail"));
    });
    shot(QStringLiteral("Update: first image done"));
    // Killed as soon as a few hundred packets of the second image are through,
    // before the picture: a transfer can be over within the picture's wait.
    const int before = packets();
    // The count taken at the end of the first image is the baseline. The simulator is killed once
    // more than 300 further packets have arrived.
    waitFor(QStringLiteral("second image under way"), 30000, [&] { return packets() > before + 300; });
    const int mark = boxMark();
    killSim(QStringLiteral("in the middle of the second image (%1 of its packets taken)").arg(packets() - before));
    waitFor(QStringLiteral("update failure shown"), 30000, [&] {
        return updateText().contains(QLatin1String("Fail")) || boxMark() > mark;
    });
    idle(2000);
    shot(QStringLiteral("Update cut off by the lost device"));
}

void Walkthrough::stepDownload()
{
    section(QStringLiteral("cloud download"));
    // The simulator was killed in stepUpdate and is restarted here without reconnecting, since the
    // download is served by the cloud part. The reconnect follows it.
    startSim(QStringLiteral("one-tower.json"));
    auto updateText = [this] { return textOf(QStringLiteral("textEdit_Update")); };
    click(QStringLiteral("Btn_Download"));
    waitFor(QStringLiteral("download under way"), 10000, [&] {
        return gui([this] {
            auto *bar = qobject_cast<QProgressBar *>(find(QStringLiteral("pBar_download")));
            // Any value above the bar's minimum means the download has started.
            return bar && bar->value() > bar->minimum();
        });
    });
    shot(QStringLiteral("Cloud download under way"));
    // Success, no internet or a certificate message all end the wait. The picture is taken
    // whatever the outcome.
    waitFor(QStringLiteral("download ended"), 60000, [&] {
        const QString t = updateText();
        return t.contains(QLatin1String("Download successfully~")) || t.contains(QLatin1String("Successfully Download"))
            || t.contains(QLatin1String("No internet")) || t.contains(QLatin1String("certificate"));
    });
    shot(QStringLiteral("Cloud download done"));
    reconnect(QStringLiteral("after the download"));
    liveOn(QStringLiteral("after the download"));
    click(QStringLiteral("Btn_Manu_Update"));
    shot(QStringLiteral("Update page after the download, live again"));
}

void Walkthrough::stepSiteHistory()
{
    section(QStringLiteral("site history"));
    click(QStringLiteral("Btn_Manu_History"));
    idle(1500);
    shot(QStringLiteral("History page after the walk's visits"));

    // Back at the demo site a month after its last recorded visit: the
    // simulator aged from the same start as the prepared history.
    const QString siteClock = qEnvironmentVariable("BMUTOOL_WALKTHROUGH_SITE_CLOCK");
    // Without the prepared clock there is no history to match, so the demo-site part is skipped
    // and this is not counted as a timeout.
    if (siteClock.isEmpty()) {
        log(QStringLiteral("no prepared site history (BMUTOOL_WALKTHROUGH_SITE_CLOCK unset): the demo site is skipped"));
        return;
    }
    loseDevice(QStringLiteral("to go to the demo site"));
    startSim(QStringLiteral("three-towers.json"),
             {QStringLiteral("--clock"), siteClock, QStringLiteral("--age-days"), QStringLiteral("90")});
    reconnect(QStringLiteral("the demo site"));
    liveOn(QStringLiteral("the demo site"));
    idle(3000);
    click(QStringLiteral("Btn_Manu_History"));
    click(QStringLiteral("btn_HistoryRefresh"));
    idle(1000);
    // The site's number must appear in column 1 of a row. A miss is only logged, and the tabs are
    // still photographed.
    if (!chooseRow(QStringLiteral("tbl_HistorySites"), 1, QStringLiteral("SVN3T2402200042")))
        log(QStringLiteral("the demo site is not in the sites table"));
    chooseTab(QStringLiteral("tab_History"), QStringLiteral("Trend"));
    click(QStringLiteral("btn_HistoryWhole"));
    idle(1500);
    shot(QStringLiteral("History: the demo site, trend of every visit"));
    chooseTab(QStringLiteral("tab_History"), QStringLiteral("Since the last visit"));
    idle(500);
    shot(QStringLiteral("History: since the last visit"));
    chooseTab(QStringLiteral("tab_History"), QStringLiteral("Events"));
    idle(1000);
    shot(QStringLiteral("History: events of the site"));
    // The History page is left on its Trend tab.
    chooseTab(QStringLiteral("tab_History"), QStringLiteral("Trend"));
}

void Walkthrough::stepFindings()
{
    section(QStringLiteral("findings and service report"));
    click(QStringLiteral("Btn_Manu_Findings"));
    idle(1000);
    shot(QStringLiteral("Findings page"));

    // The first finding clicked as a user would: its evidence comes up.
    const QString title = gui([this] {
        // The title is read and the item scrolled into view on the GUI thread, so the posted click
        // below finds its rectangle on screen.
        auto *tree = qobject_cast<QTreeWidget *>(find(QStringLiteral("tree_Findings")));
        if (!tree || tree->topLevelItemCount() == 0)
            return QString();
        QTreeWidgetItem *item = tree->topLevelItem(0);
        tree->scrollToItem(item);
        return item->text(0) + QStringLiteral(": ") + item->text(1);
    });
    if (title.isEmpty()) {
        log(QStringLiteral("no finding to click"));
    } else {
        log(QStringLiteral("click the finding \"%1\"").arg(title));
        // The tree is looked up again because no widget pointer is kept across calls from the walk
        // thread.
        post([this] {
            auto *tree = qobject_cast<QTreeWidget *>(find(QStringLiteral("tree_Findings")));
            if (!tree || tree->topLevelItemCount() == 0)
                return;
            const QRect r = tree->visualItemRect(tree->topLevelItem(0));
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
        });
        idle(1500);
        shot(QStringLiteral("Finding clicked: its evidence"));
        // Closes each other visible window, for example one the click on the finding opened.
        for (const QPointer<QWidget> &w : otherWindows())
            closeWindow(w);
        idle(500);
        shot(QStringLiteral("Finding opened in the list"));
    }

    const QString report = QDir(m_setup.outDir).filePath(QStringLiteral("walkthrough-report.pdf"));
    QFile::remove(report);
    m_fileDialogExpected = true;
    const bool writing = click(QStringLiteral("Btn_ServiceReport"));
    if (writing && waitFor(QStringLiteral("save dialog of the report"), 8000, [&] { return exposed(visibleFileDialog()); })) {
        shot(QStringLiteral("Service report: save dialog"));
        const QPointer<QWidget> w = visibleFileDialog();
        // This answers the dialog the same way stepExport does: the full path typed into the name
        // field, then accept.
        post([w, report] {
            if (auto *dialog = qobject_cast<QFileDialog *>(w.data())) {
                if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                    name->setText(report);
                else
                    dialog->selectFile(report);
                QMetaObject::invokeMethod(dialog, "accept");
            }
        });
    }
    m_fileDialogExpected = false;
    if (writing) {
        waitFor(QStringLiteral("report written"), 60000, [&] {
            const QString t = textOf(QStringLiteral("label_ServiceReportStatus"));
            // The wait ends on "written", "not" or "fail" in any case. The exact status and file
            // size are logged below.
            return t.contains(QLatin1String("written")) || t.contains(QLatin1String("not"))
                || t.contains(QLatin1String("fail"), Qt::CaseInsensitive);
        });
        log(QStringLiteral("report status: %1").arg(oneLine(textOf(QStringLiteral("label_ServiceReportStatus")), 300)));
        // QFileInfo reports size 0 for a missing file.
        log(QStringLiteral("report file %1: %2 bytes").arg(report).arg(QFileInfo(report).size()));
    }
    shot(QStringLiteral("Findings page after the service report"));
}

// ---------------------------------------------------------------------------
// Simulator
// ---------------------------------------------------------------------------

bool Walkthrough::startSim(const QString &scenario, const QStringList &extra)
{
    // Every start serves the cloud too and reuses the ports from prepare. Each call writes a new
    // log, sim-N.log numbered by m_simStarts, so sim-1.log belongs to prepare. Retries within one
    // call reuse and truncate the same log.
    const QDir work(m_setup.workDir);
    SimProcess::Options o;
    o.program = m_setup.bmusim;
    o.scenario = QDir(m_setup.scenarioDir).filePath(scenario);
    o.port = m_port;
    o.cloud = true;
    o.cloudPort = m_cloudPort;
    o.cloudDir = work.filePath(QStringLiteral("cloud"));
    o.cert = work.filePath(QStringLiteral("certs/server.pem"));
    o.key = work.filePath(QStringLiteral("certs/server.key"));
    o.firmwareDir = work.filePath(QStringLiteral("received"));
    o.extra = extra;
    o.logFile = QDir(m_setup.outDir).filePath(QStringLiteral("sim-%1.log").arg(++m_simStarts));
    QString error;
    // The old process may hold the port for a moment after it was killed.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Up to 20 tries, 250 ms apart, each with the start's own 10 s limit for the port lines.
        if (m_sim.start(o, &error)) {
            log(QStringLiteral("bmusim started: %1 %2 (log %3)")
                    .arg(scenario, extra.join(QLatin1Char(' ')), QFileInfo(o.logFile).fileName()));
            return true;
        }
        QThread::msleep(250);
    }
    log(QStringLiteral("bmusim did not start: %1").arg(error));
    return false;
}

void Walkthrough::killSim(const QString &why)
{
    m_sim.kill();
    log(QStringLiteral("bmusim killed %1").arg(why));
}

void Walkthrough::loseDevice(const QString &why)
{
    // Both a new box and a re-enabled Btn_Wifi are required before the loss counts as noticed.
    // Then one more second passes.
    const int mark = boxMark();
    killSim(QStringLiteral("(%1)").arg(why));
    waitFor(QStringLiteral("device loss noticed"), 15000,
            [&] { return boxMark() > mark && isEnabled(QStringLiteral("Btn_Wifi")); });
    idle(1000);
}

bool Walkthrough::reconnect(const QString &what)
{
    const int mark = boxMark();
    click(QStringLiteral("Btn_Wifi"));
    // Connected means a box containing "Connection" has appeared since the click and Btn_Wifi is
    // disabled again.
    return waitFor(QStringLiteral("connected (%1)").arg(what), 10000, [&] {
        return boxSince(mark, QStringLiteral("Connection")) && !isEnabled(QStringLiteral("Btn_Wifi"));
    });
}

bool Walkthrough::liveOn(const QString &what)
{
    // Btn_Info_Renew toggles live data, so it is clicked only when not already checked.
    // stepSlowDevice clicks it directly to switch live data off.
    if (!gui([this] {
            auto *b = qobject_cast<QAbstractButton *>(find(QStringLiteral("Btn_Info_Renew")));
            return b && b->isChecked();
        }))
        click(QStringLiteral("Btn_Info_Renew"));
    return waitFor(QStringLiteral("a complete poll cycle (%1)").arg(what), 45000,
                   [this] { return statusLine().startsWith(QLatin1String("Live")); });
}

// ---------------------------------------------------------------------------
// GUI thread
// ---------------------------------------------------------------------------

void Walkthrough::post(std::function<void()> f)
{
    // QueuedConnection runs f later on the GUI thread, and post itself never waits. After an abort
    // nothing more is queued.
    if (!m_abort)
        QMetaObject::invokeMethod(m_context, std::move(f), Qt::QueuedConnection);
}

// The main window is searched first, so a name found there wins over the same name in another
// top-level window. Callers run this only inside gui or post.
QWidget *Walkthrough::find(const QString &name) const
{
    if (m_window) {
        if (m_window->objectName() == name)
            return m_window;
        if (auto *w = m_window->findChild<QWidget *>(name))
            return w;
    }
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->objectName() == name)
            return top;
        if (auto *w = top->findChild<QWidget *>(name))
            return w;
    }
    return nullptr;
}

bool Walkthrough::click(const QString &name)
{
    // The button is checked on the GUI thread, but the click itself is posted. A true result means
    // the click was queued, not that its handler has run.
    const QString problem = gui([this, &name] {
        auto *b = qobject_cast<QAbstractButton *>(find(name));
        if (!b)
            return QStringLiteral("not found");
        if (!b->isVisible())
            return QStringLiteral("not shown");
        if (!b->isEnabled())
            return QStringLiteral("disabled (tool tip: %1)").arg(oneLine(b->toolTip()));
        return QString();
    });
    // After an abort the check above may not have run, so nothing is clicked.
    if (m_abort)
        return false;
    if (!problem.isEmpty()) {
        log(QStringLiteral("cannot click %1: %2").arg(name, problem));
        return false;
    }
    log(QStringLiteral("click %1").arg(name));
    post([this, name] {
        if (auto *b = qobject_cast<QAbstractButton *>(find(name)))
            b->click();
    });
    return true;
}

void Walkthrough::type(const QString &name, const QString &text)
{
    log(QStringLiteral("type \"%1\" into %2").arg(text, name));
    post([this, name, text] {
        auto *edit = qobject_cast<QLineEdit *>(find(name));
        if (!edit)
            return;
        // selectAll followed by Backspace clears the field. keyClicks then types one key at a
        // time, so the field reacts as it does to typing.
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    });
}

bool Walkthrough::chooseInCombo(const QString &name, const QString &text)
{
    log(QStringLiteral("choose \"%1\" in %2").arg(text, name));
    return gui([this, &name, &text] {
        auto *combo = qobject_cast<QComboBox *>(find(name));
        // findText matches the exact, case-sensitive text by default. An unknown entry leaves the
        // combo unchanged and returns false.
        const int at = combo ? combo->findText(text) : -1;
        if (at < 0)
            return false;
        combo->setCurrentIndex(at);
        return true;
    });
}

bool Walkthrough::chooseRow(const QString &name, int column, const QString &part)
{
    log(QStringLiteral("choose the row with \"%1\" in %2").arg(part, name));
    return gui([this, &name, column, &part] {
        auto *table = qobject_cast<QTableWidget *>(find(name));
        if (!table)
            return false;
        // Selects the first row whose cell in that column contains part, and scrolls it into view.
        for (int row = 0; row < table->rowCount(); ++row) {
            QTableWidgetItem *item = table->item(row, column);
            if (item && item->text().contains(part)) {
                table->setCurrentCell(row, column);
                table->selectRow(row);
                table->scrollToItem(item);
                return true;
            }
        }
        return false;
    });
}

bool Walkthrough::chooseTab(const QString &name, const QString &title)
{
    log(QStringLiteral("tab \"%1\" of %2").arg(title, name));
    return gui([this, &name, &title] {
        auto *tabs = qobject_cast<QTabWidget *>(find(name));
        if (!tabs)
            return false;
        for (int i = 0; i < tabs->count(); ++i) {
            // The tab title must match exactly.
            if (tabs->tabText(i) == title) {
                tabs->setCurrentIndex(i);
                return true;
            }
        }
        return false;
    });
}

QPointer<QWidget> Walkthrough::visibleFileDialog()
{
    return gui([] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && qobject_cast<QFileDialog *>(w))
                return QPointer<QWidget>(w);
        }
        return QPointer<QWidget>();
    });
}

QList<QPointer<QWidget>> Walkthrough::otherWindows()
{
    return gui([this] {
        QList<QPointer<QWidget>> windows;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            const Qt::WindowType type = w->windowType();
            // Only plain windows, dialogs and tool windows are kept, which leaves out popups and
            // tool tips.
            if (w != m_window && w != m_login && w->isVisible()
                && (type == Qt::Window || type == Qt::Dialog || type == Qt::Tool))
                windows.append(w);
        }
        return windows;
    });
}

QString Walkthrough::textOf(const QString &name)
{
    return gui([this, &name] {
        QWidget *w = find(name);
        // The first type that matches decides what text is read. Any other widget, or none, gives
        // an empty string.
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            return b->text();
        if (auto *l = qobject_cast<QLabel *>(w))
            return l->text();
        if (auto *e = qobject_cast<QLineEdit *>(w))
            return e->text();
        if (auto *t = qobject_cast<QTextEdit *>(w))
            return t->toPlainText();
        return QString();
    });
}

bool Walkthrough::isEnabled(const QString &name)
{
    return gui([this, &name] {
        QWidget *w = find(name);
        return w && w->isEnabled();
    });
}

bool Walkthrough::isShown(const QString &name)
{
    return gui([this, &name] {
        QWidget *w = find(name);
        return w && w->isVisible();
    });
}

QString Walkthrough::statusLine()
{
    return textOf(QStringLiteral("lab_ConnectionStatus"));
}

void Walkthrough::hover(const QString &name, const QString &caption)
{
    // The tool tip event a resting mouse pointer sends.
    const QString tip = gui([this, &name] {
        QWidget *w = find(name);
        if (!w || !w->isVisible())
            return QString();
        const QPoint at(w->width() / 2, w->height() / 2);
        // Sends the same tool-tip event a resting pointer would, at the widget's centre. The event
        // is handled synchronously, so the tip can be read back at once.
        QHelpEvent event(QEvent::ToolTip, at, w->mapToGlobal(at));
        QApplication::sendEvent(w, &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    });
    if (tip.isEmpty()) {
        log(QStringLiteral("no tool tip on %1").arg(name));
        return;
    }
    log(QStringLiteral("tool tip of %1: \"%2\"").arg(name, oneLine(tip, 300)));
    shot(caption);
    // The tip is hidden only after the picture is taken, so the picture shows it.
    gui([] { QToolTip::hideText(); });
}

QPointer<QWidget> Walkthrough::windowTitled(const QString &title)
{
    return gui([&title] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == title)
                return QPointer<QWidget>(w);
        }
        return QPointer<QWidget>();
    });
}

bool Walkthrough::exposed(QPointer<QWidget> w)
{
    // A widget that is shown but not yet exposed, because the window manager has not mapped it,
    // counts as not exposed.
    return gui([w] { return w && w->isVisible() && w->windowHandle() && w->windowHandle()->isExposed(); });
}

void Walkthrough::raise(QPointer<QWidget> w)
{
    post([w] {
        if (w) {
            w->raise();
            w->activateWindow();
        }
    });
}

void Walkthrough::closeWindow(QPointer<QWidget> w)
{
    post([w] {
        if (w)
            w->close();
    });
}

// ---------------------------------------------------------------------------
// Waiting, dialogs, pictures
// ---------------------------------------------------------------------------

bool Walkthrough::waitFor(const QString &what, int ms, const std::function<bool()> &cond)
{
    // Each pass handles dialogs before checking the condition, so a box that pops up is answered
    // and added to m_boxes before boxSince or boxMark look at it. A timeout is counted,
    // photographed and returned as false, and the caller carries on.
    QElapsedTimer t;
    t.start();
    for (;;) {
        if (m_abort)
            return false;
        handleDialogs();
        if (cond()) {
            log(QStringLiteral("ok after %1 ms: %2").arg(t.elapsed()).arg(what));
            return true;
        }
        if (t.elapsed() > ms) {
            ++m_timeouts;
            log(QStringLiteral("TIMEOUT after %1 ms: %2").arg(ms).arg(what));
            shot(QStringLiteral("TIME-OUT: %1").arg(what));
            return false;
        }
        QThread::msleep(100);
    }
}

// Like waitFor without a condition: boxes keep being answered while time passes.
void Walkthrough::idle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (!m_abort && t.elapsed() < ms) {
        handleDialogs();
        QThread::msleep(100);
    }
}

// Matches part as a substring of each box text recorded at or after mark.
bool Walkthrough::boxSince(int mark, const QString &part) const
{
    for (int i = mark; i < m_boxes.size(); ++i) {
        if (m_boxes.at(i).contains(part))
            return true;
    }
    return false;
}

void Walkthrough::handleDialogs()
{
    // The snapshot is taken on the GUI thread. Only visible message boxes, file dialogs, progress
    // dialogs and other QDialogs except Login are listed, and everything else is skipped.
    const QList<SeenDialog> shown = gui([] {
        QList<SeenDialog> list;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isVisible())
                continue;
            SeenDialog d;
            d.widget = w;
            d.exposed = w->windowHandle() && w->windowHandle()->isExposed();
            if (w->inherits("MyMessageBox")) {
                d.kind = DialogKind::MessageBox;
                auto *body = w->findChild<QLabel *>(QStringLiteral("lab_mess_body"));
                d.text = body ? body->text() : QString();
            } else if (auto *f = qobject_cast<QFileDialog *>(w)) {
                d.kind = DialogKind::FileDialog;
                d.text = f->windowTitle();
            } else if (auto *p = qobject_cast<QProgressDialog *>(w)) {
                d.kind = DialogKind::Progress;
                d.text = p->labelText();
            } else if (qobject_cast<QDialog *>(w) && !w->inherits("Login")) {
                d.text = w->windowTitle();
            } else {
                continue;
            }
            list << d;
        }
        return list;
    });

    // Dialogs no longer shown may come again as new ones.
    QList<QWidget *> still;
    for (const SeenDialog &d : shown)
        still << d.widget;
    // Entries for dialogs that are no longer shown are dropped, so the same dialog shown again is
    // handled as new.
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        if (!still.contains(it.key()))
            it = m_seen.erase(it);
        else
            ++it;
    }

    for (const SeenDialog &d : shown) {
        // A dialog that is not yet exposed waits for a later pass, so its picture shows it drawn.
        if (m_seen.contains(d.widget) || !d.exposed)
            continue;
        if (d.kind == DialogKind::FileDialog && m_fileDialogExpected)
            continue;
        switch (d.kind) {
        case DialogKind::MessageBox: {
            // Message boxes are not added to m_seen. They are recorded in m_boxes, which boxMark
            // and boxSince read, and answered right away.
            m_boxes << d.text;
            log(QStringLiteral("message box: \"%1\"").arg(oneLine(d.text, 400)));
            shot(QStringLiteral("Box: %1").arg(oneLine(d.text, 36)));
            // Answered with its last button; once closed, the next showing is a new box.
            QPointer<QWidget> box = d.widget;
            post([box] {
                if (!box)
                    return;
                auto *second = box->findChild<QAbstractButton *>(QStringLiteral("btn_mbox_btn02"));
                auto *first = box->findChild<QAbstractButton *>(QStringLiteral("btn_mbox_btn01"));
                if (second && second->isVisible())
                    second->click();
                else if (first && first->isVisible())
                    first->click();
                else
                    box->close();
            });
            break;
        }
        case DialogKind::FileDialog: {
            // An unexpected file dialog goes into m_seen before the queued reject runs. This keeps
            // the next pass from logging and photographing it again.
            m_seen.insert(d.widget, 1);
            log(QStringLiteral("unexpected file dialog \"%1\": cancelled").arg(d.text));
            shot(QStringLiteral("File dialog: %1").arg(d.text));
            QPointer<QWidget> dialog = d.widget;
            post([dialog] {
                if (auto *f = qobject_cast<QFileDialog *>(dialog.data()))
                    f->reject();
            });
            break;
        }
        case DialogKind::Progress:
        case DialogKind::Other:
            // Progress and other dialogs are only logged and photographed once. They are left
            // open.
            m_seen.insert(d.widget, 1);
            log(QStringLiteral("dialog: \"%1\"").arg(oneLine(d.text, 200)));
            shot(QStringLiteral("Dialog: %1").arg(oneLine(d.text, 36)));
            break;
        }
    }
}

// Waits up to 2 s until every visible top-level window except tool tips is exposed, then 350 ms
// more for painting, and grabs the whole primary screen. For example, the 7th picture with caption
// "Second poll cycle" becomes 07-second-poll-cycle.png; from the 100th picture on, the number has
// three digits.
void Walkthrough::shot(const QString &caption)
{
    if (m_abort)
        return;
    // Every window shown has been drawn by the window manager, then a moment for the paint.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 2000 && !gui([] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowHandle() && !w->windowHandle()->isExposed()
                && w->windowType() != Qt::ToolTip)
                return false;
        }
        return true;
    }))
        QThread::msleep(50);
    QThread::msleep(350);

    const QImage screen = gui([] { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); });
    const QString file = QStringLiteral("%1-%2.png").arg(++m_shots, 2, 10, QLatin1Char('0')).arg(slug(caption));
    const bool saved = screen.save(QDir(m_setup.outDir).filePath(file));
    // The contact sheet's small copy, made here rather than by ImageMagick (far quicker).
    screen.scaledToWidth(320, Qt::SmoothTransformation)
        .save(QDir(m_setup.outDir).filePath(QStringLiteral("thumbs/") + file));
    // The manifest line is "file<TAB>N. caption". It is flushed each time, so an aborted run still
    // leaves a complete list.
    m_manifest.write(QStringLiteral("%1\t%2. %3\n").arg(file).arg(m_shots).arg(caption).toUtf8());
    m_manifest.flush();
    log(QStringLiteral("%1 %2 | status: %3").arg(saved ? QStringLiteral("picture") : QStringLiteral("FAILED picture"), file,
                                                  oneLine(statusLine(), 160)));
}

void Walkthrough::section(const QString &name)
{
    m_section = name;
    log(QStringLiteral("== %1").arg(name));
}

void Walkthrough::log(const QString &line)
{
    // The elapsed time is right-aligned to 6 characters with one decimal. A log line reads like "[
    // 12.3 s] (login) click Btn_Login".
    const QString text = QStringLiteral("[%1 s] %2 %3\n")
                             .arg(m_clock.elapsed() / 1000.0, 6, 'f', 1)
                             .arg(m_section.isEmpty() ? QString() : QStringLiteral("(%1)").arg(m_section), line);
    m_log.write(text.toUtf8());
    m_log.flush();
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}
