// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include "common/widgets/mymessagebox.h"

// Qt Test runs each private slot of this class as a test function and calls cleanup after every
// one of them, so the state that cleanup resets never leaks from one test into the next.
class TestMyMessageBox : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void frame();
    void iconKinds_data();
    void iconKinds();
    void buttonVisibility();
    void clickEmitsOnce_data();
    void clickEmitsOnce();
    void autoAnswer();
    void centredOverItsWindow();
    void hiddenOwnerCentredOverShownWindow();
    void shadowOnlyWhereWindowsCompose();
    void longTextShownWhole();
};

void TestMyMessageBox::cleanup()
{
    // The auto-answer hook is set on the class, not on a box, so it must be cleared after each
    // test; otherwise the hook from autoAnswer would answer the boxes of later tests.
    MyMessageBox::setAutoAnswer({});
}

void TestMyMessageBox::frame()
{
    MyMessageBox box;
    QCOMPARE(box.metaObject()->className(), "MyMessageBox");
    QVERIFY(box.property("canMove").toBool());
    QVERIFY(box.windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(box.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(box.minimumHeight() >= 200);
    auto *card = box.findChild<QWidget *>("w_bg");
    QVERIFY(card);
    auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(card->graphicsEffect());
    QVERIFY(shadow);
    QCOMPARE(shadow->blurRadius(), 16.0);
    QCOMPARE(shadow->color(), QColor("#444444"));
    QCOMPARE(box.findChild<QLabel *>("lab_messagebox_title")->text(), QString("Tips"));
    QCOMPARE(box.findChild<QPushButton *>("btn_system_close")->size(), QSize(25, 25));
}

void TestMyMessageBox::iconKinds_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("picture");
    QTest::newRow("error") << "error" << "error";
    QTest::newRow("warn") << "warn" << "warn";
    QTest::newRow("check") << "check" << "check";
    // The kind match is case-sensitive. "Warn", like any unknown kind including the empty one,
    // falls back to the question picture.
    QTest::newRow("Warn is not warn") << "Warn" << "question";
    QTest::newRow("question") << "question" << "question";
    QTest::newRow("empty") << "" << "question";
}

void TestMyMessageBox::iconKinds()
{
    QFETCH(QString, kind);
    QFETCH(QString, picture);
    MyMessageBox box;
    // Setting "check" first proves that a fallback kind replaces the icon already shown rather
    // than leaving it in place.
    box.setIcon("check");
    box.setIcon(kind);
    QCOMPARE(box.iconKind(), picture);
    const QPixmap shown = box.findChild<QLabel *>("lab_mbox_icon")->pixmap(Qt::ReturnByValue);
    QVERIFY(!shown.isNull());
    // Decoded images are compared rather than pixmap objects, against the resource named after the
    // expected kind; for the "Warn" row that is :/icons/question.png.
    QCOMPARE(shown.toImage(), QPixmap(":/icons/" + picture + ".png").toImage());
}

void TestMyMessageBox::buttonVisibility()
{
    MyMessageBox box;
    auto *first = box.findChild<QPushButton *>("btn_mbox_btn01");
    auto *second = box.findChild<QPushButton *>("btn_mbox_btn02");
    // With a single button, the first slot is hidden and the text goes into the second slot.
    // buttonTexts lists only the buttons in use, in order.
    box.setButton("OK");
    QVERIFY(first->isHidden());
    QCOMPARE(second->text(), QString("OK"));
    QCOMPARE(box.buttonTexts(), QStringList({"OK"}));

    box.setButtons("Yes", "No");
    QVERIFY(!first->isHidden());
    QCOMPARE(box.buttonTexts(), QStringList({"Yes", "No"}));

    // Going back from two buttons to one must drop "Yes" from the list again.
    box.setButton("Close");
    QCOMPARE(box.buttonTexts(), QStringList({"Close"}));
}

void TestMyMessageBox::clickEmitsOnce_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("number");
    // The emitted number identifies the source: 0 for the title-bar close, 1 for btn_mbox_btn01
    // and 2 for btn_mbox_btn02.
    QTest::newRow("title-bar close") << "btn_system_close" << 0;
    QTest::newRow("first") << "btn_mbox_btn01" << 1;
    QTest::newRow("second") << "btn_mbox_btn02" << 2;
}

void TestMyMessageBox::clickEmitsOnce()
{
    QFETCH(QString, button);
    QFETCH(int, number);
    MyMessageBox box;
    box.setIcon("warn");
    box.setText("Delete all logs?");
    box.setButtons("Yes", "No");
    QSignalSpy spy(&box, &MyMessageBox::btnchicked);
    box.show();
    // The box must be exposed before the click, so the mouse event reaches a mapped window.
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QTest::mouseClick(box.findChild<QPushButton *>(button), Qt::LeftButton);
    // Exactly one emission per click, after which the box must be hidden.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), number);
    QVERIFY(!box.isVisible());
}

