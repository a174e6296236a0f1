// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QWidget;

/// Placing the program's windows on their screen (numbers in common/windowgeometry.h).
namespace WindowFit {

/// On the first call for w: shrinks it to the free area of its screen (not
/// below its minimum size) and centres it there. Later calls leave the size
/// and place the user chose alone.
void fitToScreen(QWidget *w);

/// On the first call for w: places it beside the main window when the screen
/// has room, else over content (the main window's pages) with the main
/// window's title bar, menu and status line in sight. Later calls leave the
/// size and place the user chose alone.
void fitBesideOrOver(QWidget *w, const QWidget *main, const QWidget *content);

/// Moves w so that it is centred over anchor's window, inside the screen.
void centreOver(QWidget *w, const QWidget *anchor);

} // namespace WindowFit
