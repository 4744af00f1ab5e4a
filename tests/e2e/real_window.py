#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The built program in a real X window, driven by real X events, against th-sensor-sim.

Run under an X server and a D-Bus session (ctest does: dbus-run-session -- xvfb-run ...).
Controls are found and read through AT-SPI, the way a screen reader finds and reads them, and
clicked where AT-SPI says they are. Scenarios:

  poll     type the sensor's device into "Port:", Configure, Start: the sensor receives the
           read request and the window shows the reading; a screenshot; then EXIT.
  edges    markup typed into a box is shown as typed in the error box; the wheel over a combo
           box without focus changes nothing; a held spinner stops when an error box opens.
  signals  SIGTERM, SIGINT and SIGHUP close the port (its lock file goes) and exit with 0; so
           does SIGTERM followed at once by SIGHUP.
  framed   under a window manager the outer size is 669x672 at 358,139.
  small    on an 800x600 screen under a window manager every control can be scrolled to.
  find     the sensor at address 37 and 4800 baud, the program as it starts: "Find sensor"
           fills BaudRate with 4800 and both addresses with 37, says where and when it found
           it, and "Start" then shows "Success!" with the reading; screenshots.
  commission  the sensor at address 9 and 4800 baud: "Find sensor" finds it within 6 s; given
           7 and 19200 baud, "Follow sensor" puts the port and the boxes there and says it
           answers; a sensor that confirms but ignores the change: it says so, the boxes and
           the port go back to where it answers.
  holding  commissioning while polling: two configurations in a row, the second confirmed only
           after the next poll, which takes the confirmation ("Failure！", and the explanation
           says it is the sensor's copy); "Follow sensor" then reaches the sensor at its
           latest place, and polling goes on there. A sensor that takes 7 and 19200 baud
           without a word: "Failure！", then "Follow sensor" reaches it. Polling, then "Find
           sensor": after Cancel polls go on at the old place, after it found the sensor at
           9 and 4800 baud at least two polls reach it there in the 3 s that follow.
  seams    the features one after another and side by side, as a person uses them: polling
           with the traffic and chart windows open, "Find sensor" while polling (the status
           keeps "found at …" until the next poll, no burst nobody asked for), polling going
           on, the sensor given 7 and 19200 baud, "Follow sensor", polling there, and both
           windows' counts.
  hostile  names and planted files an adversary would try (a pasted NUL, terminals that are
           no serial line, a loop of links, a FIFO or a link as a lock file): each box comes
           within a second and says why; SIGTERM with a box open ends the program with 0.
  traffic  "Traffic" opens the traffic window; three polls show as rows of request and reply
           bytes with their verdicts, the statistics add up, Ctrl+A Ctrl+C copies the rows as
           text; EXIT ends both windows.
  windows  on a 1280x1024 screen under a window manager the traffic window, then the chart
           window (Ctrl+G from the traffic window) open where neither covers the other or any
           of the main window's controls; Ctrl+T from the chart window brings the traffic
           window back to the front; to AT-SPI the three are frames named by their titles.
  click    after typing into "Port:", "BaudRate:" of the port and "BaudRate:" of the
           configuration, the first click on Configure acts, with the text as typed: the port
           opens at the typed rate, and the sensor receives one configuration frame with the
           typed rate's code.
  explain  the spinners are spin buttons with increase and decrease, the readings carry their
           units, the status announces each change and says why a request failed; the port
           list and an open failure, with screenshots.
"""
import argparse
import atexit
import ctypes
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import controls  # noqa: E402
from controls import center_of, combo_after, find, find_app, text_of  # noqa: E402

TITLE = "Temperature and humidity testing software"


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, predicate, timeout):
    try:
        return controls.wait_for(what, predicate, timeout)
    except TimeoutError as error:
        fail(str(error))


def screenshot(path, window="root"):
    """The screen (or one window) as a person sees it, where a scenario was asked to put it."""
    if path:
        subprocess.run(["import", "-window", window, path], check=True)


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True).stdout


def dies_with_us():
    """In a child before exec: end it when this script ends, however it ends, so that no
    helper outlives the test and holds ctest's output open."""
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Sensor:
    """th-sensor-sim on a pseudo-terminal, its log collected."""

    def __init__(self, sim, *faults, drifting=False, commands=False):
        """At 25.3 °C and 62.5 %RH unless drifting; with commands, its fault switches are
        said with say()."""
        fixed = [] if drifting else ["--temperature", "25.3", "--humidity", "62.5"]
        self.process = subprocess.Popen(
            [sim, *fixed, "--verbose", *(["--commands"] if commands else []), *faults],
            stdin=subprocess.PIPE if commands else subprocess.DEVNULL,
            stdout=subprocess.PIPE, text=True, bufsize=1, preexec_fn=dies_with_us)
        atexit.register(self.stop)
        line = self.process.stdout.readline()
        while line and not line.startswith("Port: "):
            line = self.process.stdout.readline()
        self.device = line.split(" ", 1)[1].strip()
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(
            iter(self.process.stdout.readline, "")), daemon=True).start()

    def say(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def seen(self, text):
        return any(text in line for line in self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Program:
    """th-sensor-test in a real window, in the C locale the expected texts are written in."""

    def __init__(self, path):
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_ACCESSIBILITY="1", LC_ALL="C.UTF-8")
        self.process = subprocess.Popen([path], env=env, preexec_fn=dies_with_us)
        atexit.register(self.end)
        self.window = wait_for("the window", lambda: xdotool(
            "search", "--onlyvisible", "--name", TITLE, check=False).split(), 15)[0]
        # Generous: under sanitizers, or after programs that ended (the registry may still
        # list them, and asking a gone one costs a D-Bus time-out), it takes a while.
        self.accessible = wait_for("the program on the accessibility bus",
                                   lambda: find_app("th-sensor-test", self.process.pid), 30)

    def node(self, name, role=None):
        return wait_for("the control " + name, lambda: find(
            self.accessible, lambda n: n.name == name and (role is None or n.getRole() == role)),
            5)

    def click(self, name, role=None, repeat=1, button="1"):
        x, y = center_of(self.node(name, role))
        xdotool("mousemove", str(x), str(y), "click", "--repeat", str(repeat), button)

    def up_half(self, name):
        """Where the up half of the spinner beside the box `name` is."""
        spinner = wait_for("the spinner " + name, lambda: find(
            self.accessible, lambda n: n.name == name
            and n.getRole() not in (pyatspi.ROLE_TEXT, pyatspi.ROLE_LABEL)), 5)
        box = spinner.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x + box.width // 2, box.y + 5

    def click_up(self, name):
        x, y = self.up_half(name)
        xdotool("mousemove", str(x), str(y), "click", "1")

    def text(self, name):
        node = find(self.accessible,
                    lambda n: n.name == name and n.getRole() == pyatspi.ROLE_TEXT)
        return text_of(node) if node is not None else None

    def set_text(self, name, text):
        self.click(name, pyatspi.ROLE_TEXT, repeat=3)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "5", text)

    def error_box_text(self):
        """The text of the open error box, or None."""
        label = find(self.accessible, lambda n: n.getRole() == pyatspi.ROLE_LABEL and (
            "not a valid" in n.name or "was lost" in n.name or "Error" in n.name))
        return label.name if label is not None else None

    def box_texts(self):
        """The texts of the open error box (message, then detail), or None."""
        box = find(self.accessible, lambda n: n.getRole() in (pyatspi.ROLE_ALERT,
                                                              pyatspi.ROLE_DIALOG))
        if box is None:
            return None
        labels = []
        find(box, lambda n: n.getRole() == pyatspi.ROLE_LABEL and labels.append(n.name))
        return [name for name in labels if name] or None

    def dismiss_box(self):
        """Presses the open error box's OK, wherever the keyboard focus is."""
        ok = self.node("OK", pyatspi.ROLE_PUSH_BUTTON)
        ok.queryAction().doAction(0)
        wait_for("the box to close", lambda: self.box_texts() is None, 5)

    def combo(self, panel, label):
        return combo_after(self.accessible, panel, label)

    def combo_text(self, panel, label):
        edit = find(self.combo(panel, label), lambda n: n.getRole() == pyatspi.ROLE_TEXT)
        return text_of(edit)

    def set_combo(self, panel, label, text):
        x, y = center_of(self.combo(panel, label))
        xdotool("mousemove", str(x - 10), str(y), "click", "--repeat", "3", "1")
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "5", text)

    def open_port(self, device):
        self.set_combo("Port Configure", "Port:", device)
        self.click("Configure port")

    def exit_cleanly(self):
        """EXIT, as a person leaves: the program must end with 0."""
        self.click("EXIT")
        status = self.process.wait(timeout=10)
        if status != 0:
            fail("the program exited with %d" % status)

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def scenario_poll(args):
    sensor = Sensor(args.sim)
    program = Program(args.app)
    try:
        geometry = xdotool("getwindowgeometry", program.window)
        x, y = (int(v) for v in re.search(r"Position: (\d+),(\d+)", geometry).groups())
        size = re.search(r"Geometry: (\d+x\d+)", geometry).group(1)
        # No window manager here, so the outer size is the window's own.
        if (x, y) != (358, 139) or size != "669x672":
            fail("window at %d,%d size %s, not 358,139 size 669x672" % (x, y, size))

        program.open_port(sensor.device)
        program.click("Start")
        wait_for("the sensor to receive the read request",
                 lambda: sensor.seen("rx 01 03 00 00 00 02 C4 0B")
                 and sensor.seen("tx 01 03 04 00 FD 02 71"), 10)
        wait_for("the temperature 25.3", lambda: program.text("Temperature") == "25.3", 5)
        wait_for("the humidity 62.5", lambda: program.text("Humidity") == "62.5", 5)
        wait_for("Success!", lambda: find(program.accessible, lambda n: n.name == "Success!"), 5)
        screenshot(args.screenshot, program.window)
        program.exit_cleanly()
    finally:
        program.end()
        sensor.stop()
    print("real window: request received, 25.3 °C and 62.5 %RH shown")


