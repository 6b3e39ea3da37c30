#!/usr/bin/env bash
# The link check on small sets of pages: each case gives a link from README.md
# into pages whose headings follow GitHub's anchor rules, and whether the
# check must pass it or name it as broken.
# Usage: doc_links_test.sh CHECKER
set -euo pipefail
checker=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# link | expected: ok, or broken
while IFS='|' read -r link expected; do
    read -r link <<<"$link"
    read -r expected <<<"$expected"
    [ -n "$link" ] || continue
    rm -rf "$work/root"
    mkdir -p "$work/root/docs/design"
    printf '# Design notes\n\nBack to [the page](../page.md#notes).\n' >"$work/root/docs/design/notes.md"
    cat >"$work/root/README.md" <<EOF
# Front page

See [it]($link) and [the site](https://example.org/missing#nowhere).

## Notes

\`[not a link](inline-code.md)\`

\`\`\`
[not a link either](fenced.md)
\`\`\`
EOF
    cat >"$work/root/docs/page.md" <<'EOF'
# The container's memory limit

Back to [the front page](../README.md#front-page), and [here](#notes-1).

## With -XX:+HeapDumpOnOutOfMemoryError

## Notes

## Notes

## What `time` and [count](../README.md) mean
EOF
    set +e
    output=$("$checker" "$work/root" 2>&1)
    status=$?
    set -e
    if [ "$expected" = ok ] && [ "$status" -ne 0 ]; then
        echo "FAIL: $link should resolve, but: $output"
        failures=$((failures + 1))
    elif [ "$expected" = broken ] && { [ "$status" -eq 0 ] || ! grep -qF "README.md:3: $link:" <<<"$output"; }; then
        echo "FAIL: $link should be named as broken (status $status): $output"
        failures=$((failures + 1))
    fi
done <<'EOF'
docs/page.md                                         | ok
docs/                                                | ok
#notes                                               | ok
#front-page                                          | ok
docs/page.md#the-containers-memory-limit             | ok
docs/page.md#with--xxheapdumponoutofmemoryerror      | ok
docs/page.md#notes                                   | ok
docs/page.md#notes-1                                 | ok
docs/page.md#what-time-and-count-mean                | ok
./docs/../docs/page.md#notes                         | ok
docs/design/notes.md#design-notes                    | ok
docs/design/notes.md#notes                           | broken
docs/design/missing.md                               | broken
docs/missing.md                                      | broken
docs/page.md#notes-2                                 | broken
docs/page.md#The-containers-memory-limit             | broken
docs/page.md#the-container's-memory-limit            | broken
docs/page.md#with-xxheapdumponoutofmemoryerror       | broken
docs/page.md#front-page                              | broken
#notes-1                                             | broken
../README.md                                         | broken
EOF

# A link inside code is text, and a page's own links are checked too.
rm -rf "$work/root"
mkdir -p "$work/root/docs"
echo '# Front' >"$work/root/README.md"
printf '# Page\n\nSee [x](gone.md).\n' >"$work/root/docs/page.md"
if output=$("$checker" "$work/root" 2>&1) || ! grep -qF "docs/page.md:3: gone.md: no file docs/gone.md" <<<"$output"; then
    echo "FAIL: a broken link in docs/page.md is not named: $output"
    failures=$((failures + 1))
fi

# So are the links of a page one folder further down.
rm -rf "$work/root"
mkdir -p "$work/root/docs/design"
echo '# Front' >"$work/root/README.md"
printf '# Notes\n\nSee [x](../gone.md).\n' >"$work/root/docs/design/notes.md"
if output=$("$checker" "$work/root" 2>&1) || ! grep -qF "docs/design/notes.md:3: ../gone.md: no file docs/gone.md" <<<"$output"; then
    echo "FAIL: a broken link in docs/design/notes.md is not named: $output"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "link check: every case as expected"
