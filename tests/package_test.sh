#!/bin/sh
# Builds the .deb, unpacks it into a scratch root and runs a heap-exhausting
# JVM against the installed library: the package must hold a working agent for
# its architecture. The java command may start with an emulator.
set -eu
build_dir=$1 classes=$2 architecture=$3
shift 3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build_dir" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log") || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
[ "$depends" = "libc6 (>= 2.17)" ] || { echo "the package should depend on the C library alone, it declares: $depends"; exit 1; }
declared=$(dpkg-deb -f "$deb" Architecture)
[ "$declared" = "$architecture" ] || { echo "the package should be for $architecture, it declares: $declared"; exit 1; }
dpkg-deb -x "$deb" "$scratch/root"
agent="$scratch/root/usr/lib/liboomsentry.so"
[ -f "$agent" ] || { echo "the package does not install /usr/lib/liboomsentry.so:"; dpkg-deb -c "$deb"; exit 1; }
# The symbols, debug information above all, are many times the code.
if readelf -S -W "$agent" | grep -E -q ' \.(symtab|debug_[a-z]+) '; then
    echo "the package's library is not stripped:"; readelf -S -W "$agent" | grep -E ' \.(symtab|debug_)'; exit 1
fi
copyright="$scratch/root/usr/share/doc/oomsentry/copyright"
grep -q '^License: Apache-2.0$' "$copyright" 2>/dev/null && grep -q 'Version 2.0, January 2004' "$copyright" ||
    { echo "the package has no copyright file naming the Apache License 2.0 with its text"; dpkg-deb -c "$deb"; exit 1; }

status=0
timeout 240 "$@" -Xmx32m -XX:+UseSerialGC \
    "-agentpath:$agent=printHeapHistogram=1,heapDumpPath=$scratch/dumps/heap.hprof" \
    -cp "$classes" HeapExhaustion >"$scratch/out.txt" 2>"$scratch/err.txt" || status=$?

fail() { echo "$1"; echo "--- stderr"; cat "$scratch/err.txt"; exit 1; }
[ "$status" -eq 137 ] || fail "expected the JVM to be killed by SIGKILL (137), got $status"
[ "$(grep -c '^oomsentry killing current process$' "$scratch/err.txt")" -eq 2 ] || fail "expected two kill lines"
grep -q '^| Instance Count | Total Bytes | Class Name' "$scratch/out.txt" || fail "no histogram on stdout"
grep -q '^Memory usage:$' "$scratch/out.txt" || fail "no memory report on stdout"
[ "$(head -c 18 "$scratch/dumps/heap.hprof")" = "JAVA PROFILE 1.0.2" ] || fail "no heap dump at the given path"
echo "package $(basename "$deb") installs a working agent"
