// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

/**
 * Where windows go on the screen, as pure functions of sizes and screen
 * areas (the widget side is common/widgets/windowfit.h).
 */
namespace WindowGeometry {

/**
 * A window that wants `wanted` and needs at least `minimum`, on a screen
 * whose free area is `available`: shrunk to the free area (but never below
 * its minimum) and centred in it.
 */
QRect fitted(const QSize &wanted, const QSize &minimum, const QRect &available);

/**
 * Top-left corner that centres a box of size `box` over `anchor`, moved
 * back inside `available` when it would stick out (an anchor near a screen
 * edge). An empty available area leaves it simply centred.
 */
QPoint centredOver(const QSize &box, const QRect &anchor, const QRect &available);

/**
 * A secondary window (a tower window, the cell overview) of the main window
 * `main` whose pages take the area `content` (both in screen coordinates),
 * on a screen whose free area is `available`. Where the screen has room
 * beside the main window for the window's minimum width and for two thirds
 * of the width it wants, it goes there, as large as it wants and the room
 * allows. Otherwise it goes over the pages,
 * no larger than they are (but never below its minimum), so that the main
 * window's title bar, menu and status line stay in sight.
 */
QRect besideOrOver(const QSize &wanted, const QSize &minimum, const QRect &available, const QRect &main,
                   const QRect &content);

/**
 * Top-left corner for a box placed at `at` that must leave `avoid` (a field
 * the box talks about) visible: unchanged when they do not meet, otherwise
 * moved just below `avoid`, or above it, or beside it (right, then left),
 * the first of these that fits inside `available` (an empty available area
 * takes below). The box stays in line with where it was along the other axis.
 */
QPoint clearOf(const QRect &box, const QRect &avoid, const QRect &available);

} // namespace WindowGeometry
