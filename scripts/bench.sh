#!/usr/bin/env bash
# Runs the benchmark programs of a build under Wine and prints one table of
# their figures with the targets they carry.
#
#   scripts/bench.sh [NAME...]       e.g. scripts/bench.sh bench_database bench_export
#   scripts/bench.sh --report [DIR]  the table of the outputs a run kept in DIR
#                                    (default $BUILD/bench-results); runs nothing
#
# Without names every bench_*.exe of the build runs (BUILD, default ./build),
# except bench_large_database (minutes, several GiB of memory and disk: run
# it through bench/large-database.sh).
# Programs state a figure with a target as
#   figure: NAME = VALUE UNIT | target TARGET | met|MISSED
# and may state one on any other line as "... VALUE ... (target TARGET)",
# VALUE being the last number before it. TARGET is a comparison ("<= N",
# ">= N", "< N", "> N", "at most N", "at least N"; on a figure line N may carry
# the figure's unit). Every line that names a target gets a verdict: the
# program's own met or MISSED, else the one this script reads off VALUE and
# TARGET, else "NO VERDICT"; the last line counts them all. Every other line
# that holds a number is listed as printed. Each program's full output is kept
# in $BUILD/bench-results/: NAME.txt, its standard error in NAME.err,
# "EXIT SECONDS" in NAME.status.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
results="$BUILD/bench-results"

table="$(mktemp)"
trap 'rm -f "$table"' EXIT

# Appends the rows of one program's output to the table: benchmark, figure,
# value, target, verdict, tab-separated.
#   add_rows NAME OUTPUT EXIT [SECONDS]
add_rows() {
  local name="$1" out="$2" rc="$3" seconds="${4:-}"
  awk -F'\t' -v bench="$name" '
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    function isnumber(s) { return s ~ /^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$/ }
    function lastnumber(s,    found) {
      found = ""
      while (match(s, /[-+]?[0-9]+(\.[0-9]+)?/)) {
        found = substr(s, RSTART, RLENGTH)
        s = substr(s, RSTART + RLENGTH)
      }
      return found
    }
    # met or MISSED for value against target, "" when it cannot be read.
    function judge(value, target, unit,    op, limit) {
      if (!isnumber(value))
        return ""
      if (sub(/^at most +/, "", target) || sub(/^<= */, "", target)) op = "<="
      else if (sub(/^at least +/, "", target) || sub(/^>= */, "", target)) op = ">="
      else if (sub(/^< */, "", target)) op = "<"
      else if (sub(/^> */, "", target)) op = ">"
      else return ""
      if (unit != "" && length(target) > length(unit) &&
          substr(target, length(target) - length(unit) + 1) == unit)
        target = trim(substr(target, 1, length(target) - length(unit)))
      if (!isnumber(target))
        return ""
      value += 0
      limit = target + 0
      if (op == "<=") return value <= limit ? "met" : "MISSED"
      if (op == ">=") return value >= limit ? "met" : "MISSED"
      if (op == "<") return value < limit ? "met" : "MISSED"
      return value > limit ? "met" : "MISSED"
    }
    function row(figure, value, target, verdict) {
      printf "%s\t%s\t%s\t%s\t%s\n", bench, figure, value, target, verdict
    }
    { sub(/\r$/, "") }
    /^figure: / {
      line = substr($0, 9)
      n = split(line, part, " \\| ")
      split(part[1], kv, " = ")
      target = (n >= 2) ? trim(part[2]) : "target -"
      sub(/^target */, "", target)
      verdict = (n >= 3) ? trim(part[3]) : ""
      value = trim(kv[2])
      if (target == "" || target == "-")
        verdict = "-"
      else if (verdict != "met" && verdict != "MISSED") {
        unit = value
        sub(/^[^ ]* */, "", unit)
        split(value, word, " ")
        verdict = judge(word[1], target, unit)
        if (verdict == "")
          verdict = "NO VERDICT"
      }
      row(trim(kv[1]), value, target == "" ? "-" : target, verdict)
      next
    }
    # Progress lines of repeated runs; their best is reported as figures.
    /^(merge )?run [0-9]+:/ { next }
    # The word target itself (not targets, nor the possessive).
    tolower($0) ~ /(^|[^a-z])target([^a-z'\'']|$)/ {
      text = trim($0)
      value = ""
      target = "?"
      verdict = "NO VERDICT"
      if (match(text, /\(target [^)]*\)/)) {
        target = substr(text, RSTART + 8, RLENGTH - 9)
        value = lastnumber(substr(text, 1, RSTART - 1))
        if ((v = judge(value, target, "")) != "")
          verdict = v
      }
      row(text, value, target, verdict)
      next
    }
    /[0-9]/ { row(trim($0), "", "-", "-") }' "$out" >>"$table"
  # What a failed program printed before it failed is listed all the same.
  if [ "$rc" != 0 ]; then
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "run failed (exit $rc, see ${out%.txt}.err)" "-" "-" "FAILED" >>"$table"
  elif [ -n "$seconds" ]; then
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "wall time of the program" "${seconds} s" "-" "-" >>"$table"
  fi
}

