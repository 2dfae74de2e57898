#!/usr/bin/python3
"""Runs every benchmark of a build and writes bench/REPORT.md and its plots in bench/plots/.

  report.py BUILD_DIR [OUT_DIR]

writes OUT_DIR/REPORT.md and OUT_DIR/plots/ (OUT_DIR: this directory). Every bench_* program of
BUILD_DIR/bin runs, one after another, with JSON output and three repetitions (a bench that sets
its own keeps them, and a few slow ones that take a median of their own run once); the figures
are given as the median with the range of the repetitions. The samples that the plots need come
through $MIRT_BENCH_SAMPLES. A bench that fails, a run that reports an error, or a figure this
report names that is missing ends the program with an error, and nothing is written.
"""
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPETITIONS = 3
# Benches that take their own median over many cycles of seconds each run once, to keep the
# whole report within a quarter of an hour.
ONE_RUN = {"bench_messagebus_events", "bench_messagebus_reconnect", "bench_netboot"}
# Shorter than the default half second per microbenchmark: three of them are averaged anyway.
MIN_TIME = 0.2
# Far beyond the slowest bench: one that takes this long hangs.
TIMEOUT_S = 600
# The plain programs among the benches, and how to read their one figure.
PLAIN = {"bench_jinja_instructions": re.compile(r"instructions per render: (\d+)")}
# Parts of a run's name that say how it ran, not what.
HOW = re.compile(r"/(min_time:[^/]*|real_time|manual_time|iterations:\d+|repeats:\d+)(?=/|$)")
# Start-up sizes the plots need.
STARTUP_SIZES = [2000, 5000, 10000, 20000, 50000]
SET_SIZES = [2000, 20000]


class ReportError(Exception):
    pass


def short_name(run_name):
    return HOW.sub("", run_name)


class Figures:
    """The runs of one bench, by short name: each figure's values over the repetitions."""

    def __init__(self, bench, document):
        self.bench = bench
        self.order = []
        self.values = {}  # name -> field -> [values]
        self.labels = {}
        self.units = {}
        aggregates = {}
        for run in document["benchmarks"]:
            if run.get("error_occurred"):
                raise ReportError(f"{bench}: {run['name']}: {run.get('error_message', 'error')}")
            name = short_name(run["run_name"])
            if name not in self.values:
                self.order.append(name)
                self.values[name] = {}
            self.units[name] = run.get("time_unit", "ns")
            if run.get("label"):
                self.labels[name] = run["label"]
            fields = figures_of(run)
            if run.get("run_type") == "aggregate":
                aggregates.setdefault(name, {})[run["aggregate_name"]] = fields
            else:
                for field, value in fields.items():
                    self.values[name].setdefault(field, []).append(float(value))
        # A bench that reports its aggregates only: its median, min and max stand for the runs.
        for name, by_kind in aggregates.items():
            if self.values[name] or "median" not in by_kind:
                continue
            for field, value in by_kind["median"].items():
                low = by_kind.get("min", {}).get(field, value)
                high = by_kind.get("max", {}).get(field, value)
                self.values[name][field] = [low, value, high]

    def get(self, name, field):
        values = self.values.get(name, {}).get(field)
        if not values:
            raise ReportError(f"{self.bench}: no figure {field} of {name}")
        return values


def keep_pairs(pairs):
    """A JSON object that keeps its pairs too: a counter may have the name of a run's own key."""
    run = dict(pairs)
    run["pairs"] = pairs
    return run


def figures_of(run):
    """The real time and the counters of a run: the numbers after its time unit."""
    keys = [k for k, _ in run["pairs"]]
    if "time_unit" not in keys:
        raise ReportError(f"a run without a time unit: {run.get('name')}")
    after = run["pairs"][keys.index("time_unit") + 1:]
    fields = {"real_time": float(run["real_time"])}
    fields.update((k, float(v)) for k, v in after
                  if isinstance(v, (int, float)) and not isinstance(v, bool))
    return fields


def median(values):
    return statistics.median(values)


def number(value):
    magnitude = abs(value)
    if magnitude >= 1000 or value == int(value):
        return f"{value:,.0f}"
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    if magnitude >= 1:
        return f"{value:.2f}"
    return f"{value:.3g}"


