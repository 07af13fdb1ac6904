#!/bin/sh
# The APO18 meeting page across processes: the factory notebook with the APO18 capability set,
# the driver host and MarlowApp; soundry-sim clicks the speaker page's meeting tab (the APO18 page
# is shown), clicks Multi (the driver's launched state becomes 1, its meeting mode 1) and writes
# the page's picture.
#   meeting_apo18_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_APP
sim=$1 host=$2 driver=$3 app=$4
. "$(dirname "$0")/../../shell/tests/app_demo_lib.sh"

make_notebook
"$sim" audio caps --generation 8 --function 0x7 --mic-generation 2 --mic-function 0x1 >/dev/null || fail "audio caps failed"
start_driver_host
start_app

# The driver's answer to a 4-byte read, as hex.
answers() { "$sim" ioctl "$1" --out 4 | grep -q "^output $2\$"; }
line() { "$sim" app tree | grep " $1\( \|$\)"; }

await '"$sim" app click ToMtgBtn >/dev/null' "the meeting tab could not be clicked"
await '"$sim" app tree | grep -q "MainPage_MTGAPO18"' "the APO18 page is not shown"
await 'line btn_mtg_off_on | grep -vq Collapsed' "the page did not draw its first poll"
"$sim" app click MultiRbtn >/dev/null || fail "Multi could not be clicked"
await 'answers IOCTL_MSY_GET_LAUNCHED_MTG 01000000' "the meeting mode was not launched"
answers IOCTL_MSY_GET_ALL_SP_MTG 01000000 || fail "the meeting mode is not Multi"
echo "launched 1, meeting mode 1"
await 'line MultiRbtn | grep -q " checked"' "Multi is not checked"
png=${MEETING_APO18_DEMO_PNG:-$root/apo18.png}
"$sim" app snapshot "$png" >/dev/null || fail "no snapshot"
[ -s "$png" ] || fail "the snapshot is empty"
echo PASS
