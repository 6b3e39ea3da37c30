#!/bin/sh
# Each folder of src/ includes only itself and the folders after it in this
# list, so that the tree reads as the agent's flow (see docs/layout.md).
set -eu
src=$1
order="agent triggers actions options jvm heap io base"
status=0
rank() {
    i=0
    for name in $order; do
        [ "$name" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo -1
}
for dir in "$src"/*/; do
    folder=$(basename "$dir")
    own=$(rank "$folder")
    if [ "$own" -lt 0 ]; then
        echo "src/$folder is not in the layout" >&2
        status=1
        continue
    fi
    for file in "$dir"*.hpp "$dir"*.cpp; do
        [ -e "$file" ] || continue
        for used in $(sed -n 's/^#include "\([a-z_]*\)\/.*/\1/p' "$file" | sort -u); do
            if [ "$(rank "$used")" -lt "$own" ]; then
                echo "${file#"$src"/} includes $used/, which comes before $folder/" >&2
                status=1
            fi
        done
        if sed -n 's/^#include "\([^"/]*\)".*/\1/p' "$file" | grep -q .; then
            echo "${file#"$src"/} includes a header without its folder" >&2
            status=1
        fi
    done
done
for file in "$src"/*.hpp "$src"/*.cpp; do
    [ -e "$file" ] && { echo "${file#"$src"/} lies outside the folders" >&2; status=1; }
done
exit $status