# The programs named on the command line, or every one of the build.
run_programs() {
  export WINEPREFIX="${WINEPREFIX:-$BUILD/wineprefix}"
  export QUARROW_SOURCE_DIR="$ROOT" QUARROW_BINARY_DIR="$BUILD" QUARROW_FIXTURES="$BUILD/tests/fixtures"
  mkdir -p "$results"
  local programs=() name found p program out start rc seconds
  if [ "$#" -gt 0 ]; then
    for name in "$@"; do
      found="$(find "$BUILD/bench" "$BUILD/bin" -maxdepth 1 -name "${name%.exe}.exe" 2>/dev/null | head -n 1)"
      [ -n "$found" ] || { echo "bench.sh: no program $name in $BUILD" >&2; exit 2; }
      programs+=("$found")
    done
  else
    while IFS= read -r p; do programs+=("$p"); done < <(find "$BUILD/bench" "$BUILD/bin" -maxdepth 1 -name 'bench_*.exe' \
      ! -name bench_large_database.exe 2>/dev/null | sort)
  fi
  [ "${#programs[@]}" -gt 0 ] || { echo "bench.sh: no benchmark programs under $BUILD (build them first)" >&2; exit 2; }

  for program in "${programs[@]}"; do
    name="$(basename "$program" .exe)"
    echo "bench.sh: running $name ..." >&2
    out="$results/$name.txt"
    start=$(date +%s)
    "$ROOT/scripts/wine-run.sh" "$program" >"$out" 2>"$results/$name.err"
    rc=$?
    seconds=$(( $(date +%s) - start ))
    echo "$rc $seconds" >"$results/$name.status"
    add_rows "$name" "$out" "$rc" "$seconds"
  done
}

# The outputs an earlier run kept in a folder, in name order.
report_outputs() {
  local out rc seconds found=0
  for out in "$results"/*.txt; do
    [ -f "$out" ] || continue
    found=1
    rc=0 seconds=""
    [ -f "${out%.txt}.status" ] && read -r rc seconds <"${out%.txt}.status"
    add_rows "$(basename "$out" .txt)" "$out" "${rc:-0}" "$seconds"
  done
  [ "$found" = 1 ] || { echo "bench.sh: no benchmark outputs in $results" >&2; exit 2; }
}

if [ "${1:-}" = --report ]; then
  [ "$#" -le 2 ] || { echo "usage: bench.sh --report [DIR]" >&2; exit 2; }
  results="${2:-$results}"
  report_outputs
else
  run_programs "$@"
fi

echo
awk -F'\t' '
  BEGIN { w1 = 9; w2 = 6; w3 = 5; w4 = 6 }
  { row[NR] = $0; if (length($1) > w1) w1 = length($1); if (length($2) > w2) w2 = length($2)
    if (length($3) > w3) w3 = length($3); if (length($4) > w4) w4 = length($4) }
  END {
    if (w2 > 100) w2 = 100
    fmt = "%-" w1 "s  %-" w2 "s  %" w3 "s  %-" w4 "s  %s\n"
    printf fmt, "benchmark", "figure", "value", "target", "verdict"
    for (i = 1; i <= NR; ++i) { split(row[i], f, "\t"); printf fmt, f[1], f[2], f[3], f[4], f[5] }
  }' "$table"
# The count of the verdicts: every row with a target, and every failed program.
awk -F'\t' -v results="$results" '
  $5 == "met" { ++met }
  $5 == "MISSED" { ++missed }
  $5 == "NO VERDICT" { ++unjudged }
  $5 == "FAILED" { ++failed }
  END {
    printf "\nbench.sh: %d target(s): %d met, %d missed, %d without a verdict; %d program(s) failed; outputs in %s\n",
           met + missed + unjudged, met, missed, unjudged, failed, results
  }' "$table"
