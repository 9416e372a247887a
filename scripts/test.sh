#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and,
# beside it, the whole default preset (the release zknrd-sim: what a user
# runs) and the fuzz target; runs every test and,
# beside them, the README's examples through the release zknrd-sim and each
# fuzz target over its seed corpus for a fixed number of inputs (a crash or a
# sanitizer report fails the run); then runs the fault campaign's fixed seeds
# and the volume system tests again on two processors that other work keeps
# busy and over two other model seeds.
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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A build beside the ci build: the default preset whole and the fuzz target
# compile while the ci build does, which keeps more compiles going beside
# other work; their output is shown once they are done. $2 a target, or
# all for the preset's whole build (what a user who follows it builds).
side_build() {
  if [ "$2" = all ]; then
    (cmake --preset "$1" && cmake --build --preset "$1" -j "$3") >"$work/$1.log" 2>&1 &
  else
    (cmake --preset "$1" && cmake --build --preset "$1" --target "$2" -j "$3") >"$work/$1.log" 2>&1 &
  fi
}
# Waits for work started beside the rest and shows its output: $1 the
# process, $2 the name of its log, $3 what to say when it failed.
side_done() {
  status=0
  wait "$1" || status=$?
  cat "$work/$2.log"
  [ "$status" -eq 0 ] || { echo "$3" >&2; exit 1; }
}
# Six compiles per processor for the ci build and half as many for each
# build beside it: beside other work more jobs take a larger share of the
# processors. Each takes up to about half a gigabyte: 600 MB apiece.
all_jobs=$(within_memory $((jobs * 12)) 600000)
build_jobs=$(( all_jobs / 2 > 0 ? all_jobs / 2 : 1 ))
side_jobs=$(( all_jobs / 4 > 0 ? all_jobs / 4 : 1 ))
side_build default all "$side_jobs"
default_pid=$!
side_build fuzz ris_fuzz "$side_jobs"
fuzz_pid=$!
cmake --preset ci
cmake --build --preset ci -j "$build_jobs"
side_done "$default_pid" default "the default preset's build failed"
side_done "$fuzz_pid" fuzz "the fuzz build failed"
# Four tests per processor: many tests wait for firmware time and leave their
# processor idle, and beside other work more tests take a larger share of it.
# A test of the write cache fills the module's 512 MB: a gigabyte apiece.
test_jobs=$(within_memory $((jobs * 4)) 1000000)
# Beside the tests, each a single process: what a user runs, the release
# zknrd-sim (the default preset, -Werror as every preset; built above) with every example of
# the README's "Run it" section, and the fuzz target over its seed corpus for
# a fixed number of inputs (a crash or a sanitizer report fails it).
./scripts/readme-examples.sh >"$work/readme.log" 2>&1 &
readme_pid=$!
mkdir "$work/corpus"
cp fuzz/corpus/* "$work/corpus/"
./build/fuzz/fuzz/ris_fuzz -runs=3000 -max_len=163841 -seed=1 -rss_limit_mb=4096 "$work/corpus" \
  >"$work/ris_fuzz.log" 2>&1 &
fuzz_run_pid=$!
ctest --preset ci -j "$test_jobs" --output-on-failure "$@"
side_done "$readme_pid" readme "the README's examples failed"
side_done "$fuzz_run_pid" ris_fuzz "the fuzz run failed"
# The fault campaign over its fixed seeds, with the ci build: a broken rule
# (lost data, a hang, a crash or a sanitizer report) fails the run.
./scripts/campaign.sh ci
# The volume system tests again, on two processors kept busy by other work.
./scripts/load-test.sh
# The volume system tests over other model seeds: two here, to keep the run
# short on two processors; ./scripts/seeds-test.sh alone runs twenty.
ZK_SEEDS=2 ./scripts/seeds-test.sh
