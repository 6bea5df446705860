#!/usr/bin/env bash
# Sets the machine up, builds quarrow and runs its main job.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-clang.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

# The main job: measure the sample program wordstat (samples/wordstat, with
# its .quarrow.yaml), then turn the database into an HTML report and LCOV.
W="$ROOT/scripts/wine-run.sh"
win() { local p="$1"; echo "Z:${p//\//\\}"; }
out="$ROOT/build/demo"
rm -rf "$out"; mkdir -p "$out"
database="$out/wordstat.hitdb"

echo
echo "demo: measuring build/samples/wordstat.exe under Wine"
set +e
(cd "$out" && "$W" "$ROOT/build/bin/quarrow.exe" --config "$(win "$ROOT/samples/wordstat/.quarrow.yaml")" \
   --output "$(win "$database")" "$(win "$ROOT/build/samples/wordstat.exe")" --format text) | tee "$out/measure.txt"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "demo: quarrow exited with $status; see $out/.quarrow/Logs/quarrow.log" >&2
  exit "$status"
fi

(cd "$out" && "$W" "$ROOT/build/bin/quarrow.exe" convert -i "$(win "$database")" -f HTML -o "$(win "$out/html")")
(cd "$out" && "$W" "$ROOT/build/bin/quarrow.exe" convert -i "$(win "$database")" -f LCOV -o "$(win "$out/wordstat.info")")

echo
echo "demo: coverage database: $database"
echo "demo: HTML report:       $out/html/index.html"
echo "demo: LCOV tracefile:    $out/wordstat.info"
grep '^quarrow: .* basic blocks hit' "$out/measure.txt"
