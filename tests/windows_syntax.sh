#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles every source of src/ for Windows with the MinGW-w64 cross compiler, against Qt's
# headers, syntax only: each Q_OS_WIN branch is compiled, nothing is linked or run. The moc
# files of the build in BUILD_DIR are checked too.
#
#   windows_syntax.sh SOURCE_DIR BUILD_DIR [COMPILER]
set -euo pipefail
source_dir=$1
build_dir=$2
compiler=${3:-x86_64-w64-mingw32-g++-posix}

qt=$(pkg-config --variable=includedir Qt6Core)
mkspecs=$(pkg-config --variable=prefix Qt6Core)/lib/$(gcc -print-multiarch)/qt6/mkspecs
flags=(-std=c++17 -fsyntax-only -Wall -Wextra -DUNICODE -D_UNICODE
       -DQT_CORE_LIB -DQT_GUI_LIB -DQT_WIDGETS_LIB -DQT_SERIALPORT_LIB "-I$source_dir/src"
       -isystem "$qt" -isystem "$qt/QtCore" -isystem "$qt/QtGui" -isystem "$qt/QtWidgets"
       -isystem "$qt/QtSerialPort" -isystem "$mkspecs/win32-g++")

mapfile -t files < <(find "$source_dir/src" -name '*.cpp' | sort)
sources=${#files[@]}
mapfile -t -O "$sources" files < <(find "$build_dir/src" -path '*_autogen/mocs_compilation.cpp' | sort)
if [ ${#files[@]} -eq "$sources" ]; then
    echo "no moc files under $build_dir/src: build first" >&2
    exit 1
fi

# One compiler a file, as many at once as there are processors; a moc file includes its
# headers by the paths its own build gave them.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -I{} sh -c '
    out=$("$0" "$@" -I"$(dirname "{}")/include" "{}" 2>&1) || { printf "FAILED: %s\n%s\n" "{}" "$out"; exit 1; }
    [ -z "$out" ] || printf "%s\n" "$out"' "$compiler" "${flags[@]}" >"$log" || true
cat "$log"
echo "$((${#files[@]})) files checked for Windows ($sources sources, $((${#files[@]} - sources)) moc files)"
! grep -q '^FAILED: \|error:' "$log"
