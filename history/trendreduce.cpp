// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/trendreduce.h"

#include <algorithm>

namespace History {

// The span counts both ends and is at least 1, so the bucket division never divides by zero.
// Example: first 0, last 999, points 10 gives a span of 1000 ms and 5 buckets of 200 ms each.
MinMaxReducer::MinMaxReducer(TimeMs first, TimeMs last, int points)
    : m_first(first)
    , m_span(std::max<qint64>(1, last - first + 1))
    , m_points(std::max(2, points))
    , m_buckets(std::max(1, std::max(2, points) / 2))
{
}

void MinMaxReducer::add(TimeMs time, double value)
{
    ++m_count;
    // Keep the plain series until it is longer than asked for; only then reduce.
    if (m_count <= m_points)
        m_raw.append({time, value});
    // The offset is clamped into the span, so a point outside [first, last] falls into the first
    // or last bucket. In the example above, time 450 lands in bucket 450 * 5 / 1000 = 2.
    const qint64 offset = std::clamp<qint64>(time - m_first, 0, m_span - 1);
    const qint64 bucket = offset * m_buckets / m_span;
    // Points come in time order, so a changed index closes the previous bucket for good. The new
    // point opens the next bucket as both its lowest and its highest point.
    if (bucket != m_bucket) {
        flushBucket();
        m_bucket = bucket;
        m_low = m_high = {time, value};
        return;
    }
    if (value < m_low.value)
        m_low = {time, value};
    if (value > m_high.value)
        m_high = {time, value};
}

void MinMaxReducer::flushBucket()
{
    // -1 means no bucket is open, which is the state before the first point and after each flush.
    if (m_bucket < 0)
        return;
    if (m_low == m_high) {
        m_reduced.append(m_low);
    } else if (m_low.time <= m_high.time) {
        m_reduced.append(m_low);
        m_reduced.append(m_high);
    } else {
        m_reduced.append(m_high);
        m_reduced.append(m_low);
    }
    m_bucket = -1;
}

QVector<TrendPoint> MinMaxReducer::finish()
{
    flushBucket();
    // m_raw stops growing at m_points, so it holds the whole series only while the count never
    // went past it.
    if (m_count <= m_points)
        return m_raw;
    return m_reduced;
}

QVector<TrendPoint> reduceMinMax(const QVector<TrendPoint> &series, int points)
{
    if (series.isEmpty())
        return {};
    MinMaxReducer r(series.first().time, series.last().time, points);
    for (const TrendPoint &p : series)
        r.add(p.time, p.value);
    return r.finish();
}

} // namespace History
