// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "link/linkengine.h"
#include "link/widgets/tcp_comm.h"
#include "mainwindow.h"
#include "common/widgets/mymessagebox.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdlib>

/// The child named name under root; a missing widget ends the test at once,
/// since every later check would only report a null pointer.
template<typename T = QWidget>
T *namedChild(const QObject *root, const QString &name)
{
    T *w = root->findChild<T *>(name);
    if (!w)
        qFatal("no child %s", qPrintable(name));
    return w;
}

/// One message box that a test answered instead of a person.
struct ShownBox {
    QString kind;
    QString text;
    QStringList buttons;
};

/// Every box shown from now on is recorded in boxes and answered with the
/// given button (2: the right-hand button, "OK" of a single-button box).
inline void answerBoxes(QList<ShownBox> *boxes, int button = 2)
{
    MyMessageBox::setAutoAnswer([boxes, button](MyMessageBox *box) {
        boxes->append({box->iconKind(), box->text(), box->buttonTexts()});
        return button;
    });
}

/// The window learns that a device is connected, as after a successful
/// connect, without a socket: controls that need a device are enabled.
inline void announceDevice(MainWindow *window)
{
    emit window->tcpComm()->engine()->linkConnected();
}
