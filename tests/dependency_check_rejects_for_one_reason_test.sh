#!/bin/sh
# The dependency check must fail on a library that breaks exactly one of its
# rules, and say that one thing only: a line matching the pattern, no other.
set -eu
check=$1 lib=$2 pattern=$3

status=0
out=$("$check" "$lib") || status=$?
[ "$status" -ne 0 ] || { echo "the check passed $lib:"; echo "$out"; exit 1; }
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || { echo "expected one line, got:"; echo "$out"; exit 1; }
printf '%s\n' "$out" | grep -q "$pattern" || { echo "expected a line matching '$pattern', got:"; echo "$out"; exit 1; }
echo "the check rejects $lib: $out"
