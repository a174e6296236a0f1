// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "live/celltable.h"

#include <QList>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariant>

/**
 * The numbers behind the cell overview: every tower's cell voltages and
 * module temperatures as one colour map, towers side by side, one row per
 * module, the module's cells and then its temperature sensors in that row.
 *
 * Each box is coloured by its deviation from the mean of that quantity over
 * all towers shown (blue below the mean, red above, white at the mean); the
 * highest and lowest cell and sensor of each tower are marked. Everything
 * here is pure: the widget only paints what these functions return.
 */
namespace CellOverview {

enum class Quantity { Voltage, Temperature };

/// What one tower window decodes from its raw block map, kept for the overview.
struct Tower
{
    int number = 0;            ///< 1..6
    CellTable::Counts counts;  ///< a, b, c of block "3"
    QList<int> voltages;       ///< mV; cell j of module m is entry m*a + j
    QList<int> temperatures;   ///< degC; sensor k of module m is entry m*b + k

    /// Entries that exist both in the counts and in the decoded list.
    int shownCount(Quantity q) const;
    const QList<int> &values(Quantity q) const { return q == Quantity::Voltage ? voltages : temperatures; }
};

/// Decodes counts, cell voltages and temperatures of one tower's raw block map.
Tower towerFromMap(int number, const QMap<QString, QVariant> &map);

/// List indexes of the highest and the lowest value (first one on a tie); -1 without values.
struct Extremes
{
    int highest = -1;
    int lowest = -1;
};
Extremes extremes(const Tower &tower, Quantity q);

/// Mean of a quantity over every shown value of every tower, and the
/// deviation that takes the full colour: the largest deviation seen, but at
/// least the quantity's minimum span, so that a few mV on a balanced system
/// stay pale instead of looking like a fault.
struct Scale
{
    double mean = 0;
    double span = 1;
    int count = 0; ///< values that went into the mean
};
Scale scale(const QList<Tower> &towers, Quantity q);
/// Smallest full-colour deviation: 20 mV for voltages, 3 degC for temperatures.
double minimumSpan(Quantity q);

/// A colour as red, green, blue 0..255 (the core has no QColor).
struct Rgb
{
    int r = 255;
    int g = 255;
    int b = 255;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};
/// White at the mean, towards blue (33, 102, 172) below and red (178, 24, 43)
/// above, reaching them at one span; further deviations keep the full colour.
Rgb colour(double value, const Scale &s);

/// One box of the map: a cell (Voltage) or a temperature sensor (Temperature).
struct Box
{
    int tower = 0;    ///< 1..6
    Quantity quantity = Quantity::Voltage;
    int module = 0;   ///< from 0
    int position = 0; ///< cell or sensor within the module, from 0
    int index = 0;    ///< entry in the tower's list
    QRect rect;
};

/// One tower's column of the map.
struct Panel
{
    int tower = 0;
    QRect rect;              ///< the whole column
    QRect header;            ///< title line "BMS<n>"
    QList<QRect> moduleRows; ///< label area "M<m>" of each module row
};

struct Geometry
{
    QList<Panel> panels;
    QList<Box> boxes;
};

/// Fixed lengths of the layout, in pixels.
constexpr int kPanelGap = 10;
constexpr int kHeaderHeight = 22;
constexpr int kLabelWidth = 28;
constexpr int kSensorGap = 6;
constexpr int kMaxRowHeight = 40;
constexpr int kMinBox = 4;

/**
 * Lays the towers out in area: one panel per tower, side by side with
 * kPanelGap between them, each with a header and one row per module (rows
 * as high as the area allows, at most kMaxRowHeight). In a row: the module
 * label, the module's a cells, a gap of kSensorGap and its b sensors. Only
 * values present in the decoded lists get a box.
 */
Geometry geometry(const QList<Tower> &towers, const QSize &area);
/// Smallest area in which every box is at least kMinBox pixels wide and high.
QSize minimumSize(const QList<Tower> &towers);

/// The box under point p, as an index into g.boxes; -1 when there is none.
int boxAt(const Geometry &g, const QPoint &p);
/// The tower whose panel holds point p; 0 outside every panel.
int towerAt(const Geometry &g, const QPoint &p);

/// Tool tip of one box, for example "BMS2, module 3, cell 5: 3312 mV (+12 mV from the mean), highest cell voltage of BMS2".
QString toolTip(const Tower &tower, const Box &box, const Scale &s);

} // namespace CellOverview
