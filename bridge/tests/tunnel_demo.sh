#!/bin/sh
# The tunnel across processes on the factory notebook: marlow_tunnel (the app's side) starts
# MarlowIoctlBridge.exe, which relays to the driver in MarlowSyDriverHost; the answers must be
# what soundry-sim ioctl gets from the device itself.
#   tunnel_demo.sh SOUNDRY_SIM DRIVER_HOST DRIVER_LIBRARY MARLOW_TUNNEL
sim=$1 host=$2 driver=$3 tunnel=$4
. "$(dirname "$0")/../../tests/system/process_demo_lib.sh"

# Each run of marlow_tunnel is bounded (SOUNDRY_TEST_TIME_SCALE stretches the bound), so that one
# that never ends fails the step it is in, with what it printed; the bridge it started goes with
# the demo.
bound=$((120 * ${SOUNDRY_TEST_TIME_SCALE:-1}))
demo_before_stop() { stop_bridges; }

make_notebook
start_driver_host

for bad in "NOPE" "IOCTL_MSY_GET_ALL_SP --in 0" "IOCTL_MSY_GET_ALL_SP --out x" "--package $root/none IOCTL_MSY_GET_INFO" ""; do
    # shellcheck disable=SC2086
    timeout "$bound" "$tunnel" $bad >/dev/null 2>&1
    [ $? -eq 2 ] || fail "'marlow_tunnel $bad' did not answer with its usage"
done

direct=$("$sim" ioctl IOCTL_MSY_GET_ALL_SP --out 68 | sed -n 's/^output //p')
[ -n "$direct" ] || fail "soundry-sim ioctl read nothing"
out=$(timeout "$bound" "$tunnel" IOCTL_MSY_GET_ALL_SP --out 68 IOCTL_MSY_SET_MODE_MTG --in 02000000 \
      IOCTL_MSY_GET_ALL_SP_MTG --out 4 IOCTL_MSY_GET_SYDRIVER_VER --out 4 2>"$root/tunnel.err")
rc=$?
echo "$out"
cat "$root/tunnel.err"
[ $rc -eq 124 ] && fail "marlow_tunnel did not end within $bound s (above: what it printed)"
expected="IOCTL_MSY_GET_ALL_SP status Success length 68
output $direct
IOCTL_MSY_SET_MODE_MTG status Success length 0
output 
IOCTL_MSY_GET_ALL_SP_MTG status Success length 4
output 02000000
IOCTL_MSY_GET_SYDRIVER_VER status Success length 0
output 
bridge exited 0"
[ "$out" = "$expected" ] || fail "unexpected output"
[ $rc -eq 0 ] || fail "marlow_tunnel exited with $rc"
echo PASS
