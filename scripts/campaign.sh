#!/bin/sh
# The fault campaign: COUNT seeded scenarios (default 1000) from FIRST-SEED
# (default 1), each several lives of the release zknrd-sim on one data
# directory checked against what the host was told, on every processor.
# Prints each broken rule with its seed and cut-down replay, then a tally.
#   ./scripts/campaign.sh [COUNT] [FIRST-SEED]
#   ./scripts/campaign.sh ci     the fixed seeds CI runs, with the ci build
#                                (sanitizers), already built
set -eu
cd "$(dirname "$0")/.."
# Seeds CI runs: a few minutes of two processors under the sanitizers.
ci_seeds="1-8 10-23 25-38 46-48"
if [ "${1:-}" = ci ]; then
  # A command takes longer under the sanitizers on busy processors; a
  # failure prints its whole scenario (no cut-down: its trials could take
  # long there): `./scripts/campaign.sh 1 SEED` cuts it down.
  exec ./build/ci/tools/campaign/zknrd-campaign --jobs 2 --limit 120 --cut 0 $ci_seeds
fi
count=${1:-1000}
first=${2:-1}
cmake --preset default >/dev/null
cmake --build --preset default --target zknrd-campaign
exec ./build/default/tools/campaign/zknrd-campaign "$first+$count"
