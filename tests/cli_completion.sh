#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# th-sensor-cli's bash completion offers its commands, each command's options and their values.
#   cli_completion.sh COMPLETION_FILE
set -uo pipefail
source /usr/share/bash-completion/bash_completion || exit 1
source "$1" || exit 1
failed=0

# expect "words typed, the last the one completed" "the offers, sorted"
expect() {
    local line=$1 wanted=$2
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _th_sensor_cli th-sensor-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | xargs)
    if [[ -z ${3-} && $got != "$wanted" ]]; then
        echo "FAIL: '$line' offers '$got', not '$wanted'"
        failed=1
    fi
}

# Never any offer of these, whatever else is offered.
refuse() {
    local line=$1 unwanted=$2
    expect "$line" "" quiet
    if printf '%s\n' "${COMPREPLY[@]}" | grep -qxF -- "$unwanted"; then
        echo "FAIL: '$line' offers '$unwanted'"
        failed=1
    fi
}

expect "th-sensor-cli " "--help --version configure find listen read"
expect "th-sensor-cli re" "read"
expect "th-sensor-cli read --" \
    "--address --baud --byte-timeout --connect-timeout --count --format --help --interval --port --timeout --watch"
expect "th-sensor-cli configure --new" "--new-address --new-baud"
expect "th-sensor-cli read --format " "csv json text"
expect "th-sensor-cli configure --port x --new-baud 1" "1200 19200"
expect "th-sensor-cli read --address " ""
expect "th-sensor-cli find --" \
    "--all --allowance --byte-timeout --connect-timeout --format --help --port --timeout"
expect "th-sensor-cli configure --t" "--timeout"
expect "th-sensor-cli listen --" "--address --baud --connect-timeout --format --help --port"
expect "th-sensor-cli listen --baud " "1200 19200 2400 4800 9600 auto"
expect "th-sensor-cli read --baud a" ""
expect "th-sensor-cli read -f j" "json"
expect "th-sensor-cli read -t " ""
expect "th-sensor-cli read --byte-timeout " ""

# The ports present, in a stand-in for /dev; the current folder's files are not offered.
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
dev=$scratch/dev
mkdir -p "$dev/serial/by-id" "$scratch/here"
touch "$dev/ttyUSB0" "$dev/ttyACM1" "$dev/ttyS90" "$dev/serial/by-id/usb-FTDI_TH-if00" \
    "$dev/ptmx" "$dev/tty" "$dev/console" "$scratch/here/notes.txt"
cd "$scratch/here" || exit 1
export TH_SENSOR_CLI_DEV_DIR=$dev
expect "th-sensor-cli read --port " "$(printf '%s\n' COM91 "$dev/serial/by-id/usb-FTDI_TH-if00" \
    "$dev/ttyACM1" "$dev/ttyS90" "$dev/ttyUSB0" ttyACM1 ttyS90 ttyUSB0 rfc2217:// tcp:// \
    modbus-tcp:// |
    LC_ALL=C sort | xargs)"
expect "th-sensor-cli read -p tty" "ttyACM1 ttyS90 ttyUSB0"
expect "th-sensor-cli configure --port C" "COM91"
expect "th-sensor-cli read --port n" ""
# A path typed is completed as a path, the current folder's too, but never to what is no line.
expect "th-sensor-cli read --port ./no" "./notes.txt"
expect "th-sensor-cli read --port $scratch/here/n" "$scratch/here/notes.txt"
refuse "th-sensor-cli read --port /dev/pt" "/dev/ptmx"
refuse "th-sensor-cli read --port /dev/tt" "/dev/tty"
[[ -e /dev/pts ]] && expect "th-sensor-cli read --port /dev/pt" "/dev/pts"
expect "th-sensor-cli read --port rfc" "rfc2217://"
expect "th-sensor-cli find --port tc" "tcp://"
expect "th-sensor-cli configure --port mod" "modbus-tcp://"
exit $failed
