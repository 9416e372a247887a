#!/bin/sh
# Runs the volume system tests (every level, degraded volumes, regeneration,
# a rebuild racing writes of its row) again over a range of model seeds: the
# drives finish their queued commands in an order the seed chooses, so each
# seed is another interleaving of the same work. A seed that fails is
# named; run its suite again with
#   ZK_MODEL_SEED=<seed> ctest --preset ci -R '^<directory>/<suite>$'
# Seeds: ZK_SEEDS (how many, default 20) from ZK_SEED_FIRST (default 2; seed
# 1 is every other run's). Expects the ci build (scripts/test.sh makes it).
set -eu
cd "$(dirname "$0")/.."
first=${ZK_SEED_FIRST:-2}
count=${ZK_SEEDS:-20}
# Three tests per processor: beside other work they take a larger share of it.
jobs=$(( $(nproc 2>/dev/null || echo 2) * 3 ))
pattern='^[a-z0-9_]+/(HungMember|Seeds/RegenerationRace|Levels/.*|VolumeSystem|RedundantVolume|MediaRecovery|Volumes|VolumeCommands|DriveMedia.*)$'
log=$(mktemp)
trap 'rm -f "$log"' EXIT INT TERM
failed=""
seed=$first
last=$((first + count - 1))
while [ "$seed" -le "$last" ]; do
  if ZK_MODEL_SEED=$seed ctest --preset ci -j "$jobs" -R "$pattern" --output-on-failure >"$log" 2>&1; then
    echo "seed $seed: passed"
  else
    echo "seed $seed: FAILED"
    sed -n '/The following tests FAILED/,$p' "$log"
    # What the failing tests said, enough to start from.
    grep -B3 -A12 -E '(Failure|FAILED  \]|ERROR: AddressSanitizer)' "$log" | head -120 || true
    failed="$failed $seed"
  fi
  seed=$((seed + 1))
done
if [ -n "$failed" ]; then
  echo "volume system tests failed with model seeds:$failed"
  exit 1
fi
