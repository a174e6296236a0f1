#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs the benchmark rows side by side with their floors and prints one table.

Called by scripts/bench.sh after the Release build (build-bench/). Every row
holds our figure, the floor's figure measured in the same run, their ratio and
the goal. Link rows run bmuctl and the raw client (bench/raw_client.cpp)
against one bmusim on 127.0.0.1, interleaved, several times; the medians are
shown. The clients run pinned to one CPU, bmusim to the other (taskset).

    bench_table.py BUILD_DIR SOURCE_DIR [--quick] [--no-gui] [--no-callgrind] [--only poll|log|firmware|inprocess|teamsync]
"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(sys.argv[2])
QUICK = "--quick" in sys.argv
NO_GUI = "--no-gui" in sys.argv
NO_CALLGRIND = "--no-callgrind" in sys.argv
ONLY = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None

REPS = 3 if QUICK else 5
POLL_CYCLES = 60 if QUICK else 200
CALLGRIND_CYCLES = 10 if QUICK else 40
SCENARIO = os.path.join(SOURCE, "sim/scenarios/six-towers.json")
CLOCK = "2024-06-01T12:00:00"

# Pinning (BENCH_PIN=1): clients on CPU 0, bmusim on CPU 1. Off by default: on a small machine shared
# with other work, a client pinned to one busy CPU waits for it at every wake-up, and the rows then
# measure the scheduler rather than the clients.
HAVE_TASKSET = shutil.which("taskset") is not None and os.environ.get("BENCH_PIN") == "1"
NCPU = os.cpu_count() or 1
CLIENT_CPU = "0"
SIM_CPU = "1" if NCPU > 1 else "0"

rows = []


def pinned(cpu, cmd):
    return (["taskset", "-c", cpu] if HAVE_TASKSET else []) + cmd


def log(text):
    print(text, file=sys.stderr, flush=True)


class Sim:
    """One bmusim on 127.0.0.1, port 0; stopped by its own process id."""

    def __init__(self, scenario=SCENARIO, extra=(), verbose=False, cpu=SIM_CPU):
        cmd = [os.path.join(BUILD, "bmusim"), "--port", "0", "--scenario", scenario, "--clock", CLOCK]
        cmd += list(extra)
        if verbose:
            cmd.append("--verbose")
        self.errfile = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(pinned(cpu, cmd), stdout=subprocess.PIPE, stderr=self.errfile)
        self.port = int(self.proc.stdout.readline().decode().strip())

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.errfile.seek(0)
        return self.errfile.read().decode(errors="replace")


def requests_of(stderr_text):
    return re.findall(r"<- ([0-9A-F]+)", stderr_text)


def run_timed(cmd, cpu=CLIENT_CPU):
    t0 = time.perf_counter()
    p = subprocess.run(pinned(cpu, cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t0
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), p.returncode, p.stderr.decode()[-500:]))
    return elapsed, p.stdout.decode(errors="replace")


def callgrind_total(cmd):
    out = tempfile.mktemp(prefix="callgrind.", dir=tempfile.gettempdir())
    p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        os.unlink(out)
    except OSError:
        pass
    m = re.search(r"Collected : (\d+)", p.stderr.decode())
    if p.returncode != 0 or not m:
        raise RuntimeError("callgrind of %s failed: %s" % (" ".join(cmd), p.stderr.decode()[-500:]))
    return int(m.group(1))


def add(row, ours, floor, unit, goal, ok, note=""):
    ratio = ours / floor if (ours is not None and floor) else None
    rows.append({"row": row, "ours": ours, "floor": floor, "unit": unit,
                 "ratio": None if ratio is None else round(ratio, 3), "goal": goal, "met": ok, "note": note})


def bmuctl():
    return os.path.join(BUILD, "bmuctl")


def raw():
    return os.path.join(BUILD, "raw_client")


def write_requests(path, once, cycle):
    with open(path, "w") as f:
        for r in once:
            f.write(r + "\n")
        if cycle:
            f.write("#cycle\n")
            for r in cycle:
                f.write(r + "\n")


# --- poll --------------------------------------------------------------------

