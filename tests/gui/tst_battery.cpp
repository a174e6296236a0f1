// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/widgets/battery.h"

#include <QSignalSpy>
#include <QtTest>

class TestBattery : public QObject
{
    Q_OBJECT

private:
    // Advances the animation by hand, calling the updateValue slot by name up to n times and
    // stopping early once it ends, so the results do not depend on the widget's timer.
    static void tick(Battery &b, int n)
    {
        for (int i = 0; i < n && b.isAnimating(); ++i)
            QMetaObject::invokeMethod(&b, "updateValue");
    }

private slots:
    void defaults()
    {
        Battery b;
        QCOMPARE(b.minValue(), 0.0);
        QCOMPARE(b.maxValue(), 100.0);
        QCOMPARE(b.value(), 0.0);
        QCOMPARE(b.alarmValue(), 30.0);
        QCOMPARE(b.step(), 0.5);
        QCOMPARE(b.borderRadius(), 8);
        QCOMPARE(b.bgRadius(), 5);
        QCOMPARE(b.headRadius(), 3);
        QCOMPARE(b.borderColorStart(), QColor(100, 100, 100));
        QCOMPARE(b.borderColorEnd(), QColor(80, 80, 80));
        QCOMPARE(b.alarmColorStart(), QColor(250, 230, 80));
        QCOMPARE(b.normalColorStart(), QColor(50, 205, 51));
        QCOMPARE(b.normalColorEnd(), QColor(60, 179, 133));
        QCOMPARE(b.sizeHint(), QSize(150, 80));
        QCOMPARE(b.minimumSizeHint(), QSize(30, 10));
        // Reads the value through the meta-object property as well as the getter; the two must
        // agree.
        QCOMPARE(b.property("value").toDouble(), 0.0);
    }

