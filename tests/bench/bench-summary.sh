#!/usr/bin/env bash
# scripts/bench.sh --report on outputs kept as a run keeps them (nothing runs):
# every line that states a target shows a verdict in the table, and the
# summary counts every one of them, with the programs that failed.
# Usage: bench-summary.sh <source root>
set -uo pipefail
root="${1:?usage: bench-summary.sh <source root>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# The cases: the verdict the table must show ("-": no target, not counted),
# a tab, and a line as bench_alpha printed it. Each line names its case.
cases="$(cat <<'CASES'
met	figure: case01 program says met = 0.88 x | target <= 2.5 | met
MISSED	figure: case02 program says missed = 0.7234 x | target >= 0.8 | MISSED
MISSED	figure: case03 no verdict given, judged = 1.74 x | target <= 1.2
met	figure: case04 target with the unit = 150.5 ms | target < 200 ms | -
NO VERDICT	figure: case05 target in words = 3 x | target as fast as it gets | -
-	figure: case06 no target = 224 ms | target - | -
MISSED	case07 plain 846 ms, quarrow.exe 1472 ms: ratio 1.74 (target at most 1.2)
met	case08   154.0 us per counted hit: ratio 0.88 to the round trip (target at most 2.5)
met	case09 insert rate 0.81 of the bare insert (target at least 0.8)
NO VERDICT	case10 resolver is 1.3x slower (target missed)
-	case11 analysis of 3526 functions: 224 ms
-	case12 debug loop, breakpoint passed back to the target's handler: 150.2 us per round trip (2000)
CASES
)"
cut -f2 <<< "$cases" | sed 's/$/\r/' > "$work/bench_alpha.txt"
# A progress line of repeated runs is no figure, whatever it holds.
printf 'run 1: case14 ratio 9.9 (target at most 1)\r\n' >> "$work/bench_alpha.txt"
echo "0 31" > "$work/bench_alpha.status"
# A program that failed after one figure: the figure counts, and so does the failure.
printf 'figure: case13 before the failure = 2 x | target <= 3 | met\r\n' > "$work/bench_beta.txt"
echo "1 4" > "$work/bench_beta.status"

report="$(bash "$root/scripts/bench.sh" --report "$work")"
rc=$?
[ "$rc" = 0 ] || { echo "bench.sh --report exited $rc:"; echo "$report"; exit 1; }

while IFS=$'\t' read -r verdict line; do
    id="$(grep -o 'case[0-9][0-9]' <<< "$line")"
    row="$(grep " $id " <<< "$report")"
    if [ "$(grep -c " $id " <<< "$report")" != 1 ]; then
        echo "$id: expected one row in the table, found:"; echo "$row"; failed=1
    elif [[ "$row" != *"  $verdict" ]]; then
        echo "$id: expected the verdict '$verdict' in: $row"; failed=1
    fi
done <<< "$(printf '%s\n' "$cases" 'met	case13')"
if grep -q case14 <<< "$report"; then
    echo "case14: a progress line was listed"; failed=1
fi
if ! grep -q '^bench_beta .*run failed (exit 1, .*FAILED$' <<< "$report"; then
    echo "bench_beta: no FAILED row for its exit code"; failed=1
fi
summary="$(tail -n 1 <<< "$report")"
expected="bench.sh: 10 target(s): 5 met, 3 missed, 2 without a verdict; 1 program(s) failed; outputs in $work"
if [ "$summary" != "$expected" ]; then
    echo "summary: expected"; echo "  $expected"; echo "got"; echo "  $summary"; failed=1
fi

if [ "$failed" != 0 ]; then
    echo "--- the table:"; echo "$report"
    exit 1
fi
echo "bench.sh summary: every target judged and counted"
