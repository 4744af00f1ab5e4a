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
    if [[ $got != "$wanted" ]]; then
        echo "FAIL: '$line' offers '$got', not '$wanted'"
        failed=1
    fi
}

expect "th-sensor-cli " "--help --version configure find read"
expect "th-sensor-cli re" "read"
expect "th-sensor-cli read --" "--address --baud --connect-timeout --count --format --help --port --watch"
expect "th-sensor-cli configure --new" "--new-address --new-baud"
expect "th-sensor-cli read --format " "csv json text"
expect "th-sensor-cli configure --port x --new-baud 1" "1200 19200"
expect "th-sensor-cli read --address " ""
expect "th-sensor-cli find --" "--all --allowance --connect-timeout --format --help --port"
expect "th-sensor-cli read --port rfc" "rfc2217://"
expect "th-sensor-cli find --port tc" "tcp://"
exit $failed
