#!/usr/bin/env bash
# Compares the server of the current tree with the server of another commit
# under the load driver (bench/load_bench.cpp).
#
#   scripts/bench-compare.sh [COMMIT] [driver flags...]
#
# COMMIT (default 04af83c) is built in Release in a temporary git worktree,
# the current tree in build/release; the driver, built from the current tree
# only, then runs both binaries rep by rep (old, new, old, new, ...) and
# prints one table with both figures and the ratio new/old per row. Flags
# such as --reps 1 or --quick go to the driver (load_bench --help lists them).
# JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

base=04af83c
if (($#)) && [[ $1 != -* ]]; then
  base=$1
  shift
fi
jobs=${JOBS:-$(nproc)}

# strace counts the server's fsync calls; deps.sh installs only what is missing.
"$here/scripts/deps.sh" strace

build="$here/build/release"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DJOXS_TESTS=OFF -DJOXS_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target joxs load_bench

work=$(mktemp -d)
cleanup() {
  git -C "$here" worktree remove --force "$work/tree" 2>/dev/null || true
  rm -rf "$work"
  git -C "$here" worktree prune
}
trap cleanup EXIT

git -C "$here" worktree add --detach "$work/tree" "$base" >/dev/null
cmake -S "$work/tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DJOXS_TESTS=OFF -DJOXS_BENCH=OFF >/dev/null
cmake --build "$work/build" -j "$jobs" --target joxs

echo "old: $(git -C "$here" rev-parse --short "$base")  new: current tree of $(git -C "$here" rev-parse --short HEAD)"
"$build/bench/load_bench" "$@" "$work/build/joxs/joxs" "$build/joxs/joxs"
