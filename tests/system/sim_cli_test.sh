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
# Drive faults by port, shown by `machine`.
out=$(printf 'inject 1 100 4 read\nhang 2\nmachine\nclear 1\nclear 2\nmachine\ninject 9 0 1 both\nquit\n' |
  "$sim" --memory --drive-size 64M --script -)
echo "$out"
echo "$out" | grep -q "^port 1 link up gen3 disk blocks 131072 sector 512 faults 1 "
echo "$out" | grep -q "^port 2 link up gen3 disk .* hangs-next "
[ "$(echo "$out" | grep -c "^port [0-3] link up gen3 disk blocks 131072 sector 512 faults 0 serial")" -eq 6 ]
echo "$out" | grep -q "^port 4 link down empty$"
echo "$out" | grep -q "^error: no drive on port 9$"
for c in "inject DRIVE LBA COUNT" "hang DRIVE" "clear DRIVE"; do "$sim" --help | grep -q "$c"; done
"$sim" --memory --drives 7 </dev/null 2>&1 | grep -q "6 drive ports: 7 drives do not fit"
