#!/usr/bin/env bash
# scripts/install-deps on a made-up machine: the commands it finds, the
# packages dpkg says are installed, and apt-get, dpkg and update-alternatives
# that only record what they were asked. Each case says what must be
# installed, or "nothing" when apt-get must not be run at all.
# Usage: install_deps_test.sh INSTALL_DEPS
set -euo pipefail
install_deps=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tools the script itself runs, from this machine.
mkdir "$work/base"
for tool in bash env grep awk cat; do
    ln -s "$(command -v "$tool")" "$work/base/$tool"
done

failures=0
# mode | commands on the PATH | packages installed | what is installed
while IFS='|' read -r mode commands installed expected; do
    read -r mode <<<"$mode"
    read -r expected <<<"$expected"
    [ -n "$mode" ] || continue
    rm -rf "$work/bin" "$work/log"
    mkdir "$work/bin"
    for command in $commands; do
        printf '#!/bin/sh\n' >"$work/bin/$command"
    done
    cat >"$work/bin/dpkg-query" <<EOF
#!/bin/sh
for package in $installed; do
    [ "\$package" = "\$3" ] && { printf 'install ok installed'; exit 0; }
done
exit 1
EOF
    cat >"$work/bin/dpkg" <<'EOF'
#!/bin/sh
case "$1" in
    --print-architecture) echo amd64 ;;
    --print-foreign-architectures) ;;
    *) echo "dpkg $*" >>"$LOG" ;;
esac
EOF
    printf '#!/bin/sh\necho "apt-get $*" >>"$LOG"\n' >"$work/bin/apt-get"
    printf '#!/bin/sh\n' >"$work/bin/update-alternatives"
    printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
    chmod +x "$work/bin"/*

    flag=
    [ "$mode" = demo ] && flag=--demo
    if ! output=$(env -i LOG="$work/log" PATH="$work/bin:$work/base" "$install_deps" $flag 2>&1); then
        echo "FAIL: $mode with [$commands]: the script failed: $output"
        failures=$((failures + 1))
        continue
    fi
    if [ "$expected" = nothing ]; then
        if [ -e "$work/log" ]; then
            echo "FAIL: $mode with [$commands] and [$installed] should install nothing, but ran: $(cat "$work/log")"
            failures=$((failures + 1))
        fi
    elif ! grep -qxF "apt-get install -y -q --no-install-recommends $expected" "$work/log" 2>/dev/null; then
        echo "FAIL: $mode with [$commands] and [$installed] should install [$expected], but ran: $(cat "$work/log" 2>/dev/null)"
        failures=$((failures + 1))
    fi
done <<'EOF'
demo | cmake make g++ java javac     |                                         | nothing
demo | cmake make c++ java javac     |                                         | nothing
demo | cmake make clang++ java javac |                                         | nothing
demo |                               | cmake g++ make openjdk-17-jdk-headless  | cmake make g++ openjdk-17-jdk-headless
demo | cmake make g++ java           |                                         | openjdk-17-jdk-headless
demo | cmake g++ java javac          |                                         | make
demo | make g++ java javac           |                                         | cmake
demo | cmake make java javac         |                                         | g++
test | cmake make g++ java javac     | cmake g++ make openjdk-17-jdk-headless  | googletest libgtest-dev clang-16 libclang-rt-16-dev openjdk-17-jre-zero openjdk-17-source util-linux python3 g++-aarch64-linux-gnu qemu-user openjdk-17-jdk-headless:arm64 libgtest-dev:arm64
test | cmake make g++ java javac     | cmake g++ make openjdk-17-jdk-headless googletest libgtest-dev clang-16 libclang-rt-16-dev openjdk-17-jre-zero openjdk-17-source util-linux python3 g++-aarch64-linux-gnu qemu-user openjdk-17-jdk-headless:arm64 libgtest-dev:arm64 | nothing
EOF

[ "$failures" -eq 0 ] || exit 1
echo "install-deps: every case as expected"