    void valueIsClampedAndSignalled()
    {
        Battery b;
        QSignalSpy spy(&b, &Battery::valueChanged);
        // 150 is above the default maximum of 100, so the stored value and the signal's argument
        // are both 100.
        b.setValue(150);
        QCOMPARE(b.value(), 100.0);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toDouble(), 100.0);
        b.setValue(100.0); // unchanged: no signal
        QCOMPARE(spy.count(), 1);
        // Back to the level still drawn (0) before the animation moved: the
        // target follows and the animation stops instead of running to 100.
        b.setValue(-5);
        QCOMPARE(b.value(), 0.0);
        QCOMPARE(spy.count(), 2);
        QVERIFY(!b.isAnimating());
    }

    // Once the drawn level has reached 100, a request clamped to 100 is no change at all: no
    // signal and no new animation.
    void clampedToTheValueAlreadyDrawnIsIgnored()
    {
        Battery b;
        b.setValue(100);
        // 0 to 100 in steps of 0.5 is 200 steps; 300 is enough, and tick stops as soon as the
        // animation ends.
        tick(b, 300);
        QCOMPARE(b.currentValue(), 100.0);
        QSignalSpy spy(&b, &Battery::valueChanged);
        b.setValue(150); // clamps to 100, the value held and drawn: nothing changes
        QCOMPARE(spy.count(), 0);
        QCOMPARE(b.value(), 100.0);
        QVERIFY(!b.isAnimating());
    }

    void rangeRules()
    {
        Battery b;
        b.setValue(80);
        // Minimum above maximum: the call is refused and the range stays 0 to 100.
        b.setRange(50, 40);
        QCOMPARE(b.minValue(), 0.0);
        QCOMPARE(b.maxValue(), 100.0);
        // Lowering the maximum to 50 pulls the held value of 80 down to 50.
        b.setRange(0, 50);
        QCOMPARE(b.maxValue(), 50.0);
        QCOMPARE(b.value(), 50.0);
        b.setMinValue(60); // not below max: ignored
        QCOMPARE(b.minValue(), 0.0);
        // The maximum goes from 50 to 40 and drags the value along to 40.
        b.setMaxValue(40);
        QCOMPARE(b.value(), 40.0);
    }

    void animationReachesTargetAndStops()
    {
        Battery b;
        b.setValue(80);
        QVERIFY(b.isAnimating());
        QVERIFY(!b.isReverse());
        // 80 at 0.5 a step is 160 steps, so after 159 the level is 79.5 and still moving; the
        // 160th step lands on 80 and stops.
        tick(b, 159);
        QCOMPARE(b.currentValue(), 79.5);
        QVERIFY(b.isAnimating());
        tick(b, 1);
        QCOMPARE(b.currentValue(), 80.0);
        QVERIFY(!b.isAnimating());
    }

    void animationTurnsAndOvershootsByLessThanAStep()
    {
        Battery b;
        b.setValue(80);
        // 100 steps of 0.5 bring the level to 50, so the new target of 20 lies below it and the
        // animation turns round.
        tick(b, 100); // level 50
        b.setValue(20);
        QVERIFY(b.isReverse());
        // 50 down to 20 is 30, that is 60 steps of 0.5.
        tick(b, 60);
        QCOMPARE(b.currentValue(), 20.0);
        QVERIFY(!b.isAnimating());

        Battery c;
        // 55.3 is not a multiple of the step: the level passes 55.0 and stops at 55.5, 0.2 past
        // the target, less than one step.
        c.setValue(55.3);
        tick(c, 200);
        QCOMPARE(c.currentValue(), 55.5);
        QVERIFY(!c.isAnimating());
    }

    void animationRunsOnItsTimer()
    {
        Battery b;
        b.setValue(2);
        // Runs on the widget's own timer this time: QTRY_VERIFY spins the event loop until the 4
        // steps to 2 % are done.
        QTRY_VERIFY(!b.isAnimating());
        QCOMPARE(b.currentValue(), 2.0);
    }

    void climbIsPaintedEveryThirdStep()
    {
        // 0 to 55 % is 110 steps of 0.5: painted about 37 times, not 110.
        struct PaintCounter : QObject
        {
            // Counts paint events only; returning false lets each one reach the widget, which
            // paints as usual.
            int paints = 0;
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::Paint)
                    ++paints;
                return false;
            }
        } counter;
        Battery b;
        b.resize(54, 100);
        b.show();
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        // Flushes the paints of showing the window before the filter is installed, so only those
        // caused by the animation are counted.
        QCoreApplication::processEvents();
        b.installEventFilter(&counter);
        b.setValue(55);
        QTRY_VERIFY_WITH_TIMEOUT(!b.isAnimating(), 10000);
        QCOMPARE(b.currentValue(), 55.0);
        // Allows some slack above the expected count of about 37, yet far below the 110 that
        // painting every step would give.
        QVERIFY2(counter.paints <= 45, qPrintable(QString::number(counter.paints)));
    }

    void geometryOf80x200()
    {
        // Body is 5 px in from each side and sits under the 20 px cap: 25 + 170 + 5 = 200 high, 5
        // + 70 + 5 = 80 wide.
        const Battery::Geometry g = Battery::geometry(80, 200, 0);
        QCOMPARE(g.capHeight, 20);
        QCOMPARE(g.body, QRectF(5, 25, 70, 170));
        QCOMPARE(g.margin, 2);
        QCOMPARE(g.cap, QRectF(26, 5, 28, 20));
        // Empty: the fill has no height; full: it spans the body minus the margin.
        QCOMPARE(g.fill.height(), 0.0);
        const Battery::Geometry full = Battery::geometry(80, 200, 100);
        // The full fill is the body inset by the 2 px margin on every side: 7 = 5 + 2 and 166 =
        // 170 − 4.
        QCOMPARE(full.fill, QRectF(7, 27, 66, 166));
        const Battery::Geometry half = Battery::geometry(80, 200, 50);
        // Half of the 166 px fill is 83, so its top lies 83 below the full fill's top of 27.
        QCOMPARE(half.fill.top(), 27 + 83.0);
        QCOMPARE(half.fillGradientEnd, QPointF(0, 80));
    }

    void alarmAndNormalColours()
    {
        Battery b;
        QCOMPARE(b.fillColors(25).first, QColor(250, 230, 80));
        // The alarm limit of 30 is inclusive: 30 still gets the alarm colour and only 31 gets the
        // normal pair.
        QCOMPARE(b.fillColors(30).first, QColor(250, 230, 80));
        QCOMPARE(b.fillColors(31).first, QColor(50, 205, 51));
        QCOMPARE(b.fillColors(31).second, QColor(60, 179, 133));
    }

    void colouredByTargetWhileClimbing()
    {
        // The first cycle's 55 % climbs from 0: on the way the fill is green,
        // never the yellow of a low battery.
        Battery b;
        b.resize(80, 200);
        b.setValue(55);
        // 20 steps of 0.5 from 0 is a level of 10.
        tick(b, 20);
        QCOMPARE(b.currentValue(), 10.0);
        QVERIFY(b.isAnimating());
        // y 188 lies inside the fill at this level: the full fill ends at 27 + 166 = 193, and 10 %
        // of 166 reaches up to about 176.
        const QColor bottom = b.grab().toImage().pixelColor(40, 188);
        QVERIFY2(bottom.red() < 120 && bottom.green() > 150, qPrintable(bottom.name()));

        // And a real low value is yellow at once, even high up on its way down.
        tick(b, 1000);
        b.setValue(20);
        // Climbed to 55 first; five steps down toward 20 give 52.5.
        tick(b, 5);
        QCOMPARE(b.currentValue(), 52.5);
        const QColor low = b.grab().toImage().pixelColor(40, 188);
        // Both red and green high is the yellow alarm colour, although the drawn level of 52.5 is
        // above the alarm limit.
        QVERIFY2(low.red() > 200 && low.green() > 200, qPrintable(low.name()));
    }

    void paintsWithoutError()
    {
        Battery b;
        b.resize(80, 200);
        b.setValue(40);
        const QImage img = b.grab().toImage();
        // grab() renders without the window ever being shown; the image has the widget's size.
        QCOMPARE(img.size(), QSize(80, 200));
    }
};

QTEST_MAIN(TestBattery)
#include "tst_battery.moc"
