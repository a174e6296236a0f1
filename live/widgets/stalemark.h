#pragma once

#include <QString>

class QWidget;

/**
 * Marks a widget whose value came from the device as stale or current:
 * stale greys it (the widget is drawn faded) and adds a note to its tool
 * tip; current takes both back. The dynamic property "stale" says which.
 * A widget that carries another graphics effect (a drop shadow) keeps it and
 * gets only the property and the tool tip.
 */
namespace StaleMark {

void apply(QWidget *w, bool stale, const QString &note = QString());
bool isStale(const QWidget *w);

} // namespace StaleMark
