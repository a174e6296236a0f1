// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QPushButton>

#include "login.h"
#include "common/widgets/mymessagebox.h"
#include "stylesheet.h"

// Set BMU_SCREENSHOT_DIR to keep the rendered login dialog and message box
// as PNG files (docs/screenshots is made this way under Xvfb).
class TestStyle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyIconIsAPicture_data();
    void everyIconIsAPicture();
    void sheetEndsAtZeroByte();
    void missingSheetKeepsTheLook();
    void loginLooksStyled();
    void messageBoxLooksStyled();
    void menuAndPagesLookStyled();

private:
    // Saves a grab of the widget as PNG only when BMU_SCREENSHOT_DIR is set.
    static void keep(QWidget *w, const QString &name);
    // The application sheet as applied in initTestCase; tests that replace it put it back from
    // here.
    QString m_sheet;
};

void TestStyle::initTestCase()
{
    // The default sheet must load; the pixel checks below rely on its header and side-menu rules
    // being present.
    QVERIFY(applyStyleSheet(*qApp));
    m_sheet = qApp->styleSheet();
    QVERIFY(m_sheet.contains("QHeaderView::section"));
    QVERIFY(m_sheet.contains("#wgt_manu"));
}

void TestStyle::everyIconIsAPicture_data()
{
    // One row per icon resource name, used exactly as written, spaces and dashes included.
    QTest::addColumn<QString>("name");
    for (const char *name : {"TLLogo", "wifi-off", "WIFI", "ON", "OFF", "Normal", "Maxi", "Close", "error", "warn",
                             "check", "question", "Arrow-Left", "Arrow-Right", "Arrow-comm-R", "Arrow-comm-L", "line",
                             "role", "lock", "The battery", "Mini", "menu-info", "menu-update", "menu-logs",
                             "menu-setting", "menu-tools", "menu-history", "chevron-down", "tick"})
        QTest::newRow(name) << QString(name);
}

void TestStyle::everyIconIsAPicture()
{
    QFETCH(QString, name);
    // Loaded from the resource tree; a missing resource gives a null image.
    const QImage image(":/icons/" + name + ".png");
    QVERIFY(!image.isNull());
    QVERIFY(image.width() >= 64);
    // Samples every second pixel in both directions and counts those with alpha above 128. A 64 x
    // 64 icon gives 32 x 32 = 1024 samples, of which more than 40 must be opaque.
    int opaque = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            opaque += qAlpha(image.pixel(x, y)) > 128;
    QVERIFY2(opaque > 40, "icon is (nearly) blank");
}

void TestStyle::sheetEndsAtZeroByte()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    // Writes 27 bytes (a rule plus one non-ASCII byte), then a zero byte, then a second rule that
    // must not be applied.
    file.write(QByteArray("QLabel { color: #e5483f; }\xe9", 27) + QByteArray(1, '\0') + "QLabel { color: blue; }");
    file.close();
    QVERIFY(applyStyleSheet(*qApp, file.fileName()));
    // The sheet must stop at the zero byte, and the byte before it must be read as Latin-1.
    QCOMPARE(qApp->styleSheet(), QString::fromLatin1("QLabel { color: #e5483f; }\xe9"));
    // Puts back the default sheet so later tests see the usual look.
    qApp->setStyleSheet(m_sheet);
}

void TestStyle::missingSheetKeepsTheLook()
{
    // A missing file must report failure and leave the current sheet in place.
    QVERIFY(!applyStyleSheet(*qApp, "/nonexistent/new.css"));
    QCOMPARE(qApp->styleSheet(), m_sheet);
}