def poll_rows(tmp):
    log("== poll cycle, six towers ==")
    sim = Sim(verbose=True)
    common = ["--host", "127.0.0.1", "--port", str(sim.port), "--interval-ms", "1", "--unlock-reread-ms", "1"]
    run_timed([bmuctl(), "poll"] + common + ["--cycles", "2"])
    reqs = requests_of(sim.stop())
    starts = [i for i, r in enumerate(reqs) if r.startswith("0103FE02")]
    once, cycle = reqs[:starts[0]], reqs[starts[0]:starts[1]]
    reqfile = os.path.join(tmp, "poll.req")
    write_requests(reqfile, once, cycle)
    log("   %d handshake requests, %d requests per cycle" % (len(once), len(cycle)))

    sim = Sim()
    common = ["--host", "127.0.0.1", "--port", str(sim.port), "--interval-ms", "1", "--unlock-reread-ms", "1"]
    ours_n, ours_1, floor_n, floor_1, longest, floor_longest = [], [], [], [], [], []
    sim_cpu = 0.0
    floor_exchanges = 0
    for _ in range(REPS):
        t, out = run_timed([bmuctl(), "poll"] + common + ["--cycles", str(POLL_CYCLES)])
        ours_n.append(t)
        health = json.loads(out.strip().splitlines()[-1])["health"]
        longest.append(health.get("longestRoundTripMs", -1))
        t, _ = run_timed([bmuctl(), "poll"] + common + ["--cycles", "1"])
        ours_1.append(t)
        c0 = sim.cpu_seconds()
        t, out = run_timed([raw(), "127.0.0.1", str(sim.port), reqfile, str(POLL_CYCLES)])
        sim_cpu += sim.cpu_seconds() - c0
        floor_n.append(t)
        r = json.loads(out)
        floor_exchanges += r["exchanges"]
        floor_longest.append(r["longest_exchange_us"] / 1000.0)
        t, _ = run_timed([raw(), "127.0.0.1", str(sim.port), reqfile, "1"])
        floor_1.append(t)
    per = lambda n, one: (statistics.median(n) - statistics.median(one)) / (POLL_CYCLES - 1) * 1000.0
    ours = per(ours_n, ours_1)
    floor = per(floor_n, floor_1)
    add("poll cycle, 6 towers (%d requests)" % len(cycle), round(ours, 3), round(floor, 3), "ms/cycle",
        "ratio <= 1.3", ours / floor <= 1.3,
        "median of %d, (T(%d cycles) - T(1)) / %d" % (REPS, POLL_CYCLES, POLL_CYCLES - 1))
    worst = max(longest)
    add("poll, longest single exchange", worst, round(max(floor_longest), 3), "ms", "<= 20 ms", 0 <= worst <= 20,
        "over all %d runs" % REPS)
    sim_us = sim_cpu / floor_exchanges * 1e6
    floor_us = statistics.median(floor_n) / (len(once) + POLL_CYCLES * len(cycle)) * 1e6
    add("bmusim CPU per exchange (its share of the floor)", round(sim_us, 1), round(floor_us, 1), "us",
        "info", None, "bmusim's own CPU time while the raw client ran, beside the raw client's time per exchange")

    if not NO_CALLGRIND and shutil.which("valgrind"):
        # Per exchange as the cycle row is taken: the difference between a run of N cycles and a run of
        # one, so that start-up (the dynamic loader binding every library, Qt, the handshake) cancels out
        # on both sides. The start-up itself is a row of its own.
        log("   callgrind over %d cycles and over 1" % CALLGRIND_CYCLES)
        ours_n = callgrind_total([bmuctl(), "poll"] + common + ["--cycles", str(CALLGRIND_CYCLES)])
        ours_1 = callgrind_total([bmuctl(), "poll"] + common + ["--cycles", "1"])
        floor_n = callgrind_total([raw(), "127.0.0.1", str(sim.port), reqfile, str(CALLGRIND_CYCLES)])
        floor_1 = callgrind_total([raw(), "127.0.0.1", str(sim.port), reqfile, "1"])
        exchanges = (CALLGRIND_CYCLES - 1) * len(cycle)
        ours_ex = (ours_n - ours_1) / exchanges
        floor_ex = (floor_n - floor_1) / exchanges
        add("poll, client instructions per exchange", round(ours_ex), round(floor_ex), "Ir", "<= 15000",
            ours_ex <= 15000,
            "callgrind, (Ir(%d cycles) - Ir(1)) / %d exchanges; whole process / all %d exchanges: %d"
            % (CALLGRIND_CYCLES, exchanges, len(once) + CALLGRIND_CYCLES * len(cycle),
               round(ours_n / (len(once) + CALLGRIND_CYCLES * len(cycle)))))
        add("poll, client instructions of one whole cycle run (start-up included)", ours_1, floor_1, "Ir", "info",
            None, "callgrind, `bmuctl poll --cycles 1`: loader, Qt, handshake, %d exchanges" % (len(once) + len(cycle)))
    sim.stop()