def spread(values):
    """Median, and the range when there is more than one value."""
    if number(min(values)) == number(max(values)):
        return number(values[0])
    return f"{number(median(values))} ({number(min(values))}–{number(max(values))})"


def run_bench(program, out_dir, samples_dir):
    name = os.path.basename(program)
    log_path = os.path.join(out_dir, name + ".log")
    env = dict(os.environ, MIRT_BENCH_SAMPLES=samples_dir)
    if name in PLAIN:
        command = [program]
    else:
        json_path = os.path.join(out_dir, name + ".json")
        command = [program, f"--benchmark_out={json_path}", "--benchmark_out_format=json",
                   f"--benchmark_repetitions={1 if name in ONE_RUN else REPETITIONS}",
                   f"--benchmark_min_time={MIN_TIME}", "--benchmark_color=false"]
    print(f"== {name}", flush=True)
    start = time.monotonic()
    with open(log_path, "w", encoding="utf-8") as log:
        try:
            result = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, env=env,
                                    check=False, timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired as e:
            raise ReportError(f"{name} still ran after {TIMEOUT_S} s; log in {log_path}") from e
    seconds = time.monotonic() - start
    with open(log_path, encoding="utf-8", errors="replace") as log:
        text = log.read()
    if result.returncode != 0:
        sys.stderr.write(text[-4000:])
        raise ReportError(f"{name} failed (exit status {result.returncode}); log in {log_path}")
    if name in PLAIN:
        match = PLAIN[name].search(text)
        if not match:
            raise ReportError(f"{name}: no figure in its output; log in {log_path}")
        return name, seconds, float(match.group(1))
    try:
        with open(json_path, encoding="utf-8") as f:
            return name, seconds, Figures(name, json.load(f, object_pairs_hook=keep_pairs))
    except (OSError, ValueError, KeyError) as e:
        raise ReportError(f"{name}: no figures in its JSON output ({e}); log in {log_path}") from e


def machine(build_dir, commit):
    model = "unknown"
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    memory_kib = 0
    with open("/proc/meminfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory_kib = int(line.split()[1])
    build_type = compiler = "unknown"
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_BUILD_TYPE:"):
                build_type = line.split("=", 1)[1].strip()
            elif line.startswith("CMAKE_CXX_COMPILER:"):
                compiler = line.split("=", 1)[1].strip()
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True,
                             check=False).stdout.splitlines()
    return [
        ("CPU", f"{model}, {os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable)"),
        ("Memory", f"{memory_kib / 1024 / 1024:.1f} GiB"),
        ("Kernel", f"{platform.system()} {platform.release()}"),
        ("Build", f"{build_type}, {version[0] if version else compiler}"),
        ("Commit", commit),
    ]


class Headlines:
    """Figures beside their references, each with its target where there is one."""

    def __init__(self, results):
        self.results = results
        self.rows = []

    def figures(self, bench):
        if bench not in self.results:
            raise ReportError(f"{bench} did not run")
        return self.results[bench]

    def add(self, what, figure, reference=None, ratio=None, target=None):
        """figure, reference: (text, values); ratio: values; target: (text, test of a median)."""
        met = ""
        if target and target[1]:
            met = "yes" if target[1](median(ratio if ratio else figure[1])) else "**no**"
        self.rows.append([
            what,
            f"{spread(figure[1])} {figure[0]}".strip(),
            f"{spread(reference[1])} {reference[0]}" if reference else "",
            spread(ratio) if ratio else "",
            target[0] if target else "",
            met,
        ])

    def field(self, bench, name, field):
        return self.figures(bench).get(name, field)

    def time(self, bench, name):
        figures = self.figures(bench)
        values = figures.get(name, "real_time")
        return figures.units[name], values


def at_most(limit):
    return (f"≤ {number(limit)}", lambda value: value <= limit)


def below(limit, unit=""):
    return (f"< {number(limit)}{unit}", lambda value: value < limit)


def paired(ours, theirs, invert=False):
    """Ratios of paired repetitions: ours over theirs, or theirs over ours."""
    return [(t / o if invert else o / t) for o, t in zip(ours, theirs)]


