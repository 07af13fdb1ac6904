# What the process demos share (POSIX sh). Source it with sim set (the soundry-sim path), host
# and driver (MarlowSyDriverHost and the driver library) for start_driver_host, and app (MarlowApp)
# for start_app. It makes the
# temporary machine root (SOUNDRY_ROOT); on exit it stops the processes started through it, the
# latest first, and removes the root. A demo may define demo_before_stop (runs first on exit)
# and demo_on_fail (runs when it fails, to show what it knows).
root=$(mktemp -d) || exit 1
export SOUNDRY_ROOT="$root"
demo_pids=
demo_cleanup() {
    command -v demo_before_stop >/dev/null 2>&1 && demo_before_stop
    stop_app
    for pid in $demo_pids; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$root"
}
trap demo_cleanup EXIT
# Interrupted or timed out: the same clean-up (the shell runs the EXIT trap on exit only).
trap 'exit 130' INT TERM
fail() {
    echo "FAIL: $*"
    command -v demo_on_fail >/dev/null 2>&1 && demo_on_fail
    exit 1
}
# Runs a command in the background as one of the demo's processes; its pid is in last_pid.
start_process() {
    "$@" &
    last_pid=$!
    demo_pids="$last_pid $demo_pids"
}
# Stops one of them now.
stop_process() {
    kill "$1" 2>/dev/null && wait "$1" 2>/dev/null
    demo_pids=$(echo " $demo_pids " | sed "s/ $1 / /")
}
# Waits until the command succeeds, at most 120 s of real time (SOUNDRY_TEST_TIME_SCALE, a whole
# number, stretches it for a slow build). The bound is in time, not in tries: in the sanitizer
# build on a busy machine one soundry-sim call takes seconds, and 300 tries outlasted the test's
# own time limit, so a step that never came ended in a time-out that named no step.
await() {
    await_end=$(($(date +%s) + 120 * ${SOUNDRY_TEST_TIME_SCALE:-1}))
    until eval "$1" >/dev/null 2>&1; do
        [ "$(date +%s)" -ge "$await_end" ] && fail "$2 (within 120 s)"
        sleep 0.1
    done
}
# The factory notebook (arguments: audio create's options, such as --remote).
make_notebook() {
    "$sim" init >/dev/null && "$sim" audio create factory "$@" >/dev/null || fail "no factory notebook"
}
# The driver host, returning once the driver is up; its pid is in host_pid.
start_driver_host() {
    mkfifo "$root/ready"
    # The background process opens the pipe (opening it here would wait for the reader).
    "$host" --driver "$driver" --ready-fd 3 3>"$root/ready" &
    host_pid=$!
    demo_pids="$host_pid $demo_pids"
    read -r line <"$root/ready"
    [ "$line" = ready ] || fail "the driver host did not come up"
}
# MarlowApp, returning once its bridge has connected; its pid is in app_pid, its log file in log.
app_pid= log=
start_app() {
    start_process "$app"
    app_pid=$last_pid
    await 'log=$(find "$root" -name "HallixCorvelShell_*.log" | head -n 1); [ -n "$log" ] && grep -q "OnBackgroundActivated Connection:True" "$log"' \
        "the bridge did not connect"
}
# Ends MarlowApp and the bridge it launched (without the app's exit request the bridge stays).
stop_app() {
    [ -n "$app_pid" ] || return 0
    stop_process "$app_pid"
    app_pid=
    stop_bridges
}
# Ends every bridge the machine runs (a bridge stays after the process that launched it).
stop_bridges() {
    for pid in $("$sim" proc list 2>/dev/null | awk '$3 == "MarlowIoctlBridge.exe" {print $1}'); do
        "$sim" proc kill "$pid" >/dev/null 2>&1
    done
}