void TestMyMessageBox::autoAnswer()
{
    QStringList seen;
    // The hook sees the box as it stands at exec time, recording its icon, text and buttons. Its
    // return value, 2, is what the box then reports through btnchicked.
    MyMessageBox::setAutoAnswer([&seen](MyMessageBox *box) {
        seen << box->iconKind() << box->text() << box->buttonTexts();
        return 2;
    });
    MyMessageBox box;
    QSignalSpy spy(&box, &MyMessageBox::btnchicked);
    // Two rounds on one box check that the hook runs at every exec and that a box answered
    // automatically can be set up and shown again.
    for (int round = 0; round < 2; ++round) {
        box.setIcon("error");
        box.setText("Communication interrupted!");
        box.setButton("OK");
        // exec still returns 0 although the hook answered 2; the answer arrives only through the
        // signal.
        QCOMPARE(box.exec(), 0);
    }
    QCOMPARE(seen, QStringList({"error", "Communication interrupted!", "OK",
                                "error", "Communication interrupted!", "OK"}));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toInt(), 2);
}

void TestMyMessageBox::centredOverItsWindow()
{
    // Over the window it belongs to, wherever that window is on the screen.
    QMainWindow window;
    window.setGeometry(60, 40, 700, 500);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Runs once with the window as parent and once with no parent; both boxes must land on the
    // shown window's centre.
    for (QWidget *parent : {static_cast<QWidget *>(&window), static_cast<QWidget *>(nullptr)}) {
        MyMessageBox box(parent);
        box.setText(QStringLiteral("Connect the WiFi firstly!"));
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        const QPoint offset = box.frameGeometry().center() - window.frameGeometry().center();
        // Up to 2 pixels of rounding are allowed between the two centres, and the failure message
        // prints the offset as x,y.
        QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
        box.close();
    }
}

void TestMyMessageBox::hiddenOwnerCentredOverShownWindow()
{
    // The device link and the updater own their boxes but are never shown: a
    // box of theirs goes over the window the technician looks at, not to the
    // hidden owner's place at the screen's top-left corner.
    QMainWindow window;
    window.setGeometry(200, 150, 700, 500);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QWidget owner;
    // The owner stays hidden at the screen's top-left, so centring over it would place the box far
    // from the shown window.
    owner.setGeometry(0, 0, 300, 200);
    MyMessageBox box(&owner);
    box.setText(QStringLiteral("Communication interrupted!"));
    for (int round = 0; round < 2; ++round) {
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        const QPoint offset = box.frameGeometry().center() - window.frameGeometry().center();
        QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
        box.close();
        // Moving the window between rounds makes the second show prove that the box is centred
        // anew rather than reusing its first position.
        window.move(window.pos() + QPoint(40, 20));
    }
}

void TestMyMessageBox::shadowOnlyWhereWindowsCompose()
{
    // A see-through margin is painted black by an X11 window manager without a
    // compositor, and QtGui cannot tell whether one runs: no margin on X11.
    QVERIFY(!MyMessageBox::drawsShadow(QStringLiteral("xcb")));
    QVERIFY(MyMessageBox::drawsShadow(QStringLiteral("windows")));
    QVERIFY(MyMessageBox::drawsShadow(QStringLiteral("offscreen")));
}

// A result of several lines (the annotation's) is shown whole: the box grows
// to the text instead of cutting its first and last lines.
void TestMyMessageBox::longTextShownWhole()
{
    const QString text = QStringLiteral(
        "Annotated 312 rows on 2 sheets of /home/technician/Desktop/BMS_SN0001_2026-12-13 104512.xlsx. Only cell "
        "values were written; the rest of the workbook is kept as it was. 24 of the 336 log rows have no details "
        "for their code and were left as they are. The realtime table moved to make room for the details: "
        "\"BMU\" to R:S, \"BMS1\" to R:S.");
    MyMessageBox box;
    box.setIcon(QStringLiteral("check"));
    box.setText(text);
    box.setButton(QStringLiteral("OK"));
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    auto *body = box.findChild<QLabel *>("lab_mess_body");
    // The body label must be at least as tall as heightForWidth asks for at its actual width,
    // otherwise wrapped lines would be cut.
    QVERIFY(body->height() >= body->heightForWidth(body->width()));
    // The label's rectangle is mapped into box coordinates, then shifted by the box position into
    // the same coordinates as geometry; it must lie fully inside the box.
    QVERIFY(box.geometry().contains(QRect(body->mapTo(&box, QPoint(0, 0)), body->size()).translated(box.pos())));
    box.close();
}

// QTEST_MAIN creates the application object and runs the test class. The .moc include is required
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestMyMessageBox)
#include "tst_mymessagebox.moc"
