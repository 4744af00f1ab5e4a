# SPDX-License-Identifier: MIT
# Shared set-up for scripts/test, scripts/run and scripts/bench. Sourced, not run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"

# Debian packages building and running the program and the virtual sensor need.
RUN_PACKAGES=(
    g++ cmake ninja-build pkg-config
    qt6-base-dev qt6-serialport-dev libgl-dev
    fonts-arphic-uming fonts-arphic-ukai
)
# What scripts/check-package needs besides: Debian's tools to build and judge a package.
PACKAGE_CHECK_PACKAGES=(
    build-essential debhelper dpkg-dev devscripts blhc lintian appstream desktop-file-utils man-db
    autopkgtest mmdebstrap debian-archive-keyring xvfb xauth xdotool
)
# And what the tests and the benchmark need besides.
TEST_PACKAGES=(
    "${PACKAGE_CHECK_PACKAGES[@]}"
    libmodbus-dev mbpoll socat ser2net python3-pymodbus python3-serial-asyncio
    clang libclang-rt-14-dev
    xvfb xauth xdotool xclip x11-utils openbox locales
    at-spi2-core python3-pyatspi python3-xlib dbus-daemon imagemagick
    sudo passwd bash-completion qt6-serialbus-dev g++-mingw-w64-x86-64-posix iproute2
)
PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}")

say() { printf '==> %s\n' "$*"; }

# explain LINE: a line of its own after an outside tool's warning that a newcomer would ask about.
explain() {
    case $1 in
    *"Could NOT find XKB"*)
        echo "    (harmless: only Qt's private Gui module wants xkbcommon; nothing here links it)" ;;
    *"XDG_RUNTIME_DIR not set"*)
        echo "    (harmless: Qt keeps its runtime files in the folder it names instead)" ;;
    esac
}

# private_runtime_dir: gives the programs started from here a runtime folder of their own (mode
# 0700, as the desktop would) where the session has none, instead of Qt's warning and its
# fallback in /tmp.
private_runtime_dir() {
    [ -n "${XDG_RUNTIME_DIR:-}" ] && return 0
    XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/th-sensor-runtime.XXXXXX")
    OWN_RUNTIME_DIR=$XDG_RUNTIME_DIR
    export XDG_RUNTIME_DIR
}
OWN_RUNTIME_DIR=

# watched WHAT COMMAND...: runs it with its output (standard error too) shown as it comes, and a
# line saying it is still WHAT after every few seconds of silence; its status.
watched() {
    local what=$1 start=$SECONDS line= pending=
    shift
    "$@" 2>&1 | while :; do
        if IFS= read -r -t 5 line; then
            printf '%s\n' "$pending$line"
            explain "$pending$line"
            pending=
        elif [ $? -gt 128 ]; then
            pending+=$line # a line cut short by the wait goes on with the rest of it
            printf '    ... still %s (%d s)\n' "$what" $((SECONDS - start))
        else
            [ -n "$pending$line" ] && printf '%s' "$pending$line"
            break
        fi
    done
    return "${PIPESTATUS[0]}"
}

# ensure_packages [package...]: installs whatever of them (all of PACKAGES without any) is
# missing: as root directly, through sudo otherwise.
ensure_packages() {
    local wanted=("$@") missing=() p
    [ ${#wanted[@]} -eq 0 ] && wanted=("${PACKAGES[@]}")
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
            sudo=(sudo)
        else
            printf 'Missing packages. Install them with:\n  sudo apt-get install -y %s\n' \
                "${missing[*]}" >&2
            exit 1
        fi
    fi
    say "installing ${missing[*]}"
    watched "updating apt's lists" "${sudo[@]}" apt-get update -q
    watched "installing" "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends "${missing[@]}"
}

# The regions the suite is also run in: a comma and a non-ASCII separator.
REGIONS=(de_DE.UTF-8 ar_EG.UTF-8)

# Generates the C library's data for REGIONS where missing (Qt needs only the name; the C
# library wants its data to take the name without complaint).
ensure_regions() {
    local missing=() r
    for r in "${REGIONS[@]}"; do
        locale -a 2>/dev/null | grep -qix "${r/UTF-8/utf8}" || missing+=("$r")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo -n)
    say "generating the locales ${missing[*]}"
    for r in "${missing[@]}"; do
        "${sudo[@]}" sed -i "s/^# *\($r UTF-8\)/\1/" /etc/locale.gen
    done
    "${sudo[@]}" locale-gen >/dev/null
}

# configure_and_build DIR [cmake options...]: configures once, then builds what changed, with
# cmake's and the build's own progress.
configure_and_build() {
    local dir=$1
    shift
    # A configure that failed leaves a cache but no build file: configure again then.
    if [ ! -f "$dir/build.ninja" ]; then
        say "configuring ${dir#"$ROOT/"}"
        watched "configuring" cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
    fi
    watched "building" cmake --build "$dir" -j "$(nproc)"
}
