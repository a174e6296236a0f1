// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/windowgeometry.h"

#include <algorithm>

namespace WindowGeometry {

QRect fitted(const QSize &wanted, const QSize &minimum, const QRect &available)
{
    const QSize size = wanted.boundedTo(available.size()).expandedTo(minimum);
    QRect r(QPoint(0, 0), size);
    r.moveCenter(available.center());
    // A window larger than the screen keeps its title bar on it.
    r.moveTopLeft(QPoint(std::max(r.left(), available.left()), std::max(r.top(), available.top())));
    return r;
}

QPoint centredOver(const QSize &box, const QRect &anchor, const QRect &available)
{
    QRect r(QPoint(0, 0), box);
    r.moveCenter(anchor.center());
    if (available.isEmpty())
        return r.topLeft();
    int x = std::min(r.left(), available.right() + 1 - r.width());
    int y = std::min(r.top(), available.bottom() + 1 - r.height());
    x = std::max(x, available.left());
    y = std::max(y, available.top());
    return QPoint(x, y);
}

QRect besideOrOver(const QSize &wanted, const QSize &minimum, const QRect &available, const QRect &main,
                   const QRect &content)
{
    const int roomRight = available.right() - main.right();
    const int roomLeft = main.left() - available.left();
    const int room = std::max(roomRight, roomLeft);
    // A window in a scroll area has a tiny minimum: beside only where the
    // room also holds two thirds of the width it wants, not in a strip of a
    // hundred pixels at the screen's edge.
    if (room >= minimum.width() && 3 * room >= 2 * wanted.width()) {
        const QSize size = QSize(std::min(wanted.width(), room), std::min(wanted.height(), available.height()))
                               .expandedTo(minimum);
        const int x = roomRight >= roomLeft ? main.right() + 1 : main.left() - size.width();
        const int y = std::max(available.top(), std::min(main.top(), available.bottom() + 1 - size.height()));
        return QRect(QPoint(x, y), size);
    }
    const QRect area = content.intersected(available).isEmpty() ? available : content.intersected(available);
    const QSize size = wanted.boundedTo(area.size()).expandedTo(minimum);
    QRect r(QPoint(area.left() + (area.width() - size.width()) / 2, area.top()), size);
    // Kept on the screen; a window larger than the screen keeps its top-left on it.
    r.moveLeft(std::max(available.left(), std::min(r.left(), available.right() + 1 - r.width())));
    r.moveTop(std::max(available.top(), std::min(r.top(), available.bottom() + 1 - r.height())));
    return r;
}

QPoint clearOf(const QRect &box, const QRect &avoid, const QRect &available)
{
    if (!box.intersects(avoid))
        return box.topLeft();
    const int gap = 8;
    const QRect candidates[] = {
        box.translated(0, avoid.bottom() + 1 + gap - box.top()),
        box.translated(0, avoid.top() - gap - box.bottom() - 1),
        box.translated(avoid.right() + 1 + gap - box.left(), 0),
        box.translated(avoid.left() - gap - box.right() - 1, 0),
    };
    if (available.isEmpty())
        return candidates[0].topLeft();
    for (const QRect &c : candidates) {
        if (available.contains(c))
            return c.topLeft();
    }
    // Nothing fits whole: below, kept on the screen as far as it goes.
    const QRect &below = candidates[0];
    return QPoint(std::max(available.left(), std::min(below.left(), available.right() + 1 - below.width())),
                  std::max(available.top(), std::min(below.top(), available.bottom() + 1 - below.height())));
}

} // namespace WindowGeometry
