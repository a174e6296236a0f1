// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/windowgeometry.h"

#include <QtTest>

class TestWindowGeometry : public QObject
{
    Q_OBJECT

private slots:
    void windowFitsTheScreen_data()
    {
        QTest::addColumn<QSize>("wanted");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("result");
        QTest::newRow("fits: centred") << QSize(800, 500) << QSize(600, 400) << QRect(0, 0, 1024, 600)
                                       << QRect(112, 50, 800, 500);
        QTest::newRow("too large: shrunk") << QSize(1062, 688) << QSize(1000, 540) << QRect(0, 0, 1024, 600)
                                           << QRect(0, 0, 1024, 600);
        QTest::newRow("never below the minimum") << QSize(1062, 688) << QSize(1044, 653) << QRect(0, 24, 1024, 576)
                                                 << QRect(0, 24, 1044, 653);
        QTest::newRow("second screen") << QSize(400, 300) << QSize(10, 10) << QRect(1920, 0, 1280, 1024)
                                       << QRect(2360, 362, 400, 300);
    }

    void windowFitsTheScreen()
    {
        QFETCH(QSize, wanted);
        QFETCH(QSize, minimum);
        QFETCH(QRect, available);
        QFETCH(QRect, result);
        QCOMPARE(WindowGeometry::fitted(wanted, minimum, available), result);
    }

    void boxCentredOverItsWindow()
    {
        const QRect screen(0, 0, 1920, 1080);
        QCOMPARE(WindowGeometry::centredOver(QSize(400, 230), QRect(100, 100, 1000, 600), screen), QPoint(400, 285));
        // Near the screen's corner the box stays on the screen.
        QCOMPARE(WindowGeometry::centredOver(QSize(400, 230), QRect(-300, -200, 400, 300), screen), QPoint(0, 0));
        QCOMPARE(WindowGeometry::centredOver(QSize(400, 230), QRect(1800, 1000, 400, 300), screen), QPoint(1520, 850));
    }

    void secondaryWindowBesideOrOver_data()
    {
        QTest::addColumn<QSize>("wanted");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("main");
        QTest::addColumn<QRect>("content");
        QTest::addColumn<QRect>("result");
        // 1024 x 600: the main window fills the screen; the tower window goes
        // over its pages (right of the menu, under the title bar), not over all of it.
        QTest::newRow("small screen: over the pages")
            << QSize(1000, 700) << QSize(700, 450) << QRect(0, 0, 1024, 600) << QRect(0, 0, 1024, 600)
            << QRect(84, 48, 940, 528) << QRect(84, 48, 940, 528);
        QTest::newRow("minimum larger than the pages: kept on the screen")
            << QSize(1000, 700) << QSize(700, 560) << QRect(0, 0, 1024, 600) << QRect(0, 0, 1024, 600)
            << QRect(84, 48, 940, 528) << QRect(84, 40, 940, 560);
        // A wide screen with room right of the main window.
        QTest::newRow("room beside") << QSize(800, 700) << QSize(600, 450) << QRect(0, 0, 2560, 1440)
                                     << QRect(100, 100, 1280, 800) << QRect(184, 148, 1196, 728)
                                     << QRect(1380, 100, 800, 700);
        // 1280 x 800 with the main window in the middle: 109 pixels on either
        // side. A tower window (in a scroll area, its minimum tiny) went into
        // that strip, 105 pixels wide; it goes over the pages instead.
        QTest::newRow("strip beside too narrow: over the pages")
            << QSize(900, 700) << QSize(90, 200) << QRect(0, 0, 1280, 800) << QRect(109, 56, 1062, 688)
            << QRect(205, 116, 966, 610) << QRect(238, 116, 900, 610);
        QTest::newRow("room on the left only") << QSize(800, 700) << QSize(600, 450) << QRect(0, 0, 1920, 1080)
                                               << QRect(700, 50, 1200, 800) << QRect(784, 98, 1116, 728)
                                               << QRect(0, 50, 700, 700);
    }

    void secondaryWindowBesideOrOver()
    {
        QFETCH(QSize, wanted);
        QFETCH(QSize, minimum);
        QFETCH(QRect, available);
        QFETCH(QRect, main);
        QFETCH(QRect, content);
        QFETCH(QRect, result);
        QCOMPARE(WindowGeometry::besideOrOver(wanted, minimum, available, main, content), result);
    }

    // A box about a field leaves the field in sight: below it, else above, else beside it.
    void boxKeepsClearOfAField_data()
    {
        QTest::addColumn<QRect>("field");
        QTest::addColumn<QPoint>("topLeft");
        // The box 400 x 230 centred at (440, 285) on a 1280 x 800 screen.
        QTest::newRow("field elsewhere: stays") << QRect(20, 20, 200, 30) << QPoint(440, 285);
        QTest::newRow("field under the box: below it") << QRect(500, 300, 200, 30) << QPoint(440, 338);
        QTest::newRow("field low on the screen: above it") << QRect(500, 480, 200, 100) << QPoint(440, 242);
        QTest::newRow("field as tall as the screen: right of it") << QRect(500, 0, 200, 800) << QPoint(708, 285);
    }

    void boxKeepsClearOfAField()
    {
        QFETCH(QRect, field);
        QFETCH(QPoint, topLeft);
        const QRect screen(0, 0, 1280, 800);
        const QRect box(QPoint(440, 285), QSize(400, 230));
        const QPoint at = WindowGeometry::clearOf(box, field, screen);
        QCOMPARE(at, topLeft);
        const QRect placed(at, box.size());
        QVERIFY(screen.contains(placed));
        if (box.intersects(field))
            QVERIFY(!placed.intersects(field));
    }
};

QTEST_MAIN(TestWindowGeometry)
#include "tst_windowgeometry.moc"
