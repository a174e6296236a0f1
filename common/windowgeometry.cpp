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

} // namespace WindowGeometry
