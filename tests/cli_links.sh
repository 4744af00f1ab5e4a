#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# th-sensor-cli links no Qt Widgets or Gui: not on its link line, not among the libraries it
# needs at run time.
#   cli_links.sh BUILD_DIR PROGRAM
set -euo pipefail
build=$1 program=$2
line=$(grep -E '^build [^:]*th-sensor-cli: CXX_EXECUTABLE_LINKER' "$build/build.ninja" || true)
if [[ -z $line ]]; then
    echo "no link line for th-sensor-cli in $build/build.ninja"
    exit 1
fi
if grep -Eo 'Qt6(Widgets|Gui)[^ ]*' <<<"$line"; then
    echo "th-sensor-cli links the above"
    exit 1
fi
needed=$(readelf -d "$program" | grep NEEDED)
if grep -E 'libQt6(Widgets|Gui)' <<<"$needed"; then
    echo "th-sensor-cli needs the above at run time"
    exit 1
fi
grep -q libQt6Core <<<"$needed" && grep -q libQt6SerialPort <<<"$needed"
