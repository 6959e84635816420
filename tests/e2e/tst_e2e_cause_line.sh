#!/usr/bin/env bash
# The support log names the network path and the cause of a failure, with the unmodified program
# started by "Mit Protokoll starten" and worked as a user would, in network namespaces of its own:
#   - one whose only interface besides lo is one end of a veth pair with 10.11.12.13/24, outside
#     the device's network (the other end, without an address, in a second namespace of its own;
#     the device's address nowhere): no interface in the device's network;
#   - the device's namespace (tools/netns-device, vsftpd at the device's address) where a firewall
#     rejects every connection to this PC but the FTP port's: the device cannot open the data
#     connection, and says so with 425.
# In both, tcpdump sees no UDP packet: the probe at Start only asks the system for the route.
# usage: tst_e2e_cause_line.sh LOG_STARTER SERVERS_DIR
set -euo pipefail
starter=${1:?usage: tst_e2e_cause_line.sh LOG_STARTER SERVERS_DIR}
servers=${KALVORA_FTP_SERVERS_DIR:-${2:?usage: tst_e2e_cause_line.sh LOG_STARTER SERVERS_DIR}}
here=$(cd "$(dirname "$0")" && pwd)
tools=$here/../../tools
source "$tools/toolkit.sh"
kalvora_load_facts
address=$KALVORA_DEVICE_ADDRESS port=$KALVORA_DEVICE_PORT
[ "$(id -u)" -eq 0 ] || skip "network namespaces can only be made as root"
for tool in nft tcpdump; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done
work=$(mktemp -d /tmp/kalvora-cause-XXXXXX)
namespace='' peer=''
cleanup() {
    [ -z "$namespace" ] || kalvora_remove_namespace "$namespace"
    [ -z "$peer" ] || kalvora_remove_namespace "$peer"
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
failed() { echo "FAIL: $*"; failures=$((failures + 1)); }

firmware=$work/firmware.fw
{ printf %s "$KALVORA_MAGIC"; head -c 65536 /dev/urandom; } >"$firmware"
new_home() { mkdir -p "$1/Documents" "$1/.config"; }

# The log's lines that match, and a failure when there is none.
expect_line() { # log, label, extended regular expression
    grep -qE "$3" "$1" || failed "$2: no line matching: $3"
}
no_udp_sent() { # capture, label
    local packets
    packets=$(tcpdump -n -r "$1" 2>/dev/null | wc -l)
    [ "$packets" -eq 0 ] || failed "$2: $packets UDP packets were sent: $(tcpdump -n -r "$1" 2>/dev/null | head -n3)"
}

# 1. No interface in the device's network.
namespace=kalvora-cause-$$-$RANDOM peer=kalvora-cause-peer-$$-$RANDOM
ip netns add "$namespace"
ip netns add "$peer"
ip -n "$namespace" link set lo up
if ip -n "$namespace" link add kalvora0 type veth peer name kalvora1 netns "$peer" 2>/dev/null; then
    ip -n "$namespace" addr add 10.11.12.13/24 dev kalvora0
    ip -n "$namespace" link set kalvora0 up
    links=$(ip -n "$namespace" -o link show | awk -F': ' '{ print $2 }' | sed 's/@.*//' | sort | tr '\n' ' ')
    [ "$links" = "kalvora0 lo " ] || { echo "FAIL: the namespace holds $links"; exit 1; }
    ! ip -n "$namespace" -o addr show | grep -qF " $address/" ||
        { echo "FAIL: the device's address is in the namespace"; exit 1; }
    home=$work/home-outside && new_home "$home"
    KALVORA_NETNS=$namespace "$tools/with-xvfb" ip netns exec "$namespace" "$here/drive-to-failure" \
        "$home" "$firmware" "$work/outside.pcap" "$starter" || failed "outside: the drive failed"
    log=$(ls "$home"/Documents/kalvora-protokoll-*.txt)
    expect_line "$log" outside '^kalvora\.transfer: network: interface kalvora0 \(up(, no link)?\): 10\.11\.12\.13/24'
    expect_line "$log" outside "^kalvora\.transfer: network: no interface of this PC that is up has an address in a network that holds ${address//./\\.}$"
    expect_line "$log" outside "^kalvora\.transfer: network: no way to ${address//./\\.} from this PC: "
    expect_line "$log" outside "^kalvora\.cause: no interface in the device's network: .*; the device could not be reached: the connection to ${address//./\\.} port $port failed: "
    no_udp_sent "$work/outside.pcap" outside
    [ $failures -ne 0 ] || { echo "PASS: outside the device's network:"; grep -E 'network:|cause:' "$log" | sed 's/^/    /'; }
else
    echo "SKIP: outside the device's network: this kernel makes no veth pair"
fi
kalvora_remove_namespace "$namespace" || failed "outside: a process outlived its namespace"
kalvora_remove_namespace "$peer" || failed "outside: a process outlived the peer's namespace"
namespace='' peer=''

# 2. The data connection refused by a firewall on this PC.
home=$work/home-firewall && new_home "$home"
"$tools/with-xvfb" "$tools/netns-device" --upload-dir "$work/device" --servers-dir "$servers" -- bash -c '
    set -e
    nft add table inet kalvora-test
    nft "add chain inet kalvora-test input { type filter hook input priority 0; }"
    nft add rule inet kalvora-test input tcp dport != '"$port"' "tcp flags & (syn | ack) == syn" reject with tcp reset
    exec "$0" "$@"' "$here/drive-to-failure" "$home" "$firmware" "$work/firewall.pcap" \
    "$starter" || failed "firewall: the drive failed"
log=$(ls "$home"/Documents/kalvora-protokoll-*.txt)
expect_line "$log" firewall "^kalvora\.transfer: network: in the device's network \(${address//./\\.}\): lo$"
expect_line "$log" firewall "^kalvora\.transfer: network: a connection to ${address//./\\.} would leave from ${address//./\\.}$"
expect_line "$log" firewall "^kalvora\.cause: no data connection from the device: reply \"425 [^\"]*\" to STOR $KALVORA_REMOTE_NAME \(a firewall on this PC is the usual cause\)$"
[ "$(grep -c '^kalvora\.cause: ' "$log")" -eq 1 ] || failed "firewall: not exactly one cause line"
no_udp_sent "$work/firewall.pcap" firewall
[ $failures -ne 0 ] || { echo "PASS: the data connection refused:"; grep -E 'network:|cause:' "$log" | sed 's/^/    /'; }
[ $failures -eq 0 ]
