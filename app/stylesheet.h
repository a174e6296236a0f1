// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QApplication;

/// Reads the style sheet resource (Latin-1 text, ending at the first zero
/// byte if there is one) and applies it to the whole application. Returns
/// false, changing nothing, when the file cannot be opened.
bool applyStyleSheet(QApplication &app, const QString &path = QStringLiteral(":/QSS/new.css"));
