#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; builds the release zknrd-sim and runs the README's
# examples through it; runs the volume system tests again on two processors
# that other work keeps busy and over two other model seeds; then builds the
# fuzz targets with clang and runs each over its seed corpus for a fixed
# number of inputs (a crash or a sanitizer report fails the run).
set -eu
cd "$(dirname "$0")/.."
ZK_WITH_TEST_TOOLS=1 ZK_WITH_FUZZ=1 ./scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
# No more jobs than the memory available holds at $2 kB each (at least one).
avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || echo 0)
within_memory() {
  if [ "${avail_kb:-0}" -gt 0 ] && [ "$1" -gt $((avail_kb / $2)) ]; then
    [ $((avail_kb / $2)) -ge 1 ] && echo $((avail_kb / $2)) || echo 1
  else
    echo "$1"
  fi
}
# Six compiles per processor: beside other work more jobs take a larger share
# of the processors. Each takes up to about half a gigabyte: 600 MB apiece.
build_jobs=$(within_memory $((jobs * 6)) 600000)
cmake --preset ci
cmake --build --preset ci -j "$build_jobs"
# Four tests per processor: many tests wait for firmware time and leave their
# processor idle, and beside other work more tests take a larger share of it.
# A test of the write cache fills the module's 512 MB: a gigabyte apiece.
test_jobs=$(within_memory $((jobs * 4)) 1000000)
ctest --preset ci -j "$test_jobs" --output-on-failure "$@"
# What a user runs: the release build of zknrd-sim (-Werror, as every
# preset) and every example of the README's "Run it" section through it.
cmake --preset default
cmake --build --preset default --target zknrd-sim -j "$build_jobs"
./scripts/readme-examples.sh
# The volume system tests again, on two processors kept busy by other work.
./scripts/load-test.sh
# The volume system tests over other model seeds: two here, to keep the run
# short on two processors; ./scripts/seeds-test.sh alone runs twenty.
ZK_SEEDS=2 ./scripts/seeds-test.sh

cmake --preset fuzz
cmake --build --preset fuzz --target ris_fuzz -j "$build_jobs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp fuzz/corpus/* "$work/"
./build/fuzz/fuzz/ris_fuzz -runs=3000 -max_len=163841 -seed=1 -rss_limit_mb=4096 "$work"
