"""Run folders of real runs for the tests of the report and the comparison:
scripts/run-pair.sh with the built programs (KELTCP_BUILD_DIR), on the
protocol's fixed ports (the tests that use this hold the ports' lock)."""

import os
import subprocess

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RUN_PAIR = os.path.join(ROOT, "scripts", "run-pair.sh")
SUMMARY = os.environ.get("KELTCP_SUMMARY", os.path.join(ROOT, "tools", "keltcp-summary"))


def build_dir():
    return os.environ.get("KELTCP_BUILD_DIR", os.path.join(ROOT, "build"))


def make_run(out, lines, *options):
    """Runs the pair over `lines` (bytes) into the folder `out`; returns
    (exit status, standard output, standard error) of run-pair.sh."""
    p = subprocess.run(["bash", RUN_PAIR, "--out", out, "--build", build_dir(), "--limit", "120", *options],
                       input=lines, capture_output=True, timeout=200)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def summary(*args):
    p = subprocess.run(["python3", SUMMARY, *args], capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def with_timeline(folder):
    """Whether the report page of the run folder has a timeline: the run
    has the client's event log, and the package reads event logs."""
    package = os.path.join(ROOT, "tools", "keltcp_summary")
    return (os.path.isfile(os.path.join(folder, "client.ndjson"))
            and all(os.path.isfile(os.path.join(package, m)) for m in ("events.py", "timeplot.py")))


def numbered_lines(count, prefix="ligne"):
    return "".join(f"{prefix} {i}\n" for i in range(1, count + 1)).encode()
