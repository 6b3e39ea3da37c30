#!/usr/bin/env bash
# The wiring measures still run on the source tree and print every section;
# the figures themselves are for people to compare, not for a test to hold.
# Usage: measure_wiring_test.sh SCRIPT SOURCE_DIR
set -euo pipefail
output=$("$1" "$2")
failures=0
for heading in "Largest functions" "Largest files" "Hand-written error propagation" \
    "Places that print an error" "Reads of the global context" "Callbacks up through a global"; do
    if ! grep -q "^== $heading" <<<"$output"; then
        echo "no section \"$heading\" in:"
        failures=1
    fi
done
[ "$failures" -eq 0 ] || { echo "$output"; exit 1; }