def headlines(results):
    h = Headlines(results)
    f = h.field
    for n in STARTUP_SIZES:
        name = f"BM_Startup/{n}"
        h.add(f"Start-up, {n:,} pending clients: all files",
              ("s", f("bench_engine", name, "all_files_s")),
              ("s bulk calls + writes", f("bench_engine", name, "floor_s")),
              f("bench_engine", name, "ratio"), at_most(2))
    for n in STARTUP_SIZES:
        name = f"BM_Startup/{n}"
        target = below(150, " MB") if n == 20000 else None
        h.add(f"Start-up, {n:,} pending clients: peak RSS",
              ("MB", f("bench_engine", name, "peak_rss_MB")), target=target)
    for n in (20000, 50000):
        for field, what in (("threads", "threads"), ("fds", "descriptors")):
            h.add(f"Start-up, {n:,} pending clients: {what} then",
                  ("", f("bench_engine", f"BM_Startup/{n}", field)))
    for n in SET_SIZES:
        name = f"BM_SetAt/{n}"
        h.add(f"`update` p50, {n:,} set", ("ms", f("bench_engine", name, "update_p50_ms")),
              ("ms bare calls", f("bench_engine", name, "bare_p50_ms")),
              f("bench_engine", name, "p50_ratio"), at_most(1.3))
        # The daemon's own cost: the same calls made side by side, as the update makes them.
        h.add(f"`update` p50, {n:,} set, against its calls side by side",
              ("ms", f("bench_engine", name, "update_p50_ms")),
              ("ms bare calls side by side", f("bench_engine", name, "bare_ahead_p50_ms")),
              f("bench_engine", name, "p50_ratio_ahead"))
        h.add(f"`update` p99, {n:,} set", ("ms", f("bench_engine", name, "update_p99_ms")),
              ("ms bare calls", f("bench_engine", name, "bare_p99_ms")),
              f("bench_engine", name, "p99_ratio"), at_most(2))
    h.add("`status`, 20,000 set", ("ms", f("bench_engine", "BM_SetAt/20000", "status_ms")),
          target=below(1000, " ms"))
    h.add("Threads, 20,000 set, no control connection",
          ("", f("bench_engine", "BM_SetAt/20000", "threads")), target=below(40))
    h.add("Descriptors, 20,000 set, no control connection",
          ("", f("bench_engine", "BM_SetAt/20000", "fds")), target=below(100))
    for readers, how in ((0, "every read counts"), (1, "boot-readers set")):
        name = f"BM_ReadToReport/clients:2000/boot_readers:{readers}"
        h.add(f"Read to report p99, idle, {how}", ("ms", f("bench_engine", name, "idle_p99_ms")),
              target=below(5, " ms"))
        for p in ("p50", "p99"):
            h.add(f"Read to report {p}, 1,000 clients reading at once, {how}",
                  ("ms", f("bench_engine", name, f"loaded_{p}_ms")))
    unit, few = h.time("bench_logging", "BM_MaskLine/10/1")
    _, many = h.time("bench_logging", "BM_MaskLine/20000/1")
    h.add("Masking a log line with a secret, 20,000 registered", (unit, many),
          (f"{unit} with 10", few), paired(many, few), ("about 1", None))
    for variant, label in enumerate(("json", "gzip", "lz4")):
        for threads in ("", "/threads:8"):
            ours = f("bench_client", f"BM_ServiceClient/{variant}{threads}", "items_per_second")
            bare = f("bench_client", f"BM_BareCurl/{variant}{threads}", "items_per_second")
            h.add(f"JSON-RPC calls, {label}{', 8 threads' if threads else ''}",
                  ("calls/s", ours), ("calls/s bare libcurl", bare), paired(ours, bare, True),
                  at_most(1.3))
    for kind in ("Upload", "Download"):
        curl = f("bench_dav", f"BM_Curl{kind}", "bytes_per_second")
        for ours_name in ("BM_MirtDav", "BM_ServiceClient"):
            ours = f("bench_dav", ours_name + kind, "bytes_per_second")
            h.add(f"WebDAV {kind.lower()} 100 MB, {ours_name[3:]}",
                  ("MB/s", [v / 1e6 for v in ours]), ("MB/s curl", [v / 1e6 for v in curl]),
                  paired(ours, curl, True), at_most(1.2))
    h.add("Update in the manager against its bare calls (p50)",
          ("ms", f("bench_manager", "BM_UpdateRoundTrip/200", "update_p50_ms")),
          ("ms bare", f("bench_manager", "BM_UpdateRoundTrip/200", "bare_p50_ms")),
          f("bench_manager", "BM_UpdateRoundTrip/200", "ratio"))
    ours = f("bench_jinja", "BM_RatioVsJinja2", "cpp_renders_per_s")
    theirs = f("bench_jinja", "BM_RatioVsJinja2", "jinja2_renders_per_s")
    h.add("GRUB menu render against Python Jinja2", ("renders/s", ours),
          ("renders/s Jinja2", theirs), paired(ours, theirs, True),
          ("≤ 0.05 (20x Jinja2)", lambda value: value <= 0.05))
    # The ratios of CPU time come from runs where both take turns in one loop.
    for scheme, what in (("md5_crypt", "MD5 crypt"), ("sha512_crypt", "SHA-512 crypt")):
        unit, ours = h.time("bench_crypt", f"ours/{scheme}")
        _, theirs = h.time("bench_crypt", f"libxcrypt/{scheme}")
        h.add(f"{what} hash", (unit, ours), (f"{unit} libxcrypt", theirs),
              f("bench_crypt", f"crypt_ratio/{scheme}", "ratio"),
              at_most(1.2) if scheme == "sha512_crypt" else None)
    unit, ours = h.time("bench_crypt", "pbkdf2_ours")
    _, theirs = h.time("bench_crypt", "pbkdf2_openssl")
    h.add("PBKDF2-HMAC-SHA512, 10,000 rounds", (unit, ours), (f"{unit} OpenSSL", theirs),
          f("bench_crypt", "pbkdf2_ratio", "ratio"), at_most(1.2))
    for name, what in (("BM_EncodeJsonrpcRequest", "encode"),
                       ("BM_DecodeJsonrpcRequest", "decode")):
        ours = f("bench_messagebus", name, "per_s")
        theirs = f("bench_messagebus", name, "python_per_s")
        h.add(f"Messagebus frame {what} against Python msgpack + lz4", ("/s", ours),
              ("/s Python", theirs), paired(ours, theirs, True))
    h.add("set_rights on 100,000 files against chmod -R + chown -R",
          ("files/s", f("bench_server", "set_rights_vs_chmod_chown", "files_per_s")),
          ("files/s", f("bench_server", "set_rights_vs_chmod_chown", "reference_files_per_s")),
          f("bench_server", "set_rights_vs_chmod_chown", "ratio"))
    instructions = h.figures("bench_jinja_instructions")
    h.add("GRUB menu render, instructions (callgrind)", ("per render", [instructions]))
    return h.rows


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell).replace("|", "\\|") for cell in row) + " |"
              for row in rows]
    return "\n".join(lines)


