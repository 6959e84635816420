#!/usr/bin/env bash
# tools/run --simulated-device as a user meets it, worked with xdotool: once through to the completion
# with the printed SHA-256 values checked, once on a TCP display (as ssh -X gives), where it falls back
# to a virtual display, and ended with Ctrl+C in the middle of the upload's completion wait. After each
# run nothing of the simulated device may remain: no namespace, no process in it, no temporary folder.
# Run under tools/with-xvfb.
# usage: tst_simulated_device.sh BUILD_DIR SERVERS_DIR
set -uo pipefail
build=${1:?usage: tst_simulated_device.sh BUILD_DIR SERVERS_DIR}
servers=${KALVORA_FTP_SERVERS_DIR:-${2:?usage: tst_simulated_device.sh BUILD_DIR SERVERS_DIR}}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export KALVORA_BUILD_DIR=$build
source "$root/tools/lib/wizard-driver.sh"
kalvora_load_facts || exit 1
remote=$KALVORA_REMOTE_NAME
[ "$(id -u)" -eq 0 ] || skip "the simulated device's network namespace can only be made as root"
[ -n "${DISPLAY:-}" ] || fail "run me under tools/with-xvfb"
test_display=$DISPLAY

work=$(mktemp -d /tmp/kalvora-simtest-XXXXXX)
run_pid=""
cleanup() {
    # A failed check leaves tools/run running: let it remove the simulated device before the display goes.
    if [ -n "$run_pid" ]; then
        kill -TERM "$run_pid" 2>/dev/null
        for _ in $(seq 300); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -rf "$work"
}
trap cleanup EXIT
{ printf %s "$KALVORA_MAGIC"; head -c $((2 * 1048576 + 777)) /dev/urandom; } >"$work/firmware.fw"
size=$(stat -c %s "$work/firmware.fw")
sha=$(sha256sum <"$work/firmware.fw" | cut -d' ' -f1)

# Starts tools/run as a terminal would: in a process group of its own, with Ctrl+C not ignored (which a
# background command of a script without job control would have).
start_run() { # output file, display
    set -m
    # From the file's folder, with the path as a user would type it there.
    (cd "$work" && DISPLAY=$2 KALVORA_BUILD_DIR=$build KALVORA_FTP_SERVERS_DIR=$servers \
        exec "$root/tools/run" --simulated-device --file firmware.fw) >"$1" 2>&1 </dev/null &
    run_pid=$!
    set +m
    [ "$(ps -o pgid= -p "$run_pid" | tr -d ' ')" = "$run_pid" ] || fail "tools/run is not in a process group of its own"
}

# Waits for a line of the output; prints the first group of the pattern.
output_field() { # output file, sed pattern with one group, seconds
    local value
    for _ in $(seq $(($3 * 10))); do
        value=$(sed -n "s|$2|\1|p" "$1" | head -n1)
        [ -n "$value" ] && { echo "$value"; return 0; }
        kill -0 "$run_pid" 2>/dev/null || break
        sleep 0.1
    done
    return 1
}

wait_for_run() { # seconds, output file; sets code
    for _ in $(seq $(($1 * 10))); do
        kill -0 "$run_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$run_pid" 2>/dev/null; then
        cat "$2"
        ps -o pid,stat,wchan:20,args -g "$run_pid"
        fail "tools/run did not end within $1 s"
    fi
    wait "$run_pid"
    code=$?
    run_pid=""
}

# What belongs to the simulated device while it runs: its namespace, the processes in it and its folders.
remember_device() { # output file
    namespace=$(output_field "$1" '^== namespace \([^:]*\):.*' 60) || { cat "$1"; fail "no namespace announced"; }
    netns_inode=$(stat -L -c %i "/run/netns/$namespace") || fail "namespace $namespace not in /run/netns"
    # Held open until check_removed has looked: a namespace's inode number is given again to the next
    # namespace made once it is gone (another test's, say), and only a held one keeps it.
    exec {netns_fd}<"/run/netns/$namespace" || fail "cannot hold the namespace $namespace"
    upload_dir=$(output_field "$1" '.*uploads go to \(/.*\)$' 1) || fail "no upload folder announced"
    device_processes=()
    server_dir=""
    remember_processes
    [ -n "$server_dir" ] || fail "no vsftpd in the namespace $namespace"
}

