#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""th-sensor-cli as a bench script uses it, against th-sensor-sim in its own process:
configure a sensor and verify it, read it at its new address and rate in every format, and
parse what came out with Python's own CSV and JSON readers, in a region with a decimal comma.

    cli_shell.py --cli th-sensor-cli --sim th-sensor-sim
"""
import argparse
import csv
import io
import json
import os
import pty
import shutil
import subprocess
import sys
import threading

ENV = dict(os.environ, LC_ALL="de_DE.UTF-8")
FAILURES = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        FAILURES.append(what)


def run(cli, *args):
    done = subprocess.run([cli, *args], capture_output=True, text=True, env=ENV, timeout=30)
    return done.returncode, done.stdout, done.stderr


def start_sim(sim, *options):
    """th-sensor-sim in its own process; its device is in .port."""
    proc = subprocess.Popen([sim, *options], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    while line and not line.startswith("Port: "):
        line = proc.stdout.readline()
    proc.port = line.split(" ", 1)[1].strip()
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    return proc


def stop_sim(proc):
    proc.terminate()
    proc.wait(timeout=5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim", required=True)
    args = parser.parse_args()

    sim = subprocess.Popen([args.sim, "--temperature", "-3.5", "--humidity", "41"],
                           stdout=subprocess.PIPE, text=True, bufsize=1)
    messages = []
    try:
        line = sim.stdout.readline()
        while line and not line.startswith("Port: "):
            line = sim.stdout.readline()
        port = line.split(" ", 1)[1].strip()
        threading.Thread(target=lambda: messages.extend(sim.stdout), daemon=True).start()

        rc, out, err = run(args.cli, "configure", "--port", port, "--address", "1",
                           "--new-address", "9", "--new-baud", "4800", "--verify")
        check(rc == 0, "configure --verify exits 0 (%d: %s)" % (rc, err.strip()))
        check(out.startswith("configured address 1 to 9 at 4800 baud: ")
              and "\nverified at 4800 baud: " in out, "configure says what it did: %r" % out)

        rc, out, err = run(args.cli, "read", "--port", port, "--baud", "4800", "--address", "9",
                           "--count", "3", "--format", "json")
        lines = out.splitlines()
        check(rc == 0 and len(lines) == 3, "read --count 3 --format json: 3 lines, exit 0")
        objects = [json.loads(text) for text in lines]
        check(all(o["address"] == 9 and o["temperature"] == -3.5 and o["humidity"] == 41
                  and o["outcome"] == "answered" for o in objects),
              "each line a JSON object with the reading as numbers: %r" % objects[:1])
        check(err == "th-sensor-cli: 3 requests, 0 failed\n", "a summary on stderr: %r" % err)

        rc, out, err = run(args.cli, "read", "--port", port, "--baud", "4800", "--address",
                           "10", "--count", "3", "--format", "json")
        check(rc == 1, "the same at address 10 exits 1 (%d)" % rc)
        check("no reply within 500 ms" in err, "with 'no reply within 500 ms' on stderr")
        check([json.loads(t)["outcome"] for t in out.splitlines()] == ["no-reply"] * 3,
              "and three no-reply lines on stdout")

        rc, out, err = run(args.cli, "read", "--port", port, "--baud", "4800", "--address", "9",
                           "--count", "2", "--format", "csv")
        rows = list(csv.DictReader(io.StringIO(out)))
        check(rc == 0 and len(rows) == 2, "read --format csv: a header and 2 rows, exit 0")
        check(all(r["address"] == "9" and r["temperature"] == "-3.5" and r["humidity"] == "41.0"
                  and r["outcome"] == "answered"
                  and r["reason"] == "round trip %s ms" % r["round_trip_ms"]
                  for r in rows), "CSV fields read back: %r" % rows[:1])
        rc, out, err = run(args.cli, "read", "-p", port, "-b", "4800", "-a", "9", "-f", "json")
        check(rc == 0 and sorted(json.loads(out)) == sorted(rows[0]),
              "JSON carries the CSV's fields under the same names: %r" % out)

        if shutil.which("jq"):
            shell = subprocess.run(
                "%s read --port %s --baud 4800 --address 9 --format json | jq .temperature"
                % (args.cli, port), shell=True, capture_output=True, text=True, env=ENV)
            check(shell.stdout == "-3.5\n", "| jq .temperature prints -3.5: %r" % shell.stdout)

        # A sensor that answers after 300 ms, read as a bench reads it.
        slow = start_sim(args.sim, "--late", "300", "--turnaround", "0")
        try:
            rc, out, err = run(args.cli, "read", "-p", slow.port, "-c", "3", "-f", "json")
        finally:
            stop_sim(slow)
        objects = [json.loads(text) for text in out.splitlines()]
        check(rc == 0 and len(objects) == 3
              and all(o["outcome"] == "answered" and 300 <= o["round_trip_ms"] <= 330
                      for o in objects),
              "a sensor answering after 300 ms: 3 lines answered in 300-330 ms, exit 0: %r %r"
              % ([o.get("round_trip_ms") for o in objects], err))

        rc, out, err = run(args.cli, "configure", "-p", port, "-b", "4800", "-a", "9",
                           "--new-address", "0", "--new-baud", "9600")
        check(rc == 2 and out == "" and "--new-address takes 1 to 247" in err,
              "--new-address 0 is a usage error: %d %r" % (rc, err))

        # A device at the old place that ignores the configuration frame.
        stubborn = start_sim(args.sim, "--address", "5", "--also", "1")
        try:
            rc, out, err = run(args.cli, "configure", "-p", stubborn.port, "-a", "1",
                               "--new-address", "7", "--new-baud", "19200", "--verify")
        finally:
            stop_sim(stubborn)
        check(rc == 7 and "not answering at address 7, 19200 baud (no reply within 500 ms); "
              "still answering at address 1, 9600 baud: it did not take the change" in err,
              "configure --verify: it did not take the change, exit 7: %d %r" % (rc, err))

        # A reason with a comma in it, quoted, read back whole.
        bad = subprocess.Popen([args.sim, "--bad-crc"], stdout=subprocess.PIPE, text=True)
        try:
            line = bad.stdout.readline()
            while line and not line.startswith("Port: "):
                line = bad.stdout.readline()
            rc, out, err = run(args.cli, "read", "--port", line.split(" ", 1)[1].strip(),
                               "--format", "csv")
        finally:
            bad.terminate()
            bad.wait(timeout=5)
        rows = list(csv.DictReader(io.StringIO(out)))
        check(rc == 1 and len(rows) == 1 and rows[0]["outcome"] == "rejected"
              and rows[0]["temperature"] == ""
              and rows[0]["reason"].startswith("wrong CRC: received ")
              and ", computed " in rows[0]["reason"], "a bad CRC's row read back: %r" % rows)
        # find, with its progress on a terminal, read as it comes.
        finder_sim = subprocess.Popen([args.sim, "--baud", "2400"], stdout=subprocess.PIPE,
                                      text=True)
        try:
            line = finder_sim.stdout.readline()
            while line and not line.startswith("Port: "):
                line = finder_sim.stdout.readline()
            master, slave = pty.openpty()
            shown = []

            def drain():
                while True:
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:  # the terminal's other end is closed: all read
                        return
                    if not chunk:
                        return
                    shown.append(chunk)
            reader = threading.Thread(target=drain, daemon=True)
            reader.start()
            proc = subprocess.Popen([args.cli, "find", "--port", line.split(" ", 1)[1].strip()],
                                    stdout=subprocess.PIPE, stderr=slave, text=True, env=ENV)
            os.close(slave)
            out = proc.communicate(timeout=30)[0]
            reader.join(5)
            os.close(master)
        finally:
            finder_sim.terminate()
            finder_sim.wait(timeout=5)
        text = b"".join(shown).decode()
        check(proc.returncode == 0 and out.startswith("address 1 at 2400 baud: "),
              "find finds the sensor at 2400 baud: %r" % out)
        check("\rtrying address 1 at 9600 baud · 1 of 1235 · " in text
              and "\rtrying address 1 at 2400 baud · 4 of 1235 · " in text,
              "its progress on the terminal: %r" % text[:160])
        check(text.endswith("\r\x1b[K"), "wiped before it leaves: %r" % text[-40:])
    finally:
        sim.terminate()
        sim.wait(timeout=5)
    check(any("address 1 -> 9, baud 9600 -> 4800" in m for m in messages),
          "the sensor took address 9 and 4800 baud")
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