def bench_tables(results, seconds):
    parts = []
    for bench in sorted(results):
        figures = results[bench]
        parts.append(f"### {bench} ({seconds[bench]:.0f} s)\n")
        if not isinstance(figures, Figures):
            parts.append(f"{number(figures)} instructions per render\n")
            continue
        fields = []
        for name in figures.order:
            for field in figures.values[name]:
                if field != "real_time" and field not in fields:
                    fields.append(field)
        # Few counters as columns; many, most of them empty in each row, listed in one.
        wide = len(fields) > 5
        rows = []
        for name in figures.order:
            values = figures.values[name]
            label = figures.labels.get(name, "")
            row = [f"`{name}`" + (f" ({label})" if label else ""),
                   f"{spread(values['real_time'])} {figures.units[name]}"]
            if wide:
                row.append(", ".join(f"{k} {spread(values[k])}" for k in fields if k in values))
            else:
                row += [spread(values[k]) if k in values else "" for k in fields]
            rows.append(row)
        parts.append(table(["run", "time"] + (["figures"] if wide else fields), rows) + "\n")
    return "\n".join(parts)


def write_data(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        for row in rows:
            f.write(" ".join(str(v) for v in row) + "\n")


def cdf(values):
    """Each value, the fraction at or below it and the fraction at or above it."""
    values = sorted(values)
    n = len(values)
    return [(v, (i + 1) / n, (n - i) / n) for i, v in enumerate(values)]


def latency_plot(work, series, column):
    """The gnuplot plot list of the latency series: one colour per size, bare calls dashed."""
    return ", \\\n     ".join(
        f"'{work}/{name}.dat' using 1:{column} with steps lw 2 lc {1 + i // 2} dt {1 + i % 2} "
        f"title '{title}'" for i, (name, title) in enumerate(series))


def percentile(values, p):
    values = sorted(values)
    return values[round(p * (len(values) - 1))]


def read_samples(samples_dir, name):
    path = os.path.join(samples_dir, name + ".txt")
    try:
        with open(path, encoding="utf-8") as f:
            values = [float(line) for line in f if line.strip()]
    except OSError as e:
        raise ReportError(f"no samples {name}: {e}") from e
    if not values:
        raise ReportError(f"no samples in {path}")
    return values


GNUPLOT_HEAD = """set terminal pngcairo size 960,600 enhanced font 'DejaVu Sans,12'
set key top left box opaque spacing 1.2 width 1
set grid
"""


def plots(results, samples_dir, work, plot_dir):
    engine = results["bench_engine"]

    def stats(name, field):
        values = engine.get(name, field)
        return [median(values), min(values), max(values)]

    startup = [[n] + stats(f"BM_Startup/{n}", "all_files_s") + stats(f"BM_Startup/{n}", "floor_s")
               + stats(f"BM_Startup/{n}", "floor_calls_s") + stats(f"BM_Startup/{n}", "peak_rss_MB")
               for n in STARTUP_SIZES]
    write_data(os.path.join(work, "startup.dat"), startup)
    series, samples = [], []
    for n in SET_SIZES:
        for kind, title in (("update_ms", "update round trip"), ("bare_update_ms", "bare calls")):
            name = f"{kind}_{n}"
            values = read_samples(samples_dir, name)
            write_data(os.path.join(work, name + ".dat"), cdf(values))
            series.append((name, f"{title}, {n:,} set"))
            samples.append(values)
    # The body of the distribution up to a little beyond the slowest p95; the tail panel has all.
    body_end = 1.5 * max(percentile(values, 0.95) for values in samples)
    fastest = min(min(values) for values in samples)
    slowest = max(max(values) for values in samples)
    runs = f"median of {REPETITIONS} runs, bars: min to max"
    script = GNUPLOT_HEAD + f"""
set output '{plot_dir}/startup_time.png'
set title "Start-up: pending clients until every file exists ({runs})"
set xlabel 'pending clients'
set ylabel 'time (s)'
set logscale xy
set xtics ("2k" 2000, "5k" 5000, "10k" 10000, "20k" 20000, "50k" 50000)
set xrange [1500:65000]
plot '{work}/startup.dat' using 1:2:3:4 with yerrorlines lw 2 pt 7 title 'daemon start-up', \\
     '' using 1:5:6:7 with yerrorlines lw 2 pt 5 title 'floor: bulk calls made bare + local writes', \\
     '' using 1:8:9:10 with yerrorlines lw 2 pt 9 dt 2 title 'bulk calls made bare alone'

set output '{plot_dir}/startup_rss.png'
set title "Start-up: daemon peak RSS against pending clients ({runs})"
set ylabel 'peak RSS (MB)'
unset logscale xy
set xrange [0:52000]
set xtics 5000 format "%.0f"
set yrange [0:*]
set arrow from 17000,150 to 23000,150 nohead lw 3 lc rgb 'red'
set label 'target at 20k: < 150 MB' at 23500,150 left textcolor rgb 'red'
plot '{work}/startup.dat' using 1:11:12:13 with yerrorlines lw 2 pt 7 title 'daemon peak RSS (VmHWM)'
unset arrow
unset label

set terminal pngcairo size 1400,600 enhanced font 'DejaVu Sans,12'
set output '{plot_dir}/update_latency.png'
set multiplot layout 1,2 title 'update round trip over the control socket against the bare JSON-RPC calls it needs ({REPETITIONS} runs x 200 each)'
set title 'distribution (CDF) up to 1.5 x the slowest p95; key on the right'
set xlabel 'latency (ms)'
set ylabel 'fraction of calls at or below'
unset logscale xy
set xrange [0:{body_end}]
set yrange [0:1]
set xtics auto
set format x '%g'
unset key
plot """ + latency_plot(work, series, 2) + f"""
set title 'tail: fraction of calls at or above (log)'
set ylabel 'fraction of calls at or above'
set logscale xy
set xrange [{0.8 * fastest}:{1.2 * slowest}]
set xtics (0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000)
set yrange [*:1]
set key bottom left box opaque
set arrow from graph 0, first 0.01 to graph 1, first 0.01 nohead dt 3 lw 2 lc rgb 'gray'
set label 'p99' at graph 0.02, first 0.012
plot """ + latency_plot(work, series, 3) + """
unset multiplot
"""
    script_path = os.path.join(work, "plots.gp")
    with open(script_path, "w", encoding="utf-8") as f:
        f.write(script)
    result = subprocess.run(["gnuplot", script_path], capture_output=True, text=True, check=False)
    if result.returncode != 0 or result.stderr.strip():
        raise ReportError(f"gnuplot: {result.stderr.strip() or result.returncode}")
    names = ["startup_time.png", "startup_rss.png", "update_latency.png"]
    for name in names:
        if not os.path.getsize(os.path.join(plot_dir, name)):
            raise ReportError(f"gnuplot wrote an empty {name}")
    return names


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build_dir = os.path.abspath(sys.argv[1])
    out_dir = os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else HERE
    bin_dir = os.path.join(build_dir, "bin")
    programs = sorted(os.path.join(bin_dir, p) for p in os.listdir(bin_dir)
                      if p.startswith("bench_"))
    if not programs:
        raise ReportError(f"no bench_* programs in {bin_dir}")
    commit = subprocess.run(["git", "-C", HERE, "describe", "--always", "--dirty"],
                            capture_output=True, text=True, check=False).stdout.strip()
    work = tempfile.mkdtemp(prefix="mirt-bench-report.")
    samples_dir = os.path.join(work, "samples")
    os.mkdir(samples_dir)
    load_before = os.getloadavg()
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    results, seconds = {}, {}
    begin = time.monotonic()
    for program in programs:
        name, took, figures = run_bench(program, work, samples_dir)
        results[name], seconds[name] = figures, took
    total = time.monotonic() - begin
    load_after = os.getloadavg()

    rows = headlines(results)
    new_plots = os.path.join(work, "plots")
    os.mkdir(new_plots)
    images = plots(results, samples_dir, work, new_plots)

    loads = (f"load average {load_before[0]:.2f} at the start, {load_after[0]:.2f} at the end")
    text = [
        "# Benchmark report",
        "",
        f"Made by `./run.sh bench` on {started} in {total / 60:.1f} minutes. Every figure is the "
        f"median of {REPETITIONS} runs with their range in brackets (a bench that sets its own "
        "repetitions keeps them; " + ", ".join(sorted(ONE_RUN)) + " run once, each taking its "
        "own median over many cycles); each reference was measured by the same program in the same "
        "run. Timings from a machine that other work may share: see the load averages.",
        "",
        "## Machine",
        "",
        table(["", ""], machine(build_dir, commit) + [("Load", loads)]),
        "",
        "## Figures and their references",
        "",
        "The ratio is the figure over its reference (for rates: the reference over the figure, so "
        "that above 1 is always slower than the reference); *met* compares the median with the "
        "target.",
        "",
        table(["what", "figure", "reference", "ratio", "target", "met"], rows),
        "",
        "## Plots",
        "",
    ]
    text += [f"![{image[:-4]}](plots/{image})\n" for image in images]
    text += ["## Every bench", "", bench_tables(results, seconds)]

    plot_dir = os.path.join(out_dir, "plots")
    if os.path.isdir(plot_dir):
        shutil.rmtree(plot_dir)
    shutil.copytree(new_plots, plot_dir)
    report = os.path.join(out_dir, "REPORT.md")
    with open(report + ".new", "w", encoding="utf-8") as f:
        f.write("\n".join(text))
    os.replace(report + ".new", report)
    shutil.rmtree(work)
    print(f"wrote {report} and {len(images)} plots in {plot_dir} ({total / 60:.1f} minutes)")


if __name__ == "__main__":
    try:
        main()
    except ReportError as e:
        sys.exit(f"report.py: {e}; no report written")
