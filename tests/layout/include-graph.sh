#!/usr/bin/env bash
# Keeps the include graph of engine/ and cli/ in shape:
# - in engine/, only AgentDebugger.cpp includes AgentDebugger.h: the records
#   and parts the debugger uses sit below it and never reach back up;
# - in cli/, the commands form no loop: taking X.h and X.cpp as one unit X,
#   no two units include each other, nor do longer chains come back round.
# Usage: include-graph.sh <source root>
set -uo pipefail
root="${1:?usage: include-graph.sh <source root>}"
cd "$root" || exit 2
failed=0

# engine/: who includes the debugger's header.
while IFS= read -r file; do
    [ "$file" = engine/AgentDebugger.cpp ] && continue
    echo "engine: $file includes engine/AgentDebugger.h; use engine/DebuggeeProcess.h for the records" >&2
    failed=1
done < <(grep -l '^[[:space:]]*#[[:space:]]*include[[:space:]]*"engine/AgentDebugger\.h"' engine/*.h engine/*.cpp 2>/dev/null)

# cli/: the edges between units, one "from to" pair a line.
edges=$(
    for file in cli/*.h cli/*.cpp; do
        [ -e "$file" ] || continue
        unit=$(basename "${file%.*}")
        sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"cli\/\([^"]*\)\.h".*/\1/p' "$file" |
            while IFS= read -r target; do
                [ "$target" != "$unit" ] && echo "$unit $target"
            done
    done | sort -u
)
if [ -z "$edges" ] && ! ls cli/*.cpp > /dev/null 2>&1; then
    echo "cli: no sources found under $root/cli" >&2
    exit 2
fi
while read -r from to; do
    [ -z "$from" ] && continue
    if grep -qx "$to $from" <<< "$edges" && [[ "$from" < "$to" ]]; then
        echo "cli: $from and $to include each other" >&2
        failed=1
    fi
done <<< "$edges"
if ! loop=$(tsort <<< "$edges" 2>&1 > /dev/null); then
    echo "cli: the commands include each other in a loop:" >&2
    echo "$loop" >&2
    failed=1
fi

[ "$failed" = 0 ] && echo "include graph of engine/ and cli/: in shape"
exit "$failed"
