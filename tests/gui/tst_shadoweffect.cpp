// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/widgets/shadoweffect.h"

#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

/// A window with a white card in a grey margin, a label on the card.
struct Card
{
    // Root of the widget tree; the layouts, card and label are created with it as parent, so
    // destroying the Card struct destroys them too.
    QWidget window;
    QWidget *card;
    QLabel *label;

    // Builds a 240 x 160 window whose 30 px contents margins leave a grey band around the card, so
    // a shadow drawn outside the card lands on a known background.
    Card()
    {
        // The two rules are matched through the object names set below; the card also needs
        // WA_StyledBackground to paint its white, rounded background from the sheet.
        window.setStyleSheet(QStringLiteral("QWidget#window { background: #f0f0f0; } "
                                            "QWidget#card { background: white; border-radius: 8px; }"));
        window.setObjectName(QStringLiteral("window"));
        auto *outer = new QVBoxLayout(&window);
        outer->setContentsMargins(30, 30, 30, 30);
        card = new QWidget(&window);
        card->setObjectName(QStringLiteral("card"));
        card->setAttribute(Qt::WA_StyledBackground, true);
        outer->addWidget(card);
        auto *inner = new QVBoxLayout(card);
        label = new QLabel(QStringLiteral("SOC 55%"), card);
        inner->addWidget(label);
        window.resize(240, 160);
    }
};

class TestShadowEffect : public QObject
{
    Q_OBJECT

private:
    // Returns the largest absolute difference of any red, green or blue channel over all pixels,
    // ignoring alpha. It walks a's size, so b must be at least as large (the caller compares sizes
    // first). Example: pixels (240,240,240) and (236,241,240) give 4.
    static int largestDifference(const QImage &a, const QImage &b)
    {
        int worst = 0;
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y);
                const QRgb q = b.pixel(x, y);
                worst = qMax(worst, qAbs(qRed(p) - qRed(q)));
                worst = qMax(worst, qAbs(qGreen(p) - qGreen(q)));
                worst = qMax(worst, qAbs(qBlue(p) - qBlue(q)));
            }
        }
        return worst;
    }

private slots:
    // The card shadow must be a QGraphicsDropShadowEffect with the same offset, colour and blur as
    // the reference used below; it is deleted here because no widget takes ownership of it.
    void isTheCardShadowOfTheWindows()
    {
        ShadowEffect *shadow = ShadowEffect::card();
        auto *plain = qobject_cast<QGraphicsDropShadowEffect *>(shadow);
        QVERIFY(plain);
        QCOMPARE(plain->offset(), QPointF(0, 0));
        QCOMPARE(plain->color(), QColor(QStringLiteral("#444444")));
        QCOMPARE(plain->blurRadius(), 16.0);
        delete shadow;
    }

    void looksLikeQtsDropShadow()
    {
        Card ours;
        ours.card->setGraphicsEffect(ShadowEffect::card());
        Card qts;
        auto *reference = new QGraphicsDropShadowEffect;
        reference->setOffset(0, 0);
        reference->setColor(QColor(QStringLiteral("#444444")));
        reference->setBlurRadius(16);
        qts.card->setGraphicsEffect(reference);

        // Both windows are built alike and differ only in their effect; converting to RGB32 keeps
        // the pixel comparison independent of the format grab() returns.
        const QImage a = ours.window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage b = qts.window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(a.size(), b.size());
        // There is a shadow: just outside the card the margin is darker than far from it.
        const QPoint card = ours.card->geometry().topLeft();
        // Three pixels left of the card, 40 down, lies in the margin beside the card, while (2,2)
        // is far from it; the first must be more than 10 grey levels darker.
        QVERIFY(qGray(a.pixel(card.x() - 3, card.y() + 40)) < qGray(a.pixel(2, 2)) - 10);
        // And it is Qt's own blur of the same outline.
        QVERIFY2(largestDifference(a, b) <= 8, qPrintable(QString::number(largestDifference(a, b))));
    }

    // grab() paints synchronously, so shadowsMade() can be read straight after each grab.
    void isBlurredOncePerSize()
    {
        Card c;
        auto *shadow = ShadowEffect::card();
        c.card->setGraphicsEffect(shadow);
        const QImage first = c.window.grab().toImage();
        // The first paint builds the shadow once.
        QCOMPARE(shadow->shadowsMade(), 1);

        // Changes inside the card repaint it, not its shadow.
        for (int i = 0; i < 5; ++i) {
            c.label->setText(QStringLiteral("SOC %1%").arg(50 + i));
            // Each grab repaints the new text, but with the same card size and blur radius the
            // count must stay at 1.
            c.window.grab();
        }
        QCOMPARE(shadow->shadowsMade(), 1);
        const QImage changed = c.window.grab().toImage();
        // Shows the grabs really repainted the card, so the unchanged count is not due to skipped
        // paints.
        QVERIFY(changed != first); // the new text is on the card

        // A new size is a new outline; so is a new radius.
        c.window.resize(300, 200);
        c.window.grab();
        // Resizing the window changes the card's geometry, which builds a second shadow.
        QCOMPARE(shadow->shadowsMade(), 2);
        shadow->setBlurRadius(8);
        c.window.grab();
        // A new blur radius at the same size builds a third.
        QCOMPARE(shadow->shadowsMade(), 3);
    }
};

QTEST_MAIN(TestShadowEffect)
#include "tst_shadoweffect.moc"
