// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QVector>

#include "history/historytypes.h"

namespace History {

/**
 * Reduces a long series to what a chart of limited width can show without
 * losing a peak: the time span [first, last] is cut into points / 2 equal
 * buckets, and of each bucket the lowest and the highest point are kept, in
 * their time order (one point when the bucket has one point, or when the
 * lowest and highest are the same point). Points are never averaged or
 * dropped at random, so a spike of one cycle stays in the chart.
 *
 * Feed the points in time order with add(); finish() hands back the result.
 * A series of at most `points` points comes back unchanged. `points` below 2
 * counts as 2.
 */
class MinMaxReducer
{
public:
    MinMaxReducer(TimeMs first, TimeMs last, int points);

    void add(TimeMs time, double value);
    QVector<TrendPoint> finish();

private:
    void flushBucket();

    TimeMs m_first;
    qint64 m_span;
    int m_points;
    qint64 m_buckets;
    QVector<TrendPoint> m_raw;      ///< every point while there are at most m_points
    QVector<TrendPoint> m_reduced;
    qint64 m_bucket = -1;
    TrendPoint m_low;
    TrendPoint m_high;
    qint64 m_count = 0;
};

/// The same over a whole series given in time order.
QVector<TrendPoint> reduceMinMax(const QVector<TrendPoint> &series, int points);

} // namespace History