# --- logs ----------------------------------------------------------------------

def log_rows(tmp):
    log("== log read ==")
    with open(SCENARIO) as f:
        scenario = json.load(f)
    # Enough days for 1,000 pages of seven records in the BMU log.
    scenario["logs"] = {"days": 880}
    path = os.path.join(tmp, "long-logs.json")
    with open(path, "w") as f:
        json.dump(scenario, f)

    def args(port, since):
        return ["logs", "--host", "127.0.0.1", "--port", str(port), "--source", "0", "--from", since,
                "--to", CLOCK[:10]]

    files = {}
    for name, since in (("all", "2000-01-01"), ("short", CLOCK[:10])):
        sim = Sim(scenario=path, verbose=True)
        run_timed([bmuctl()] + args(sim.port, since))
        reqs = requests_of(sim.stop())
        files[name] = (os.path.join(tmp, "logs-%s.req" % name), reqs)
        write_requests(files[name][0], reqs, [])
    pages = sum(1 for r in files["all"][1] if r.startswith("0103FE42"))
    short_pages = sum(1 for r in files["short"][1] if r.startswith("0103FE42"))
    log("   %d pages (baseline read: %d)" % (pages, short_pages))

    sim = Sim(scenario=path)
    ours_all, ours_short, floor_all, floor_short = [], [], [], []
    rows_read = 0
    for _ in range(REPS):
        t, out = run_timed([bmuctl()] + args(sim.port, "2000-01-01"))
        ours_all.append(t)
        rows_read = json.loads(out.strip().splitlines()[-1]).get("rows", 0)
        ours_short.append(run_timed([bmuctl()] + args(sim.port, CLOCK[:10]))[0])
        floor_all.append(run_timed([raw(), "127.0.0.1", str(sim.port), files["all"][0]])[0])
        floor_short.append(run_timed([raw(), "127.0.0.1", str(sim.port), files["short"][0]])[0])
    sim.stop()
    d = lambda a, b: (statistics.median(a) - statistics.median(b)) * 1000.0
    ours, floor = d(ours_all, ours_short), d(floor_all, floor_short)
    add("log read, %d pages (%d rows, decoded and printed)" % (pages - short_pages, rows_read), round(ours, 1),
        round(floor, 1), "ms", "ratio <= 1.3", ours / floor <= 1.3,
        "median of %d, T(all pages) - T(%d pages)" % (REPS, short_pages))



# --- firmware transfer -----------------------------------------------------------

FW_SIZE = 12582720
FW_SCALE = "0"  # the waits before the start command and after the last packet left out


def crc_modbus(data):
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


def firmware_rows(tmp):
    log("== firmware transfer, %d bytes ==" % FW_SIZE)
    fwdir = os.path.join(tmp, "files")
    os.makedirs(fwdir)
    seed = 12345
    data = bytearray(FW_SIZE)
    rnd = __import__("random").Random(seed)
    data[:] = rnd.randbytes(FW_SIZE)
    crc = (~crc_modbus(data)) & 0xFFFF
    name = "D71UA-3.17-3-%02X%02X.bin" % (crc & 0xFF, crc >> 8)
    with open(os.path.join(fwdir, name), "wb") as f:
        f.write(data)
    received = os.path.join(tmp, "received")
    os.makedirs(received)

    def args(port):
        return ["update", "--host", "127.0.0.1", "--port", str(port), "--dir", fwdir, "--target", "BMU",
                "--unlock-reread-ms", "1", "--time-scale", FW_SCALE]

    sim = Sim(extra=["--firmware-dir", received], verbose=True)
    run_timed([bmuctl()] + args(sim.port))
    reqs = requests_of(sim.stop())
    reqfile = os.path.join(tmp, "firmware.req")
    write_requests(reqfile, reqs, [])
    log("   %d requests recorded" % len(reqs))

    # A fresh bmusim for every run: after a transfer it runs the new version and
    # bmuctl would find nothing newer to send.
    ours, floor = [], []
    for _ in range(1 if QUICK else 3):
        sim = Sim(extra=["--firmware-dir", received])
        ours.append(run_timed([bmuctl()] + args(sim.port))[0])
        sim.stop()
        sim = Sim(extra=["--firmware-dir", received])
        floor.append(run_timed([raw(), "127.0.0.1", str(sim.port), reqfile])[0])
        sim.stop()
    o, f = statistics.median(ours), statistics.median(floor)
    add("firmware transfer, %d B (%d requests)" % (FW_SIZE, len(reqs)), round(o, 3), round(f, 3), "s",
        "ratio <= 1.3", o / f <= 1.3,
        "whole process; bmuctl --time-scale %s: no wait before the start command and after the last packet, "
        "the time limits as they are" % FW_SCALE)

