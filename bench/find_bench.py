# SPDX-License-Identifier: MIT
"""scripts/bench --find: how long "Find sensor" takes, beside the least the line allows and
beside the same search written as a shell loop of mbpoll calls, in one run.

The floor of a run of tries is the sum, over the tries, of the read request's time on the
wire (8 bytes of 10 bits) plus the allowance: what a try costs when nobody answers.
"""
import json
import math
import subprocess
import time

RATES = [9600, 19200, 4800, 2400, 1200]  # the port's 9600 first, then the likeliest
LAST_ADDRESS = 247
LAST_LOW_ADDRESS = 16  # tried at every rate before the rest


def log(*parts):
    import sys
    print(*parts, file=sys.stderr, flush=True)


class Sensor:
    def __init__(self, sim, *options):
        self.proc = subprocess.Popen([sim, *options], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        while line and not line.startswith("Port: "):
            line = self.proc.stdout.readline()
        self.device = line.split(" ", 1)[1].strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def try_floor_s(baud, allowance_ms):
    return 80.0 / baud + allowance_ms / 1000.0


def ours(finder, device, allowance_ms):
    out = subprocess.run([finder, "--port", device, "--allowance", str(allowance_ms)],
                         check=True, capture_output=True, text=True, timeout=600).stdout
    return json.loads(out)


MBPOLL_LOOP = r"""
# The same search as "Find sensor", one mbpoll call a try, in the same order.
dev=$1; rates="9600 19200 4800 2400 1200"
timeout_for() { if [ -n "$fixed" ]; then echo "$fixed"; else case $1 in %s esac; fi; }
try() {
    mbpoll -m rtu -a "$1" -b "$2" -P none -t 4 -r 1 -c 2 -1 -o "$(timeout_for "$2")" "$dev" \
        >/dev/null 2>&1 && { echo "$1 $2"; exit 0; }
}
for b in $rates; do try 1 "$b"; done
for b in $rates; do for a in $(seq 2 %d); do try "$a" "$b"; done; done
for b in $rates; do for a in $(seq %d %d); do try "$a" "$b"; done; done
exit 1
"""


def mbpoll_loop(device, allowance_ms, fixed=None):
    """Seconds the loop took and what it found ("247 1200"), or None."""
    # mbpoll's time-out runs in steps of 10 ms from 0.01 s: the search's own wait, rounded up.
    cases = " ".join("%d) echo %.2f ;;" % (b, max(0.01, math.ceil(
        try_floor_s(b, allowance_ms) * 100 - 1e-9) / 100)) for b in RATES)
    script = MBPOLL_LOOP % (cases, LAST_LOW_ADDRESS, LAST_LOW_ADDRESS + 1, LAST_ADDRESS)
    env = {"PATH": "/usr/bin:/bin", "fixed": fixed or ""}
    start = time.monotonic()
    done = subprocess.run(["bash", "-c", script, "mbpoll-loop", device], env=env,
                          capture_output=True, text=True, timeout=1800)
    took = time.monotonic() - start
    return took, done.stdout.strip() or None


def found_at(args, address, baud, turnaround):
    """The search against the sensor at address and baud: its hit, or an error."""
    sensor = Sensor(args.sim, "--address", str(address), "--baud", str(baud),
                    "--turnaround", turnaround)
    try:
        found = ours(args.finder, sensor.device, args.find_allowance)
    finally:
        sensor.stop()
    if not found["hits"]:
        raise SystemExit("bench --find: the search did not find the sensor at %d, %d baud"
                         % (address, baud))
    return found["hits"][0]


def run(args):
    allowance = args.find_allowance
    turnaround = str(args.find_turnaround)
    rows = []

    # The low addresses, where benches number their sensors: the last of them at each rate.
    for address, baud in [(LAST_LOW_ADDRESS, b) for b in RATES] + [(9, 4800)]:
        log("bench --find: the sensor at address %d, %d baud" % (address, baud))
        hit = found_at(args, address, baud, turnaround)
        rows.append(("%d at %d baud: found after (try %d)" % (address, baud, hit["try"]),
                     hit["after_ms"] / 1000, hit["floor_before_ms"] / 1000,
                     "≤ 1.2× floor of the tries before"))
    if args.find_no_mbpoll:
        sweep_rows(args, rows, turnaround)
        return print_rows(rows, allowance, turnaround)

    log("bench --find: the sensor at address 247, 1200 baud (%s ms turnaround), %d ms allowance"
        % (turnaround, allowance))
    sensor = Sensor(args.sim, "--address", "247", "--baud", "1200", "--turnaround", turnaround)
    try:
        found = ours(args.finder, sensor.device, allowance)
        hit = found["hits"][0] if found["hits"] else None
        log("bench --find: the same search as a loop of mbpoll calls")
        loop_s, loop_found = mbpoll_loop(sensor.device, allowance)
        log("bench --find: the loop again at mbpoll's shortest time-out, 0.01 s")
        short_s, short_found = mbpoll_loop(sensor.device, allowance, fixed="0.01")
    finally:
        sensor.stop()
    if hit is None:
        raise SystemExit("bench --find: the search did not find the sensor at 247, 1200 baud")
    floor_s = hit["floor_before_ms"] / 1000
    # The hit's own try is answered, so it costs less than its floor: the floor up to it.
    rows.append(("247 at 1200 baud: found after (try %d)" % hit["try"],
                 hit["after_ms"] / 1000, floor_s, "≤ 1.2× floor of the tries before"))
    rows.append(("  the same search as a loop of mbpoll calls", loop_s, floor_s,
                 "found" if loop_found == "247 1200" else "NOT FOUND"))
    # At 0.01 s it gives up before a sensor at 1200 baud can answer: it goes through every try.
    rows.append(("  the loop at mbpoll's shortest time-out (0.01 s)",
                 short_s, None, "found" if short_found == "247 1200"
                 else "not found: all %d tries made" % found["tries"]))

    sweep_rows(args, rows, turnaround)
    print_rows(rows, allowance, turnaround)


def sweep_rows(args, rows, turnaround):
    log("bench --find: the sensor at address 1, 2400 baud (its rate forgotten)")
    fh = found_at(args, 1, 2400, turnaround)
    rows.append(("1 at 2400 baud: found after (try %d)" % fh["try"], fh["after_ms"] / 1000,
                 fh["floor_before_ms"] / 1000, "< 1 s"))

    log("bench --find: the whole sweep, nobody answering")
    sensor = Sensor(args.sim, "--no-reply", "--turnaround", turnaround)
    try:
        sweep = ours(args.finder, sensor.device, args.find_allowance)
    finally:
        sensor.stop()
    rows.append(("whole sweep, %d tries, nobody answering" % sweep["sent"],
                 sweep["took_ms"] / 1000, sweep["floor_all_ms"] / 1000, "≤ 1.2× floor"))


def print_rows(rows, allowance, turnaround):
    print()
    print("Find sensor, %d ms allowance, virtual sensor with %s ms turnaround" % (
        allowance, turnaround))
    print("| %-50s | %9s | %9s | %7s | %s |" % ("Figure", "time", "floor", "ratio", "goal"))
    print("|%s|%s|%s|%s|%s|" % ("-" * 52, "-" * 11, "-" * 11, "-" * 9, "-" * 34))
    for name, took, floor, goal in rows:
        if floor is None:
            print("| %-50s | %7.2f s | %9s | %7s | %s |" % (name, took, "–", "–", goal))
        else:
            print("| %-50s | %7.2f s | %7.2f s | %6.3f× | %s |" % (name, took, floor,
                                                                 took / floor, goal))
