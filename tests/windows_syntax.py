#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Compiles every source of src/ for Windows with the MinGW-w64 cross compiler, syntax only.

Each file is compiled with the definitions and include folders its own build gives it (from
compile_commands.json), against Qt's headers with Qt's win32-g++ settings, so each Q_OS_WIN
branch is compiled; the moc files of src/ are checked too. Nothing is linked or run: Debian
has no Qt built for Windows.

  windows_syntax.py SOURCE_DIR BUILD_DIR COMPILER
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def flags_of(command):
    """The parts of a Linux compile line that say what the code sees: definitions, includes."""
    words = shlex.split(command)
    kept = []
    i = 0
    while i < len(words):
        word = words[i]
        if word in ("-isystem", "-I") and i + 1 < len(words):
            kept += [word, words[i + 1].replace("mkspecs/linux-g++", "mkspecs/win32-g++")]
            i += 2
            continue
        # The build's own definitions (TH_VERSION …) are left out: each source must compile
        # as it stands, as another platform's build would first see it.
        if word.startswith(("-D", "-I", "-std=")) and not word.startswith("-DTH_"):
            kept.append(word)
        i += 1
    return kept


def main():
    source_dir, build_dir, compiler = (os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2]),
                                       sys.argv[3])
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    wanted = {}
    for entry in entries:
        path = os.path.realpath(entry["file"])
        in_src = path.startswith(os.path.join(source_dir, "src") + os.sep)
        moc = path.startswith(os.path.join(build_dir, "src") + os.sep) and "_autogen" in path
        if (in_src or moc) and path.endswith(".cpp"):
            wanted[path] = flags_of(entry["command"])

    sources = set()
    for root, _, files in os.walk(os.path.join(source_dir, "src")):
        sources.update(os.path.join(root, f) for f in files if f.endswith(".cpp"))
    unchecked = sorted(sources - set(wanted))
    for path in unchecked:
        print("not in the build, not checked:", os.path.relpath(path, source_dir))

    def check(path):
        command = [compiler, "-fsyntax-only", "-Wall", "-Wextra", "-DUNICODE", "-D_UNICODE",
                   *wanted[path], path]
        done = subprocess.run(command, capture_output=True, text=True, cwd=build_dir)
        return path, done.returncode, done.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        for path, code, output in pool.map(check, sorted(wanted)):
            if output:
                print(output, end="")
            if code != 0:
                print("FAILED:", path)
                failed += 1
    mocs = sum(1 for p in wanted if p.startswith(build_dir))
    print(f"{len(wanted)} files compiled for Windows ({len(wanted) - mocs} sources, {mocs} moc "
          f"files): {failed} failed")
    return 1 if failed or unchecked else 0


if __name__ == "__main__":
    sys.exit(main())
