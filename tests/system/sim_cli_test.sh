#!/bin/sh
# The zknrd-sim binary: a script with quit loads and unloads the module,
# exits 0, and with --klog echoes the module's load lines.
set -eu
sim="$1"
out=$(printf 'machine\nquit\n' | "$sim" --memory --klog --script -)
status=$?
echo "$out"
[ "$status" -eq 0 ]
echo "$out" | grep -q "zknrd: raidstack_init: In raidstack_init"
echo "$out" | grep -q "Done with raidstack_init"
echo "$out" | grep -q "^board ahci$"
echo "$out" | grep -q "^module unloaded$"
"$sim" --help | grep -q -- "--script FILE|-"
