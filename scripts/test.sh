#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers and
# runs every test through CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh" clang

build="$here/build/test"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJOXS_SANITIZE=ON
cmake --build "$build"
(cd "$build" && ctest --output-on-failure -j "$(nproc)")

# The JSON reader faces every client: fuzz it with clang's libFuzzer for a
# bounded number of runs, so a crash or a sanitizer report fails the tests.
fuzz="$here/build/fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJOXS_FUZZ=ON -DJOXS_TESTS=OFF -DJOXS_BENCH=OFF
cmake --build "$fuzz" --target json_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$fuzz/fuzz/json_fuzz" -runs=200000 -max_len=4096 -seed=1 -print_final_stats=1 \
  "$work" "$here/fuzz/corpus/json"
