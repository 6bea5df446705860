#!/usr/bin/env bash
# Every source of the engine and the agent, the header-only execution traits
# they share, and the instruction relocator the engine's stubs use, must
# compile for ARM64 Windows (syntax only: there is no
# ARM64 C++ runtime here to link with).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
G=/usr/lib/gcc/x86_64-w64-mingw32/12-posix
DEPS="${QUARROW_DEPS_PREFIX:-$ROOT/build/deps}"
# A build configured against third-party libraries elsewhere names them in its cache.
if [ ! -d "$DEPS/include" ] && [ -f "$ROOT/build/CMakeCache.txt" ]; then
  cached="$(sed -n 's/^QUARROW_DEPS_PREFIX:[A-Z]*=//p' "$ROOT/build/CMakeCache.txt")"
  [ -n "$cached" ] && DEPS="$cached"
fi
mapfile -t files < <({ find "$ROOT/engine" "$ROOT/agent" -name '*.cpp'
                      find "$ROOT/analysis/arch" -name '*Traits*.h' -o -name '*Relocator*'; } 2>/dev/null | sort)
failed=0
for f in "${files[@]}"; do
  # A header is checked as a C++ source of its own.
  language=()
  [[ "$f" == *.h ]] && language=(-x c++ -Wno-pragma-once-outside-header)
  if ! clang++ --target=aarch64-w64-mingw32 -std=c++20 -fsyntax-only -fms-extensions "${language[@]}" \
      -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0A00 \
      -isystem "$G/include/c++" -isystem "$G/include/c++/x86_64-w64-mingw32" \
      -isystem /usr/share/mingw-w64/include -isystem "$DEPS/include" -I "$ROOT" "$f"; then
    echo "arm64-syntax-check: $f does not compile for aarch64-w64-mingw32" >&2
    failed=1
  fi
done
echo "arm64-syntax-check: ${#files[@]} sources checked"
exit $failed
