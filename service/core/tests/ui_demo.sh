#!/bin/sh
# The selector and the mute window across processes on the factory notebook: MarlowSyService
# beside the real driver in MarlowSyDriverHost, driven with soundry-sim as a user would.
#   ui_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY SERVICE [PICTURE_FOLDER]
sim=$1 host=$2 driver=$3 service=$4 keep=$5
. "$(dirname "$0")/../../../tests/system/process_demo_lib.sh"
demo_on_fail() { "$sim" window list; }
# Polls a condition for up to $1 tenths of a second.
within() {
    n=$1; shift
    while [ "$n" -gt 0 ]; do
        "$@" && return 0
        sleep 0.1; n=$((n - 1))
    done
    return 1
}
window() { "$sim" window list | grep " $1 "; }
visible() { window "$1" | grep -q " visible"; }
hidden() { window "$1" | grep -q " hidden"; }
word() { "$sim" ioctl "$1" --out 4 | sed -n 's/^output //p'; }
is_word() { [ "$(word "$1")" = "$2" ]; }

make_notebook
start_driver_host
start_process "$service"
selector=MarlowSyServiceWindow
mute="{62518589-CDDC-4AF4-A7E9-0D3A8B86BC39}"
within 100 window "$mute" >/dev/null || fail "the service's windows did not come up"
# The service holds its event request once connected.
sleep 1

# The meeting-mode key opens the selector; its picture is the four-cell strip.
"$sim" window post "$selector" 0x540 >/dev/null || fail "post"
within 50 visible "$selector" || fail "the selector did not open"
"$sim" window snapshot "$selector" "$root/sel.png" >/dev/null || fail "snapshot"
size=$(od -An -tu1 -j16 -N8 "$root/sel.png" | tr -s ' ')
[ "$size" = " 0 0 1 128 0 0 0 96" ] || fail "the selector's picture is not 384x96 ($size)"
[ -n "$keep" ] && cp "$root/sel.png" "$keep/selector.png"
is_word IOCTL_MSY_GET_LAUNCHED_MTG 00000000 || fail "the meeting mode was launched already"
"$sim" input key RIGHT >/dev/null
[ -n "$keep" ] && "$sim" window snapshot "$selector" "$keep/selector_right.png" >/dev/null
"$sim" input key RETURN >/dev/null
within 10 is_word IOCTL_MSY_GET_LAUNCHED_MTG 01000000 || fail "the choice did not reach the driver within a second"
within 10 hidden "$selector" || fail "the selector stayed open"
echo "selector: chosen and launched"

# Auto-mute on through the driver, a stream starts: the mute window shows; its auto-mute button
# switches auto-mute off in the driver and the window goes a second later.
"$sim" ioctl IOCTL_MSY_SET_AUTO_MUTE_MTG --in 01000000 >/dev/null || fail "auto-mute on"
sleep 1
"$sim" window post "$mute" 0x8001 1 >/dev/null || fail "post"
within 50 visible "$mute" || fail "the mute window did not show"
[ -n "$keep" ] && "$sim" window snapshot "$mute" "$keep/mute.png" >/dev/null
rect=$(window "$mute" | awk '{print $5}')
[ "$(window "$mute" | grep -c ' \* *$')" = 0 ] || fail "the mute window took the foreground"
x=$(echo "$rect" | cut -d, -f1) y=$(echo "$rect" | cut -d, -f2)
"$sim" input mouse move $((x + 130)) $((y + 50)) >/dev/null
"$sim" input mouse click left >/dev/null
within 10 is_word IOCTL_MSY_GET_AUTO_MUTE_MTG 00000000 || fail "auto-mute is still on"
within 30 hidden "$mute" || fail "the mute window stayed"
echo "mute window: auto-mute switched off, hidden"
echo PASS
