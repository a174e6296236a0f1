// SPDX-License-Identifier: GPL-3.0-or-later
#include <QtTest>
#include <QWidget>

#include "appinit.h"

// Mouse events are delivered through the application, so the filter sees
// them exactly as it sees real input.
class TestAppInit : public QObject
{
    Q_OBJECT

private slots:
    // Starts the application-wide setup once for the whole run; the drag tests below rely on what
    // it installs, and the check confirms instance() hands back one object on every call.
    void initTestCase();
    void drag_data();
    void drag();
    void grabOffsetIsRetakenPerPress();

private:
    // Sends one synthetic mouse event straight to w and reports whether anything accepted it; the
    // local position is derived from the global one.
    static bool send(QWidget *w, QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons held);
};

void TestAppInit::initTestCase()
{
    AppInit::instance()->start();
    QCOMPARE(AppInit::instance(), AppInit::instance());
}

bool TestAppInit::send(QWidget *w, QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons held)
{
    // Local point is global minus the window position, so with the window at 100,100 a press at
    // 150,150 arrives locally at 50,50.
    QMouseEvent event(type, QPointF(global - w->pos()), QPointF(global), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
    return event.isAccepted();
}

void TestAppInit::drag_data()
{
    QTest::addColumn<bool>("canMove");
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("held");
    // The window position expected after the press and the first move.
    QTest::addColumn<QPoint>("expected");
    // Window at 100,100; press at 150,150, move to 170,190.
    QTest::newRow("left drag") << true << int(Qt::LeftButton) << int(Qt::LeftButton) << QPoint(120, 140);
    // A right-button press must not start a drag, so the window stays at 100,100.
    QTest::newRow("right button") << true << int(Qt::RightButton) << int(Qt::RightButton) << QPoint(100, 100);
    QTest::newRow("move with no button held") << true << int(Qt::LeftButton) << int(Qt::NoButton) << QPoint(100, 100);
    // With canMove false the window is never moved, even by a proper left drag.
    QTest::newRow("window without canMove") << false << int(Qt::LeftButton) << int(Qt::LeftButton) << QPoint(100, 100);
}

void TestAppInit::drag()
{
    QFETCH(bool, canMove);
    QFETCH(int, button);
    QFETCH(int, held);
    QFETCH(QPoint, expected);

    QWidget w;
    // Frameless, so pos() is the window's own top-left and the local coordinates computed in
    // send() line up with it.
    w.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    w.setProperty("canMove", canMove);
    w.resize(200, 120);
    w.move(100, 100);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Guards the expected positions: if the window manager placed the window elsewhere, every
    // row's arithmetic would be off.
    QCOMPARE(w.pos(), QPoint(100, 100));

    send(&w, QEvent::MouseButtonPress, {150, 150}, Qt::MouseButton(button), Qt::MouseButtons(button));
    send(&w, QEvent::MouseMove, {170, 190}, Qt::NoButton, Qt::MouseButtons(held));
    QCOMPARE(w.pos(), expected);

    // Release ends the drag: moving again with a button held changes nothing.
    send(&w, QEvent::MouseButtonRelease, {170, 190}, Qt::MouseButton(button), Qt::NoButton);
    // Moving to 300,300 after the release must leave the position from the first move untouched.
    send(&w, QEvent::MouseMove, {300, 300}, Qt::NoButton, Qt::LeftButton);
    QCOMPARE(w.pos(), expected);
}

// Two windows dragged one after the other; b must move by its own grab point, not by a's.
void TestAppInit::grabOffsetIsRetakenPerPress()
{
    QWidget a;
    QWidget b;
    for (QWidget *w : {&a, &b}) {
        w->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        w->setProperty("canMove", true);
        w->resize(160, 100);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
    }
    a.move(10, 10);
    b.move(400, 300);

    // a sits at 10,10, so this press grabs it 10,10 from its corner; moving to 60,40 puts it at
    // 50,30.
    send(&a, QEvent::MouseButtonPress, {20, 20}, Qt::LeftButton, Qt::LeftButton);
    send(&a, QEvent::MouseMove, {60, 40}, Qt::NoButton, Qt::LeftButton);
    send(&a, QEvent::MouseButtonRelease, {60, 40}, Qt::LeftButton, Qt::NoButton);
    QCOMPARE(a.pos(), QPoint(50, 30));

    // b sits at 400,300, so the grab point is 50,50 and the move to 455,340 gives 405,290; keeping
    // a's 10,10 offset would give 445,330 instead.
    send(&b, QEvent::MouseButtonPress, {450, 350}, Qt::LeftButton, Qt::LeftButton);
    send(&b, QEvent::MouseMove, {455, 340}, Qt::NoButton, Qt::LeftButton);
    QCOMPARE(b.pos(), QPoint(405, 290));
    // Dragging b must not also move a, whose drag already ended.
    QCOMPARE(a.pos(), QPoint(50, 30));
    send(&b, QEvent::MouseButtonRelease, {455, 340}, Qt::LeftButton, Qt::NoButton);
}

QTEST_MAIN(TestAppInit)
#include "tst_appinit.moc"
