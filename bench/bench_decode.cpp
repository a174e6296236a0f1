// SPDX-License-Identifier: GPL-3.0-or-later
// The decoders: the system value decoder over the raw maps of a six-tower
// poll cycle, and the log decoder over the complete event logs of the
// simulated BMU and towers.

#include <QCoreApplication>
#include <QDebug>
#include <QJsonObject>

#include "bench/benchcommon.h"
#include "bench/benchlink.h"
#include "live/systemdecoder.h"
#include "logs/logdecoder.h"
#include "sim/eventlog.h"

namespace {

const char *const kBench = "bench_decode";

struct Cycle
{
    Bench::RawMap bmu;
    QList<QPair<int, Bench::RawMap>> towers;
};

/// Raw maps of several poll cycles, a minute of device time apart.
QList<Cycle> collectCycles(Bench::InProcessLink &link, int count)
{
    QList<Cycle> cycles;
    link.connectAndPoll();
    for (int c = 0; c < count; ++c) {
        if (c > 0) {
            link.model().advance(60 * 1000);
            link.pollCycle();
        }
        Cycle cycle;
        for (const auto &m : link.takeMaps()) {
            if (m.first == 0)
                cycle.bmu = m.second;
            else
                cycle.towers.append(m);
        }
        cycles.append(cycle);
    }
    return cycles;
}

void systemDecoder(const QList<Cycle> &cycles)
{
    SystemDecoder decoder;
    int k = 0;
    QMap<QString, QVariant> values;

    Bench::Result r = Bench::run([&] {
        values = decoder.decode(0, cycles.at(k).bmu);
        k = (k + 1) % cycles.size();
    });
    Bench::report(kBench, QStringLiteral("system_decoder_bmu_map"), r, 1.0, QStringLiteral("maps/s"),
                  {{QStringLiteral("values"), values.size()}, {QStringLiteral("raw_blocks"), cycles.first().bmu.size()}});

    // The debug line the decoder writes for every BMU map (the whole raw map),
    // alone: how much of the decoding time is formatting it.
    r = Bench::run([&] {
        qDebug() << "[" << __FILE__ << ":" << __LINE__ << "]" << "BMU map:" << cycles.at(k).bmu;
        k = (k + 1) % cycles.size();
    });
    Bench::report(kBench, QStringLiteral("debug_line_of_bmu_map"), r, 1.0, QStringLiteral("lines/s"));

    // Tower maps on top of a decoded BMU map (which sets the tower count).
    decoder.decode(0, cycles.first().bmu);
    int t = 0;
    const int towersPerCycle = cycles.first().towers.size();
    r = Bench::run([&] {
        const auto &tower = cycles.at(k).towers.at(t);
        values = decoder.decode(tower.first, tower.second);
        if (++t == towersPerCycle) {
            t = 0;
            k = (k + 1) % cycles.size();
        }
    });
    Bench::report(kBench, QStringLiteral("system_decoder_tower_map"), r, 1.0, QStringLiteral("maps/s"),
                  {{QStringLiteral("raw_blocks"), cycles.first().towers.first().second.size()}});

    // What the information page gets per poll cycle: the BMU map and every tower map.
    r = Bench::run([&] {
        const Cycle &c = cycles.at(k);
        decoder.decode(0, c.bmu);
        for (const auto &tower : c.towers)
            values = decoder.decode(tower.first, tower.second);
        k = (k + 1) % cycles.size();
    });
    Bench::report(kBench, QStringLiteral("system_decoder_six_tower_cycle"), r, 1.0, QStringLiteral("cycles/s"),
                  {{QStringLiteral("maps_per_cycle"), 1 + towersPerCycle}, {QStringLiteral("values"), values.size()}});
}

/// Every record of a log as the link delivers it: 64 upper-case hex digits.
QStringList recordTexts(const QList<QByteArray> &records)
{
    QStringList out;
    out.reserve(records.size());
    for (const QByteArray &r : records)
        out.append(QString::fromLatin1(r.toHex().toUpper()));
    return out;
}

void logDecoder(Bench::InProcessLink &link)
{
    int total = 0;
    QList<QStringList> logs;
    for (int source = 0; source <= link.model().towerCount(); ++source) {
        logs.append(recordTexts(link.model().logRecords(source)));
        total += logs.last().size();
    }

    // The rows of every record of every log (BMU names for the BMU log, BMS names otherwise).
    QStringList row;
    Bench::Result r = Bench::run(
        [&] {
            for (int source = 0; source < logs.size(); ++source) {
                for (const QString &record : logs.at(source))
                    row = LogDecoder::decodeLogRecord(source, record);
            }
        },
        1000);
    Bench::report(kBench, QStringLiteral("log_decode_rows_all_logs"), r, total, QStringLiteral("records/s"),
                  {{QStringLiteral("records"), total}, {QStringLiteral("logs"), logs.size()}});

    // Rows and the detail texts of each record, as the log page shows them.
    QStringList detail;
    qint64 details = 0;
    r = Bench::run(
        [&] {
            for (int source = 0; source < logs.size(); ++source) {
                for (const QString &record : logs.at(source)) {
                    row = LogDecoder::decodeLogRecord(source, record);
                    const int code = row.at(1).toInt();
                    detail = source == 0 ? LogDecoder::decodeBmuDetail(code, row.at(3))
                                         : LogDecoder::decodeBmsDetail(code, row.at(3));
                    details += detail.size();
                }
            }
        },
        1000);
    Bench::report(kBench, QStringLiteral("log_decode_rows_and_details_all_logs"), r, total, QStringLiteral("records/s"),
                  {{QStringLiteral("records"), total}});

    // The BMU log alone, details only (input: the data column of the row).
    QStringList bmuData;
    QList<int> bmuCodes;
    for (const QString &record : logs.first()) {
        const QStringList rw = LogDecoder::decodeLogRecord(0, record);
        bmuCodes.append(rw.at(1).toInt());
        bmuData.append(rw.at(3));
    }
    r = Bench::run([&] {
        for (int i = 0; i < bmuData.size(); ++i)
            detail = LogDecoder::decodeBmuDetail(bmuCodes.at(i), bmuData.at(i));
    });
    Bench::report(kBench, QStringLiteral("log_decode_bmu_details"), r, bmuData.size(), QStringLiteral("records/s"),
                  {{QStringLiteral("records"), bmuData.size()}});

    // Pages of seven records cut into records.
    QStringList pages;
    for (int i = 0; i + 7 <= logs.first().size(); i += 7)
        pages.append(logs.first().mid(i, 7).join(QString()));
    QStringList parts;
    r = Bench::run([&] {
        for (const QString &page : pages)
            parts = LogDecoder::splitLogPage(page);
    });
    Bench::report(kBench, QStringLiteral("log_split_pages"), r, pages.size() * 7.0, QStringLiteral("records/s"),
                  {{QStringLiteral("pages"), pages.size()}});
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bench::silenceDebugOutput();
    Bench::InProcessLink link(Bench::loadScenario(QStringLiteral("six-towers.json")));
    const QList<Cycle> cycles = collectCycles(link, 16);
    if (cycles.first().towers.isEmpty()) {
        std::fprintf(stderr, "no tower maps\n");
        return 3;
    }
    systemDecoder(cycles);
    logDecoder(link);
    return 0;
}
