// SPDX-License-Identifier: GPL-3.0-or-later
#include "appinit.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

AppInit::AppInit(QObject *parent)
    : QObject(parent)
{
}

AppInit *AppInit::instance()
{
    // Created on the first call with no parent and never deleted, so the one filter and its drag
    // state last for the whole run.
    static AppInit *self = new AppInit();
    return self;
}

void AppInit::start()
{
    // QCoreApplication::instance() is null before the application object exists, so this must be
    // called after it is created.
    QCoreApplication::instance()->installEventFilter(this);
}

bool AppInit::eventFilter(QObject *watched, QEvent *event)
{
    // Every event of the program passes here: only mouse presses, releases and
    // moves can start, end or carry a drag, so the property is read for those only.
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove)
        return QObject::eventFilter(watched, event);
    // The property is read from the object the event was sent to, so a press on a child widget
    // drags nothing unless that child carries the property too.
    if (!watched->property("canMove").toBool())
        return QObject::eventFilter(watched, event);
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget)
        return QObject::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        m_dragging = true;
        // The cursor's distance from the window's corner, kept for the whole drag: with the cursor
        // at (500,300) and the window at (400,250) it is (100,50), so a move to (520,310) puts the
        // window at (420,260).
        m_grabOffset = mouse->globalPos() - widget->pos();
        // Consumed, so the widget never sees the press that starts a drag.
        return true;
    }
    case QEvent::MouseButtonRelease:
        m_dragging = false;
        return true;
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // buttons() is checked as well, so a move with no button held does not drag even if a
        // release was never seen.
        if (m_dragging && mouse->buttons() != Qt::NoButton) {
            widget->move(mouse->globalPos() - m_grabOffset);
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