void TestStyle::keep(QWidget *w, const QString &name)
{
    // Unset or empty means nothing is saved.
    const QString dir = qEnvironmentVariable("BMU_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        QVERIFY(w->grab().save(dir + "/" + name + ".png"));
}

void TestStyle::loginLooksStyled()
{
    Login login;
    login.findChild<QComboBox *>("comboBox_role")->setCurrentIndex(1);
    login.show();
    // Waits until the dialog is shown so that grab() renders the final layout.
    QVERIFY(QTest::qWaitForWindowExposed(&login));
    const QImage image = login.grab().toImage();
    auto *button = login.findChild<QPushButton *>("Btn_Login");
    // mapTo turns a point 12 px into the button, at half its height, into dialog coordinates for
    // the pixel lookup; the colour must be strongly red with little green.
    const QColor buttonColour = image.pixelColor(button->mapTo(&login, QPoint(12, button->height() / 2)));
    QVERIFY2(buttonColour.red() > 180 && buttonColour.green() < 140, qPrintable(buttonColour.name()));
    auto *card = login.findChild<QWidget *>("widget");
    // Eight pixels below the top edge, at the middle of the widget named widget, the sheet must
    // paint pure white.
    const QColor cardColour = image.pixelColor(card->mapTo(&login, QPoint(card->width() / 2, 8)));
    QCOMPARE(cardColour.name(), QString("#ffffff"));
    keep(&login, "login");
}

void TestStyle::messageBoxLooksStyled()
{
    MyMessageBox box;
    box.setIcon("warn");
    box.setText("Connect the WiFi firstly!");
    box.setButtons("Cancel", "OK");
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    const QImage image = box.grab().toImage();
    // The second button, given the OK text above, is looked up by its object name and sampled 4 px
    // from its left edge.
    auto *ok = box.findChild<QPushButton *>("btn_mbox_btn02");
    const QColor okColour = image.pixelColor(ok->mapTo(&box, QPoint(4, ok->height() / 2)));
    QVERIFY2(okColour.red() > 180 && okColour.green() < 140, qPrintable(okColour.name()));
    keep(&box, "messagebox");
}

// A stand-in frame with the object names the main window uses: side menu,
// title bar and a page with a group box, inputs, a progress bar and a table.
void TestStyle::menuAndPagesLookStyled()
{
    QWidget frame;
    frame.setObjectName("centralwidget");
    frame.resize(900, 520);
    // Only the frame itself gets this background; the rest of the look comes from the application
    // sheet through the object names set below.
    frame.setStyleSheet("QWidget#centralwidget { background: #eef2f6; }");
    auto *outer = new QHBoxLayout(&frame);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *menu = new QWidget;
    menu->setObjectName("wgt_manu");
    // Without this attribute a plain QWidget does not paint the sheet's background for #wgt_manu.
    menu->setAttribute(Qt::WA_StyledBackground);
    auto *menuLayout = new QVBoxLayout(menu);
    menuLayout->setContentsMargins(0, 8, 0, 8);
    for (const char *name : {"Btn_Manu_Logo", "Btn_Manu_Battery", "Btn_Manu_Update", "Btn_Manu_Logs",
                             "Btn_Manu_Others", "Btn_Manu_Setting"}) {
        auto *b = new QPushButton;
        b->setObjectName(name);
        // Checkable, so that the sheet's rules for the checked and unchecked states both take
        // effect.
        b->setCheckable(true);
        menuLayout->addWidget(b);
    }
    menuLayout->addStretch();
    auto *welcome = new QLabel("Hi,\r\npartner");
    welcome->setObjectName("txtWelcom");
    menuLayout->addWidget(welcome);
    auto *version = new QLabel("V2.1.1");
    version->setObjectName("label_version");
    menuLayout->addWidget(version);
    outer->addWidget(menu);

    auto *right = new QVBoxLayout;
    auto *title = new QWidget;
    title->setObjectName("widget_2");
    title->setAttribute(Qt::WA_StyledBackground);
    title->setFixedHeight(56);
    auto *titleLayout = new QHBoxLayout(title);
    auto *caption = new QLabel("Vorlane solvane plus");
    caption->setObjectName("label_2");
    titleLayout->addWidget(caption);
    titleLayout->addStretch();
    auto *ip = new QLineEdit("192.168.16.254");
    ip->setObjectName("TcpServerIP");
    titleLayout->addWidget(ip);
    for (const char *name : {"Btn_Wifi", "Btn_Info_Renew", "Btn_Win_mini", "Btn_Win_Max", "Btn_Win_Cls"}) {
        auto *b = new QPushButton;
        b->setObjectName(name);
        titleLayout->addWidget(b);
    }
    // These two buttons get their icons from their own sheets, as set here.
    title->findChild<QPushButton *>("Btn_Wifi")->setStyleSheet("image:url(:/icons/wifi-off.png);");
    title->findChild<QPushButton *>("Btn_Info_Renew")->setStyleSheet("image:url(:/icons/OFF.png);");
    right->addWidget(title);

    auto *page = new QHBoxLayout;
    page->setContentsMargins(14, 8, 14, 14);
    auto *box = new QGroupBox("    PCS Configuration");
    auto *boxLayout = new QVBoxLayout(box);
    auto *combo = new QComboBox;
    combo->addItems({"UNKNOWN", "DEYE"});
    boxLayout->addWidget(combo);
    boxLayout->addWidget(new QLineEdit("192.168.12.131"));
    auto *bar = new QProgressBar;
    bar->setValue(64);
    boxLayout->addWidget(bar);
    boxLayout->addWidget(new QPushButton("Read"));
    boxLayout->addStretch();
    page->addWidget(box, 1);
    auto *tabs = new QTabWidget;
    // Six rows and four columns; only the first column is filled, leaving the other columns and
    // the header to the sheet.
    auto *table = new QTableWidget(6, 4);
    table->setHorizontalHeaderLabels({"Date & Time", "Code", "Description", "Data"});
    table->setAlternatingRowColors(true);
    table->horizontalHeader()->setStretchLastSection(true);
    for (int r = 0; r < 6; ++r)
        table->setItem(r, 0, new QTableWidgetItem(QString("2024-03-05 10:0%1:00").arg(r)));
    tabs->addTab(table, "BMU");
    tabs->addTab(new QWidget, "BMS1");
    page->addWidget(tabs, 2);
    right->addLayout(page);
    outer->addLayout(right, 1);

    auto *battery = menu->findChild<QPushButton *>("Btn_Manu_Battery");
    // Only the battery button is checked, so it can be compared with the unchecked update button.
    battery->setChecked(true);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    const QImage image = frame.grab().toImage();

    auto colourAt = [&](QWidget *w, QPoint p) { return image.pixelColor(w->mapTo(&frame, p)); };
    auto *update = menu->findChild<QPushButton *>("Btn_Manu_Update");
    // Samples 6 px in and 4 px down in each button, clear of the left-edge marker.
    const QColor checked = colourAt(battery, QPoint(6, 4));
    const QColor unchecked = colourAt(update, QPoint(6, 4));
    QVERIFY2(checked != unchecked, qPrintable(checked.name()));
    // Unchecked menu buttons must be dark, with lightness below 80.
    QVERIFY2(unchecked.lightness() < 80, qPrintable(unchecked.name()));
    // One pixel in from the left edge of the checked button, at half its height, a red marker must
    // show.
    const QColor marker = colourAt(battery, QPoint(1, battery->height() / 2));
    QVERIFY2(marker.red() > 180 && marker.green() < 120, qPrintable(marker.name()));
    QHeaderView *header = table->horizontalHeader();
    // The first header section, sampled 3 px in at half its height, must be strongly red.
    const QColor headerColour = colourAt(header, QPoint(3, header->height() / 2));
    QVERIFY2(headerColour.red() > 200 && headerColour.green() < 120, qPrintable(headerColour.name()));
    keep(&frame, "style-preview");
}

QTEST_MAIN(TestStyle)
#include "tst_style.moc"
