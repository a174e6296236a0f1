// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDebug>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

/// Debug line of the link sources: "[" file ":" line "]" and then the values.
/// Nothing is formatted while the category's debug level is off (bmuctl
/// switches it off unless asked; the program keeps it on for its debug log).
#define LINK_DEBUG qCDebug(lcLink) << "[" << __FILE__ << ":" << __LINE__ << "]"

Q_DECLARE_LOGGING_CATEGORY(lcDecode)

/// Debug line of the decoders, with the same layout.
#define DECODE_DEBUG qCDebug(lcDecode) << "[" << __FILE__ << ":" << __LINE__ << "]"
