#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The pictures the README and the manual pages show, taken from the built program.

Each picture is a scripted state of the real window against th-sensor-sim, under an X server
and a D-Bus session (scripts/pictures runs it so). PICTURES says which code each one shows, and
docs/pictures.sums what that code was when each was taken; tests/pictures_current.py holds the
README's pictures to it.

  pictures.py --app th-sensor-test --sim th-sensor-sim --out docs [NAME.png ...]
"""
import argparse
import hashlib
import os
import subprocess
import sys
import time

# The code a picture shows: its pathspecs, as git takes them.
MAIN_WINDOW = ("src/ui", "src/platform/widgets", ":(exclude)src/ui/TrafficWindow.*",
               ":(exclude)src/ui/Chart*")
TRAFFIC_WINDOW = ("src/ui/TrafficWindow.h", "src/ui/TrafficWindow.cpp", "src/comm/TrafficLog.h",
                  "src/comm/TrafficLog.cpp")
CHART_WINDOW = ("src/ui/ChartWindow.h", "src/ui/ChartWindow.cpp", "src/ui/ChartView.h",
                "src/ui/ChartView.cpp", "src/comm/RunRecord.h", "src/comm/RunRecord.cpp")
EVERY_WINDOW = ("src/ui", "src/platform/widgets", "src/comm/TrafficLog.cpp",
                "src/comm/RunRecord.cpp")

# name: (what it shows, the code it shows)
PICTURES = {
    "window.png": ("polling, \"Success!\"", MAIN_WINDOW),
    "failure-tooltip.png": ("a failure and the status's tooltip", MAIN_WINDOW),
    "open-failure.png": ("the box of a port that will not open", MAIN_WINDOW),
    "find-sensor.png": ("\"Find sensor\" has found the sensor", MAIN_WINDOW),
    "follow-sensor.png": ("\"Follow sensor\" has reached the sensor at its new place",
                          MAIN_WINDOW),
    "traffic-window.png": ("the traffic view after a search and polling", TRAFFIC_WINDOW),
    "chart.png": ("the chart with a dropout", CHART_WINDOW),
    "side-by-side.png": ("the three windows on a 1280x1024 screen", EVERY_WINDOW),
}


SUMS = "pictures.sums"  # beside the pictures: the code each one was taken from


def code_sum(root, pathspecs):
    """A digest of the tracked files the pathspecs name, as they are in the work tree."""
    listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", *pathspecs],
                            capture_output=True, check=True).stdout
    digest = hashlib.sha256()
    for path in sorted(p for p in listed.decode().split("\0") if p):
        digest.update(path.encode() + b"\0")
        with open(os.path.join(root, path), "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def read_sums(folder):
    try:
        with open(os.path.join(folder, SUMS), encoding="utf-8") as f:
            return dict(line.split() for line in f if line.strip() and not line.startswith("#"))
    except FileNotFoundError:
        return {}


def record_sums(root, folder, names):
    sums = read_sums(folder)
    for name in names:
        sums[name] = code_sum(root, PICTURES[name][1])
    with open(os.path.join(folder, SUMS), "w", encoding="utf-8") as f:
        f.write("# SPDX-License-Identifier: MIT\n"
                "# Written by scripts/pictures: each picture and the code it was taken from.\n")
        for name in sorted(sums):
            f.write("%s %s\n" % (name, sums[name]))


def take_all(args, names):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import pyatspi
    import real_window as rw
    from controls import center_of, find

    def grab(name, window="root", crop=None):
        path = os.path.join(args.out, name)
        if window != "root":  # on top of the others, as a person looking at it has it
            rw.xdotool("windowraise", window)
            time.sleep(0.5)
        command = ["import", "-window", window]
        if crop:
            command += ["-crop", "%dx%d+%d+%d" % crop, "+repage"]
        subprocess.run(command + [path], check=True)
        print("pictures: " + path)

    def window_box(program):
        geometry = rw.xdotool("getwindowgeometry", program.window)
        x, y = (int(v) for v in geometry.split("Position: ")[1].split()[0].split(","))
        w, h = (int(v) for v in geometry.split("Geometry: ")[1].split()[0].split("x"))
        return x, y, w, h

    def hover(node, dx=-40):
        x, y = center_of(node)
        rw.xdotool("mousemove", str(x + dx), str(y))
        time.sleep(1.5)  # the tooltip's own delay

    def window_of(program, title):
        return rw.wait_for("the window " + title, lambda: rw.xdotool(
            "search", "--all", "--onlyvisible", "--pid", str(program.process.pid),
            "--name", "^%s$" % title, check=False).split(), 10)[0]

    def wanted(*pictures):
        return any(p in names for p in pictures)

    def answers(sensor, address="01"):
        return sum(" tx %s 03 04 " % address in line for line in sensor.lines)

    if wanted("window.png", "failure-tooltip.png", "open-failure.png", "traffic-window.png",
              "chart.png", "side-by-side.png"):
        sensor = rw.Sensor(args.sim, drifting=True, commands=True)
        program = rw.Program(args.app)
        try:
            x, y, w, h = window_box(program)
            status = program.node("......")
            program.open_port(sensor.device)
            if wanted("traffic-window.png", "side-by-side.png"):
                program.click("Traffic", pyatspi.ROLE_PUSH_BUTTON)
                window_of(program, "Traffic")
            if wanted("chart.png", "side-by-side.png"):
                program.click("Chart", pyatspi.ROLE_PUSH_BUTTON)
                window_of(program, "Chart")
            # A search first, then polling: the traffic view shows both.
            program.click("Find sensor")
            rw.wait_for("the sensor found", lambda: status.description.startswith(
                "found at address 1, 9600 baud"), 60)
            program.click("Start")
            rw.wait_for("polling answered", lambda: answers(sensor) >= 8, 20)
            sensor.say("no-reply on")
            rw.wait_for("Failure！", lambda: find(
                program.accessible, lambda n: n.name == "Failure！"), 5)
            time.sleep(2.5)
            sensor.say("no-reply off")
            before = answers(sensor)
            rw.wait_for("polling answered again", lambda: answers(sensor) >= before + 6, 20)
            rw.wait_for("Success!", lambda: find(
                program.accessible, lambda n: n.name == "Success!"), 5)
            if wanted("window.png"):
                grab("window.png", program.window)
            if wanted("traffic-window.png"):
                grab("traffic-window.png", window_of(program, "Traffic"))
            if wanted("chart.png"):
                grab("chart.png", window_of(program, "Chart"))
            if wanted("side-by-side.png"):
                grab("side-by-side.png")
            program.click("Stop")
            if wanted("failure-tooltip.png"):
                sensor.say("bad-crc on")
                program.click("Start")
                failure = rw.wait_for("Failure！", lambda: find(
                    program.accessible, lambda n: n.name == "Failure！"), 5)
                program.click("Stop")
                sensor.say("bad-crc off")
                hover(failure)
                grab("failure-tooltip.png", crop=(w + 300, 300, x - 20, y - 20))
            if wanted("open-failure.png"):
                program.open_port("/dev/ttyUSB7")
                rw.wait_for("the open-failure box", lambda: program.box_texts(), 5)
                time.sleep(0.3)
                grab("open-failure.png", crop=(w + 30, h + 40, x - 15, y - 20))
                rw.xdotool("key", "Return")
            program.exit_cleanly()
        finally:
            program.end()
            sensor.stop()

    if wanted("find-sensor.png", "follow-sensor.png"):
        sensor = rw.Sensor(args.sim, "--address", "5", "--baud", "19200")
        program = rw.Program(args.app)
        try:
            x, y, w, h = window_box(program)
            status = program.node("......")
            program.set_combo("Port Configure", "Port:", sensor.device)
            program.click("Find sensor")
            rw.wait_for("found at address 5, 19200 baud", lambda: status.description.startswith(
                "found at address 5, 19200 baud"), 60)
            if wanted("find-sensor.png"):
                grab("find-sensor.png", program.window)
            program.set_text("New Address", "7")
            program.set_combo(rw.CONFIGURATION, "BaudRate:", "9600")
            program.click("Configure address and baud rate")
            follow = program.node("Follow sensor", pyatspi.ROLE_PUSH_BUTTON)
            rw.wait_for("Follow sensor enabled",
                        lambda: follow.getState().contains(pyatspi.STATE_ENABLED), 10)
            program.click("Follow sensor", pyatspi.ROLE_PUSH_BUTTON)
            rw.wait_for("answering at address 7", lambda: status.description.startswith(
                "answering at address 7, 9600 baud"), 10)
            if wanted("follow-sensor.png"):
                hover(status)
                grab("follow-sensor.png", crop=(w + 300, 300, x - 20, y - 20))
            program.exit_cleanly()
        finally:
            program.end()
            sensor.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("names", nargs="*", help="the pictures to take; all without any")
    args = parser.parse_args()
    unknown = [n for n in args.names if n not in PICTURES]
    if unknown:
        parser.error("no such picture: %s (there are %s)" % (", ".join(unknown),
                                                               ", ".join(PICTURES)))
    os.makedirs(args.out, exist_ok=True)
    names = args.names or list(PICTURES)
    take_all(args, names)
    record_sums(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                args.out, names)


if __name__ == "__main__":
    main()
