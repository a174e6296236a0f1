// SPDX-License-Identifier: GPL-3.0-or-later
// Whole request chains of the link engine against the simulated six-tower
// system: poll cycles in-process and over a loopback socket (127.0.0.1,
// port 0), and reading a complete event log page by page.

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonObject>
#include <QTimer>

#include "bench/benchcommon.h"
#include "bench/benchlink.h"
#include "sim/simserver.h"

namespace {

// Measures the link engine's request chains in three kinds of runs, and each run prints its result
// through Bench::report under this bench name. inProcessPoll makes one untimed connect-and-poll on
// an InProcessLink, then times cycles that advance the simulated model and poll it, and turns the
// frame and byte counters into per-cycle figures. inProcessLogRead asks for one source's whole log
// with readLogs and counts the pages a signal handler sees until the done marker arrives.
// socketPoll puts a LinkEngine and a SimServer on loopback and times cycles that each run an event
// loop until pollCycleFinished quits it.
const char *const kBench = "bench_poll";

void inProcessPoll(const QString &scenarioFile, const QString &name)
{
    Bench::InProcessLink link(Bench::loadScenario(scenarioFile));
    link.connectAndPoll();
    // Takes the maps left by the warm-up poll; each timed cycle takes its own as well.
    link.takeMaps();
    link.resetCounters();
    qint64 cycles = 0;
    Bench::Result r = Bench::run(
        [&] {
            link.model().advance(10 * 1000);
            link.pollCycle();
            link.takeMaps();
            ++cycles;
        },
        1500);
    // Counters include the untimed warm-up cycle.
    const double framesPerCycle = double(link.framesWritten() + link.framesAnswered()) / double(cycles);
    // Only answered bytes count here; the bytes of written frames are left out.
    const double bytesPerCycle = double(link.bytesAnswered()) / double(cycles);
    // The fourth argument is items per timed call, paired with the unit string. frames_per_s
    // scales the per-cycle frames by nsPerOp: 2 frames per cycle at 500,000 ns per cycle gives 2 *
    // 1e9 / 500000 = 4,000 frames/s.
    Bench::report(kBench, name, r, 1.0, QStringLiteral("cycles/s"),
                  {{QStringLiteral("frames_per_cycle"), framesPerCycle},
                   {QStringLiteral("answer_bytes_per_cycle"), bytesPerCycle},
                   {QStringLiteral("frames_per_s"), qRound64(framesPerCycle * 1e9 / r.nsPerOp())},
                   {QStringLiteral("scrambling"), link.engine().scramblingFlag()}});
}

/// Reads the whole log of a source (0 BMU, 1..6 tower) through the log chain.
void inProcessLogRead(int source, const QString &name)
{
    Bench::InProcessLink link(Bench::loadScenario(QStringLiteral("six-towers.json")));
    link.connectAndPoll();
    const int records = link.model().logRecords(source).size();
    int pages = 0;
    int recordDigits = 0;
    bool done = false;
    // Only signals for the source being read count. The text Read_Logs_Done ends the read and is
    // not counted as a page.
    QObject::connect(&link.engine(), &LinkEngine::logs_data_From_TCP, [&](int index, const QString &text) {
        if (index != source)
            return;
        if (text == QLatin1String("Read_Logs_Done")) {
            done = true;
            return;
        }
        ++pages;
        recordDigits += text.size();
    });
    // From long before the first record up to the device's date.
    const QDate end = Bench::benchClock().date();
    link.resetCounters();
    qint64 reads = 0;
    Bench::Result r = Bench::run(
        [&] {
            // The handler adds across calls, so these are reset before each read and end up
            // describing the last read only.
            done = false;
            pages = 0;
            recordDigits = 0;
            // readLogs must have delivered the done marker by the time it returns, or the run
            // exits with code 3.
            link.engine().readLogs(source, QDate(2000, 1, 1), end);
            if (!done) {
                std::fprintf(stderr, "log read of source %d did not end\n", source);
                std::exit(3);
            }
            ++reads;
        },
        1500);
    // Each record is taken as 64 characters of text: 1,000 records give 64,000 characters and got
    // = 1000. A mismatch with the model's count is printed, but the report still follows.
    const int got = recordDigits / 64;
    if (got != records)
        std::fprintf(stderr, "log read of source %d: %d records of %d\n", source, got, records);
    Bench::report(kBench, name, r, got, QStringLiteral("records/s"),
                  {{QStringLiteral("records"), got},
                   {QStringLiteral("pages"), pages},
                   {QStringLiteral("frames_per_read"), double(link.framesWritten() + link.framesAnswered()) / reads},
                   {QStringLiteral("ms_per_read"), r.nsPerOp() / 1e6}});
}

/// Poll cycles over TCP on 127.0.0.1 against a SimServer in the same process.
void socketPoll()
{
    // Sets a one-hour poll period, far longer than the run, so the period does not start cycles
    // during the measurement. Both settings are made before the engine exists.
    Timings::current().pollPeriodMs = 3600 * 1000;
    Timings::current().unlockRereadMs = 0;
    SimServer server(Bench::loadScenario(QStringLiteral("six-towers.json")), SimOptions(), Bench::benchClock());
    QString error;
    // Port 0 lets the system pick a free port, and server.port() reports the chosen one.
    if (!server.listen(0, &error)) {
        std::fprintf(stderr, "listen: %s\n", qPrintable(error));
        std::exit(3);
    }
    LinkEngine engine;
    qint64 framesOut = 0;
    qint64 framesIn = 0;
    QObject::connect(&engine, &LinkEngine::frameWritten, [&] { ++framesOut; });
    QObject::connect(&engine, &LinkEngine::frameReceived, [&] { ++framesIn; });
    int finished = 0;
    QEventLoop loop;
    // Each finished cycle quits the loop, and that is how each timed iteration returns.
    QObject::connect(&engine, &LinkEngine::pollCycleFinished, [&] {
        ++finished;
        loop.quit();
    });
    if (!engine.connectToDevice(QStringLiteral("127.0.0.1"), server.port())) {
        std::fprintf(stderr, "cannot connect to the simulator\n");
        std::exit(3);
    }
    // Watchdog: if a cycle has not finished within 10,000 ms, the process exits with code 3
    // instead of hanging in loop.exec.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        std::fprintf(stderr, "socket poll cycle did not finish\n");
        std::exit(3);
    });
    // The first cycle is started here and waited for untimed. The counters are zeroed after it.
    engine.receive_data(1);
    guard.start(10000);
    loop.exec();

    framesOut = framesIn = 0;
    qint64 cycles = 0;
    Bench::Result r = Bench::run(
        [&] {
            ++cycles;
            guard.start(10000);
            // The zero-delay single shot fires only once loop.exec is running. Called directly,
            // the cycle could finish before exec, and its quit would then be lost.
            QTimer::singleShot(0, &engine, [&] { testAccess(engine).fireResponseTimer(); });
            loop.exec();
        },
        3000);
    guard.stop();
    // Counted over every cycle run, warm-up and calibration included.
    const double framesPerCycle = double(framesOut + framesIn) / double(cycles);
    // round_trip_us divides the time per cycle by the frames written per cycle: 2,000,000 ns with
    // 20 frames out gives 2e6 / 1e3 / 20 = 100 us.
    Bench::report(kBench, QStringLiteral("poll_cycle_six_towers_socket"), r, 1.0, QStringLiteral("cycles/s"),
                  {{QStringLiteral("frames_per_cycle"), framesPerCycle},
                   {QStringLiteral("frames_per_s"), qRound64(framesPerCycle * 1e9 / r.nsPerOp())},
                   {QStringLiteral("round_trip_us"), r.nsPerOp() / 1e3 / (double(framesOut) / double(cycles))}});
    engine.abortConnection();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bench::silenceDebugOutput();
    inProcessPoll(QStringLiteral("six-towers.json"), QStringLiteral("poll_cycle_six_towers_in_process"));
    inProcessPoll(QStringLiteral("scrambling.json"), QStringLiteral("poll_cycle_scrambling_in_process"));
    inProcessLogRead(0, QStringLiteral("log_read_bmu_in_process"));
    inProcessLogRead(1, QStringLiteral("log_read_bms1_in_process"));
    // Runs last, so the in-process runs above use the timings as they were before socketPoll
    // changed them.
    socketPoll();
    return 0;
}
