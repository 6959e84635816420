#!/usr/bin/env bash
# The unmodified program against a device at its real address: inside a fresh network namespace that
# holds 192.168.99.100 on its own loopback, vsftpd takes the upload, and the program runs in the same
# namespace on an Xvfb display started outside it, worked with xdotool. The firmware must arrive byte for byte under the remote name.
# usage: tst_e2e_device.sh PROGRAM SERVERS_DIR
set -euo pipefail
program=${1:?usage: tst_e2e_device.sh PROGRAM SERVERS_DIR}
servers=${KALVORA_FTP_SERVERS_DIR:-${2:?usage: tst_e2e_device.sh PROGRAM SERVERS_DIR}}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/toolkit.sh"
kalvora_load_facts
stored=$KALVORA_REMOTE_NAME
[ "$(id -u)" -eq 0 ] || skip "the device's network namespace can only be made as root"
work=$(mktemp -d /tmp/kalvora-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT

# A few MiB that begin with the firmware magic; the random rest holds CR LF pairs and NULs somewhere.
{ printf %s "$KALVORA_MAGIC"; head -c $((3 * 1048576 + 12345)) /dev/urandom; } >"$work/firmware.fw"
screenshot=$PWD/e2e-device-completion.png
rm -f "$screenshot"

"$here/../../tools/with-xvfb" "$here/../../tools/netns-device" --upload-dir "$work/device" --servers-dir "$servers" -- \
    "$here/drive-wizard" "$program" "$work/firmware.fw" "$work/device/$stored" \
    "$screenshot"
cmp "$work/firmware.fw" "$work/device/$stored" || fail "$stored differs from the firmware file"
echo "PASS: $stored is byte for byte the firmware file"
