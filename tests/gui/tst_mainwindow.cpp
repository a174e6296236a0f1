// SPDX-License-Identifier: GPL-3.0-or-later
#include "guitestutil.h"
#include "mainwindow.h"

#include "history/widgets/livetrend.h"
#include "model/systemmodel.h"
#include "link/widgets/tcp_comm.h"
#include "live/widgets/bms_info.h"
#include "live/widgets/cellmap.h"
#include "live/widgets/celloverviewwindow.h"
#include "login.h"
#include "common/widgets/mymessagebox.h"
#include "common/windowgeometry.h"
#include "stylesheet.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <qcustomplot.h>

using Map = QMap<QString, QVariant>;

// Test class for MainWindow. init() builds a fresh Login and MainWindow before each test function
// and each data row, and cleanup() deletes them afterwards, so one test's widget state does not
// carry into the next. Top-level windows and the working directory are process-wide, so the tests
// that touch them restore them.
class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    // Created in init() with m_login passed to its constructor. cleanup() deletes it before
    // m_login, so the Login is still alive while the window is destroyed.
    MainWindow *m_window = nullptr;
    Login *m_login = nullptr;

    // Finds a descendant of the window by object name through namedChild. T defaults to QWidget,
    // so child(name) alone gives a plain widget for visibility and geometry checks.
    template<typename T = QWidget>
    T *child(const QString &name) const { return namedChild<T>(m_window, name); }
    QPushButton *button(const QString &name) const { return child<QPushButton>(name); }
    // Index of the page stack. The navigation rows show the mapping: 0 is the information page, 1
    // update, 2 logs, 3 the others page and 4 settings.
    int page() const { return child<QStackedWidget>(QStringLiteral("stackedWidget"))->currentIndex(); }
    QString label(const QString &name) const { return child<QLabel>(name)->text(); }

    // Builds one BMU map, the kind data_receive_slot takes at index 0. Measurements are strings,
    // inverter_Type is an int and the tower count sits in BMS_parallel_number. The tests read
    // these back: SOC "55.9" shows as "55.9%" with the slider at 55, and Power shows as "0.65 kW".
    static Map bmuMap(int towers, const QString &soc = QStringLiteral("55.9"))
    {
        Map m;
        m[QStringLiteral("SOC")] = soc;
        m[QStringLiteral("BAT_V")] = QStringLiteral("52.3");
        m[QStringLiteral("PACK_V")] = QStringLiteral("52.1");
        m[QStringLiteral("Current")] = QStringLiteral("-12.5");
        m[QStringLiteral("Power")] = QStringLiteral("0.65");
        m[QStringLiteral("maxV")] = QStringLiteral("3310");
        m[QStringLiteral("minV")] = QStringLiteral("3290");
        m[QStringLiteral("maxT")] = QStringLiteral("27");
        m[QStringLiteral("minT")] = QStringLiteral("-10");
        m[QStringLiteral("Modules_number")] = QStringLiteral("8");
        // An int, unlike the other values. bmuValuesAreShown expects 2 to show as "DEYE" and 9 to
        // show as "UNKNOWN".
        m[QStringLiteral("inverter_Type")] = 2;
        m[QStringLiteral("system_status")] = QStringLiteral("Activity.");
        // Holds only a line break. bmuValuesAreShown swaps in an event text with content between
        // the breaks.
        m[QStringLiteral("event_BMU")] = QStringLiteral("\r\n");
        m[QStringLiteral("Product_Type")] = QStringLiteral("Solvane");
        // The tower count. towerCount() follows it, tower gauges past it are hidden, and the cell
        // overview shows no tower beyond it.
        m[QStringLiteral("BMS_parallel_number")] = towers;
        m[QStringLiteral("BMU_version")] = QStringLiteral("3.16A");
        return m;
    }

    // Plays one full poll cycle. The BMU map goes first, then one map per tower from 1 to towers.
    // Tower n gets firmware "2.nB", PT "n.0" and SOC "(80+n).6". For example, tower 2 gets "82.6",
    // which shows as 82 on its slider and as "SOC2:\n82%" on its button.
    void feedCycle(int towers)
    {
        Map m = bmuMap(towers);
        // The BMU map comes first because its tower count decides which tower maps count, as
        // cellOverviewShowsTheTowersAndOpensOne shows for a tower beyond it.
        m_window->data_receive_slot(0, m);
        for (int n = 1; n <= towers; ++n) {
            // The map is never cleared between towers. Tower n's map therefore still carries
            // SOC_BMS1 to SOC_BMS(n-1), while the version keys are overwritten each time.
            m[QStringLiteral("BMS_version")] = QStringLiteral("2.%1B").arg(n);
            m[QStringLiteral("PT_version")] = QStringLiteral("%1.0").arg(n);
            m[QStringLiteral("SOC_BMS%1").arg(n)] = QStringLiteral("%1.6").arg(80 + n);
            m_window->data_receive_slot(n, m);
        }
    }

    // Disabling Btn_Wifi marks the window as linked and enabling it marks it unlinked.
    // liveDataWithAConnection and tickWhileLinkedAnimates show the window treating a disabled
    // Btn_Wifi as a live connection, with no socket opened.
    void setLinked(bool linked) { button(QStringLiteral("Btn_Wifi"))->setEnabled(!linked); }

