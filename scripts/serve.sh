#!/usr/bin/env bash
# Builds joxs in Release and runs it from its own directory (build/release/server),
# where its configuration, log, tables, arc root and content store live.
# Arguments are passed on, so `scripts/serve.sh init` runs the set-up dialogue.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"

build="$here/build/release"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DJOXS_TESTS=OFF -DJOXS_BENCH=OFF >/dev/null
cmake --build "$build" --target joxs

server_dir="$build/server"
mkdir -p "$server_dir"
cp -f "$build/joxs/joxs" "$server_dir/joxs"
exec "$server_dir/joxs" "$@"
