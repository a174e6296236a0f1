// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/widgets/windowfit.h"

#include "common/windowgeometry.h"

#include <QGuiApplication>
#include <QMargins>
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

void fitBesideOrOver(QWidget *w, const QWidget *main, const QWidget *content)
{
    static const char *const kFitted = "bmuFittedToScreen";
    if (w->property(kFitted).toBool())
        return;
    if (!main->isVisible()) {
        fitToScreen(w);
        return;
    }
    w->setProperty(kFitted, true);
    const QRect available = availableFor(main);
    if (available.isEmpty())
        return;
    const QRect pages(content->mapToGlobal(QPoint(0, 0)), content->size());
    // The geometry set here excludes the title bar and borders the window
    // manager adds to a framed window: they are placed with the window.
    const QMargins frame = (w->windowFlags() & Qt::FramelessWindowHint) ? QMargins() : QMargins(4, 32, 4, 4);
    const QSize extra(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QRect r = WindowGeometry::besideOrOver(w->size() + extra,
                                                 w->minimumSize().expandedTo(w->minimumSizeHint()) + extra,
                                                 available, main->frameGeometry(), pages);
    w->setGeometry(r.marginsRemoved(frame));
}

void centreOver(QWidget *w, const QWidget *anchor)
{
    if (!anchor)
        return;
    const QWidget *window = anchor->window();
    w->move(WindowGeometry::centredOver(w->frameGeometry().size(), window->frameGeometry(), availableFor(window)));
}

} // namespace WindowFit
