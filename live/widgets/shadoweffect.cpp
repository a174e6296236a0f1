// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/widgets/shadoweffect.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>

ShadowEffect::ShadowEffect(QObject *parent)
    : QGraphicsDropShadowEffect(parent)
{
    connect(this, &QGraphicsDropShadowEffect::offsetChanged, this, &ShadowEffect::invalidate);
    connect(this, &QGraphicsDropShadowEffect::blurRadiusChanged, this, &ShadowEffect::invalidate);
    connect(this, &QGraphicsDropShadowEffect::colorChanged, this, &ShadowEffect::invalidate);
}

ShadowEffect *ShadowEffect::card(QObject *parent)
{
    auto *shadow = new ShadowEffect(parent);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(QStringLiteral("#444444")));
    shadow->setBlurRadius(16);
    return shadow;
}

void ShadowEffect::sourceChanged(ChangeFlags flags)
{
    // A new widget, or one whose size changed: its outline may be another.
    if (flags & (SourceAttached | SourceDetached | SourceBoundingRectChanged))
        invalidate();
    QGraphicsDropShadowEffect::sourceChanged(flags);
}

void ShadowEffect::makeShadow(qreal dpr)
{
    ++m_made;
    // The widget as it looks now, at the screen's pixel ratio; only its alpha is used.
    QPoint at;
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &at, PadToEffectiveBoundingRect);
    // Qt keeps that picture and would draw it for drawSource() until the widget
    // changes on the screen; a widget changed while hidden would then show old
    // content. Dropping it now makes drawSource() paint the widget itself.
    updateBoundingRect();
    m_sourceSize = sourceBoundingRect(Qt::LogicalCoordinates).size().toSize();
    m_dpr = dpr;
    if (source.isNull()) {
        m_shadow = QPixmap();
        return;
    }
    // The outline in the shadow colour...
    QImage mask = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&mask);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(mask.rect(), color());
    }
    // ...blurred by Qt's own blur, through a scene that holds only it.
    QGraphicsScene scene;
    QPixmap maskPixmap = QPixmap::fromImage(mask);
    maskPixmap.setDevicePixelRatio(source.devicePixelRatioF());
    QGraphicsPixmapItem *item = scene.addPixmap(maskPixmap);
    auto *blur = new QGraphicsBlurEffect;
    // A blur effect's radius goes 2.5 times as far as a drop shadow's of the same number.
    blur->setBlurRadius(blurRadius() / 2.5);
    blur->setBlurHints(QGraphicsBlurEffect::PerformanceHint);
    item->setGraphicsEffect(blur);
    const QRectF area = blur->boundingRectFor(item->boundingRect()).toAlignedRect();
    QImage shadow((area.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    shadow.setDevicePixelRatio(dpr);
    shadow.fill(Qt::transparent);
    {
        QPainter p(&shadow);
        scene.render(&p, QRectF(QPointF(0, 0), area.size()), area);
    }
    m_shadow = QPixmap::fromImage(shadow);
    m_shadowAt = QPointF(at) + area.topLeft() + offset();
}

void ShadowEffect::draw(QPainter *painter)
{
    if (blurRadius() <= 0 && offset().isNull()) {
        drawSource(painter);
        return;
    }
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QSize size = sourceBoundingRect(Qt::LogicalCoordinates).size().toSize();
    if (m_shadow.isNull() || size != m_sourceSize || !qFuzzyCompare(dpr, m_dpr))
        makeShadow(dpr);
    if (!m_shadow.isNull())
        painter->drawPixmap(m_shadowAt, m_shadow);
    // Only the changed region of the widget is painted, straight onto the screen.
    drawSource(painter);
}
