#!/bin/sh
# The library must load on x86-64 or arm64 glibc 2.17 and later with no C++
# runtime installed: it may need only glibc's own libraries, and no symbol
# version but GLIBC_2.17 or older (none of GLIBCXX, CXXABI, GCC). The build
# machine's objdump reads the headers of either machine's library.
set -eu
lib=$1
headers=$(objdump -p "$lib")
symbols=$(objdump -T "$lib")
status=0

allowed=" libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 ld-linux-x86-64.so.2 ld-linux-aarch64.so.1 "
for needed in $(printf '%s\n' "$headers" | awk '$1 == "NEEDED" {print $2}'); do
    case "$allowed" in
        *" $needed "*) ;;
        *) echo "needs $needed, which is not part of glibc"; status=1 ;;
    esac
done

# "Version References:" lists, under each needed library, the versions its
# symbols are bound to.
versions=$(printf '%s\n' "$headers" | awk '/^Version References:/ {on = 1; next} on && NF == 0 {on = 0} on && NF == 4 {print $4}' | sort -u)
[ -n "$versions" ] || { echo "no version references found in $lib"; exit 1; }
for version in $versions; do
    case "$version" in
        GLIBC_2.[0-9]*)
            number=${version#GLIBC_}
            [ "$(printf '%s\n%s\n' 2.17 "$number" | sort -V | tail -n 1)" != 2.17 ] || continue
            why="newer than GLIBC_2.17" ;;
        GLIBCXX_* | CXXABI_*) why="the C++ runtime" ;;
        GCC_*) why="the GCC runtime" ;;
        *) why="not a public glibc version" ;;
    esac
    users=$(printf '%s\n' "$symbols" | awk -v v="($version)" '$0 ~ /\*UND\*/ && index($0, v) {print $NF}' | sort -u | tr '\n' ' ')
    echo "uses $version ($why): ${users% }"
    status=1
done
exit $status