# Adds the processes now in the namespace, such as the server's session processes during an upload.
remember_processes() {
    local pid start conf
    for pid in $(ip netns pids "$namespace"); do
        start=$(cut -d' ' -f22 "/proc/$pid/stat" 2>/dev/null) || continue
        [[ " ${device_processes[*]} " == *" $pid:$start "* ]] || device_processes+=("$pid:$start")
        conf=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep '/vsftpd.conf$' || true)
        [ -z "$conf" ] || server_dir=$(dirname "$conf")
    done
}

check_removed() {
    local entry pid link stat
    if ip netns list | grep -qw -- "$namespace"; then fail "namespace $namespace remains"; fi
    for entry in "${device_processes[@]}"; do
        pid=${entry%%:*}
        # A server's session process that lost its parent is reaped by PID 1, a moment later; a
        # zombie has ended already, however late PID 1 collects it.
        for _ in $(seq 150); do
            stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue 2
            [ "$(echo "$stat" | cut -d' ' -f22)" = "${entry#*:}" ] || continue 2
            [ "$(echo "$stat" | sed 's/.*) //' | cut -d' ' -f1)" != Z ] || continue 2
            sleep 0.1
        done
        fail "process $pid of the namespace remains: $(cut -d' ' -f2,3 "/proc/$pid/stat" 2>/dev/null)"
    done
    for link in /proc/[0-9]*/ns/net; do
        [ "$(readlink "$link" 2>/dev/null)" != "net:[$netns_inode]" ] || fail "${link%/ns/net} still lives in the namespace"
    done
    exec {netns_fd}<&-
    for dir in "$(dirname "$upload_dir")" "$server_dir"; do
        [ ! -e "$dir" ] || fail "the folder $dir remains"
    done
    echo "PASS: namespace $namespace, its ${#device_processes[@]} processes, $(dirname "$upload_dir") and $server_dir are gone"
}

echo "== through to the completion on the test's display"
start_run "$work/out1" "$test_display"
remember_device "$work/out1"
window=$(wizard_window) || { cat "$work/out1"; fail "no wizard window on $test_display"; }
walk_to_start "$window" "$work/firmware.fw"
wait_for_size "$upload_dir/$remote" "$size" 30 || { cat "$work/out1"; fail "$remote did not arrive in full"; }
remember_processes
wait_for_completion "$window" 20 || { cat "$work/out1"; fail "no completion phase"; }
end_with_escape "$window" || fail "Esc did not end the wizard"
wait_for_run 60 "$work/out1"
cat "$work/out1"
[ "$code" = 0 ] || fail "tools/run --simulated-device ended with $code"
grep -qE "^  ${remote//./\\.} +$size bytes  SHA-256 $sha\$" "$work/out1" || fail "$remote's size and SHA-256 not printed as the firmware's"
grep -qE "^  --file +$size bytes  SHA-256 $sha  $work/firmware.fw\$" "$work/out1" || fail "the chosen file's size and SHA-256 not printed"
grep -qx "  match" "$work/out1" || fail "no match printed"
echo "PASS: the printed SHA-256 values are the firmware's and match"
check_removed

echo "== a TCP display, Ctrl+C during the completion wait"
rm -f "$build/simulated-device.png"
start_run "$work/out2" localhost:99.0
virtual=$(output_field "$work/out2" '.*runs on the virtual display \(:[0-9]*\) .*' 60) ||
    { cat "$work/out2"; fail "no virtual display announced"; }
grep -q "reached over TCP" "$work/out2" || fail "the TCP display is not named as the reason"
remember_device "$work/out2"
export DISPLAY=$virtual
window=$(wizard_window) || { cat "$work/out2"; fail "no wizard window on the virtual display $virtual"; }
walk_to_start "$window" "$work/firmware.fw"
wait_for_size "$upload_dir/$remote" "$size" 30 || { cat "$work/out2"; fail "$remote did not arrive in full"; }
# The periodic screenshot has caught the upload page by now.
sleep 1
remember_processes
kill -INT -- "-$run_pid"
wait_for_run 60 "$work/out2"
cat "$work/out2"
[ "$code" = 130 ] || fail "tools/run ended with $code after Ctrl+C, not 130"
[ -s "$build/simulated-device.png" ] || fail "no screenshot of the virtual display in $build/simulated-device.png"
[ ! -e "/tmp/.X11-unix/X${virtual#:}" ] || fail "the virtual display's socket remains"
echo "PASS: Ctrl+C ended it; screenshot kept in $build/simulated-device.png"
check_removed
