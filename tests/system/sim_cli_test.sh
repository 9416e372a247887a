#!/bin/sh
# The zknrd-sim binary as a user runs it: a script with quit loads and
# unloads the module and exits 0; bad options and commands get a clear error
# and change nothing; a data directory keeps every byte of its drives.
# `sim_cli_test.sh SIM options` runs the checks of options that stop before
# anything is loaded; without a second argument, the rest.
set -u
sim="$1"
part="${2:-runs}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# run STATUS INPUT ARGS...: runs the simulator with INPUT on its standard
# input; fails unless it exits with STATUS. Its output is in $out.
run() {
  want=$1
  input=$2
  shift 2
  out=$(printf "$input" | "$sim" "$@" --script - 2>&1)
  got=$?
  [ "$got" -eq "$want" ] || fail "zknrd-sim $* exited $got, not $want: $out"
}

# has TEXT: the last run's output has a line that is TEXT.
has() {
  printf '%s\n' "$out" | grep -qxF -- "$1" || fail "no line '$1' in: $out"
}

# mentions TEXT: some line of the last run's output holds TEXT.
mentions() {
  printf '%s\n' "$out" | grep -qF -- "$1" || fail "nothing mentions '$1' in: $out"
}

if [ "$part" = options ]; then
  # Bad options: exit status 64, one line that names the problem, nothing
  # made and nothing loaded.
  for bad in "--board nope:unknown board 'nope'" \
             "--drives abc:--drives takes a count" \
             "--drives 33:--drives takes a count" \
             "--cpus -1:--cpus takes a count" \
             "--drive-size -1G:--drive-size takes a size" \
             "--drive-size 99999999999999999999G:--drive-size takes a size" \
             "--drive-size 1:--drive-size takes a size" \
             "--drive-size 2048T:--drive-size takes a size" \
             "--scale 1e12:--scale takes a factor" \
             "--scale inf:--scale takes a factor" \
             "--scale 1e-308:--scale takes a factor" \
             "--scale nan:--scale takes a factor" \
             "--param nope=1:has no parameter 'nope'" \
             "--param heap_max=abc:is not a value of heap_max" \
             "--param heap_max=:is not a value of heap_max" \
             "--param heap_max=-1:is not a value of heap_max" \
             "--drives 7:--drives takes a count from 0 to 6 on board 'ahci', not '7'" \
             "--empty x:--empty takes drive ports" \
             "--seed -1:--seed takes a number" \
             "--seed 18446744073709551616:--seed takes a number" \
             "--sgpio:--sgpio need a SAS board" \
             "--board sas --sgpio:--sgpio needs --direct" \
             "--frobnicate:unknown option --frobnicate"; do
    option=${bad%%:*}
    run 64 'quit\n' --data "$tmp/bad" $option
    mentions "${bad#*:}"
    printf '%s\n' "$out" | grep -q "module unloaded" && fail "$option loaded the module"
    [ -e "$tmp/bad" ] && fail "$option made the data directory"
  done
  touch "$tmp/file"
  run 64 'quit\n' --data "$tmp/file"
  has "zknrd-sim: --data: $tmp/file is not a directory"

  # A script that is no file: an empty name is a bad option, a directory
  # cannot be read; nothing is loaded either way.
  out=$("$sim" --memory --script '' 2>&1 </dev/null)
  got=$?
  [ "$got" -eq 64 ] || fail "--script '' exited $got, not 64: $out"
  mentions "--script needs a file"
  mkdir "$tmp/scripts"
  out=$("$sim" --memory --script "$tmp/scripts" 2>&1 </dev/null)
  got=$?
  [ "$got" -eq 66 ] || fail "--script DIRECTORY exited $got, not 66: $out"
  has "zknrd-sim: cannot read $tmp/scripts: it is a directory"
  printf '%s\n' "$out" | grep -q "module unloaded" && fail "a directory as the script loaded the module"

  # A drive image that cannot be used: a clear error, status 74.
  mkdir "$tmp/odd"
  ln -s /dev/null "$tmp/odd/drive0.img"
  run 74 'quit\n' --data "$tmp/odd"
  has "zknrd-sim: cannot open drive image $tmp/odd/drive0.img: not a regular file"
  [ "$failures" -eq 0 ] || exit 1
  echo "all passed"
  exit 0
fi

# Commands with values out of their range get an error, and the run goes on
# (to exit status 3: a command of the script failed).
run 3 'machine\nskip 1e10\nsleep 1e10\nskip -1\nsleep soon\nklog x\npassthru 0000000000000000 12 in 4294967296\nquit\n' \
  --memory --klog --scale 100
mentions "zknrd: raidstack_init: In raidstack_init"
mentions "Done with raidstack_init"
has "board ahci"
has "error: SECONDS is from 0 to 86400 (a day); move on in steps"
[ "$(printf '%s\n' "$out" | grep -c "SECONDS is from 0")" -eq 3 ] || fail "three times out of range: $out"
has "error: usage: sleep SECONDS"
has "error: usage: klog [N]"
has "error: in LEN is at most 4294967295"
has "module unloaded"
# The echoed kernel log stamps each line with its firmware time.
printf '%s\n' "$out" | grep -qE '^\[ *[0-9]+\.[0-9]{6}\] .*Done with raidstack_init' || fail "unstamped klog: $out"
"$sim" --help | grep -q -- "--script FILE|-" || fail "--help"

# Drive faults by port, shown by `machine` (the last one, on a port without
# a drive, fails: exit status 3).
run 3 'inject 1 100 4 read\nhang 2\nmachine\nclear 1\nclear 2\nmachine\ninject 9 0 1 both\nquit\n' \
  --memory --drive-size 64M --scale 100
