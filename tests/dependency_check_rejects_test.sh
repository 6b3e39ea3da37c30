#!/bin/sh
# The dependency check must fail on a library linked the compiler's default way
# and name each reason: the C++ runtime it needs, and, where the build machine's
# glibc is 2.33 or later, the newer stat.
set -eu
check=$1 lib=$2

status=0
out=$("$check" "$lib") || status=$?
[ "$status" -ne 0 ] || { echo "the check passed a library that needs the C++ runtime:"; echo "$out"; exit 1; }

expect() {
    printf '%s\n' "$out" | grep -q "$1" || { echo "expected a line matching '$1', got:"; echo "$out"; exit 1; }
}
expect '^needs libstdc++\.so\.6, which is not part of glibc$'
expect '^uses GLIBCXX_3\.4 (the C++ runtime): .*_ZTISt13runtime_error'
expect '^uses CXXABI_1\.3 (the C++ runtime): .*__cxa_throw'
glibc=$(getconf GNU_LIBC_VERSION | awk '{print $2}')
if [ "$(printf '%s\n%s\n' 2.33 "$glibc" | sort -V | head -n 1)" = 2.33 ]; then
    expect '^uses GLIBC_2\.33 (newer than GLIBC_2\.17): stat$'
fi
echo "the check rejects the default-linked library"