private slots:
    // Runs once before all tests. Size checks in later tests then measure widgets with the
    // application's style sheet applied, since padding and fonts from it change the size hints.
    void initTestCase()
    {
        // The real look: the form must still fit 1062 x 688 with the style sheet.
        QVERIFY(applyStyleSheet(*qobject_cast<QApplication *>(qApp)));
    }

    void init()
    {
        m_login = new Login();
        m_window = new MainWindow(m_login);
        // With the timer stopped, no tick fires on its own during a test. Tests call
        // slot_myTimer_out() themselves, one frame per call, so animation states can be compared
        // exactly.
        m_window->tickTimer()->stop(); // ticks are driven by hand
    }

    void cleanup()
    {
        // Cleared first because a test's callback captures its local strings by reference. A box
        // shown after that test returned would otherwise write into dead stack variables.
        MyMessageBox::setAutoAnswer({});
        delete m_window;
        delete m_login;
    }

    // Checks the window as constructed, before any login or data: fixed size 1062 x 688 with a
    // minimum hint that fits it, frameless, on page 0, default address and ports, seven inverter
    // choices with "KACO/SMART1" at index 4, a single BMU tab, and all six tower gauges hidden.
    void startsOnTheInformationPage()
    {
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Vorlane solvane plus"));
        QCOMPARE(m_window->size(), QSize(1062, 688));
        QVERIFY(m_window->minimumSizeHint().width() <= 1062);
        QVERIFY(m_window->minimumSizeHint().height() <= 688);
        QVERIFY(m_window->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(page(), 0);
        // The constructor leaves the window hidden. loginShowsTheWindow shows it appearing after a
        // Login signal.
        QVERIFY(m_window->isHidden());
        QVERIFY(child(QStringLiteral("Btn_Manu_Others"))->isHidden());
        QVERIFY(child(QStringLiteral("vSlider_BMU"))->isHidden());
        QVERIFY(child(QStringLiteral("widget_comm"))->isHidden());
        QCOMPARE(child<QComboBox>(QStringLiteral("comboBox_sizePerPack"))->currentText(), QStringLiteral("192"));
        QCOMPARE(child<QLineEdit>(QStringLiteral("TcpServerIP"))->text(), QStringLiteral("192.168.16.254"));
        QCOMPARE(child<QLineEdit>(QStringLiteral("CfgEthPort"))->text(), QStringLiteral("502"));
        QCOMPARE(child<QComboBox>(QStringLiteral("comboBoxSetupInverter"))->count(), 7);
        QCOMPARE(child<QComboBox>(QStringLiteral("comboBoxSetupInverter"))->itemText(4), QStringLiteral("KACO/SMART1"));
        QCOMPARE(child<QTabWidget>(QStringLiteral("tabWidget"))->count(), 1);
        QCOMPARE(child<QTabWidget>(QStringLiteral("tabWidget"))->tabText(0), QStringLiteral("BMU"));
        QVERIFY(m_window->findChild<QTableWidget *>(QStringLiteral("tableWgt_BMS0")));
        QVERIFY(child(QStringLiteral("btnReadProdInfo"))->isHidden()); // "product" is not "1"
        // The session's device port defaults to 8080, while the CfgEthPort field shows 502.
        // malformedAddressIsReplacedBeforeConnecting shows that connecting uses 8080.
        QCOMPARE(m_window->model()->session().devicePort, quint16(8080));
        QCOMPARE(m_window->tcpComm()->objectName(), QStringLiteral("TCP_Comm"));
        for (int n = 1; n <= 6; ++n)
            QVERIFY(child(QStringLiteral("wgt_BMS%1_Battery").arg(n))->isHidden());
    }

    // MainWindow reads setting.ini from the current directory while it is constructed. The test
    // therefore writes the file in a temporary directory and changes into it only around the
    // construction. In [ip], rm sets the address field and deviceAddress, rmPort sets devicePort,
    // domain sets cloudBaseAddress, and product=1 shows the product-information button and tab.
    void settingsFileIsRead()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile ini(dir.filePath(QStringLiteral("setting.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[ip]\nrm=127.0.0.1\nrmPort=5020\ndomain=https://127.0.0.1:9443\nproduct=1\n");
        ini.close();
        const QString previous = QDir::currentPath();
        // Set before the MainWindow constructor runs. The previous directory is restored right
        // after, so later tests do not run inside a directory that QTemporaryDir removes at the
        // end of this scope.
        QDir::setCurrent(dir.path());
        // Both objects live on the stack and are destroyed in reverse order at scope end: the
        // window first, then the Login it was given.
        Login login;
        MainWindow window(&login);
        QDir::setCurrent(previous);
        QCOMPARE(window.findChild<QLineEdit *>(QStringLiteral("TcpServerIP"))->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(window.model()->session().devicePort, quint16(5020));
        QCOMPARE(window.model()->session().deviceAddress, QStringLiteral("127.0.0.1"));
        QCOMPARE(window.model()->session().cloudBaseAddress, QStringLiteral("https://127.0.0.1:9443"));
        QVERIFY(!window.findChild<QWidget *>(QStringLiteral("btnReadProdInfo"))->isHidden());
        QVERIFY(!window.findChild<QWidget *>(QStringLiteral("tabWidProdInfo"))->isHidden());
    }

    // A setting.ini value the tool cannot use: the default is taken and the user is told where the address is.
    void badSettingsFileIsShown()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile ini(dir.filePath(QStringLiteral("setting.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[ip]\nrm=99.1.1\nrmPort=abc\n");
        ini.close();
        const QString previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
        Login login;
        MainWindow window(&login);
        QDir::setCurrent(previous);
        auto *address = window.findChild<QLineEdit *>(QStringLiteral("TcpServerIP"));
        QCOMPARE(address->text(), QStringLiteral("192.168.16.254"));
        QCOMPARE(window.model()->session().devicePort, quint16(8080));
        QVERIFY2(address->toolTip().contains(QStringLiteral("\"99.1.1\"")), qPrintable(address->toolTip()));
        QVERIFY2(address->toolTip().contains(QStringLiteral("\"abc\"")), qPrintable(address->toolTip()));
        // Btn_Wifi's tooltip names the offending key, rmPort, so the user can find it in the file.
        QVERIFY(window.findChild<QWidget *>(QStringLiteral("Btn_Wifi"))->toolTip().contains(QStringLiteral("rmPort")));
        // Only the presence of a style sheet is checked, not its content. It is what marks the
        // field visually.
        QVERIFY(!address->styleSheet().isEmpty());
        // The file is left as it was.
        QVERIFY(ini.open(QIODevice::ReadOnly));
        // Reading the file back byte for byte shows the constructor did not overwrite the bad
        // values with the defaults.
        QCOMPARE(ini.readAll(), QByteArray("[ip]\nrm=99.1.1\nrmPort=abc\n"));
    }

    // Each row gives a menu button to click, the stack page expected after it, and which of the
    // four menu buttons must be checked. The logo leads to the information page, and there the
    // Battery button is the checked one.
    void navigation_data()
    {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<int>("expectedPage");
        QTest::addColumn<QString>("checked");
        QTest::newRow("battery") << "Btn_Manu_Battery" << 0 << "Btn_Manu_Battery";
        QTest::newRow("logo") << "Btn_Manu_Logo" << 0 << "Btn_Manu_Battery";
        QTest::newRow("update") << "Btn_Manu_Update" << 1 << "Btn_Manu_Update";
        QTest::newRow("logs") << "Btn_Manu_Logs" << 2 << "Btn_Manu_Logs";
        QTest::newRow("setting") << "Btn_Manu_Setting" << 4 << "Btn_Manu_Setting";
    }

    void navigation()
    {
        QFETCH(QString, menu);
        QFETCH(int, expectedPage);
        QFETCH(QString, checked);
        // Every row starts from page 2 with Logs checked. In the "logs" row the same button is
        // clicked twice, and it must stay checked and stay on page 2.
        QTest::mouseClick(button(QStringLiteral("Btn_Manu_Logs")), Qt::LeftButton); // somewhere else first
        QTest::mouseClick(button(menu), Qt::LeftButton);
        QCOMPARE(page(), expectedPage);
        // Exactly one menu button, the one named in the row, is checked. The other three must be
        // unchecked.
        for (const char *name : {"Btn_Manu_Battery", "Btn_Manu_Update", "Btn_Manu_Logs", "Btn_Manu_Setting"})
            QCOMPARE(button(QLatin1String(name))->isChecked(), checked == QLatin1String(name));
    }

    // Btn_Manu_Others is hidden at start, so its slot is invoked through the meta-object instead
    // of a click. Reaching page 3 that way keeps Setting checked, while setPage(3) called directly
    // unchecks it.
    void othersPageKeepsCheckedStatesAndOtherIndexesOnlyUncheck()
    {
        QTest::mouseClick(button(QStringLiteral("Btn_Manu_Setting")), Qt::LeftButton);
        // Works by name because on_Btn_Manu_Others_clicked is a slot registered with the
        // meta-object system.
        QMetaObject::invokeMethod(m_window, "on_Btn_Manu_Others_clicked");
        QCOMPARE(page(), 3);
        QVERIFY(button(QStringLiteral("Btn_Manu_Setting"))->isChecked());
        m_window->setPage(3);
        QCOMPARE(page(), 3);
        QVERIFY(!button(QStringLiteral("Btn_Manu_Setting"))->isChecked());
    }

    // With Btn_Wifi enabled, meaning no link, clicking Btn_Info_Renew shows a warning box. The
    // box's answer 2 is recorded, the button ends unchecked, and refresh_Click is emitted once,
    // with 0.
    void liveDataNeedsAConnection()
    {
        QString shownKind, shownText;
        // The callback is given each box and its return value becomes the answer, as
        // lastMessageBoxAnswer() shows. No modal wait blocks the test.
        MyMessageBox::setAutoAnswer([&](MyMessageBox *box) {
            shownKind = box->iconKind();
            shownText = box->text();
            return 2;
        });
        QSignalSpy refresh(m_window, &MainWindow::refresh_Click);
        QPushButton *renew = button(QStringLiteral("Btn_Info_Renew"));
        QTest::mouseClick(renew, Qt::LeftButton);
        QCOMPARE(shownKind, QStringLiteral("warn"));
        QCOMPARE(shownText, QStringLiteral("Connect the WiFi firstly!"));
        QVERIFY(!renew->isChecked());
        QCOMPARE(m_window->lastMessageBoxAnswer(), 2);
        // Unchecking after the warning emits the stop, never a start.
        QCOMPARE(refresh.count(), 1);
        QCOMPARE(refresh.at(0).at(0).toInt(), 0);
    }

    // With a link, the first click checks the button, shows the ON icon and emits 1. The second
    // click unchecks it, shows the OFF icon and emits 0, and the spy sees both emissions in that
    // order.
    void liveDataWithAConnection()
    {
        setLinked(true);
        QSignalSpy refresh(m_window, &MainWindow::refresh_Click);
        QPushButton *renew = button(QStringLiteral("Btn_Info_Renew"));
        QTest::mouseClick(renew, Qt::LeftButton);
        QVERIFY(renew->isChecked());
        QCOMPARE(renew->styleSheet(), QStringLiteral("image:url(:/icons/ON.png);"));
        QTest::mouseClick(renew, Qt::LeftButton);
        QCOMPARE(renew->styleSheet(), QStringLiteral("image:url(:/icons/OFF.png);"));
        QCOMPARE(refresh.count(), 2);
        QCOMPARE(refresh.at(0).at(0).toInt(), 1);
        QCOMPARE(refresh.at(1).at(0).toInt(), 0);
    }

    void malformedAddressIsReplacedBeforeConnecting_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("target");
        QTest::newRow("three parts") << "192.168.1" << "192.168.16.254";
        QTest::newRow("five parts") << "10.0.0.1.5" << "192.168.16.254";
        QTest::newRow("empty") << "" << "192.168.16.254";
        QTest::newRow("loopback kept") << "127.0.0.1" << "127.0.0.1";
    }

    void malformedAddressIsReplacedBeforeConnecting()
    {
        QFETCH(QString, typed);
        QFETCH(QString, target);
        // The connect call is intercepted: no connection is attempted at all.
        QStringList targets;
        // Each connect attempt appends "ip:port". The expected list has exactly one entry, so a
        // single click must connect exactly once.
        m_window->setConnectTarget([&](const QString &ip, quint16 port) {
            targets << QStringLiteral("%1:%2").arg(ip).arg(port);
        });
        child<QLineEdit>(QStringLiteral("TcpServerIP"))->setText(typed);
        QTest::mouseClick(button(QStringLiteral("Btn_Wifi")), Qt::LeftButton);
        // The port is the session's 8080, not the 502 shown in CfgEthPort.
        QCOMPARE(targets, QStringList{target + QStringLiteral(":8080")});
        // The replacement is also written back into the field, so the user sees the address that
        // was actually used.
        QCOMPARE(child<QLineEdit>(QStringLiteral("TcpServerIP"))->text(), target);
    }

    // The sequence 2, 5, 2 reopens tower 2 after its window was hidden. Each time the window must
    // be visible, titled "BMSn" and carry tower index n.
    void towerButtonsOpenTheirWindows()
    {
        for (int n : {2, 5, 2}) {
            QTest::mouseClick(button(QStringLiteral("pBtn_BMS%1").arg(n)), Qt::LeftButton);
            BMS_Info *w = m_window->bmsInfo(n);
            QVERIFY(w->isVisible());
            QCOMPARE(w->windowTitle(), QStringLiteral("BMS%1").arg(n));
            QCOMPARE(w->towerIndex(), n);
            w->hide();
        }
        QVERIFY(!m_window->bmsInfo(0)); // no window for the BMU: its data are the model's
    }

    void fitsTheSmallestScreen()
    {
        // Six towers with their gauges and two-line SOC buttons: the window and
        // a tower window still fit a 1024 x 600 screen, so nothing overlaps there.
        feedCycle(6);
        // Makes pages 0, 1, 2, 4 and the history page current in turn, so the size hints below are
        // measured after every page has been shown with six towers' data.
        for (int i : {0, 1, 2, 4, m_window->historyPageIndex()})
            m_window->setPage(i);
        QVERIFY2(m_window->minimumSizeHint().width() <= 1024, qPrintable(QString::number(m_window->minimumSizeHint().width())));
        QVERIFY2(m_window->minimumSizeHint().height() <= 600, qPrintable(QString::number(m_window->minimumSizeHint().height())));
        QPushButton *tower = button(QStringLiteral("pBtn_BMS6"));
        // A tower button holds two lines, "SOCn:" and the value, so its hint must be at least two
        // line spacings high.
        QVERIFY(tower->sizeHint().height() >= tower->fontMetrics().lineSpacing() * 2);
        BMS_Info *w = m_window->bmsInfo(1);
        // The tower window must fit the 600-pixel height less 40 pixels. The next test expects the
        // pages to start at least 40 pixels down.
        QVERIFY(w->minimumSizeHint().width() <= 1024 && w->minimumSizeHint().height() <= 600 - 40);
    }

    // A tower window and the cell overview, full of six towers' cells, fit a
    // 1024 x 600 screen over the pages and below the main window's title row
    // (live-data switch, Findings): they covered the whole main window.
    void secondaryWindowsFitBelowTheTitleRowAt1024()
    {
        // Six towers are announced first so none of the six raw maps is left out. The raw maps are
        // then emitted through TCP_Comm's signal, the path the link uses, instead of calling
        // updateBMSInfo directly.
        m_window->data_receive_slot(0, bmuMap(6));
        for (int n = 1; n <= 6; ++n) {
            Map raw;
            raw[QStringLiteral("3")] = QStringLiteral("0103000300010006000000100408ABCD"); // 16 cells, 4 sensors, 8 modules
            // Key 68 is repeated once per cell over eight modules, 16 × 8 = 128 times. Key 67 is
            // repeated once per sensor, 4 × 8 = 32 times, matching the counts in the comment
            // above.
            raw[QStringLiteral("68")] = QStringLiteral("E40C").repeated(16 * 8);
            raw[QStringLiteral("67")] = QStringLiteral("18").repeated(4 * 8);
            emit m_window->tcpComm()->send_Data_ToInfo_from_TCP(n, raw);
        }
        m_window->resize(1024, 600);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // Flushes queued layout requests so the geometries read next reflect the data and the 1024
        // x 600 size.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect screen(0, 0, 1024, 600);
        const QWidget *pages = child(QStringLiteral("stackedWidget"));
        // The pages' rectangle in window coordinates. Its top, at 40 pixels or more, is where the
        // title row ends.
        const QRect content(pages->mapTo(m_window, QPoint(0, 0)), pages->size());
        QVERIFY(content.top() >= 40);
        const QSize frame(8, 36); // what a window manager adds around a framed window
        const QList<QWidget *> windows{m_window->bmsInfo(1), m_window->cellOverview()};
        for (QWidget *w : windows) {
            w->show();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            // The larger of the set minimum and the layout's minimum hint in each dimension, which
            // is the smallest size the window can really take.
            const QSize minimum = w->minimumSize().expandedTo(w->minimumSizeHint());
            // Asks WindowGeometry::besideOrOver for a place for the framed window, given its
            // current and minimum sizes with the frame added, the 1024 x 600 screen for both
            // screen arguments, and the pages' rectangle. The result must lie on the screen and
            // start no higher than the pages, so the title row stays uncovered.
            const QRect r = WindowGeometry::besideOrOver(w->size() + frame, minimum + frame, screen, screen, content);
            QVERIFY2(screen.contains(r) && r.top() >= content.top(),
                     qPrintable(QStringLiteral("%1: %2,%3 %4x%5 (minimum %6x%7)").arg(w->objectName()).arg(r.x())
                                    .arg(r.y()).arg(r.width()).arg(r.height()).arg(minimum.width())
                                    .arg(minimum.height())));
            w->hide();
        }
        m_window->hide();
    }

    void cardsStayPutWhenDataArrive_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1024 x 600 screen") << QSize(1024, 600);
        // The window's size on a 1280 x 800 screen. A card whose height moved
        // by a pixel or two also had its shadow blurred again (15 ms).
        QTest::newRow("1280 x 800 screen") << QSize(1062, 688);
    }

    void cardsStayPutWhenDataArrive()
    {
        // The information page's cards keep their places when the first
        // cycle fills them, nothing overlaps, and the SOC buttons keep both
        // their lines.
        QFETCH(QSize, size);
        m_window->setPage(0);
        m_window->resize(size);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // Two pairs of cards side by side: the battery info beside the system card, and the
        // tower-button card widget_12 beside the messages. Their rectangles must be identical to
        // the pixel before and after the first cycle.
        const QStringList cards{QStringLiteral("Wgt_BatteryInfo"), QStringLiteral("gBox_Info_System"),
                                QStringLiteral("widget_12"), QStringLiteral("gBox_Info_Message")};
        // Flushes layout requests before reading, so size changes queued by the data are applied
        // and included in the comparison.
        auto places = [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QList<QRect> r;
            for (const QString &name : cards)
                r << child(name)->geometry();
            return r;
        };
        const QList<QRect> before = places();
        feedCycle(6);
        const QList<QRect> after = places();
        QCOMPARE(after, before);
        // Strictly less than, so neighbouring cards may not even share a pixel column.
        QVERIFY(after.at(0).right() < after.at(1).left());
        QVERIFY(after.at(2).right() < after.at(3).left());
        for (int n = 1; n <= 6; ++n) {
            QPushButton *tower = button(QStringLiteral("pBtn_BMS%1").arg(n));
            // A button at least as tall as its hint shows both lines of "SOCn:\nNN%".
            QVERIFY2(tower->height() >= tower->sizeHint().height(),
                     qPrintable(QStringLiteral("BMS%1: %2 < %3").arg(n).arg(tower->height()).arg(tower->sizeHint().height())));
            const QRect inCard(tower->mapTo(child(QStringLiteral("widget_12")), QPoint(0, 0)), tower->size());
            QVERIFY(child(QStringLiteral("widget_12"))->rect().contains(inCard));
        }
        auto *overview = button(QStringLiteral("Btn_CellOverview"));
        QVERIFY(child(QStringLiteral("widget_12"))->rect().contains(
            QRect(overview->mapTo(child(QStringLiteral("widget_12")), QPoint(0, 0)), overview->size())));
        // A value label at least as wide as its hint shows its whole text.
        for (const char *name : {"label_Inverter_Type", "label_Power", "label_BAT_V"}) {
            auto *value = child<QLabel>(QLatin1String(name));
            QVERIFY2(value->width() >= value->sizeHint().width(), name);
        }
        m_window->hide();
    }

    void liveTrendHasARoomOfItsOwn_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1280 x 800") << QSize(1280, 800);
        QTest::newRow("1024 x 600") << QSize(1024, 600);
    }

    void liveTrendHasARoomOfItsOwn()
    {
        // The live trend is a chart of its own under the messages, with its
        // series named and time labels; it squeezes none of the page's texts
        // and keeps its place when data and half an hour of cycles arrive.
        QFETCH(QSize, size);
        m_window->setPage(0);
        m_window->resize(size);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        History::LiveTrend *trend = m_window->liveTrend();
        QWidget *card = child(QStringLiteral("gBox_Info_Message"));
        auto *messages = child<QTextBrowser>(QStringLiteral("textBrowser"));
        // Maps a widget's rectangle into the message card's coordinates, so the trend and the text
        // browser are compared in one frame of reference.
        auto place = [&](QWidget *w) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            return QRect(w->mapTo(card, QPoint(0, 0)), w->size());
        };
        const QRect before = place(trend);
        QVERIFY(card->isAncestorOf(trend));
        QVERIFY(trend->isVisible());
        QVERIFY2(before.width() >= 180 && before.height() >= 86,
                 qPrintable(QStringLiteral("%1 x %2").arg(before.width()).arg(before.height())));
        QVERIFY(card->rect().contains(before));
        QVERIFY(!before.intersects(place(messages)));
        // At least three lines of messages stay visible beside the trend.
        QVERIFY(messages->height() >= 3 * messages->fontMetrics().lineSpacing());

        feedCycle(6);
        const QDateTime start = QDateTime::currentDateTime();
        // 181 cycles, numbered 0 to 180, 10 s apart, span 1800 s. That is the half hour the first
        // time label, "-30 min", names. SOC rises from 50 to 68, and the current runs from -10 at
        // i = 0 to 9 at i = 19 and repeats.
        for (int i = 0; i <= 180; ++i) {
            CycleSnapshot cycle;
            cycle.number = i;
            cycle.completedAt = start.addSecs(10 * i);
            cycle.system.soc = 50 + i / 10.0;
            cycle.system.current = i % 20 - 10;
            trend->addCycle(cycle);
        }
        QCOMPARE(place(trend), before);
        // One point per added cycle: all 181 are kept over the half hour.
        QCOMPARE(trend->pointCount(), 181);
        // The value axes' labels stand apart, at least a line of their font
        // (five current labels ran into one another at 1024 x 600).
        QCustomPlot *chart = trend->chart();
        // Replotting first makes the tick vectors and pixel coordinates reflect the added data
        // before they are measured.
        chart->replot();
        for (QCPAxis *axis : {chart->yAxis, chart->yAxis2}) {
            const QVector<double> ticks = axis->tickVector();
            const int line = QFontMetrics(axis->tickLabelFont()).height();
            QVERIFY(ticks.size() >= 2);
            for (int i = 1; i < ticks.size(); ++i) {
                // The pixel distance between neighbouring ticks. It must be at least one text line
                // of the tick font, or the labels touch.
                const double gap = qAbs(axis->coordToPixel(ticks.at(i)) - axis->coordToPixel(ticks.at(i - 1)));
                QVERIFY2(gap >= line, qPrintable(QStringLiteral("%1 labels, %2 px apart, a line %3 px")
                                                     .arg(ticks.size()).arg(gap).arg(line)));
            }
        }
        // At least three time labels, from "-30 min" first to "now" last.
        const QStringList times = trend->timeLabels();
        QVERIFY2(times.size() >= 3 && times.first() == QStringLiteral("-30 min") && times.last() == QStringLiteral("now"),
                 qPrintable(times.join(QStringLiteral(", "))));
        auto *legend = child<QLabel>(QStringLiteral("label_LiveTrendLegend"));
        QVERIFY(legend->text().contains(QStringLiteral("SOC")) && legend->text().contains(QStringLiteral("Current")));
        QVERIFY2(legend->width() >= legend->sizeHint().width(),
                 qPrintable(QStringLiteral("%1 < %2").arg(legend->width()).arg(legend->sizeHint().width())));

        // Three lines of messages in view; a longer list starts at its first line.
        messages->setText(QStringLiteral("Offline No: 4, 6"));
        messages->append(QStringLiteral("(BMS6 answers, its values are live: listed for its skipped 0x84 block.)"));
        messages->append(QStringLiteral("High Cell Voltage\nOvercurrent\nLow Temperature\nHigh Temperature\n"
                                        "Cell Imbalance\nInsulation Fault\nFault No: 2"));
        // QTRY_ because the text layout and the scroll bar's range update through events. A
        // maximum above 0 shows the text is longer than the view.
        QTRY_VERIFY(messages->verticalScrollBar()->maximum() > 0);
        // A scroll value of 0 means the view shows the first line, not the end of the appended
        // text.
        QTRY_COMPARE(messages->verticalScrollBar()->value(), 0);

        // The neighbours keep their whole texts.
        for (const char *name : {"label_Total_SOC", "label_flow_title", "label_inverter_title", "label_BMU_SN",
                                 "label_SW", "label_DateTime"}) {
            auto *text = child<QLabel>(QLatin1String(name));
            QVERIFY2(text->width() >= text->sizeHint().width(),
                     qPrintable(QStringLiteral("%1: %2 < %3").arg(QLatin1String(name)).arg(text->width())
                                    .arg(text->sizeHint().width())));
        }
        for (int n = 1; n <= 6; ++n) {
            QPushButton *tower = button(QStringLiteral("pBtn_BMS%1").arg(n));
            QVERIFY(tower->height() >= tower->sizeHint().height());
        }
        m_window->hide();
    }

    void closingTheMainWindowClosesEveryWindow()
    {
        // Windows left open by earlier tests would keep the program alive too.
        for (QWidget *w : QApplication::topLevelWidgets())
            w->hide();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QTest::mouseClick(button(QStringLiteral("pBtn_BMS1")), Qt::LeftButton);
        QTest::mouseClick(button(QStringLiteral("pBtn_BMS3")), Qt::LeftButton);
        QTest::mouseClick(button(QStringLiteral("Btn_CellOverview")), Qt::LeftButton);
        QVERIFY(m_window->cellOverview()->isVisible());
        // Run the program's event loop as main does: closing the main window
        // must end it (a watchdog ends it with 1 otherwise).
        QSignalSpy last(qApp, &QGuiApplication::lastWindowClosed);
        // Queued with zero delay so the close click happens inside the event loop that
        // QApplication::exec starts below, as it would in the running program.
        QTimer::singleShot(0, this, [this] { QTest::mouseClick(button(QStringLiteral("Btn_Win_Cls")), Qt::LeftButton); });
        // If closing does not end the loop within 5 s, exit(1) ends it, and the comparison with 0
        // then fails instead of the test hanging.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
        watchdog.start(5000);
        // exec() returns 0 here only if the loop quit after the last window closed, not through
        // the watchdog's exit(1).
        QCOMPARE(QApplication::exec(), 0);
        // lastWindowClosed is emitted exactly once, after the tower windows and the cell overview
        // have closed as well.
        QCOMPARE(last.count(), 1);

        QVERIFY(!m_window->isVisible());
        // All six tower windows are checked, including BMS2 and the others that were never opened.
        for (int n = 1; n <= 6; ++n)
            QVERIFY(!m_window->bmsInfo(n)->isVisible());
        QVERIFY(!m_window->cellOverview()->isVisible());
        for (QWidget *w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
    }

    void cellOverviewShowsTheTowersAndOpensOne()
    {
        // Two towers are announced, but three raw maps follow, so the overview must drop tower 3.
        m_window->data_receive_slot(0, bmuMap(2)); // the last BMU map counts two towers
        for (int n = 1; n <= 3; ++n) {
            Map raw;
            raw[QStringLiteral("3")] = QStringLiteral("0103000300010006000000040201ABCD"); // a 4, b 2, c 1
            raw[QStringLiteral("68")] = QStringLiteral("E40CEE0CDA0CE40C");               // 3300 3310 3290 3300
            raw[QStringLiteral("67")] = QStringLiteral("1819");
            emit m_window->tcpComm()->send_Data_ToInfo_from_TCP(n, raw);
        }
        QTest::mouseClick(button(QStringLiteral("Btn_CellOverview")), Qt::LeftButton);
        CellOverviewWindow *overview = m_window->cellOverview();
        QVERIFY(QTest::qWaitForWindowExposed(overview));
        CellMap *map = overview->map();
        // Tower 3 sent a map but is beyond the tower count of the last BMU map.
        QCOMPARE(map->towers().size(), 2);
        QCOMPARE(map->towers().at(1).voltages, (QList<int>{3300, 3310, 3290, 3300}));

        const CellOverview::Geometry g = map->currentGeometry();
        QCOMPARE(g.panels.size(), 2);
        const CellOverview::Box box = g.boxes.at(1 + 6); // tower 2, cell 2
        QCOMPARE(box.tower, 2);
        // The mean of 3300, 3310, 3290 and 3300 is 13200 / 4 = 3300, so 3310 is +10 mV from it and
        // the highest of BMS2's four cells.
        QCOMPARE(map->toolTipAt(box.rect.center()),
                 QStringLiteral("BMS2, module 1, cell 2: 3310 mV (+10 mV from the mean), highest cell voltage of BMS2"));

        QSignalSpy clicked(overview, &CellOverviewWindow::towerClicked);
        // A click at the centre of tower 2's box emits towerClicked once, and the main window
        // opens BMS2's own window.
        QTest::mouseClick(map, Qt::LeftButton, {}, box.rect.center());
        QCOMPARE(clicked.count(), 1);
        QVERIFY(m_window->bmsInfo(2)->isVisible());
        QCOMPARE(m_window->bmsInfo(2)->windowTitle(), QStringLiteral("BMS2"));
        m_window->bmsInfo(2)->hide();
        overview->hide();
    }

    // Tower 2 sends nothing, so two panels remain, and the scale label names BMS2 as not shown.
    void cellOverviewSaysWhichTowerIsLeftOut()
    {
        m_window->data_receive_slot(0, bmuMap(3));
        for (int n : {1, 3}) { // tower 2 is not read (offline)
            Map raw;
            raw[QStringLiteral("3")] = QStringLiteral("0103000300010006000000040201ABCD");
            raw[QStringLiteral("68")] = QStringLiteral("E40CEE0CDA0CE40C");
            raw[QStringLiteral("67")] = QStringLiteral("1819");
            emit m_window->tcpComm()->send_Data_ToInfo_from_TCP(n, raw);
        }
        QTest::mouseClick(button(QStringLiteral("Btn_CellOverview")), Qt::LeftButton);
        CellOverviewWindow *overview = m_window->cellOverview();
        QVERIFY(QTest::qWaitForWindowExposed(overview));
        QCOMPARE(overview->map()->towers().size(), 2);
        const QString scale = overview->findChild<QLabel *>(QStringLiteral("lab_CellScale"))->text();
        QVERIFY2(scale.contains(QStringLiteral("Not shown: BMS2")), qPrintable(scale));

        // The stale banner does not push the map down.
        const QRect before = overview->map()->geometry();
        overview->setStale(true, QStringLiteral("Stale: device lost at 10:45:26."));
        // Events and the layout are run so any reflow caused by the banner has happened before the
        // map's top is compared.
        QCoreApplication::processEvents();
        overview->layout()->activate();
        QCOMPARE(overview->map()->geometry().top(), before.top());
        overview->setStale(false, QString());
        overview->hide();
    }

    // A raw map for tower 3 fills BMS3's window: module number "2" and six rows in its cell table.
    // The same map at index 0 goes to the model's bmuMap instead, since the BMU has no window.
    void rawMapsGoToTheirWindows()
    {
        Map raw;
        raw[QStringLiteral("3")] = QStringLiteral("0103000300010006000000100402ABCD");
        m_window->updateBMSInfo(3, raw);
        m_window->updateBMSInfo(0, raw);
        QCOMPARE(m_window->bmsInfo(3)->towerIndex(), 3);
        QCOMPARE(m_window->bmsInfo(3)->findChild<QLabel *>(QStringLiteral("lab_BMS_module_number"))->text(),
                 QStringLiteral("2"));
        // The BMU's map has no window: the model keeps it for the export.
        QVERIFY(!m_window->bmsInfo(0));
        QCOMPARE(m_window->model()->bmuMap(), raw);
        QCOMPARE(m_window->bmsInfo(3)->findChild<QTableWidget *>(QStringLiteral("tableWidget_cellsInfo"))->rowCount(), 6);
    }

    void bmuValuesAreShown()
    {
        m_window->data_receive_slot(0, bmuMap(3));
        QCOMPARE(label(QStringLiteral("label_Total_SOC")), QStringLiteral("55.9%"));
        // The slider takes 55 from "55.9", the integer part, not the rounded 56. Tower sliders
        // behave the same way, 82.6 giving 82.
        QCOMPARE(child<QSlider>(QStringLiteral("vSlider_BMU"))->value(), 55);
        QCOMPARE(label(QStringLiteral("label_Power")), QStringLiteral("0.65 kW"));
        QCOMPARE(label(QStringLiteral("label_Current")), QStringLiteral("-12.5"));
        QCOMPARE(label(QStringLiteral("label_Inverter_Type")), QStringLiteral("DEYE"));
        QCOMPARE(child<QLineEdit>(QStringLiteral("lineEdit_system_Status"))->text(), QStringLiteral("Activity."));
        QCOMPARE(m_window->towerCount(), 3);
        // Gauges for towers 1 to 3 are shown and 4 to 6 are hidden, following BMS_parallel_number
        // 3.
        for (int n = 1; n <= 6; ++n)
            QCOMPARE(child(QStringLiteral("wgt_BMS%1_Battery").arg(n))->isHidden(), n > 3);

        // The device's event text starts and ends with a line break: the
        // messages start with their first line, and a note appended beside
        // the list follows it without an empty line between.
        Map offline = bmuMap(6);
        // The leading and trailing "\r\n" and the trailing ", " are dropped, so the first message
        // line reads "Offline No: 4, 6".
        offline[QStringLiteral("event_BMU")] = QStringLiteral("\r\nOffline No: 4, 6, \r\n");
        m_window->data_receive_slot(0, offline);
        // Tower 6 answers with its SOC although the event text lists it as offline. The window
        // then adds a note starting "(BMS6 answers" right on the next line.
        m_window->data_receive_slot(6, Map{{QStringLiteral("SOC_BMS6"), QStringLiteral("54")}});
        auto *messages = child<QTextBrowser>(QStringLiteral("textBrowser"));
        const QStringList lines = messages->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), QStringLiteral("Offline No: 4, 6"));
        QVERIFY2(lines.value(1).startsWith(QStringLiteral("(BMS6 answers")), qPrintable(messages->toPlainText()));

        Map unknown = bmuMap(1);
        // An inverter_Type of 9 shows as "UNKNOWN".
        unknown[QStringLiteral("inverter_Type")] = 9;
        m_window->data_receive_slot(0, unknown);
        QCOMPARE(label(QStringLiteral("label_Inverter_Type")), QStringLiteral("UNKNOWN"));
    }

    // Two identical cycles must not duplicate the once-per-cycle additions. There are 5 update
    // targets, the 3 present at start plus BMS1 and BMS2, and 3 tabs, the BMU plus one per tower.
    // Three towers then give 6 targets and 4 tabs.
    void towerValuesAndOncePerCycleWork()
    {
        feedCycle(2);
        feedCycle(2);
        QCOMPARE(child<QSlider>(QStringLiteral("vSlider_BMS2"))->value(), 82);
        QCOMPARE(button(QStringLiteral("pBtn_BMS2"))->text(), QStringLiteral("SOC2:\n82%"));
        QCOMPARE(button(QStringLiteral("pBtn_BMS1"))->text(), QStringLiteral("SOC1:\n81%"));
        QComboBox *targets = child<QComboBox>(QStringLiteral("cBox_Update"));
        QCOMPARE(targets->count(), 5);
        QCOMPARE(targets->itemText(3), QStringLiteral("BMS1"));
        QCOMPARE(targets->itemText(4), QStringLiteral("BMS2"));
        QTabWidget *tabs = child<QTabWidget>(QStringLiteral("tabWidget"));
        QTRY_COMPARE(tabs->count(), 3); // one tab per pass of the event loop
        QCOMPARE(tabs->tabText(2), QStringLiteral("BMS2"));
        QVERIFY(m_window->findChild<QTableWidget *>(QStringLiteral("tableWgt_BMS2")));
        // The summary shows the first tower's versions.
        QCOMPARE(label(QStringLiteral("label_SW")), QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));
        QCOMPARE(label(QStringLiteral("label_Update_RunningVersion")), QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));

        feedCycle(3);
        QCOMPARE(targets->count(), 6);
        QTRY_COMPARE(tabs->count(), 4);
    }

    void towerSocThatIsNotANumber()
    {
        Map m = bmuMap(1);
        m_window->data_receive_slot(0, m);
        // A SOC that is not a number shows as 0% on the tower button.
        m[QStringLiteral("SOC_BMS1")] = QStringLiteral("abc");
        m_window->data_receive_slot(1, m);
        QCOMPARE(button(QStringLiteral("pBtn_BMS1"))->text(), QStringLiteral("SOC1:\n0%"));
        m_window->data_receive_slot(7, m); // no such tower: nothing breaks
    }

    // Maps at index 7 and -1 change nothing: the firmware label stays empty, the update list keeps
    // its 3 entries and the tab widget its single tab. Tower 1's map afterwards must still trigger
    // the once-per-cycle work, so those maps did not use up the cycle's first tower.
    void towerIndexOutsideOneToSixChangesNothing()
    {
        Map m = bmuMap(2);
        m_window->data_receive_slot(0, m);
        m[QStringLiteral("BMS_version")] = QStringLiteral("9.9B");
        m[QStringLiteral("PT_version")] = QStringLiteral("9.0");
        m[QStringLiteral("SOC_BMS7")] = QStringLiteral("50");
        m_window->data_receive_slot(7, m);
        m_window->data_receive_slot(-1, m);
        QVERIFY(label(QStringLiteral("label_SW")).isEmpty());
        QCOMPARE(child<QComboBox>(QStringLiteral("cBox_Update"))->count(), 3);
        QCOMPARE(child<QTabWidget>(QStringLiteral("tabWidget"))->count(), 1);
        // The first real tower map of the cycle still does the once-per-cycle work.
        m[QStringLiteral("BMS_version")] = QStringLiteral("2.1B");
        m[QStringLiteral("PT_version")] = QStringLiteral("1.0");
        m[QStringLiteral("SOC_BMS1")] = QStringLiteral("81.6");
        m_window->data_receive_slot(1, m);
        QCOMPARE(label(QStringLiteral("label_SW")), QStringLiteral("FW: 3.16A-2.1B PT: 1.0"));
        QTRY_COMPARE(child<QTabWidget>(QStringLiteral("tabWidget"))->count(), 3);
    }

    void tickWhileDisconnectedKeepsMeasurements()
    {
        // The device's last values all stay (the connection view greys them
        // with their age); the tick blanked half of them, which left the other
        // half looking current.
        m_window->data_receive_slot(0, bmuMap(1));
        // One tick while unlinked, with Btn_Wifi enabled as after init(). Every measurement keeps
        // its value, the comm widgets stay hidden, the date label is filled, and no current-flow
        // label gets a pixmap.
        m_window->slot_myTimer_out();
        for (const char *name : {"label_BAT_V", "label_Output_V", "label_Current", "label_Max_Cell_V",
                                 "label_Min_Cell_V", "label_Max_T", "label_Min_T", "label_Stack_Number"})
            QVERIFY2(!label(QLatin1String(name)).isEmpty(), name);
        QCOMPARE(label(QStringLiteral("label_BAT_V")), QStringLiteral("52.3"));
        QCOMPARE(label(QStringLiteral("label_Total_SOC")), QStringLiteral("55.9%"));
        QVERIFY(child(QStringLiteral("widget_comm"))->isHidden());
        QVERIFY(child(QStringLiteral("label_Comm_Status"))->isHidden());
        QVERIFY(!label(QStringLiteral("label_DateTime")).isEmpty());
        for (int i = 1; i <= 6; ++i)
            QVERIFY(child<QLabel>(QStringLiteral("label_current_%1").arg(i))->pixmap(Qt::ReturnByValue).isNull());
    }

    void tickWhileLinkedAnimates()
    {
        setLinked(true);
        m_window->data_receive_slot(0, bmuMap(1)); // current -12.5 A, inverter DEYE
        // Returns six characters, 'x' for a flow label with a pixmap and '.' for one without, from
        // label_current_1 to label_current_6.
        auto shown = [this] {
            QString s;
            for (int i = 1; i <= 6; ++i)
                s += child<QLabel>(QStringLiteral("label_current_%1").arg(i))->pixmap(Qt::ReturnByValue).isNull() ? '.' : 'x';
            return s;
        };
        // A discharging current of -12.5 lights one more label from the left on each tick. One
        // tick gives "x.....", six give "xxxxxx", and the seventh starts over at "x.....".
        m_window->slot_myTimer_out();
        QCOMPARE(shown(), QStringLiteral("x....."));
        for (int i = 0; i < 5; ++i)
            m_window->slot_myTimer_out();
        QCOMPARE(shown(), QStringLiteral("xxxxxx"));
        m_window->slot_myTimer_out();
        QCOMPARE(shown(), QStringLiteral("x....."));
        QVERIFY(!child(QStringLiteral("widget_comm"))->isHidden());
        QCOMPARE(label(QStringLiteral("label_Comm_Status")), QStringLiteral("Comm"));

        // Charging current fills from the right.
        child<QLabel>(QStringLiteral("label_Current"))->setText(QStringLiteral("3.5"));
        m_window->slot_myTimer_out();
        // A positive current lights labels from the right end, here the two rightmost.
        QCOMPARE(shown(), QStringLiteral("....xx"));

        child<QLabel>(QStringLiteral("label_Inverter_Type"))->setText(QStringLiteral("UNKNOWN"));
        // With the inverter label reading "UNKNOWN", the tick hides the comm widget even though
        // the window is linked.
        m_window->slot_myTimer_out();
        QVERIFY(child(QStringLiteral("widget_comm"))->isHidden());
    }

    void gaugesOfTowers()
    {
        // 0 towers hides every gauge, including tower 1's. 3 towers shows gauges 1 to 3 and hides
        // 4 to 6.
        m_window->showBatteryGauges(0);
        QVERIFY(child(QStringLiteral("wgt_BMS1_Battery"))->isHidden());
        m_window->showBatteryGauges(3);
        for (int n = 1; n <= 6; ++n)
            QCOMPARE(child(QStringLiteral("wgt_BMS%1_Battery").arg(n))->isHidden(), n > 3);
    }

    // service_partner logs in with the Admin role and firmware under "/test". installer logs in as
    // Partner with "/files". The greeting contains "\r\n" between its two words.
    void loginShowsTheWindow_data()
    {
        QTest::addColumn<bool>("admin");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("greeting");
        QTest::addColumn<QString>("dirSuffix");
        QTest::newRow("partner") << false << "Partner" << "Hi,\r\npartner" << "/files";
        QTest::newRow("admin") << true << "Admin" << "Hi,\r\nadmin" << "/test";
    }

    void loginShowsTheWindow()
    {
        QFETCH(bool, admin);
        QFETCH(QString, role);
        QFETCH(QString, greeting);
        QFETCH(QString, dirSuffix);
        // The Login is shown first so the test can check that a login hides it as the main window
        // appears.
        m_login->show();
        if (admin)
            emit m_login->service_partner();
        else
            emit m_login->installer();
        QVERIFY(m_window->isVisible());
        QVERIFY(!m_login->isVisible());
        QCOMPARE(label(QStringLiteral("txtWelcom")), greeting);
        QCOMPARE(m_window->model()->session().role, role);
        QVERIFY(m_window->model()->session().firmwareDirectory.endsWith(dirSuffix));
        QCOMPARE(page(), 0);
    }
};

// QTEST_MAIN creates the application and runs every private slot in order. The moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
