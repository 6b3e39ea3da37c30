#!/bin/sh
# Every .cpp file under src/ is in src/CMakeLists.txt's list, and every file
# listed there exists: a file left out would surface only as a link error.
# Usage: check_source_list.sh SRC_DIR
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -n 's/^[[:space:]]*\([a-z_0-9]*\/[a-z_0-9]*\.cpp\)[[:space:])]*$/\1/p' "$src/CMakeLists.txt" | sort >"$work/listed"
(cd "$src" && find . -name '*.cpp' | sed 's|^\./||' | sort) >"$work/present"
status=0
for file in $(comm -23 "$work/present" "$work/listed"); do
    echo "src/$file is not in src/CMakeLists.txt's list" >&2
    status=1
done
for file in $(comm -13 "$work/present" "$work/listed"); do
    echo "src/CMakeLists.txt lists src/$file, which does not exist" >&2
    status=1
done
exit $status
