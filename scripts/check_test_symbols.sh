#!/bin/bash
# Finds helpers that two unit-test sources of one program define under the same name outside an
# anonymous namespace: scripts/check_test_symbols.sh [BUILD_DIR]. The linker keeps one of two inline
# definitions (class members defined in the class, templates) without a word, so a test could run the
# other file's helper. Prints each clash with both places; exit status 1 if there is one.
set -euo pipefail
build=${1:-build}
status=0
for dir in "$build"/tests/CMakeFiles/*_unit_tests.dir; do
    [ -d "$dir" ] || continue
    # symbol <TAB> file:line of every external definition made in a test source itself
    while read -r obj; do
        nm --defined-only -l "$obj" 2>/dev/null |
            awk -v obj="$obj" '$2 ~ /^[TWVDBRu]$/ && NF >= 4 && $4 ~ /\/tests\/unit\/.*\.cpp:/ {
                sub(/:[0-9]+$/, "", $4); print $3 "\t" $4 }'
    done < <(find "$dir" -name '*.o') | sort -u >"$dir/symbols.txt"
    clashes=$(cut -f1 "$dir/symbols.txt" | uniq -d)
    for sym in $clashes; do
        # The line tables also place code the compiler made for a header's class (an implicit
        # destructor) in the test source that used it: a clash is a name that two sources define.
        plain=$(echo "$sym" | c++filt | sed -E 's/\(.*//; s/<[^<>]*>//g; s/<[^<>]*>//g')
        member=${plain##*::} scope=${plain%::*}
        scope=${scope##*::}
        files=$(grep -F "$sym	" "$dir/symbols.txt" | cut -f2 | sed -E 's|.*/tests/unit/|tests/unit/|')
        definers=$(cd "$(dirname "$0")/.." &&
            grep -lE "^\s*(class|struct|union)\s+$scope\b[^;]*$|^[A-Za-z].*[ *&]$member\s*\(" $files 2>/dev/null |
            wc -l || true)
        [ "$definers" -ge 2 ] || continue
        echo "$(basename "$dir" .dir): $(echo "$sym" | c++filt) defined in:"
        echo "$files" | sed 's/^/    /'
        status=1
    done
done
exit $status
