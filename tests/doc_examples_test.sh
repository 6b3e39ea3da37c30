#!/usr/bin/env bash
# The example check on small pages: each case is a README.md, and whether the
# check must pass it or name the example that fails, by its line.
# Usage: doc_examples_test.sh CHECKER LIBRARY   (JAVA names the java, as for the checker)
set -euo pipefail
checker=$1
library=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check EXPECTED README-TEXT: EXPECTED is "ok", or the start of the line that
# must name the failing example ("README.md:3: the agent refuses").
check() {
    local expected=$1 output status
    rm -rf "$work/root"
    mkdir -p "$work/root/docs"
    printf '%s\n' "$2" >"$work/root/README.md"
    set +e
    output=$("$checker" "$library" "$work/root" 2>&1)
    status=$?
    set -e
    if [ "$expected" = ok ] && [ "$status" -ne 0 ]; then
        echo "FAIL: should pass, but: $output"$'\n'"--- README.md:"$'\n'"$2"
        failures=$((failures + 1))
    elif [ "$expected" != ok ] && { [ "$status" -eq 0 ] || ! grep -qF -- "$expected" <<<"$output"; }; then
        echo "FAIL: should fail with \"$expected\" (status $status): $output"$'\n'"--- README.md:"$'\n'"$2"
        failures=$((failures + 1))
    fi
}

# Option strings, wherever the library is given them.
check ok $'# Page\n\n    java -agentpath:/usr/lib/liboomsentry.so=count=3,time=60 -jar service.jar'
# The user's own evidence command is not on this machine: a stand-in runs.
check ok $'# Page\n\n    java -agentpath:/usr/lib/liboomsentry.so=count=3,evidenceCommand=/opt/ship/it -jar service.jar'
check 'README.md:3: the agent refuses "Count=3": unknown option: "Count"' \
    $'# Page\n\n    java -agentpath:/usr/lib/liboomsentry.so=Count=3 -jar service.jar'
check ok $'# Page\n\n```yaml\nvalue: "-agentpath:/opt/x/liboomsentry.so=heapDumpPath=/dumps/%{env:POD_NAME}-%{hostname}.hprof"\n```'
check 'README.md:4: the agent refuses "heapDumpPath=/dumps/heap.bin"' \
    $'# Page\n\n```yaml\nvalue: "-agentpath:/opt/x/liboomsentry.so=heapDumpPath=/dumps/heap.bin"\n```'
check 'README.md:1: the agent refuses "count=x"' $'See `-agentpath:/usr/lib/liboomsentry.so=count=x`.'

# An option alone in inline code; a capital placeholder and a key that is no
# option of the agent are prose, not examples.
check ok $'Set `deadline=120`, `heapDumpKeep=N`, `MaxRAMPercentage=60` or `terminationLog=`.'
check 'README.md:2: the agent refuses "deadline=0"' $'# Page\nNot `deadline=0`.'
check ok $'```\nA fenced `deadline=0` is output, not an example.\n```'

# Console blocks: the lines shown must come, in order.
check ok $'```console\n$ printf \'a\\nb\\nc\\n\'\na\n...\nc\n```'
check 'README.md:2: $ printf' $'```console\n$ printf \'a\\nb\\n\'\nb\na\n```'
check 'README.md:2: $ echo hello: no line "bye"' $'```console\n$ echo hello\nbye\n```'
version=$("${JAVA:-java}" -agentpath:"$library=version")
check ok $'```console\n$ java -agentpath:/usr/lib/liboomsentry.so=version\n'"$version"$'\n```'
check ok $'```console\n$ java -agentpath:/usr/lib/liboomsentry.so=versio\nunknown option: "versio" (help lists the options)\n```'
check 'README.md:2: $ java -agentpath:/usr/lib/liboomsentry.so=versio: no line "'"$version"'"' \
    $'```console\n$ java -agentpath:/usr/lib/liboomsentry.so=versio\n'"$version"$'\n```'

# The README's option table against the parser's own list of options and defaults.
table=$'| option | default | what it does |\n|---|---|---|\n'
table+=$("${JAVA:-java}" -agentpath:"$library=help" |
    sed -n '/^Options, each with its default:$/,/^The whole option string/s/^  \([A-Za-z]*\)=\([^ ]*\) .*/| `\1` | `\2` | it |/p')
check ok "$table"
check 'README.md: the option table gives count the default 7' "${table/| \`count\` | \`0\` |/| \`count\` | \`7\` |}"
check 'README.md: the option table leaves out gcWindow' "$(grep -v gcWindow <<<"$table")"

[ "$failures" -eq 0 ] || exit 1
echo "doc example check: every case as expected"
