// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QGraphicsDropShadowEffect>
#include <QPixmap>
#include <QPointF>
#include <QSize>

/**
 * A drop shadow that is blurred once per size of its widget, not once per
 * paint. QGraphicsDropShadowEffect renders the whole widget with all its
 * children into a pixmap and blurs it again whenever anything inside changes
 * (a label's text, a gauge's animation step), which on a large panel costs
 * milliseconds per frame. The shadow only depends on the outline of the
 * widget, so this effect keeps it, draws it under the widget and lets the
 * widget paint only its changed region on top.
 *
 * Same properties as QGraphicsDropShadowEffect (offset, colour, blur radius);
 * changing one of them, or the widget's size or the screen's pixel ratio,
 * makes the shadow again from the widget's current outline.
 */
class ShadowEffect : public QGraphicsDropShadowEffect
{
    Q_OBJECT

public:
    explicit ShadowEffect(QObject *parent = nullptr);

    /// The usual card shadow of the program's frameless windows: offset 0, "#444444", blur 16.
    static ShadowEffect *card(QObject *parent = nullptr);

    /// Times the shadow has been made (tests and benchmarks).
    int shadowsMade() const { return m_made; }

protected:
    void draw(QPainter *painter) override;
    void sourceChanged(ChangeFlags flags) override;

private:
    void invalidate() { m_shadow = QPixmap(); }
    void makeShadow(qreal dpr);

    QPixmap m_shadow;
    QPointF m_shadowAt; ///< where the shadow is drawn, in the widget's coordinates
    QSize m_sourceSize;
    qreal m_dpr = 0;
    int m_made = 0;
};