printf '%s\n' "$out" | grep -q "^port 1 link up gen3 disk blocks 131072 sector 512 faults 1 " || fail "port 1 fault: $out"
printf '%s\n' "$out" | grep -q "^port 2 link up gen3 disk .* hangs-next " || fail "port 2 hang: $out"
[ "$(printf '%s\n' "$out" | grep -c "^port [0-3] link up gen3 disk blocks 131072 sector 512 faults 0 serial")" -eq 6 ] ||
  fail "ports 0-3 without faults: $out"
has "port 4 link down empty"
has "error: no drive on port 9"
for c in "inject DRIVE LBA COUNT" "corrupt DRIVE LBA" "hang DRIVE" "clear DRIVE"; do "$sim" --help | grep -q "$c" || fail "--help: $c"; done

# A probe that fails is a failed run.
run 1 'quit\n' --memory --param heap_max=1 --scale 100 --seed 0x2a
has "error: the controller's probe failed (the kernel log tells why)"
has "seed 42"

# A data directory used again with a smaller drive size: the images keep
# their size and every byte.
run 0 'quit\n' --data "$tmp/data" --drive-size 64M --scale 100
head -c 4096 /dev/urandom > "$tmp/tail"
dd if="$tmp/tail" of="$tmp/data/drive2.img" bs=4096 seek=$((64 * 256 - 1)) conv=notrunc 2>/dev/null
cp "$tmp/data/drive2.img" "$tmp/before"
run 0 'machine\nquit\n' --data "$tmp/data" --drive-size 32M --scale 100
mentions "port 2 link up gen3 disk blocks 131072 sector 512 "
has "zknrd-sim: the drive on port 2 keeps the size of its image, 67108864 bytes"
cmp -s "$tmp/data/drive2.img" "$tmp/before" || fail "drive 2 changed size or content"

# Each image keeps its drive's identity beside it, and the boot says what
# each port holds: an image carried to another port takes its serial number
# along. Ports named by --empty hold no drive.
run 0 'quit\n' --data "$tmp/ids" --drives 3 --empty 1 --scale 100
printf '%s\n' "$out" | grep -q "^port 0: $tmp/ids/drive0.img serial ZK" || fail "no port 0 line: $out"
printf '%s\n' "$out" | grep -q "^port 1:" && fail "port 1 holds a drive: $out"
[ -e "$tmp/ids/drive1.img" ] && fail "--empty 1 made drive1.img"
serial=$(sed -n 's/^serial //p' "$tmp/ids/drive2.id")
[ -n "$serial" ] || fail "drive2.id holds no serial"
mv "$tmp/ids/drive2.img" "$tmp/ids/drive1.img"
mv "$tmp/ids/drive2.id" "$tmp/ids/drive1.id"
run 0 'quit\n' --data "$tmp/ids" --drives 2 --scale 100
has "port 1: $tmp/ids/drive1.img serial $serial"

# A volume made from the command line is on the drives after a restart,
# unchanged; deleting it leaves none, and the host's scan drops it.
run 0 'create 5 0,1,2,3\nvolumes\nquit\n' --data "$tmp/volume" --scale 100
has "created U00"
has "rescan rc 0"
made=$(printf '%s\n' "$out" | grep "^U00 RAID 5 drives 0,1,2,3 blocks 6094848 strip 128 state OK id 65" | tail -1)
[ -n "$made" ] || fail "no RAID 5 of 6094848 blocks: $out"
run 0 'volumes\ndevices\ndelete 0\nvolumes\ndevices\nquit\n' --data "$tmp/volume" --scale 100
[ "$(printf '%s\n' "$out" | grep -c -xF -- "$made")" -eq 1 ] || fail "the volume changed over the restart: $out"
[ "$(printf '%s\n' "$out" | grep -c '^0:0:0:0 type 0 vendor "ZK" product "LOGICAL VOLUME"')" -eq 1 ] ||
  fail "the host sees the volume before the delete only: $out"
has "deleted U00"
has "no volumes"

# The controller's parameters and descriptions, a message, a carrier
# image from a file, and the backplane's memory through the I2C pass-through.
head -c 256 /dev/zero > "$tmp/short"
# (Two of the pass-throughs are refused: exit status 3.)
run 3 "params\nparams set controller_parameter 7\nparams\nbus 16\nsubsystem\nmessage 0000000000000101 0102\ncarrier-image $tmp/image 6\npassthru 0000000000000000 2700000100006c00fa00 out @$tmp/image\npassthru 0000000000000000 2700000100006c020000 out @$tmp/short\npassthru 0000000000000000 2700000100006c020000 out @$tmp/none\npassthru 0000000000000000 26000400000046001000 in 16\nquit\n" \
  --memory --cache --backplane --scale 100
has "length 204"
has "controller_parameter 7"
mentions "firmware: BadReq:"
has "refused: command_status 4 invalid"
has "record_length 1260"
has "internal_connectors 6"
mentions "FAILED: vScsiReset: Bad reset type=2"
has "more_error_info 0000011801000000"
[ "$(printf '%s\n' "$out" | grep -c '^command_status 0 success')" -eq 2 ] ||
  fail "the carrier image and the backplane read succeed: $out"
[ "$(printf '%s\n' "$out" | grep -c '^command_status 4 invalid')" -eq 2 ] ||
  fail "the message and the short image are refused: $out"
has "error: cannot read $tmp/none"
has "data_in 16"
has "carrier image $tmp/image rev 6 bytes 250"
# Without the backplane the memory does not answer: a failed transfer.
run 0 'passthru 0000000000000000 26000400000046001000 in 16\nquit\n' --memory --cache --scale 100
has "command_status 1 target_status"

[ "$failures" -eq 0 ] || exit 1
echo "all passed"
