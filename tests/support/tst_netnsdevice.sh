#!/usr/bin/env bash
# The device fixture: an active-mode upload to the device address arrives byte for byte and the namespace
# is gone afterwards; the command is refused wherever the namespace is not as required; a device that
# refuses connections (--refusing) refuses them.
# usage: tst_netnsdevice.sh SERVERS_DIR (KALVORA_FTP_SERVERS_DIR in the environment wins)
set -euo pipefail
source "$(dirname "$0")/../../tools/toolkit.sh"
fixture=$kalvora_root/tools/netns-device
kalvora_load_facts
address=$KALVORA_DEVICE_ADDRESS
servers=${KALVORA_FTP_SERVERS_DIR:-${1:?usage: tst_netnsdevice.sh SERVERS_DIR}}
[ "$(id -u)" -eq 0 ] || skip "the device fixture needs root for its network namespace"
work=$(mktemp -d)
probe=""
cleanup() {
    [ -z "$probe" ] || kalvora_remove_namespace "$probe" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Refusals: the second stage must not run the command outside a namespace that is exactly as required.
refused() { # description, namespace name, how to enter it
    local what=$1 name=$2
    shift 2
    rm -f "$work/ran"
    if "$@" "$fixture" --inside "$name" -- touch "$work/ran" 2>"$work/refusal"; then
        fail "ran the command $what"
    fi
    [ ! -e "$work/ran" ] || fail "ran the command $what"
    echo "PASS: refused $what: $(head -n 1 "$work/refusal")"
}
refused "outside any namespace" kalvora-device-none env
probe="kalvora-device-probe-$$"
ip netns add "$probe"
ip -n "$probe" link set lo up
refused "in a namespace without the device address" "$probe" ip netns exec "$probe"
ip -n "$probe" addr add "$address/32" dev lo
refused "when the namespace name does not match" kalvora-device-other ip netns exec "$probe"
if ip -n "$probe" link add kalvora0 type veth peer name kalvora1 2>/dev/null; then
    refused "in a namespace with an interface besides lo" "$probe" ip netns exec "$probe"
else
    echo "NOTE: no veth support here; the check for extra interfaces was not exercised"
fi
kalvora_remove_namespace "$probe" || fail "a process outlived the probe namespace"
probe=""

# The upload: 1 MiB plus a few bytes, with CR LF pairs and NULs somewhere in the random data.
head -c 1048583 /dev/urandom >"$work/firmware.fw"
# The namespace is held open from outside until the check below has looked for its processes: once
# it is gone, its inode number goes to the next namespace made (another test's, say).
mkfifo "$work/held"
"$fixture" --upload-dir "$work/device" --servers-dir "$servers" -- \
    sh -c 'echo "$KALVORA_NETNS" >"$1/namespace" && readlink /proc/self/ns/net >"$1/netns-link" &&
            ip -o link show lo >"$1/link" && timeout 20 cat "$1/held" >/dev/null &&
           curl -sS --max-time 60 --disable-eprt --ftp-port "$2" -T "$1/firmware.fw" \
                "ftp://$2/$3"' sh "$work" "$address" "$KALVORA_REMOTE_NAME" &
upload=$!
for _ in $(seq 100); do [ -s "$work/namespace" ] && break; sleep 0.1; done
[ -s "$work/namespace" ] || fail "the command did not start inside the namespace within 10 s"
exec {held}<"/run/netns/$(cat "$work/namespace")" || fail "cannot hold the namespace"
timeout 20 sh -c 'echo go >"$0"' "$work/held" || fail "the command inside the namespace did not wait for the hold"
wait $upload || fail "the upload inside the namespace failed"
cmp "$work/firmware.fw" "$work/device/$KALVORA_REMOTE_NAME" || fail "the stored file differs"
echo "PASS: uploaded byte for byte"
grep -q " mtu 1500 " "$work/link" || fail "the device's link has not the USB link's MTU: $(cat "$work/link")"
echo "PASS: the device's link has an MTU of 1500"

name=$(cat "$work/namespace")
[ -n "$name" ] || fail "the command did not see KALVORA_NETNS"
if ip netns list | grep -qw -- "$name"; then fail "the namespace $name is still there"; fi
# Nothing of it lives on, not even a session process of the server's.
for link in /proc/[0-9]*/ns/net; do
    [ "$(readlink "$link" 2>/dev/null)" != "$(cat "$work/netns-link")" ] || fail "${link%/ns/net} still lives in $name"
done
exec {held}<&-
echo "PASS: namespace $name removed, with every process in it"

# The command's exit code is the fixture's.
set +e
"$fixture" --upload-dir "$work/device" --servers-dir "$servers" -- sh -c 'exit 7'
code=$?
set -e
[ "$code" -eq 7 ] || fail "exit code $code instead of the command's 7"
echo "PASS: exit code passed on"

# A device that refuses: the address is there, a connection to the FTP port is refused at once, and
# the namespace goes afterwards as well.
"$fixture" --refusing -- sh -c 'echo "$KALVORA_NETNS" >"$1/refusing-namespace" &&
    ! curl -sS --max-time 10 "ftp://$2:$3/" 2>"$1/refusal"' sh "$work" "$address" "$KALVORA_DEVICE_PORT" ||
    fail "a connection to the refusing device did not fail"
grep -qi "refused\|couldn't connect\|failed to connect" "$work/refusal" ||
    fail "not refused: $(cat "$work/refusal")"
name=$(cat "$work/refusing-namespace")
[ -n "$name" ] && ! ip netns list | grep -qw -- "$name" || fail "the refusing namespace is not gone"
echo "PASS: refusing device: $(head -n 1 "$work/refusal")"