def scenario_edges(args):
    sensor = Sensor(args.sim)
    program = Program(args.app)
    try:
        # Markup typed into a box comes back as typed, and loads nothing.
        program.set_text("Address", "<b>1</b><img src=/dev/zero>")
        program.click_up("Address")
        expected = "'<b>1</b><img src=/dev/zero>' is not a valid integer value."
        shown = wait_for("the error box", program.error_box_text, 5)
        if shown != expected:
            fail("error box shows %r, not %r" % (shown, expected))
        screenshot(args.screenshot)
        xdotool("key", "Return")
        wait_for("the box to close", lambda: program.error_box_text() is None, 5)
        program.set_text("Address", "1")

        # The wheel over a combo box without the focus leaves it as it is; with it, it steps.
        group = "Communication Address and BaduRate Configure  "
        program.click("Address", pyatspi.ROLE_TEXT)  # the focus elsewhere
        x, y = center_of(program.combo(group, "BaudRate:"))
        xdotool("mousemove", str(x - 10), str(y), "click", "5")
        time.sleep(0.3)  # nothing is to happen: give it the time it would take
        if program.combo_text(group, "BaudRate:") != "9600":
            fail("the wheel changed the unfocused baud rate box to "
                 + program.combo_text(group, "BaudRate:"))
        xdotool("click", "1", "click", "5")
        wait_for("the focused box to step to 19200",
                 lambda: program.combo_text(group, "BaudRate:") == "19200", 3)

        # A held spinner stops for good when an error box opens under the hold.
        program.open_port(sensor.device)
        program.set_text("New Address", "10")
        x, y = program.up_half("New Address")
        xdotool("mousemove", str(x), str(y), "mousedown", "1")
        wait_for("the hold to repeat", lambda: int(program.text("New Address") or 0) >= 12, 3)
        sensor.stop()  # the line hangs up: "was lost" opens a box while the button is held
        wait_for("the lost-port box", program.error_box_text, 5)
        xdotool("mouseup", "1")
        held = program.text("New Address")
        time.sleep(1.0)  # steps would come every 100 ms
        if program.text("New Address") != held:
            fail("the spinner went on stepping under the box: %s -> %s"
                 % (held, program.text("New Address")))
        xdotool("key", "Return")
        wait_for("the box to close", lambda: program.error_box_text() is None, 5)
        time.sleep(0.5)
        if program.text("New Address") != held:
            fail("the spinner stepped after the box closed")
        program.exit_cleanly()
    finally:
        program.end()
        sensor.stop()
    print("real window: markup shown as typed, no stray wheel, hold ended by the box")


def lock_file(device):
    return "/var/lock/LCK.." + device.replace("/dev/", "", 1).replace("/", "_")


