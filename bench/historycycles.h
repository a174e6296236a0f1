// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The poll cycles the site history benchmarks record: a six-tower system of
// 128 cells and 32 sensors a tower, every 10 s, with values that move as a
// real system's do.

#include <QString>

#include <algorithm>
#include <cmath>

#include "history/historytypes.h"

namespace Bench {

using History::Snapshot;
using History::TimeMs;
using History::TowerValues;

constexpr int kTowers = 6;
constexpr int kModules = 8;
constexpr int kCellsPerModule = 16;
constexpr int kSensorsPerModule = 4;
constexpr TimeMs kPeriodMs = 10000;
const TimeMs kStart = 1717243200000; // 2024-06-01 12:00 UTC

/// A deterministic value in [-1, 1].
inline double noise(quint32 a, quint32 b)
{
    quint64 x = (quint64(a) * 0x9E3779B97F4A7C15ull) ^ (quint64(b) * 0xC2B2AE3D27D4EB4Full);
    x ^= x >> 31;
    x *= 0x7FB5D329728EA185ull;
    x ^= x >> 27;
    return double(x & 0xFFFF) / 32767.5 - 1.0;
}

/// Cycle i of a six-tower system of 128 cells and 32 sensors a tower: values that move as a real system's do.
inline Snapshot cycle(qint64 i)
{
    Snapshot s;
    s.time = kStart + i * kPeriodMs;
    s.serial = QStringLiteral("BENCH0000000001");
    const double phase = double(i) / 180.0; // a 30-minute current period
    const int current = int(std::lround(600 * std::sin(phase)));
    s.system.state = 3;
    s.system.towers = kTowers;
    s.system.socTenths = 500 + int(i / 36 % 400);
    s.system.sohTenths = 972;
    s.system.currentTenths = current;
    s.system.maxTempC = 31;
    s.system.minTempC = 24;
    for (int t = 1; t <= kTowers; ++t) {
        TowerValues v;
        v.number = t;
        v.state = 2;
        v.socTenths = s.system.socTenths + t;
        v.sohTenths = 970 + t;
        v.currentTenths = current / kTowers;
        v.cellsPerModule = kCellsPerModule;
        v.sensorsPerModule = kSensorsPerModule;
        v.modules = kModules;
        const int base = 3300 + int(s.system.socTenths / 10) + current / 60;
        int lo = 99999;
        int hi = 0;
        for (int c = 0; c < kModules * kCellsPerModule; ++c) {
            const int mv = base + int(std::lround(6 * noise(quint32(t * 1000 + c), quint32(i))));
            v.cellsMv.append(qint16(mv));
            lo = std::min(lo, mv);
            hi = std::max(hi, mv);
        }
        v.maxCellMv = hi;
        v.minCellMv = lo;
        for (int k = 0; k < kModules * kSensorsPerModule; ++k)
            v.temperaturesC.append(qint8(25 + (k + i / 60) % 6));
        v.maxTempC = 30;
        v.minTempC = 25;
        v.voltageTenths = v.batteryVoltageTenths = (lo + hi) / 2 * kModules * kCellsPerModule / 100;
        s.towers.append(v);
    }
    s.system.maxCellMv = s.towers.first().maxCellMv;
    s.system.minCellMv = s.towers.first().minCellMv;
    s.system.voltageTenths = s.system.batteryVoltageTenths = s.towers.first().voltageTenths;
    s.firmware = {{"BMU", "3.16A"}, {"BMS1", "1.21A"}, {"BMS2", "1.21A"}, {"BMS3", "1.21A"},
                  {"BMS4", "1.21A"}, {"BMS5", "1.21A"}, {"BMS6", "1.21A"}};
    return s;
}

} // namespace Bench
