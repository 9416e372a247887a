#!/bin/sh
# Runs every example command of the README's "Run it" section exactly as the
# README writes it (the indented lines), from the top of the tree, with no
# input of its own. An example fails when it exits with a non-zero status
# (zknrd-sim's is non-zero when any command of its script failed); the
# README's check example must also print what it promises. The first
# example builds the default preset's zknrd-sim, as a new user's first
# command does.
set -eu
cd "$(dirname "$0")/.."
examples=$(mktemp)
out=$(mktemp)
had_data=0
[ -e zknrd-data ] && had_data=1
cleanup() {
  rm -f "$examples" "$out"
  # The default machine keeps its drives in ./zknrd-data: leave no new one.
  [ "$had_data" -eq 1 ] || rm -rf zknrd-data
}
trap cleanup EXIT INT TERM

# The section runs from its heading to the next one; examples are the lines
# indented by four spaces.
sed -n '/^## Run it$/,/^## /p' README.md | sed -n 's/^    //p' >"$examples"
[ -s "$examples" ] || { echo "readme-examples: no examples found in README.md"; exit 1; }

failed=0
n=0
while IFS= read -r example; do
  n=$((n + 1))
  printf "== example %s: %s\n" "$n" "$example"
  status=0
  sh -c "$example" </dev/null >"$out" 2>&1 || status=$?
  cat "$out"
  if [ "$status" -ne 0 ]; then
    echo "readme-examples: example $n exited with status $status"
    failed=1
  fi
  case "$example" in
    *'check 0:0:0:0 0 64 7'*)
      grep -q '^check ok 64 blocks$' "$out" || { echo "readme-examples: example $n did not print 'check ok 64 blocks'"; failed=1; } ;;
  esac
done <"$examples"
# The options the README sends a new user to.
if ! ./scripts/sim.sh --help >"$out" 2>&1 || ! grep -q -- '--drive-size' "$out"; then
  cat "$out"
  echo "readme-examples: ./scripts/sim.sh --help did not list the options"
  failed=1
fi
[ "$failed" -eq 0 ] || exit 1
echo "readme-examples: $n examples ran cleanly"
