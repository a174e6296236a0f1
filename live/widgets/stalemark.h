// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QWidget;

/**
 * Marks a widget whose value came from the device as stale or current:
 * stale greys it (a pale veil is drawn over it, so its last value stays
 * readable, faded) and adds a note to its tool tip; current takes both back.
 * The dynamic property "stale" says which. The veil is no graphics effect, so
 * it works inside widgets that carry one (the cards' drop shadows) and
 * leaves their effects alone.
 */
namespace StaleMark {

void apply(QWidget *w, bool stale, const QString &note = QString());
bool isStale(const QWidget *w);

} // namespace StaleMark