# --- in-process benchmarks ---------------------------------------------------------

def bench_lines(name, debug=True, args=(), cwd=None):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    if not debug:
        env["QT_LOGGING_RULES"] = "bmu.*.debug=false"
    p = subprocess.run(pinned(CLIENT_CPU, [os.path.join(BUILD, name)] + list(args)), stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, env=env, cwd=cwd)
    return {j["name"]: j for j in (json.loads(l) for l in p.stdout.decode().splitlines() if l.startswith("{"))}


def inprocess_rows(tmp):
    log("== bench_decode ==")
    for debug in (False, True):
        d = bench_lines("bench_decode", debug)
        rec = d.get("log_decode_rows_all_logs")
        if rec:
            rate = rec["throughput"]
            if debug:
                add("log record decoding, debug lines formatted", round(rate), None, "records/s", "info", None,
                    "as in bmutool, where the bmu.decode debug lines are on")
            else:
                add("log record decoding", round(rate), None, "records/s", ">= 500000", rate >= 500000,
                    "bench_decode, all %s simulated records; debug lines off as in bmuctl" % rec.get("records", "?"))
    log("== bench_firmware ==")
    f = bench_lines("bench_firmware")
    tl = f.get("transfer_list_12582720B")
    fl = f.get("floor_hex_frames_12582720B")
    if tl and fl:
        add("firmware transfer list, 12,582,720 B", round(tl["seconds"], 3), round(fl["seconds"], 3), "s",
            "<= 0.3 s", tl["seconds"] <= 0.3, "")
        add("firmware transfer list, peak memory", round(tl["peak_mib"], 1), None, "MiB", "<= 150 MiB",
            tl["peak_mib"] <= 150, "")
    log("== bench_history ==")
    # Its files go to the scratch folder: a week of cycles is about 140 MiB.
    h = bench_lines("bench_history", False, ["--quick"] if QUICK else [], cwd=tmp)
    rec = h.get("record_cycle_6_towers")
    if rec:
        add("history: record one 6-tower cycle", round(rec["ms"], 3), round(rec["floor_ms"], 3), "ms",
            "ratio <= 1.5, <= 2 ms", rec["ms"] <= 2 and rec["ms"] <= 1.5 * rec["floor_ms"],
            "floor: bare SQLite loop, same rows, prepared statements, one transaction a cycle; CPU %.3f / %.3f ms"
            % (rec["cpu_ms"], rec["floor_cpu_ms"]))
    growth = h.get("file_growth_hour_6_towers")
    if growth:
        add("history: file growth per hour, 6 towers every 10 s", round(growth["mb_per_hour"], 2), None, "MB",
            "<= 5 MB", growth["mb_per_hour"] <= 5,
            "largest hour of 5, journal folded in; %d bytes a cycle" % round(growth["bytes_per_cycle"]))
    for key in ("trend_7_days_2000_points", "trend_1_days_2000_points"):
        trend = h.get(key)
        if trend:
            add("history: trend of %d 10 s cycles to 2,000 points" % trend["snapshots"], round(trend["ms"], 1),
                round(trend["floor_ms"], 1), "ms", "<= 200 ms", trend["ms"] <= 200,
                "slowest of 3 series, median of 5; floor: a bare loop reading the same rows; since-last %.1f ms"
                % trend["since_last_ms"])
    log("== bench_report ==")
    r = bench_lines("bench_report", False, ["--quick"] if QUICK else [], cwd=tmp)
    for key, what, floor in (("report_html_6_towers_7_days_1000_events", "HTML", "writing the same bytes"),
                             ("report_pdf_6_towers_7_days_1000_events", "PDF",
                              "QTextDocument printing the same words as plain text")):
        x = r.get(key)
        if x:
            add("service report %s, 6 towers, 7 days, 1,000 events" % what, round(x["ms"], 1), round(x["floor_ms"], 1),
                "ms", "<= 1000 ms", x["ms"] <= 1000, "median of 5, findings included; floor: " + floor)
    log("== bench_historypage ==")
    page = bench_lines("bench_historypage", False, ["--quick"] if QUICK else [], cwd=tmp)
    for days in (7, 1):
        opened = page.get("page_open_%d_days" % days)
        if opened:
            add("History page: open a site of %d 10 s cycles, trend drawn" % opened["snapshots"],
                round(opened["ms"], 1), round(opened["floor_ms"], 1), "ms", "<= 300 ms", opened["ms"] <= 300,
                "median of the opens; floor: the bare trend query and reduction to the same %d points"
                % opened["points"])
        zoom = page.get("zoom_stall_%d_days" % days)
        if zoom:
            add("History page: longest event-loop stall while zooming", round(zoom["stall_ms"], 1),
                round(zoom["floor_ms"], 1), "ms", "<= 16 ms", zoom["stall_ms"] <= 16,
                "60 wheel steps 16 ms apart, %d trend answers drawn; floor: the idle loop's longest stall"
                % zoom["trend_answers"])
    if not QUICK:
        log("== bench_export ==")
        e = bench_lines("bench_export")
        for key, goal in (("export_6x10000_rows", 1000), ("annotate_6x10000_rows", 2000)):
            r = e.get(key)
            if r:
                add("workbook " + key.split("_")[0] + ", 6 x 10,000 rows", round(r["ms"]), round(r["floor_ms"]),
                    "ms", "<= %d ms" % goal, r["ms"] <= goal, "floor: bare libxlsxwriter loop, same cells")


