#!/bin/sh
# Builds zknrd-sim and starts it on the default machine; arguments are
# passed on (try --help). Paths in them (--data, --script) are taken where
# the caller stands; the build's own lines go to standard error, so that
# standard output is the simulator's alone.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
(
  cd "$root"
  ./scripts/deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target zknrd-sim
) >&2
exec "$root/build/default/tools/zknrd-sim/zknrd-sim" "$@"
