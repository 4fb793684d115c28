"""The table of a run, its header, and the dated results files it is kept
in under bench/results/."""

import contextlib
import datetime
import json
import os
import re
import subprocess

from harness import BENCH_DIR
from harness.procs import load_average, machine

RESULTS_DIR = os.path.join(BENCH_DIR, "results")


def format_value(unit, value):
    if value is None:
        return "–"
    if unit == "cpu":
        return f"{value[0]:.0f} / {value[1]:.0f}"
    if unit == "rps":
        return f"{value:,.0f}"
    if unit in ("ms", "us"):
        return f"{value:.3f}" if value < 10 else f"{value:.1f}"
    if unit == "ratio":
        return f"{value:.2f}"
    return f"{value:,.0f}"


def table(results, names, comparisons=()):
    """One row per measurement: every server's median, then each comparison
    (heading, server, anchors): the median over the rounds of the server's
    sample over the best of the anchors' in the same round."""
    lines = ["| " + " | ".join(["measurement", *names, *(c[0] for c in comparisons)]) + " |",
             "|---|" + "---:|" * (len(names) + len(comparisons))]
    for key in results.keys():
        unit = results.units[key]
        cells = [format_value(unit, results.median(key, n)) for n in names]
        for _, server, anchors in comparisons:
            value = results.ratio(key, server, anchors)
            cells.append("–" if value is None else f"{value:.2f}")
        lines.append(f"| {key} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    text = (out.stdout + out.stderr).strip().splitlines()
    return text[0] if text else "?"


def build_flavour(binary):
    """The CMake build type and sanitizers of the build the binary sits in:
    only a Release build without sanitizers says anything about speed."""
    cache = os.path.join(os.path.dirname(binary), "CMakeCache.txt")
    values = {}
    with contextlib.suppress(OSError):
        with open(cache) as f:
            for line in f:
                m = re.match(r"^(CMAKE_BUILD_TYPE|SANITIZE):\w+=(.*)$", line.strip())
                if m:
                    values[m.group(1)] = m.group(2)
    if not os.path.exists(cache):
        build_type = "unknown build type"
    else:
        # CMakeLists.txt makes an empty build type Release.
        build_type = values.get("CMAKE_BUILD_TYPE") or "Release"
    return build_type + (f", sanitizers {values['SANITIZE']}" if values.get("SANITIZE") else "")



class Machine:
    """The machine a run is on, and its load before and after."""

    def __init__(self):
        self.facts = machine()
        self.load_before = load_average()
        self.load_after = None

    def finish(self):
        self.load_after = load_average()

    def line(self):
        f = self.facts
        return (f"{f['cores']} cores ({f['usable cores']} usable), {f['processor']}, "
                f"{f['memory MiB'] / 1024:.0f} GiB, {f['kernel']}; load average "
                f"{self.load_before} before, {self.load_after or '?'} after")

    def as_dict(self):
        return dict(self.facts, **{"load before": self.load_before, "load after": self.load_after})


def results_stem(kind, when=None):
    """The name a run's files share: its local date and time, then what it
    measured, e.g. 2027-01-03-0412-bench."""
    when = when or datetime.datetime.now().astimezone()
    return f"{when:%Y-%m-%d-%H%M}-{kind}"


def keep_results(kind, report, data, directory=RESULTS_DIR):
    """Writes the report (Markdown) and the data (JSON) as dated files in
    `directory`; returns the Markdown file's path."""
    os.makedirs(directory, exist_ok=True)
    stem = os.path.join(directory, results_stem(kind))
    with open(stem + ".md", "w") as f:
        f.write(report + "\n")
    with open(stem + ".json", "w") as f:
        json.dump(data, f, indent=1)
    return stem + ".md"
