// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/widgets/elidinglabel.h"

#include <QPainter>
#include <QStyle>

#include <algorithm>

ElidingLabel::ElidingLabel(QWidget *parent)
    : QLabel(parent)
{
    setWordWrap(false);
}

QString ElidingLabel::displayedText() const
{
    // Subtracts the margin on both sides and only a positive indent, then clamps the result to 0.
    // Example: a width of 100 with margin 4 and indent -1 gives 92.
    const int room = contentsRect().width() - 2 * margin() - (indent() > 0 ? indent() : 0);
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(room, 0));
}

QSize ElidingLabel::minimumSizeHint() const
{
    const QSize hint = QLabel::minimumSizeHint();
    // The minimum width is just "M…", while the height stays QLabel's own hint.
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("M…")), hint.height());
}

void ElidingLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The margins are taken off all four sides before drawing.
    const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, room, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), displayedText(), foregroundRole());
}