def scenario_signals(args):
    # One signal each, then SIGTERM with SIGHUP 3 ms behind it, as a session manager sends them
    # at logout: the second must not kill the program while it closes the port.
    for numbers in ((signal.SIGTERM,), (signal.SIGINT,), (signal.SIGHUP,),
                    (signal.SIGTERM, signal.SIGHUP)):
        name = " then ".join(signal.Signals(n).name for n in numbers)
        sensor = Sensor(args.sim)
        program = Program(args.app)
        try:
            program.open_port(sensor.device)
            program.click("Start")
            wait_for("a poll", lambda: sensor.seen("rx 01 03 00 00 00 02 C4 0B"), 5)
            lock = lock_file(sensor.device)
            locked = os.path.exists(lock)
            for i, number in enumerate(numbers):
                if i:
                    time.sleep(0.003)
                program.process.send_signal(number)
            status = program.process.wait(timeout=10)
            if status != 0:
                fail("%s: exit status %d" % (name, status))
            if locked and os.path.exists(lock):
                fail("%s: the lock file %s stays" % (name, lock))
            print("%s: exit 0, port closed%s" % (name, ", lock file removed" if locked else ""))
        finally:
            program.end()
            sensor.stop()


def locked_pseudo_terminal():
    """A pseudo-terminal whose far end was never unlocked: opening that end fails with an I/O
    error, as a device that is there but broken does. The master stays open with the test."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptsname.restype = ctypes.c_char_p
    master = libc.posix_openpt(os.O_RDWR | os.O_NOCTTY)
    if master < 0 or libc.grantpt(master) != 0:
        fail("no pseudo-terminal")
    return master, libc.ptsname(master).decode()


def paste(text):
    """Puts `text` on the clipboard, NULs and all, as another program would."""
    server = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-loops", "2"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, preexec_fn=dies_with_us)
    server.stdin.write(text.encode())
    server.stdin.close()
    time.sleep(0.2)  # until it owns the selection
    xdotool("key", "ctrl+v")
    return server


def scenario_hostile(args):
    """Names and planted files an adversary would try, one after another in one window: each
    error box comes within a second and says what the test expects, no lock file of the
    program's is left, and SIGTERM with the last box open ends the program with 0."""
    sensor = Sensor(args.sim)
    master, broken = locked_pseudo_terminal()
    tmp_lock = "/tmp/" + os.path.basename(lock_file(broken))
    stage = "/tmp/th-hostile-%d" % os.getpid()
    os.mkdir(stage)
    loop = os.path.join(stage, "loop")
    os.symlink(loop, loop)
    planted = []

    def plant(path, kind):
        if kind == "fifo":
            os.mkfifo(path)
        elif kind.startswith("link:"):
            os.symlink(kind[5:], path)
        else:
            with open(path, "w") as f:
                f.write(kind)
        planted.append(path)

    def unplant():
        for path in planted:
            if os.path.lexists(path):
                os.remove(path)
        planted.clear()

    nul_name = "/tmp/th-hostile-%d\0y" % os.getpid()
    cases = [
        # (what, how it gets in, the text, planted files, what the box's detail starts with)
        ("a NUL, pasted", "paste", nul_name, [],
         nul_name.replace("\0", "\\0") + " is not a port name"),
        ("the controlling terminal", "type", "/dev/tty", [], "/dev/tty is the terminal"),
        ("the console", "type", "/dev/console", [], "/dev/console is the system console"),
        ("the pseudo-terminal multiplexer", "type", "/dev/ptmx", [],
         "/dev/ptmx is the pseudo-terminal multiplexer"),
        ("a loop of links", "type", loop, [], loop + " is a loop of symbolic links"),
        ("a FIFO in the lock folder", "type", sensor.device, [(lock_file(sensor.device), "fifo")],
         lock_file(sensor.device) + " is not a lock file"),
        ("a link to /dev/tty in the lock folder", "type", sensor.device,
         [(lock_file(sensor.device), "link:/dev/tty")], lock_file(sensor.device) + " is not a"),
        ("a FIFO in /tmp, broken device", "type", broken, [(tmp_lock, "fifo")],
         broken + " could not be opened: Input/output error."),
        ("pid 1 in /tmp, broken device", "type", broken, [(tmp_lock, "1\n")],
         broken + " could not be opened: Input/output error."),
        ("/proc/self/stat in /tmp, broken device", "type", broken,
         [(tmp_lock, "link:/proc/self/stat")], broken + " could not be opened"),
        ("typed inline-completable /dev/t", "type", "/dev/t", [], "/dev/t does not exist."),
    ]
    program = Program(args.app)
    clipboard = None
    try:
        # The pasted NUL twice: a second open once crashed on what the first left behind.
        for what, how, text, files, detail in [cases[0]] + cases:
            for path, kind in files:
                plant(path, kind)
            box = program.combo("Port Configure", "Port:")
            x, y = center_of(box)
            xdotool("mousemove", str(x - 10), str(y), "click", "--repeat", "3", "1")
            xdotool("key", "ctrl+a")
            if how == "paste":
                clipboard = paste(text)
            else:
                xdotool("type", "--delay", "5", text)
            # AT-SPI carries no NUL: there the box's detail shows what came in.
            shown = program.combo_text("Port Configure", "Port:")
            if shown != text.split("\0")[0]:
                fail("%s: the box holds %r, not %r as typed" % (what, shown, text))
            started = time.monotonic()
            program.click("Configure port")
            said = wait_for(what + ": the error box", lambda: program.box_texts(), 5)
            took = time.monotonic() - started
            if took > 1.0:
                fail("%s: the box took %.2f s" % (what, took))
            if not any(line.startswith(detail) for line in said):
                fail("%s: the box says %r, not %r..." % (what, said, detail))
            lock = lock_file(text.split("\0")[0])
            if lock not in planted and os.path.lexists(lock):
                fail("%s: %s was left behind" % (what, lock))
            print("%s: box in %.2f s: %s" % (what, took, said[-1]))
            if clipboard:
                clipboard.kill()
                clipboard = None
            program.dismiss_box()
            unplant()

        # Typed texts are used as typed, and quoted with what hides in them made visible.
        group = "Communication Address and BaduRate Configure  "
        for box, text, said in (
                ("BaudRate:", "1", "'1' is not a valid baud rate (1200, 2400, 4800, 9600 or "
                                   "19200)"),
                ("Old Address", "\u202e12", "'\\u202E12' is not a valid integer value.")):
            if box == "BaudRate:":
                program.set_combo(group, box, text)
                if program.combo_text(group, box) != text:
                    fail("%s holds %r, not %r as typed" % (box, program.combo_text(group, box),
                                                           text))
            else:
                # Pasted: xdotool cannot always type a format character.
                program.click(box, pyatspi.ROLE_TEXT, repeat=3)
                xdotool("key", "ctrl+a")
                clipboard = paste(text)
                wait_for("the pasted text", lambda: program.text(box) == text, 5)
            program.click("Configure address and baud rate")
            try:
                shown = controls.wait_for("the box", lambda: find(
                    program.accessible,
                    lambda n: n.getRole() == pyatspi.ROLE_LABEL and n.name == said), 5).name
            except TimeoutError:
                fail("%s %r: the box says %r, not %r" % (box, text, program.error_box_text(),
                                                         said))
            print("%s %r: %s" % (box, text, shown))
            if box == "BaudRate:":
                program.dismiss_box()
        screenshot(args.screenshot)

        # Ended from outside with the box open, the port of the sensor open before it.
        program.process.send_signal(signal.SIGTERM)
        if program.process.wait(timeout=5) != 0:
            fail("SIGTERM with the box open: not exit 0")
        print("SIGTERM with the box open: exit 0")
    finally:
        program.end()
        if clipboard:
            clipboard.kill()
        unplant()
        os.remove(loop)
        os.rmdir(stage)
        os.close(master)
        sensor.stop()


