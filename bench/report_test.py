"""bench/report.py against stand-in bench programs that write the JSON Google Benchmark writes:
a report is never written with a bench failed or a figure missing, and figures are read as the
library lays them out (a counter may share its name with a key of the run).

Run with /usr/bin/python3 from the checkout.
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import report  # noqa: E402


def run(name, counters=None, **keys):
    """One run as the JSON reporter lays it out: its keys, the time unit, then the counters."""
    pairs = [("name", name), ("run_name", name), ("run_type", "iteration"), ("repetitions", 3),
             ("threads", 1), ("iterations", 1), ("real_time", 2.0), ("cpu_time", 1.0)]
    pairs += list(keys.items()) + [("time_unit", "ms")] + list((counters or {}).items())
    return pairs


def document(*runs):
    """The JSON text of a bench's output, keeping duplicate keys as the library writes them."""
    body = ",\n".join("{" + ", ".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in r) + "}"
                      for r in runs)
    return '{"context": {}, "benchmarks": [\n' + body + "\n]}"


def figures(*runs):
    return report.Figures("bench_x", json.loads(document(*runs),
                                                object_pairs_hook=report.keep_pairs))


class ReadingFigures(unittest.TestCase):
    def test_a_counter_named_like_a_key_of_the_run(self):
        f = figures(run("BM_Startup/2000/iterations:1", {"threads": 11, "fds": 21}))
        self.assertEqual(f.get("BM_Startup/2000", "threads"), [11.0])
        self.assertEqual(f.get("BM_Startup/2000", "fds"), [21.0])
        # The run's own keys are no figures: its thread count, iterations, repetitions.
        self.assertEqual(set(f.values["BM_Startup/2000"]), {"real_time", "threads", "fds"})
        self.assertEqual(set(figures(run("BM_A", {"v": 1})).values["BM_A"]), {"real_time", "v"})

    def test_repetitions_and_names(self):
        cases = [
            # run names as the library writes them, and the name the report looks up
            ("BM_SetAt/20000/iterations:1", "BM_SetAt/20000"),
            ("BM_BareCurl/0/min_time:1.000/real_time/threads:8", "BM_BareCurl/0/threads:8"),
            ("set_rights_vs_chmod_chown/iterations:5/real_time", "set_rights_vs_chmod_chown"),
            ("BM_MirtDavUpload/iterations:3/manual_time", "BM_MirtDavUpload"),
            ("BM_MaskLine/20000/1", "BM_MaskLine/20000/1"),
        ]
        for run_name, short in cases:
            with self.subTest(run_name):
                f = figures(*(run(run_name, {"v": v}, repetition_index=i)
                              for i, v in enumerate((3, 1, 2))))
                self.assertEqual(f.get(short, "v"), [3.0, 1.0, 2.0])
                self.assertEqual(report.spread(f.get(short, "v")), "2 (1–3)")

    def test_aggregates_only(self):
        runs = [run("BM_DaemonCall/9/20000/repeats:3", {"bytes/call": b}, aggregate_name=kind)
                for kind, b in (("mean", 5), ("median", 4), ("stddev", 1), ("min", 3),
                                ("max", 9))]
        for r in runs:
            r[2] = ("run_type", "aggregate")
        self.assertEqual(figures(*runs).get("BM_DaemonCall/9/20000", "bytes/call"), [3, 4, 9])

    def test_aggregates_beside_the_repetitions_are_left_out(self):
        runs = [run("BM_A", {"v": v}) for v in (1, 2, 3)]
        mean = run("BM_A", {"v": 100}, aggregate_name="mean")
        mean[2] = ("run_type", "aggregate")
        self.assertEqual(figures(*runs, mean).get("BM_A", "v"), [1, 2, 3])

    def test_missing_and_failed(self):
        with self.assertRaisesRegex(report.ReportError, "no figure p99_ms of BM_A"):
            figures(run("BM_A", {"p50_ms": 1})).get("BM_A", "p99_ms")
        failed = run("BM_A", error_occurred=True, error_message="the daemon did not start")
        with self.assertRaisesRegex(report.ReportError, "BM_A: the daemon did not start"):
            figures(failed)


class NoReportUnlessComplete(unittest.TestCase):
    """The whole program over a build directory of stand-in benches."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.bin = os.path.join(self.dir.name, "build", "bin")
        self.out = os.path.join(self.dir.name, "out")
        os.makedirs(self.bin)
        os.makedirs(os.path.join(self.out, "plots"))
        with open(os.path.join(self.dir.name, "build", "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_BUILD_TYPE:STRING=Release\nCMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++\n")
        for name in ("REPORT.md", "plots/startup_time.png"):
            with open(os.path.join(self.out, name), "w") as f:
                f.write("the last report")

    def tearDown(self):
        self.dir.cleanup()

    def bench(self, name, text, status=0):
        """A program that writes TEXT where --benchmark_out= says and exits with STATUS."""
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(f"""\
                #!/usr/bin/python3
                import sys
                for arg in sys.argv[1:]:
                    if arg.startswith("--benchmark_out="):
                        with open(arg.split("=", 1)[1], "w") as f:
                            f.write({text!r})
                print("a line of output")
                sys.exit({status})
                """))
        os.chmod(path, 0o755)

    def report(self):
        return subprocess.run(
            ["/usr/bin/python3", os.path.join(HERE, "report.py"), os.path.dirname(self.bin),
             self.out], capture_output=True, text=True, check=False, timeout=60)

    def assert_last_report_kept(self, result, message):
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(message, result.stderr)
        self.assertIn("no report written", result.stderr)
        for name in ("REPORT.md", "plots/startup_time.png"):
            with open(os.path.join(self.out, name)) as f:
                self.assertEqual(f.read(), "the last report")

    def test_a_bench_that_fails(self):
        self.bench("bench_a", document(run("BM_A")))
        self.bench("bench_b", document(run("BM_B")), status=1)
        self.assert_last_report_kept(self.report(), "bench_b failed (exit status 1)")

    def test_a_run_with_an_error(self):
        self.bench("bench_a", document(run("BM_A", error_occurred=True, error_message="no file")))
        self.assert_last_report_kept(self.report(), "bench_a: BM_A: no file")

    def test_a_bench_that_did_not_run(self):
        self.bench("bench_a", document(run("BM_A")))
        self.assert_last_report_kept(self.report(), "bench_engine did not run")

    def test_a_bench_without_its_output(self):
        self.bench("bench_a", "{\"context\": {}")
        self.assert_last_report_kept(self.report(), "bench_a: no figures in its JSON output")

    def test_a_plain_program_without_its_figure(self):
        self.bench("bench_jinja_instructions", "", status=0)
        self.assert_last_report_kept(self.report(), "bench_jinja_instructions: no figure")


if __name__ == "__main__":
    unittest.main()
