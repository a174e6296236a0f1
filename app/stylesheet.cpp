// SPDX-License-Identifier: GPL-3.0-or-later
#include "stylesheet.h"

#include <QApplication>
#include <QFile>

bool applyStyleSheet(QApplication &app, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = file.readAll();
    // A zero byte cuts the text there; with none, indexOf gives -1 and the whole file is applied.
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    app.setStyleSheet(QString::fromLatin1(bytes));
    file.close();
    return true;
}
