// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/widgets/windowfit.h"

#include "common/windowgeometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace WindowFit {

namespace {

QRect availableFor(const QWidget *w)
{
    const QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace

void fitToScreen(QWidget *w)
{
    static const char *const kFitted = "bmuFittedToScreen";
    if (w->property(kFitted).toBool())
        return;
    w->setProperty(kFitted, true);
    QRect available = availableFor(w);
    if (available.isEmpty())
        return;
    // The size set here excludes the title bar and borders the window
    // manager adds to a framed window; leave room for them.
    if (!(w->windowFlags() & Qt::FramelessWindowHint))
        available.adjust(4, 32, -4, -4);
    const QSize minimum = w->minimumSize().expandedTo(w->minimumSizeHint());
    w->setGeometry(WindowGeometry::fitted(w->size(), minimum, available));
}

void centreOver(QWidget *w, const QWidget *anchor)
{
    if (!anchor)
        return;
    const QWidget *window = anchor->window();
    w->move(WindowGeometry::centredOver(w->frameGeometry().size(), window->frameGeometry(), availableFor(window)));
}

} // namespace WindowFit
