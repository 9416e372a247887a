#!/bin/sh
# Runs the volume system tests (every level, degraded volumes, regeneration,
# the configuration on the drives) on two processors that six busy loops keep
# loaded: firmware time must not count the host's scheduling, so a loaded
# host makes nothing time out. Expects the ci build (scripts/test.sh makes it).
set -eu
cd "$(dirname "$0")/.."
cpus=0,1
[ "$(nproc 2>/dev/null || echo 1)" -ge 2 ] || cpus=0
loops=""
trap 'kill $loops 2>/dev/null || true' EXIT INT TERM
for _ in 1 2 3 4 5 6; do
  taskset -c "$cpus" sh -c 'while :; do :; done' &
  loops="$loops $!"
done
# Three tests per processor: each test has a smaller share of its processor
# than two would, and the run takes a larger share from the loops.
taskset -c "$cpus" ctest --preset ci -j 6 --output-on-failure \
  -R '^[a-z0-9_]+/(Levels/.*|VolumeSystem|RedundantVolume|MediaRecovery|Volumes|VolumeCommands|DriveMedia.*)$' "$@"