def start_window_manager():
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, preexec_fn=dies_with_us)
    wait_for("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK" in subprocess.run(
        ["xprop", "-root"], capture_output=True, text=True).stdout, 10)
    return wm


def outer_geometry(window):
    """The frame's position and size: the client's, grown by _NET_FRAME_EXTENTS."""
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    w = int(re.search(r"Width:\s+(\d+)", info).group(1))
    h = int(re.search(r"Height:\s+(\d+)", info).group(1))
    extents = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"],
                             capture_output=True, text=True).stdout
    numbers = [int(v) for v in re.findall(r"\d+", extents.split("=", 1)[-1])]
    if len(numbers) != 4:
        return None
    left, right, top, bottom = numbers
    return x - left, y - top, w + left + right, h + top + bottom


def scenario_framed(args):
    wm = start_window_manager()
    program = Program(args.app)
    try:
        def framed():
            g = outer_geometry(program.window)
            return g if g and g[2:] == (669, 672) and g[:2] == (358, 139) else None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not framed():
            time.sleep(0.05)
        g = outer_geometry(program.window)
        if not framed():
            fail("under a window manager the window is %s, not 358,139 669x672" % (g,))
        print("framed: outer 669x672 at 358,139")
        program.click("EXIT")
        program.process.wait(timeout=10)
    finally:
        program.end()
        wm.terminate()


def scenario_windows(args):
    wm = start_window_manager()
    program = Program(args.app)
    try:
        wait_for("the main window framed", lambda: outer_geometry(program.window), 5)

        def side_window(title):
            # The search's pattern also matches the main window's other names: take the
            # window whose title it is.
            return [w for w in xdotool("search", "--all", "--onlyvisible", "--pid",
                                       str(program.process.pid), "--name", "^%s$" % title,
                                       check=False).split()
                    if xdotool("getwindowname", w, check=False).strip() == title]

        def settled(window):
            # Framed, and where it stays: the window manager places, then the program fits.
            first = outer_geometry(window)
            time.sleep(0.3)
            return first if first and first == outer_geometry(window) else None

        def active():
            return xdotool("getactivewindow", check=False).strip()

        program.click("Traffic", pyatspi.ROLE_PUSH_BUTTON)
        traffic = wait_for("the traffic window", lambda: side_window("Traffic"), 10)[0]
        placed = {"Traffic": wait_for("the traffic window framed", lambda: settled(traffic), 5)}
        # The chart from the traffic window's own keyboard.
        wait_for("the traffic window active", lambda: active() == traffic, 5)
        xdotool("key", "ctrl+g")
        chart = wait_for("the chart window, by Ctrl+G from the traffic window",
                         lambda: side_window("Chart"), 10)[0]
        placed["Chart"] = wait_for("the chart window framed", lambda: settled(chart), 5)
        wait_for("the chart window active", lambda: active() == chart, 5)
        xdotool("key", "ctrl+t")
        wait_for("the traffic window active again, by Ctrl+T from the chart window",
                 lambda: active() == traffic, 5)

        def windows():
            found = [(w.getRole(), w.name) for w in program.accessible]
            return found if len(found) == 3 else None
        shown = sorted(wait_for("the three windows on the accessibility bus", windows, 5),
                       key=lambda w: w[1])
        if shown != [(pyatspi.ROLE_FRAME, "Chart"), (pyatspi.ROLE_FRAME, TITLE),
                     (pyatspi.ROLE_FRAME, "Traffic")]:
            fail("to AT-SPI the windows are %s" % [(r.value_nick, n) for r, n in shown])

        def overlap(a, b):
            return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] \
                and b[1] < a[1] + a[3]
        if overlap(placed["Traffic"], placed["Chart"]):
            fail("the chart window at %s covers the traffic window at %s"
                 % (placed["Chart"], placed["Traffic"]))

        main = find(program.accessible, lambda n: n.name == TITLE)
        holders = (pyatspi.ROLE_FRAME, pyatspi.ROLE_FILLER, pyatspi.ROLE_SCROLL_PANE,
                   pyatspi.ROLE_VIEWPORT)
        shown_controls = []

        def collect(node):
            for child in node:
                if child.getState().contains(pyatspi.STATE_SHOWING):
                    if child.getRole() not in holders:
                        shown_controls.append(child)
                    collect(child)
        collect(main)
        if len(shown_controls) < 40:
            fail("only %d controls of the main window found" % len(shown_controls))
        for title, frame in placed.items():
            for control in shown_controls:
                if overlap(frame, controls.extents(control)):
                    fail("the %s window at %s covers %s %r at %s"
                         % (title, frame, control.getRoleName(), control.name,
                            controls.extents(control)))
        program.exit_cleanly()
    finally:
        program.end()
        wm.terminate()
    print("windows: three frames named by their titles; the traffic window at %s and the chart "
          "window at %s cover neither each other nor any of the main window's %d controls; "
          "Ctrl+G and Ctrl+T work from the other windows"
          % (placed["Traffic"], placed["Chart"], len(shown_controls)))


