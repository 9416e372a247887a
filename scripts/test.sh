#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test.
set -eu
cd "$(dirname "$0")/.."
ZK_WITH_TEST_TOOLS=1 ./scripts/deps.sh
cmake --preset ci
cmake --build --preset ci
jobs=$(nproc 2>/dev/null || echo 2)
ctest --preset ci -j "$jobs" "$@"
