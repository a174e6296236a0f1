// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QMap>
#include <QPair>
#include <QString>
#include <QVector>

#include "export/cellgrid.h"

namespace Xlsx {

/// One cell value.
struct Value
{
    enum Kind : quint8 { Empty, Number, Text, Bool, DateTime, Error };
    Kind kind = Empty;
    double number = 0; ///< Number, Bool (0/1), DateTime (days since 1899-12-30)
    QString text;      ///< Text, Error

    static Value ofNumber(double d)
    {
        Value v;
        v.kind = Number;
        v.number = d;
        return v;
    }
    static Value ofText(const QString &t)
    {
        Value v;
        v.kind = t.isEmpty() ? Empty : Text;
        v.text = t;
        return v;
    }
    bool isEmpty() const { return kind == Empty; }
    /// The value as a spreadsheet shows it by default (numbers shortest, dates "yyyy/MM/dd HH:mm:ss").
    QString toText() const;
    bool operator==(const Value &o) const { return kind == o.kind && number == o.number && text == o.text; }
};

} // namespace Xlsx

Q_DECLARE_TYPEINFO(Xlsx::Value, Q_MOVABLE_TYPE);

namespace Xlsx {

/// Cells of one sheet by key(row, column): ordered by row, then column.
using CellMap = QMap<qint64, Value>;
/// Cells as a list ordered by key(row, column), each key once (an edit list).
using CellList = QVector<QPair<qint64, Value>>;

/// Days since 1899-12-30 of a date and time (the spreadsheet's serial date).
double serialFromDateTime(const QDateTime &dt);
/// The same for a date and a time of day (no time zone is looked up).
double serialFromDateTime(const QDate &date, const QTime &time);
QDateTime dateTimeFromSerial(double serial);

} // namespace Xlsx
