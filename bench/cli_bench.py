# SPDX-License-Identifier: MIT
"""scripts/bench --cli: th-sensor-cli beside mbpoll, in one run, against th-sensor-sim.

- A one-shot read at 9600 baud from a sensor with a 10 ms turnaround, exec to exit: wall time
  and CPU, medians of alternating runs. The floor is what the line takes: the request's 8.3 ms,
  the turnaround, the reply's 9.4 ms; the open is on top.
- A sensor answering after 300 ms, read once by both: exit status and round trip.
- `read --address 1-5` against five virtual sensors on one line for 60 s: rhythm and drift per
  address, from the request arrival times at the sensor (its monotonic clock); then for 20 s
  with every reply in three pieces 16 ms apart, as a USB adapter hands them over.
"""
import os
import statistics
import subprocess
import sys
import threading
import time

RUNS = 11


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


class Line:
    """A th-sensor-sim, with the arrival of each read request's last byte, per address."""

    def __init__(self, sim, *options):
        self.proc = subprocess.Popen([sim, "--verbose", "--monotonic", *options],
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline()
        while line and not line.startswith("Port: "):
            line = self.proc.stdout.readline()
        self.device = line.split(" ", 1)[1].strip()
        self.requests = {}  # address -> [s]
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.proc.stdout:
            parts = line.split(" ", 2)
            if len(parts) < 3 or parts[1] != "rx":
                continue
            data = parts[2].split()
            if len(data) == 8 and data[1:6] == ["03", "00", "00", "00", "02"]:
                self.requests.setdefault(int(data[0], 16), []).append(float(parts[0]))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def one_shot(argv):
    """Wall time and CPU from exec to exit, ms, and the exit status."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.monotonic() - t0) * 1000
    out = proc.stdout.read().decode(errors="replace")
    proc.stdout.close()
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, proc.returncode, out


def mbpoll_argv(device, timeout_s=None):
    argv = ["mbpoll", "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-t", "4", "-r", "1",
            "-c", "2", "-1"]
    if timeout_s is not None:
        argv += ["-o", str(timeout_s)]
    return argv + [device]


def alternate(argvs, runs):
    """Each command in turn, `runs` times: the medians of wall time and CPU, the statuses."""
    results = [[] for _ in argvs]
    for _ in range(runs):
        for i, argv in enumerate(argvs):
            results[i].append(one_shot(argv))
            time.sleep(0.05)  # the line quiet before the next opens it
    return [(statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs),
             sorted(set(r[2] for r in rs)), rs[-1][3]) for rs in results]


def rhythm(stamps, interval_s=1.0):
    intervals = [(b - a) * 1000 for a, b in zip(stamps, stamps[1:])]
    errors = [abs(i - interval_s * 1000) for i in intervals]
    drift = (stamps[-1] - stamps[0]) * 1000 - (len(stamps) - 1) * interval_s * 1000
    return statistics.median(errors), max(errors), drift


def run(args):
    cli, sim = args.cli, args.sim
    rows = []

    log("bench: one-shot read at 9600 baud, 10 ms turnaround, %d runs each" % RUNS)
    line = Line(sim, "--turnaround", "10")
    try:
        ours, theirs = alternate([[cli, "read", "-p", line.device], mbpoll_argv(line.device)],
                                 RUNS)
    finally:
        line.stop()
    floor = 80 / 9600 * 1000 + 10 + 90 / 9600 * 1000
    rows.append(("One-shot read, exec to exit: wall, median of %d" % RUNS,
                 "%.1f ms" % ours[0], "%.1f ms" % theirs[0],
                 "<= mbpoll's; the line's floor %.1f ms plus the open" % floor))
    rows.append(("One-shot read, exec to exit: CPU, median of %d" % RUNS,
                 "%.1f ms" % ours[1], "%.1f ms" % theirs[1], "recorded"))
    rows.append(("One-shot read: exit statuses", ours[2], theirs[2], "[0]"))

    log("bench: a sensor answering after 300 ms, read once by each")
    line = Line(sim, "--turnaround", "0", "--late", "300")
    try:
        ours, theirs = alternate([[cli, "read", "-p", line.device, "-f", "csv"],
                                  mbpoll_argv(line.device)], 3)
    finally:
        line.stop()
    trip = ours[3].splitlines()[-1].split(",")[5] if ours[3].count("\n") >= 2 else "-"
    rows.append(("Sensor after 300 ms: exit statuses (3 runs)", ours[2], theirs[2], "[0] both"))
    rows.append(("Sensor after 300 ms: wall, median of 3", "%.0f ms" % ours[0],
                 "%.0f ms" % theirs[0], "-"))
    rows.append(("Sensor after 300 ms: round trip of the last", "%s ms" % trip, "-",
                 "300-330 ms"))

    seconds = args.cli_seconds
    log("bench: read --address 1-5 against five sensors on one line for %d s" % seconds)
    line = Line(sim, "--turnaround", "10", *sum((["--also", str(a)] for a in range(2, 6)), []))
    try:
        proc = subprocess.run([cli, "read", "-p", line.device, "-a", "1-5", "-c", str(seconds),
                               "-f", "csv"], capture_output=True, text=True,
                              timeout=seconds + 30)
        time.sleep(0.2)
    finally:
        line.stop()
    lines = proc.stdout.splitlines()[1:]
    answered = sum(1 for text in lines if ",answered," in text)
    rows.append(("Five sensors, %d s: lines, answered, exit status" % seconds,
                 "%d, %d, %d" % (len(lines), answered, proc.returncode), "-",
                 "%d, %d, 0" % (5 * seconds, 5 * seconds)))
    for text in lines:
        if ",answered," not in text:
            log("bench: not answered:", text)
    for text in proc.stderr.splitlines():
        if "bytes" in text:
            log("bench:", text)
    for address in range(1, 6):
        stamps = line.requests.get(address, [])
        if len(stamps) < 2:
            rows.append(("Address %d: rhythm" % address, "no requests", "-", "-"))
            continue
        med, mx, drift = rhythm(stamps)
        rows.append(("Address %d: |interval - 1000 ms| median / max, drift over %d" % (
            address, len(stamps)), "%.2f / %.2f ms, %.2f ms" % (med, mx, drift), "-",
            "as the window's"))
    first = [line.requests[a][0] for a in range(1, 6) if line.requests.get(a)]
    if len(first) == 5:
        rows.append(("Five sensors: address 1 to 5 within a round (first round)",
                     "%.1f ms" % ((first[-1] - first[0]) * 1000), "-", "-"))

    pieces_seconds = min(seconds, 20)
    log("bench: the same with replies in 3 pieces 16 ms apart, as a USB adapter's, for %d s"
        % pieces_seconds)
    line = Line(sim, "--turnaround", "10", "--pieces", "3", "--piece-gap", "16",
                *sum((["--also", str(a)] for a in range(2, 6)), []))
    try:
        proc = subprocess.run([cli, "read", "-p", line.device, "-a", "1-5", "-c",
                               str(pieces_seconds), "-f", "csv"], capture_output=True, text=True,
                              timeout=pieces_seconds + 30)
    finally:
        line.stop()
    lines = proc.stdout.splitlines()[1:]
    answered = sum(1 for text in lines if ",answered," in text)
    rows.append(("Five sensors in pieces, %d s: lines, answered, exit status" % pieces_seconds,
                 "%d, %d, %d" % (len(lines), answered, proc.returncode), "-",
                 "%d, %d, 0" % (5 * pieces_seconds, 5 * pieces_seconds)))

    header = ("Figure", "th-sensor-cli", "mbpoll", "goal")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(4)]
    print("th-sensor-cli beside mbpoll (bench/cli_bench.py):")
    for row in [header] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
