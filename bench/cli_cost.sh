#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where a poll's CPU goes: th-sensor-cli and mbpoll side by side, each on its own virtual
# sensor, and th-sensor-cli listen on the tap of th-sensor-cli's sensor, hearing each of its
# polls as an exchange; counted from outside once all are running. First perf alone (CPU time
# and context switches, each switch a wake-up), then strace alone (system calls), since strace
# slows what it traces. One poll a second, so per second is per poll.
#   bench/cli_cost.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1 seconds=${2:-60}
sim=$build/tools/th-sensor-sim cli=$build/src/cli/th-sensor-cli
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

sensor() { # sensor NAME: a virtual sensor answering after 10 ms; its device in $work/NAME
    "$sim" --turnaround 10 --temperature 20 --temperature-step 1 --tap >"$work/$1.log" &
    pids+=($!)
    until grep -q '^Tap: ' "$work/$1.log" 2>/dev/null; do sleep 0.05; done
    sed -n 's/^Port: //p' "$work/$1.log" >"$work/$1"
    sed -n 's/^Tap: //p' "$work/$1.log" >"$work/$1.tap"
}
sensor cli
sensor mbpoll
"$cli" read --port "$(cat "$work/cli")" --watch >/dev/null 2>&1 &
pids+=($!)
declare -A pid=([cli]=$!)
"$cli" listen --port "$(cat "$work/cli.tap")" >/dev/null 2>&1 &
pids+=($!)
pid[listen]=$!
mbpoll -m rtu -a 1 -b 9600 -P none -t 4 -r 1 -c 2 -l 1000 "$(cat "$work/mbpoll")" \
    >/dev/null 2>&1 &
pids+=($!)
pid[mbpoll]=$!
sleep 2 # both past their start

counters=()
for who in cli listen mbpoll; do
    perf stat -e task-clock,context-switches -p "${pid[$who]}" -o "$work/$who.perf" \
        -- sleep "$seconds" &
    counters+=($!)
done
wait "${counters[@]}"
counters=()
for who in cli listen mbpoll; do
    timeout -s INT "$seconds" strace -f -c -p "${pid[$who]}" -o "$work/$who.strace" &
    counters+=($!)
done
wait "${counters[@]}" || true

for who in cli listen mbpoll; do
    task=$(awk '/task-clock/ {gsub(",", "", $1); print $1}' "$work/$who.perf")
    switches=$(awk '/context-switches/ {gsub(",", "", $1); print $1}' "$work/$who.perf")
    calls=$(awk '$NF == "total" {print $4}' "$work/$who.strace")
    printf '%-7s %.3f ms CPU, %.1f wake-ups, %.1f system calls a poll:' "$who" \
        "$(bc -l <<<"$task / $seconds")" "$(bc -l <<<"$switches / $seconds")" \
        "$(bc -l <<<"$calls / $seconds")"
    awk -v n="$seconds" '$1 ~ /^[0-9.]+$/ && $NF != "total" {
        printf " %s %.1f", $NF, $4 / n }' "$work/$who.strace"
    echo
done
