// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the parts of Excel (export/excel*.cpp) share: a sheet as it is held
// in memory, the formatting of a cell, and a few small helpers. Not part of
// the component's interface.

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include "export/excel.h"
#include "export/xlsxpackage.h"

namespace ExcelParts {

/// The time stamp of the component's debug lines.
QString now();
/// The number format of the log's date-time column.
extern const char *const DateFormat;
/// Edits ordered by cell, each cell once with its last value.
Xlsx::CellList sortedEdits(const Xlsx::CellList &edits);
/// A range text ("A1", "A1:C3", "A:A", "3:3") as rows and columns; false when it is none.
bool parseRange(const QString &range, int *top, int *left, int *bottom, int *right);

} // namespace ExcelParts

struct Excel::Style
{
    bool bold = false;
    int fontSize = 0;
    bool center = false;
    bool verticalCenter = false;
    bool wrap = false;
    qint64 background = -1;
    qint64 fontColor = -1;
    qint64 border = -1;
    QString numberFormat;

    bool isDefault() const { return *this == Style(); }
    bool operator==(const Style &o) const
    {
        return bold == o.bold && fontSize == o.fontSize && center == o.center && verticalCenter == o.verticalCenter
               && wrap == o.wrap && background == o.background && fontColor == o.fontColor && border == o.border
               && numberFormat == o.numberFormat;
    }
    QString key() const
    {
        return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
            .arg(bold)
            .arg(fontSize)
            .arg(center)
            .arg(verticalCenter)
            .arg(wrap)
            .arg(background)
            .arg(fontColor)
            .arg(border)
            .arg(numberFormat);
    }
    /// o's settings laid over this one's.
    Style over(const Style &o) const
    {
        Style s = *this;
        s.bold |= o.bold;
        if (o.fontSize)
            s.fontSize = o.fontSize;
        s.center |= o.center;
        s.verticalCenter |= o.verticalCenter;
        s.wrap |= o.wrap;
        if (o.background >= 0)
            s.background = o.background;
        if (o.fontColor >= 0)
            s.fontColor = o.fontColor;
        if (o.border >= 0)
            s.border = o.border;
        if (!o.numberFormat.isEmpty())
            s.numberFormat = o.numberFormat;
        return s;
    }
};

struct Excel::Sheet
{
    struct Merge
    {
        int top, left, bottom, right;
    };
    QString name;
    int part = -1;       ///< worksheet index in the opened package
    bool loaded = true;  ///< cells read from the package
    Xlsx::CellMap cells;
    /// Opened workbooks: cells changed since open or the last save, in the order they were set
    /// (a later entry for a cell wins); kept sorted and single from time to time.
    Xlsx::CellList edits;
    int compacted = 0; ///< length of edits after the last compaction
    int applied = 0;   ///< edits already applied to cells (the rest are applied before cells are read)
    QHash<qint64, Style> styles;
    QMap<int, Style> columnStyles;
    QMap<int, double> widths;
    QMap<int, double> heights;
    QList<Merge> merges;
    bool autoFit = false;
};