def scenario_small(args):
    wm = start_window_manager()
    program = Program(args.app)
    try:
        screen = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
        sw, sh = (int(v) for v in re.search(r"dimensions:\s+(\d+)x(\d+)", screen).groups())
        time.sleep(0.5)  # the window manager places and frames it
        g = outer_geometry(program.window)
        if g is None or g[0] < 0 or g[1] < 0 or g[0] + g[2] > sw or g[1] + g[3] > sh:
            fail("the window %s does not fit the %dx%d screen" % (g, sw, sh))
        # Tab to "Stop", the last control: it scrolls into view, inside the screen.
        x, y = center_of(program.combo("Port Configure", "Port:"))
        xdotool("mousemove", str(x - 10), str(y), "click", "1")
        for _ in range(15):
            xdotool("key", "Tab")
        stop = program.node("Stop")

        def stop_on_screen():
            b = stop.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return b.x >= 0 and b.y >= 0 and b.x + b.width <= sw and b.y + b.height <= sh \
                and b.y + b.height <= g[1] + g[3]
        wait_for("Stop scrolled into view", stop_on_screen, 3)
        screenshot(args.screenshot)
        program.click("Stop")  # reachable with the mouse too
        print("small screen: the window fits %dx%d and Stop is reached" % (sw, sh))
    finally:
        program.end()
        wm.terminate()


def scenario_click(args):
    sensor = Sensor(args.sim)
    program = Program(args.app)
    port = "Port Configure"
    group = "Communication Address and BaduRate Configure  "
    try:
        status = program.node("......", pyatspi.ROLE_LABEL)

        def typed_then_one_click(panel, label, text, button):
            program.set_combo(panel, label, text)
            program.click(button)
            if program.combo_text(panel, label) != text:
                fail("%s holds %r, not %r as typed" % (label, program.combo_text(panel, label),
                                                       text))

        # Each box typed into, then one click: the port stands as typed, rate and all.
        for label, text, baud in (("Port:", sensor.device, 9600), ("BaudRate:", "19200", 19200),
                                  ("BaudRate:", "9600", 9600)):
            typed_then_one_click(port, label, text, "Configure port")
            said = "%s open at %d baud" % (sensor.device, baud)
            try:
                controls.wait_for("the status", lambda: status.description == said, 5)
            except TimeoutError:
                fail("typed %r, one click: the status says %r, not %r"
                     % (text, status.description, said))
            print("typed %r, one click: %s" % (text, said))

        # The configuration's rate, typed, then one click: one frame with its code.
        typed_then_one_click(group, "BaudRate:", "4800", "Configure address and baud rate")
        wait_for("the sensor to take 4800 baud", lambda: sensor.seen("baud 9600 -> 4800"), 5)
        time.sleep(0.5)  # a second frame would come within the reply timer
        frames = [line for line in sensor.lines if " rx 01 06 " in line]
        if len(frames) != 1 or " rx 01 06 00 00 00 01 02 01 05 " not in frames[0]:
            fail("the sensor received %s, not one frame with the code 05 for 4800" % frames)
        print("typed '4800', one click: %s" % frames[0].strip())
        if program.error_box_text() is not None:
            fail("an error box opened: %r" % program.error_box_text())
        program.exit_cleanly()
    finally:
        program.end()
        sensor.stop()
    print("real window: the first click after typing acts, with the text as typed")


