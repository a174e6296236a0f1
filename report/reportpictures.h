// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QList>

#include "findings/findinginputs.h"
#include "report/reportdata.h"

/**
 * The pictures of a service report, painted with QPainter into images
 * (no widget, no screen): the cell overview of the towers and trend charts.
 */
namespace Report {

/// The cell overview: towers side by side, every cell and sensor coloured by
/// its deviation from the mean, the highest and lowest of each tower
/// outlined, the cells named in `marked` (tower -> list indexes) ringed.
QImage cellOverviewImage(const QList<Findings::TowerCells> &towers, int width,
                         const QMap<int, QList<int>> &marked = {});

/// A line chart of one or more series over time, reduced to at most one
/// minimum and one maximum per pixel column.
QImage trendImage(const QList<Trend> &series, const QString &title, int width, int height);

/// PNG bytes of an image.
QByteArray pngBytes(const QImage &image);

} // namespace Report
