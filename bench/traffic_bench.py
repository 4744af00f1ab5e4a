# SPDX-License-Identifier: MIT
"""What the traffic window costs a poll: the program polling a virtual sensor with the window
closed, then open, each for the same number of polls: CPU, wake-ups of all its threads, and
the pixels the X server receives drawn into each window. With --before, an earlier build does
the same beside it, on a sensor of its own, in the same run.
"""


def run(args, bench):
    bench.read_layout(args.app)
    sides = [("this build", args.app, (10, 10), (10, 720))]
    if args.before:
        sides.append(("before (%s)" % args.before, args.before, (700, 10), (1000, 720)))
    polls = args.open_polls
    runs = []
    for name, binary, at, traffic_at in sides:
        sensor = bench.Sensor(args.sim, 9600, 10)
        program = bench.Program(binary, at)
        program.open_port(sensor.device, 9600)
        program.start()
        runs.append((name, sensor, program, traffic_at))
    bench.log("bench: %d polls with the traffic window closed" % polls)
    closed = bench.measure_polls([bench.Polls(p, s, [p.window]) for _, s, p, _ in runs], polls)
    bench.log("bench: %d polls with the traffic window open" % polls)
    windows = [p.open_traffic(at) for _, _, p, at in runs]
    for _, sensor, _, _ in runs:  # opened and drawn once, settled
        settled = len(sensor.requests) + 2
        bench.wait_until(lambda: len(sensor.requests) >= settled, 10)
    opened = bench.measure_polls([bench.Polls(p, s, [p.window, w])
                                  for (_, s, p, _), w in zip(runs, windows)], polls)
    for _, sensor, program, _ in runs:
        program.stop()
        sensor.stop()

    header = ("Per poll", "closed", "open", "open - closed", "goal")
    lines = [header]
    for (name, _, _, _), c, o in zip(runs, closed, opened):
        lines.append(("%s, %d and %d polls" % (name, c["polls"], o["polls"]), "", "", "", ""))
        lines.append(("  CPU (ms)", "%.3f" % c["cpu"], "%.3f" % o["cpu"],
                      "%+.3f" % (o["cpu"] - c["cpu"]), "<= +1.5"))
        lines.append(("  wake-ups, all threads", "%.1f" % c["wakeups"], "%.1f" % o["wakeups"],
                      "%+.1f" % (o["wakeups"] - c["wakeups"]), "<= +5"))
        lines.append(("  pixels the X server receives, main window", "%.0f" % c["pixels"][0],
                      "%.0f" % o["pixels"][0], "-", "-"))
        lines.append(("  pixels the X server receives, traffic window", "-",
                      "%.0f" % o["pixels"][1], "-", "-"))
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for line in lines:
        print("  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip())
    for (name, _, _, _), c, o in zip(runs, closed, opened):
        for phase, figures in (("closed", c), ("open", o)):
            threads = sorted(figures["threads"].items(), key=lambda t: -t[1])
            print("wake-ups per poll by thread, %s, window %s: %s" % (
                name, phase, ", ".join("%s %.1f" % t for t in threads if t[1] >= 0.05)))
    print("(the X server's pixels also hold the copies Qt's xcb backing store makes on the "
          "server when a view scrolls)")
    painted = bench.traffic_paint(args)
    if painted:
        print(painted)