def scenario_explain(args):
    """What the window says for a screen reader and for a person who wants to know why."""
    from gi.repository import GLib
    heard = []

    def on_name(event):
        if event.source is not None and event.source.getRole() == pyatspi.ROLE_LABEL:
            heard.append(event.source.name)

    def pump():
        while GLib.MainContext.default().iteration(False):
            pass

    sensor = Sensor(args.sim)
    faulty = Sensor(args.sim, "--bad-crc")
    program = Program(args.app)
    shots = args.screenshot_dir
    try:
        # The spinners are spin buttons, named after their boxes, stepped by their actions.
        spinner = program.node("Address", pyatspi.ROLE_SPIN_BUTTON)
        action = spinner.queryAction()
        names = [action.getName(i).lower() for i in range(action.nActions)]
        if names != ["increase", "decrease"]:
            fail("the spinner's actions are %s" % names)
        action.doAction(names.index("increase"))
        wait_for("Address 2 after increase", lambda: program.text("Address") == "2", 5)
        action.doAction(names.index("decrease"))
        action.doAction(names.index("decrease"))
        wait_for("Address 0 after two decreases", lambda: program.text("Address") == "0", 5)
        program.set_text("Address", "1")
        for box, unit in (("Temperature", "℃"), ("Humidity", "%RH")):
            node = program.node(box, pyatspi.ROLE_TEXT)
            if node.description != unit:
                fail("%s is described as %r, not %r" % (box, node.description, unit))

        # The status announces each change.
        pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
        program.open_port(sensor.device)
        program.click("Start")
        wait_for("Success! announced", lambda: pump() or "Success!" in heard, 10)
        status = program.node("Success!", pyatspi.ROLE_LABEL)
        if not status.description.startswith("Success! — round trip "):
            fail("the status is described as %r" % status.description)

        # Why a request failed, in the status's tooltip.
        program.click("Stop")
        program.open_port(faulty.device)
        program.click("Start")
        wait_for("Failure！ announced", lambda: pump() or "Failure！" in heard, 10)
        status = program.node("Failure！", pyatspi.ROLE_LABEL)
        if "wrong CRC: received" not in status.description:
            fail("the status is described as %r" % status.description)
        program.click("Stop")
        x, y = center_of(status)
        xdotool("mousemove", str(x - 40), str(y))
        time.sleep(1.5)  # the tooltip's own delay
        screenshot(shots and os.path.join(shots, "window-failure-tooltip.png"))

        # The port list holds the devices present; an open failure says why.
        box = program.combo("Port Configure", "Port:")
        bx, by, bw, bh = (lambda e: (e.x, e.y, e.width, e.height))(
            box.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
        xdotool("mousemove", str(bx + bw - 6), str(by + bh // 2), "click", "1")
        time.sleep(0.5)
        screenshot(shots and os.path.join(shots, "window-port-list.png"))
        xdotool("key", "Escape")
        program.open_port("/dev/ttyUSB7")
        wait_for("the open-failure box", lambda: find(
            program.accessible, lambda n: "does not exist" in (n.name or "")), 5)
        time.sleep(0.3)
        screenshot(shots and os.path.join(shots, "window-open-failure.png"))
        xdotool("key", "Return")
        program.exit_cleanly()
    finally:
        program.end()
        sensor.stop()
        faulty.stop()
    print("real window: spin buttons step, units described, status announced and explained")


def scenario_find(args):
    sensor = Sensor(args.sim, "--address", "37", "--baud", "4800")
    program = Program(args.app)
    try:
        program.set_combo("Port Configure", "Port:", sensor.device)
        program.click("Find sensor")
        wait_for("the search's progress", lambda: find(
            program.accessible, lambda n: n.name == "Search progress"
            and "baud · address" in n.description), 10)
        time.sleep(1)  # a moment into the sweep, for the picture of it under way
        if args.screenshot_dir:
            screenshot(os.path.join(args.screenshot_dir, "window-find-progress.png"),
                       program.window)
        status = program.node("......")
        wait_for("found at address 37, 4800 baud",
                 lambda: status.description.startswith("found at address 37, 4800 baud, after "),
                 150)
        if program.combo_text("Port Configure", "BaudRate:") != "4800":
            fail("BaudRate shows %r" % program.combo_text("Port Configure", "BaudRate:"))
        for box in ("Address", "Old Address"):
            if program.text(box) != "37":
                fail("%s shows %r, not 37" % (box, program.text(box)))
        # Nothing but read requests went out, and none before the port was asked for.
        requests = [line.split()[-8:] for line in sensor.lines if " rx " in line
                    or "ignored" in line]
        if any(len(r) != 8 or r[1:6] != ["03", "00", "00", "00", "02"] for r in requests):
            fail("something other than the read request was sent: %r" % requests[:3])
        if args.screenshot_dir:
            screenshot(os.path.join(args.screenshot_dir, "window-found.png"), program.window)
        found_after = status.description
        program.click("Start")
        wait_for("Success!", lambda: find(program.accessible, lambda n: n.name == "Success!"), 5)
        wait_for("the temperature 25.3", lambda: program.text("Temperature") == "25.3", 5)
        wait_for("the humidity 62.5", lambda: program.text("Humidity") == "62.5", 5)
        program.exit_cleanly()
    finally:
        program.end()
        sensor.stop()
    print("real window: " + found_after + "; Start then read 25.3 °C and 62.5 %RH")


CONFIGURATION = "Communication Address and BaduRate Configure  "


def scenario_commission(args):
    sensor = Sensor(args.sim, "--address", "9", "--baud", "4800")
    stubborn = Sensor(args.sim, "--ignore-config")
    program = Program(args.app)
    shots = args.screenshot_dir
    try:
        status = program.node("......")

        def configure_and_follow(said):
            program.set_text("New Address", "7")
            program.set_combo(CONFIGURATION, "BaudRate:", "19200")
            program.click("Configure address and baud rate")
            wait_for("Success!", lambda: find(program.accessible,
                                              lambda n: n.name == "Success!"), 5)
            follow = program.node("Follow sensor", pyatspi.ROLE_PUSH_BUTTON)
            wait_for("Follow sensor enabled",
                     lambda: follow.getState().contains(pyatspi.STATE_ENABLED), 5)
            program.click("Follow sensor", pyatspi.ROLE_PUSH_BUTTON)
            wait_for(said, lambda: status.description == said, 10)

        def shows(baud, address):
            shown = (program.combo_text("Port Configure", "BaudRate:"),
                     program.text("Address"), program.text("Old Address"))
            if shown != (baud, address, address):
                fail("BaudRate, Address and Old Address show %s, not %s" % (
                    shown, (baud, address, address)))

        program.set_combo("Port Configure", "Port:", sensor.device)
        program.click("Find sensor")
        wait_for("found at address 9, 4800 baud",
                 lambda: status.description.startswith("found at address 9, 4800 baud, after "),
                 30)
        found = status.description
        after = float(re.search(r"after (\d+\.\d) s", found).group(1))
        if after >= 6:
            fail("found after %.1f s, not within 6 s" % after)
        shows("4800", "9")

        configure_and_follow("answering at address 7, 19200 baud: 25.3 °C · 62.5 %RH")
        shows("19200", "7")
        if not sensor.seen("address 9 -> 7, baud 4800 -> 19200"):
            fail("the sensor was not moved")
        if shots:
            screenshot(os.path.join(shots, "window-followed.png"), program.window)

        # A sensor that confirms the change and keeps its old place.
        program.set_combo("Port Configure", "BaudRate:", "9600")
        program.open_port(stubborn.device)
        program.set_text("Old Address", "1")
        configure_and_follow("not answering at address 7, 19200 baud; still answering at "
                             "address 1, 9600 baud: it did not take the change")
        shows("9600", "1")
        if shots:
            screenshot(os.path.join(shots, "window-not-taken.png"), program.window)
        # Nothing but read requests after the configuration.
        after_configuration = False
        for line in stubborn.lines:
            if " rx " in line and " 06 " in line:
                after_configuration = True
            elif after_configuration and (" rx " in line or "ignored (" in line) \
                    and line.split()[-7:-2] != ["03", "00", "00", "00", "02"]:
                fail("something other than the read request was sent: %r" % line)
        program.exit_cleanly()
    finally:
        program.end()
        sensor.stop()
        stubborn.stop()
    print("real window: %s; followed to 7 at 19200 baud; the change not taken is told" % found)


def scenario_holding(args):
    """Commissioning as a person does it, with polling on most of the time."""
    from gi.repository import GLib
    explained = []

    def on_description(event):
        if event.source is not None and event.source.getRole() == pyatspi.ROLE_LABEL:
            explained.append(event.source.description)

    def pump():
        while GLib.MainContext.default().iteration(False):
            pass

    def heard(text):
        """The pumped explanations that begin with `text`."""
        pump()
        return [e for e in explained if e.startswith(text)]

    slow = Sensor(args.sim, "--late-config", "1500")
    silent = Sensor(args.sim, "--silent-config")
    hidden = Sensor(args.sim, "--address", "9", "--baud", "4800")
    program = Program(args.app)
    try:
        status = program.node("......")
        follow = program.node("Follow sensor", pyatspi.ROLE_PUSH_BUTTON)

        def follow_enabled():
            return follow.getState().contains(pyatspi.STATE_ENABLED)

        def configure(old, new, baud):
            program.set_text("Old Address", old)
            program.set_text("New Address", new)
            program.set_combo(CONFIGURATION, "BaudRate:", baud)

        def followed_to(said):
            program.click("Follow sensor", pyatspi.ROLE_PUSH_BUTTON)
            wait_for(said, lambda: status.description == said, 10)

        def polls(sensor, request):
            return sum(request in line for line in sensor.lines)

        pyatspi.Registry.registerEventListener(on_description,
                                               "object:property-change:accessible-description")

        # 1 to 4, confirmed 1.5 s late, followed there.
        program.open_port(slow.device)
        configure("1", "4", "9600")
        program.click("Configure address and baud rate")
        wait_for("Follow sensor enabled as the request goes out", follow_enabled, 5)
        wait_for("the late confirmation", lambda: heard("Success! — the sensor sent its copy"), 10)
        followed_to("answering at address 4, 9600 baud: 25.3 °C · 62.5 %RH")

        # Polling at 4; 4 to 6 while polling: a poll goes out before the confirmation comes.
        program.click("Start")
        wait_for("a poll at 4 answered", lambda: slow.seen("tx 04 03 04 00 FD 02 71"), 5)
        configure("4", "6", "9600")
        program.click("Configure address and baud rate")
        copy = ("Failure！ — this is the sensor's copy of the configuration request: it took the "
                "change; Follow sensor reaches it at address 6, 9600 baud · ")
        wait_for("a poll taking the confirmation", lambda: heard(copy), 10)
        if not slow.seen("address 4 -> 6, baud 9600 -> 9600"):
            fail("the sensor was not moved to 6")
        followed_to("answering at address 6, 9600 baud: 25.3 °C · 62.5 %RH")
        if program.text("Address") != "6":
            fail("Address shows %r, not 6" % program.text("Address"))
        at_six = polls(slow, "rx 06 03 00 00 00 02")
        wait_for("polling going on at 6",
                 lambda: polls(slow, "rx 06 03 00 00 00 02") >= at_six + 2, 5)
        program.click("Stop")

        # A sensor that takes 7 and 19200 baud without a word, while polling.
        program.open_port(silent.device)
        if follow_enabled():
            fail("Follow sensor still enabled after the port was changed")
        program.set_text("Address", "1")
        program.click("Start")
        wait_for("a poll at 1 answered", lambda: silent.seen("tx 01 03 04 00 FD 02 71"), 5)
        configure("1", "7", "19200")
        program.click("Configure address and baud rate")
        wait_for("no reply to the configuration",
                 lambda: heard("Failure！ — no reply within 500 ms"), 5)
        if not follow_enabled():
            fail("Follow sensor disabled after a configuration nobody answered")
        followed_to("answering at address 7, 19200 baud: 25.3 °C · 62.5 %RH")
        at_seven = polls(silent, "rx 07 03 00 00 00 02")
        wait_for("polling going on at 7, 19200 baud",
                 lambda: polls(silent, "rx 07 03 00 00 00 02") >= at_seven + 1, 5)
        program.click("Stop")

        # Polling at 1, 9600 baud where the sensor is at 9, 4800 baud: Find sensor, cancelled,
        # leaves the polls going on at the old place; found, they go on at 9, 4800 baud.
        program.set_combo("Port Configure", "BaudRate:", "9600")
        program.open_port(hidden.device)
        program.set_text("Address", "1")
        program.click("Start")
        old_place = "ignored (line at 9600 baud, sensor at 4800): 01 03 00 00 00 02"
        wait_for("a poll at the old place", lambda: hidden.seen(old_place), 5)
        program.click("Find sensor")
        time.sleep(0.5)
        program.click("Cancel the search")
        wait_for("the search cancelled",
                 lambda: status.description.startswith("Search cancelled after "), 5)
        after_cancel = polls(hidden, old_place)
        wait_for("a poll at the old place within one interval of the cancel",
                 lambda: polls(hidden, old_place) > after_cancel, 1.6)
        program.click("Find sensor")
        wait_for("found at address 9, 4800 baud",
                 lambda: status.description.startswith("found at address 9, 4800 baud, after "),
                 30)
        found = status.description
        at_nine = polls(hidden, "rx 09 03 00 00 00 02")
        wait_for("two polls at 9, 4800 baud in the 3 s after the search",
                 lambda: polls(hidden, "rx 09 03 00 00 00 02") >= at_nine + 2, 3)
        wait_for("Success!", lambda: find(program.accessible, lambda n: n.name == "Success!"), 3)
        program.exit_cleanly()
    finally:
        program.end()
        slow.stop()
        silent.stop()
        hidden.stop()
    print("real window: the later of two configurations followed to 6 after a poll took its "
          "confirmation; a silent sensor followed to 7 at 19200 baud; polling went on after "
          "Cancel at the old place and after %s at the found one" % found)


def scenario_seams(args):
    sensor = Sensor(args.sim)
    program = Program(args.app)
    try:
        status = program.node("......")

        def figure(name):
            return program.node(name, pyatspi.ROLE_LABEL).description  # the value

        def answers():
            return sum(" tx 01 03 04 " in line or " tx 07 03 04 " in line
                       for line in sensor.lines)

        program.open_port(sensor.device)
        program.click("Traffic", pyatspi.ROLE_PUSH_BUTTON)
        program.click("Chart", pyatspi.ROLE_PUSH_BUTTON)
        for title in ("^Traffic$", "^Chart$"):
            wait_for("the window " + title, lambda: xdotool(
                "search", "--all", "--onlyvisible", "--pid", str(program.process.pid),
                "--name", title, check=False).split(), 10)
        program.click("Start")
        wait_for("two polls answered", lambda: answers() >= 2, 10)

        # The search while polling: it hands back a clean line, and its word stays.
        program.click("Find sensor")
        wait_for("found at address 1, 9600 baud",
                 lambda: status.description.startswith("found at address 1, 9600 baud, after "),
                 30)
        # Past the 200 ms that once let a stray byte through, short of the first poll, which
        # comes one interval after the search's end.
        time.sleep(0.5)
        if not status.description.startswith("found at address 1, 9600 baud, after "):
            fail("0.5 s after the search the status explains %r" % status.description)
        if figure("Bursts not asked for") != "0":
            fail("the traffic view counts %s bursts nobody asked for"
                 % figure("Bursts not asked for"))

        # Polling goes on by itself; then, stopped, the sensor to 7 at 19200 baud, followed
        # there, and polling there.
        before = answers()
        wait_for("polling answered again", lambda: answers() >= before + 2, 10)
        wait_for("Success!", lambda: find(program.accessible, lambda n: n.name == "Success!"), 5)
        program.click("Stop")
        program.set_text("New Address", "7")
        program.set_combo(CONFIGURATION, "BaudRate:", "19200")
        program.click("Configure address and baud rate")
        follow = program.node("Follow sensor", pyatspi.ROLE_PUSH_BUTTON)
        wait_for("Follow sensor enabled",
                 lambda: follow.getState().contains(pyatspi.STATE_ENABLED), 10)
        program.click("Follow sensor", pyatspi.ROLE_PUSH_BUTTON)
        said = "answering at address 7, 19200 baud: 25.3 °C · 62.5 %RH"
        wait_for(said, lambda: status.description == said, 10)
        before = answers()
        program.click("Start")
        wait_for("polling going on at 7", lambda: answers() >= before + 2, 10)
        if program.text("Address") != "7" \
                or program.combo_text("Port Configure", "BaudRate:") != "19200":
            fail("the boxes show address %r at %r" % (
                program.text("Address"), program.combo_text("Port Configure", "BaudRate:")))
        if figure("Bursts not asked for") != "0":
            fail("after following, %s bursts nobody asked for" % figure("Bursts not asked for"))
        program.click("Stop")
        # The chart's counts are the run's reads as the cycle ended them. Read in its own
        # window: the traffic table's many cells make a search of the whole program slow.
        chart = wait_for("the chart window", lambda: next(
            (w for w in program.accessible if w.name == "Chart"), None), 5)

        def chart_figure(name):
            label = find(chart, lambda n: n.name == name and n.getRole() == pyatspi.ROLE_LABEL)
            return label.description if label is not None else None
        wait_for("the chart's counts", lambda: int(chart_figure("Answered requests") or 0) >= 4, 5)
        if chart_figure("Failed requests") != "0":
            fail("the chart counts %s failed requests" % chart_figure("Failed requests"))
        charted = chart_figure("Answered requests")
        if args.screenshot:
            screenshot(args.screenshot)
        program.exit_cleanly()  # with both windows open
    finally:
        program.end()
        sensor.stop()
    print("real window: polled, found while polling, followed to 7 at 19200 baud; "
          "%s answered in the chart, no burst nobody asked for" % charted)


def clipboard_text(timeout=5):
    """What the clipboard holds as text, asked of its owner as any X program asks."""
    import Xlib.X
    import Xlib.display
    display = Xlib.display.Display()
    screen = display.screen()
    window = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth)
    clipboard, utf8, into = (display.intern_atom(n) for n in ("CLIPBOARD", "UTF8_STRING",
                                                                 "TH_CLIPBOARD"))
    window.convert_selection(clipboard, utf8, into, Xlib.X.CurrentTime)
    display.flush()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        while display.pending_events():
            event = display.next_event()
            if event.type == Xlib.X.SelectionNotify:
                if event.property == Xlib.X.NONE:
                    return None
                value = window.get_full_property(into, 0)
                return value.value.decode("utf-8") if value else None
        time.sleep(0.02)
    return None


def scenario_traffic(args):
    sensor = Sensor(args.sim)
    program = Program(args.app)
    try:
        program.open_port(sensor.device)
        program.click("Traffic", pyatspi.ROLE_PUSH_BUTTON)
        traffic = wait_for("the traffic window", lambda: xdotool(
            "search", "--all", "--onlyvisible", "--pid", str(program.process.pid),
            "--name", "^Traffic$", check=False).split(), 10)[0]
        program.click("Start")
        wait_for("three polls answered", lambda: sum(
            "tx 01 03 04 00 FD 02 71" in line for line in sensor.lines) >= 3, 10)
        program.click("Stop")
        table = program.node("Traffic", pyatspi.ROLE_TABLE).queryTable()

        def rows():
            return [[text_of(table.getAccessibleAt(r, c)) for c in range(table.nColumns)]
                    for r in range(table.nRows)]

        def settled():
            found = rows()
            bursts = [r for r in found if r[1] == "burst received"]
            return found if len(bursts) >= 3 and all(r[3] for r in bursts) else None
        found = wait_for("three bursts with their verdicts", settled, 5)
        headers = [table.getColumnDescription(c) or text_of(table.getColumnHeader(c))
                   for c in range(table.nColumns)]
        if headers != ["Time (s)", "Event", "Bytes", "Verdict"]:
            fail("the columns are %s" % headers)
        requests = [r for r in found if r[1] == "read request"]
        bursts = [r for r in found if r[1] == "burst received"]
        if len(requests) < 3 or any(r[2] != "01 03 00 00 00 02 C4 0B" for r in requests):
            fail("the requests shown are %s" % requests)
        for r in bursts:
            # A pause a busy machine put between two bytes is shown, and is no fault here.
            if re.sub(r" \(\d+(\.\d)? ms\)", "", r[2]) != "01 03 04 00 FD 02 71 AA 87" \
                    or not re.fullmatch(
                    r"answered 25\.3 °C · 62\.5 %RH in \d+ ms", r[3]) or not re.fullmatch(
                    r"\d+\.\d{3}", r[0]):
                fail("a burst is shown as %s" % r)

        def figure(name):
            return program.node(name, pyatspi.ROLE_LABEL).description  # the value
        figures = {n: figure(n) for n in ("Requests sent", "Answered", "Failed",
                                          "Round trip median", "Bursts not asked for")}
        sent, answered, failed = (int(figures[n]) for n in ("Requests sent", "Answered", "Failed"))
        if sent != len(requests) or answered != len(bursts) or sent != answered + failed \
                or failed != 0 or not figures["Round trip median"].endswith(" ms") \
                or figures["Bursts not asked for"] != "0":
            fail("the statistics are %s for %d requests" % (figures, len(requests)))

        # Ctrl+A, Ctrl+C in the table: every row as a tab-separated line.
        x, y = center_of(table.getAccessibleAt(0, 1))
        xdotool("mousemove", str(x), str(y), "click", "1")
        xdotool("key", "ctrl+a", "ctrl+c")
        copied = wait_for("the rows on the clipboard", lambda: clipboard_text(), 5)
        expected = "".join("\t".join(r) + "\n" for r in rows())
        if copied != expected:
            fail("the clipboard holds %r, not %r" % (copied, expected))
        screenshot(args.screenshot)
        program.exit_cleanly()  # with the traffic window open
    finally:
        program.end()
        sensor.stop()
    print("real window: %d requests and %d answers shown, statistics %s, copied as text"
          % (len(requests), len(bursts), figures))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--scenario", default="poll",
                        choices=["poll", "edges", "signals", "framed", "small", "explain",
                                 "find", "hostile", "traffic", "windows", "click",
                                 "commission", "holding", "seams"])
    parser.add_argument("--screenshot")
    parser.add_argument("--screenshot-dir", help="explain, find: where their screenshots go")
    args = parser.parse_args()
    globals()["scenario_" + args.scenario](args)


if __name__ == "__main__":
    main()
