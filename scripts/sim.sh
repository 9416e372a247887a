#!/bin/sh
# Builds zknrd-sim and starts it on the default machine; arguments are
# passed on (try --help).
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zknrd-sim
exec ./build/default/tools/zknrd-sim/zknrd-sim "$@"
