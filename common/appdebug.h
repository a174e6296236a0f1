// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDebug>

/// Debug line of the program's windows: "[" file ":" line "]" and then the values.
#define APP_DEBUG qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]"
