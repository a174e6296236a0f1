// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPoint>

class QEvent;

/**
 * Lets frameless windows be dragged: installed as an event filter on the
 * application, it moves any window whose property "canMove" is true while
 * the left mouse button is held on the window's own surface. One drag state
 * serves the whole process.
 */
class AppInit : public QObject
{
    Q_OBJECT

public:
    /// The single instance, created without a parent on the first call.
    static AppInit *instance();

    /// Installs the instance as event filter on the application object.
    void start();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit AppInit(QObject *parent = nullptr);

    bool m_dragging = false;
    QPoint m_grabOffset;
};