def teamsync_rows(tmp):
    """The push of the shared history to PostgreSQL beside a bare COPY of the same rows (bench_teamsync)."""
    log("== bench_teamsync ==")
    env = dict(os.environ)
    # A server of PostgreSQL's durable defaults, started by bench_teamsync itself (not the test cluster).
    env.pop("BMU_TEST_PG_URL", None)
    p = subprocess.run([os.path.join(BUILD, "bench_teamsync"), "--reps", "1" if QUICK else "3"],
                       stdout=subprocess.PIPE, env=env)
    lines = [json.loads(l) for l in p.stdout.decode().splitlines() if l.startswith("{")]
    if p.returncode != 0 or not lines:
        raise RuntimeError("bench_teamsync failed")
    r = lines[-1]
    ok = r["seconds"] <= 60 and r["ratio"] <= 1.5
    add("history push, 30 days of six towers (259,200 cycles)", round(r["seconds"], 1), round(r["floor_seconds"], 1),
        "s", "<= 60 s, <= 1.5 x floor", ok,
        "floor: bare binary COPY of the same %d + %d rows, same server, one transaction; median of the "
        "per-run ratios %.3f (%d runs)" % (r["snapshots"], r["tower_rows"], r["ratio"], r["reps"]))


def print_table():
    def fmt(v):
        if v is None:
            return "-"
        if isinstance(v, float):
            return ("%.3f" % v).rstrip("0").rstrip(".")
        return str(v)
    head = ("row", "ours", "floor", "unit", "ratio", "goal", "met")
    table = [head] + [(r["row"], fmt(r["ours"]), fmt(r["floor"]), r["unit"], fmt(r["ratio"]), r["goal"],
                       {True: "yes", False: "NO", None: "-"}[r["met"]]) for r in rows]
    widths = [max(len(str(t[i])) for t in table) for i in range(len(head))]
    for t in table:
        print("  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(t, widths))))


def main():
    tmp = tempfile.mkdtemp(prefix="bmubench.")
    try:
        for step in (poll_rows, log_rows, firmware_rows, inprocess_rows, teamsync_rows):
            if ONLY and not step.__name__.startswith(ONLY):
                continue
            try:
                step(tmp)
            except Exception as e:  # one failing row does not hide the others
                log("   %s failed: %s" % (step.__name__, e))
                add(step.__name__.replace("_rows", ""), None, None, "", "", False, "failed: %s" % e)
        if not NO_GUI and not ONLY:
            gui = os.path.join(SOURCE, "bench/bench_gui.sh")
            if os.path.exists(gui):
                try:
                    p = subprocess.run(["bash", gui, BUILD, "20" if QUICK else "60"], stdout=subprocess.PIPE)
                    for line in p.stdout.decode().splitlines():
                        if line.startswith("{"):
                            rows.append(json.loads(line))
                except Exception as e:
                    log("   GUI rows failed: %s" % e)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print_table()
    meta = {"quick": QUICK, "reps": REPS, "poll_cycles": POLL_CYCLES, "cpus": NCPU, "taskset": HAVE_TASKSET,
            "load": os.getloadavg(), "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
    out = os.path.join(BUILD, "bench.json" if not ONLY else "bench-%s.json" % ONLY)
    with open(out, "w") as f:
        json.dump({"meta": meta, "rows": rows}, f, indent=1)
    log("table: %s" % out)


if __name__ == "__main__":
    main()
