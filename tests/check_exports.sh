#!/bin/sh
# The library must export Agent_OnLoad and no other symbol of its own.
set -eu
symbols=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort)
if [ "$symbols" != "Agent_OnLoad" ]; then
    echo "expected only Agent_OnLoad to be exported, found:" >&2
    echo "$symbols" >&2
    exit 1
fi
