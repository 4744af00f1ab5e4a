#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source, script and build file says its licence in its first lines.
set -euo pipefail
cd "$1"
missing=0
while IFS= read -r f; do
    case $f in
    LICENSE | debian/changelog | debian/copyright | debian/source/format | tests/fuzz/corpus/* | *.png) continue ;;
    esac
    if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "no licence line: $f"
        missing=1
    fi
done < <(git ls-files)
exit $missing
