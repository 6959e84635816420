#!/usr/bin/env bash
# The wizard's request for attention at the completion, as a window manager shows it: on Xvfb with
# openbox (which keeps the EWMH state _NET_WM_STATE), the unmodified program is worked through to the
# completion against the stand-in device at its real address (tools/netns-device). Rows: the wizard's
# window active at the completion, where nothing asks for attention; another window active, where the
# wizard's _NET_WM_STATE holds _NET_WM_STATE_DEMANDS_ATTENTION, as the taskbar of a desktop reads it.
# usage: tst_attention.sh PROGRAM SERVERS_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/toolkit.sh"

if [ "${1:-}" = --inside ]; then
    # In the device's namespace, on this row's own display.
    row=$2 program=$3 firmware=$4 stored=$5
    source "$kalvora_root/tools/lib/wizard-driver.sh"
    kalvora_in_device_namespace || fail "the program is not started outside the device's namespace"
    command -v openbox >/dev/null || fail "openbox is missing (tools/deps all installs it)"
    wm_home=$(mktemp -d /tmp/kalvora-wm-XXXXXX)
    pid="" wm="" other=""
    trap '[ -z "$pid" ] || kill $pid 2>/dev/null; kill $wm $other 2>/dev/null; wait 2>/dev/null; rm -rf "$wm_home"' EXIT
    HOME=$wm_home XDG_CONFIG_HOME=$wm_home XDG_CACHE_HOME=$wm_home openbox >"$wm_home/openbox.log" 2>&1 &
    wm=$!
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
    xprop -root _NET_SUPPORTED | grep -q _NET_WM_STATE_DEMANDS_ATTENTION ||
        fail "the window manager does not support _NET_WM_STATE_DEMANDS_ATTENTION: $(cat "$wm_home/openbox.log")"

    kalvora_start_program "$program"
    pid=$kalvora_program_pid
    window=$(wizard_window) || fail "no wizard window"
    kalvora_xdo windowactivate --sync "$window" || fail "the window manager did not activate the wizard's window"
    walk_to_start "$window" "$firmware"
    wait_for_size "$stored" "$(stat -c %s "$firmware")" 30 || fail "the firmware did not arrive in full"
    if [ "$row" = elsewhere ]; then
        # Away from the wizard's window, whose pixels show when the completion comes.
        xmessage -name kalvora-other -geometry +620+560 "a window of another program" 2>/dev/null &
        other=$!
        for _ in $(seq 50); do
            other_window=$(xdotool search --onlyvisible --classname '^kalvora-other$' 2>/dev/null | head -n1)
            [ -n "$other_window" ] && break
            sleep 0.1
        done
        [ -n "$other_window" ] || fail "no window of another program"
        kalvora_xdo windowactivate --sync "$other_window" || fail "the window manager did not activate the other window"
        [ "$(xdotool getactivewindow)" != "$window" ] || fail "the wizard's window is still active"
    fi
    wait_for_completion "$window" 20 || fail "the completion phase did not appear"
    [ "$(xdotool getactivewindow)" = "$window" ] && active=yes || active=no
    state=$(xprop -id "$window" _NET_WM_STATE)
    case "$row:$active" in
    here:yes)
        ! grep -q _NET_WM_STATE_DEMANDS_ATTENTION <<<"$state" ||
            fail "the active window asks for attention: $state"
        echo "PASS: active at the completion, no request for attention ($state)" ;;
    elsewhere:no)
        grep -q _NET_WM_STATE_DEMANDS_ATTENTION <<<"$state" ||
            fail "in the background at the completion, the window does not ask for attention: $state"
        echo "PASS: in the background at the completion, it asks for attention ($state)" ;;
    *) fail "row $row: the wizard's window active at the completion: $active" ;;
    esac
    status=0
    kalvora_escape_and_wait "$window" "$pid" || status=$?
    pid=""
    [ $status -eq 0 ] || fail "Esc did not end the program with exit code 0 ($status)"
    exit 0
fi

program=${1:?usage: tst_attention.sh PROGRAM SERVERS_DIR}
servers=${KALVORA_FTP_SERVERS_DIR:-${2:?usage: tst_attention.sh PROGRAM SERVERS_DIR}}
kalvora_load_facts || exit 1
[ "$(id -u)" -eq 0 ] || skip "the device's network namespace can only be made as root"
work=$(mktemp -d /tmp/kalvora-attention-XXXXXX)
trap 'rm -rf "$work"' EXIT
{ printf %s "$KALVORA_MAGIC"; head -c 65536 /dev/urandom; } >"$work/firmware.fw"
for row in here elsewhere; do
    "$kalvora_root/tools/with-xvfb" "$kalvora_root/tools/netns-device" --upload-dir "$work/device-$row" \
        --servers-dir "$servers" -- "$0" --inside "$row" "$program" "$work/firmware.fw" \
        "$work/device-$row/$KALVORA_REMOTE_NAME" || fail "row $row"
done
