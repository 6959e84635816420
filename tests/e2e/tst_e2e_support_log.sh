#!/usr/bin/env bash
# "Mit Protokoll starten" against a device at its real address, as tst_e2e_device.sh runs the program:
# the starter keeps the log in a dated file in the user's documents folder and says where; the log's
# first lines name the program, the system and the file, whose size must be that of what the device
# received, as the SHA-256 of the bytes sent must be; and a later one the address that the PORT
# command announced.
# usage: tst_e2e_support_log.sh LOG_STARTER SERVERS_DIR
set -euo pipefail
starter=${1:?usage: tst_e2e_support_log.sh LOG_STARTER SERVERS_DIR}
servers=${KALVORA_FTP_SERVERS_DIR:-${2:?usage: tst_e2e_support_log.sh LOG_STARTER SERVERS_DIR}}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/toolkit.sh"
kalvora_load_facts
stored=$KALVORA_REMOTE_NAME
[ "$(id -u)" -eq 0 ] || skip "the device's network namespace can only be made as root"
work=$(mktemp -d /tmp/kalvora-e2e-log-XXXXXX)
trap 'rm -rf "$work"' EXIT

# A user whose documents folder is "Dokumente", and a notify-send that keeps what it would show.
home=$work/home
mkdir -p "$home/.config" "$home/Dokumente" "$work/bin"
# shellcheck disable=SC2016 # $HOME is for xdg-user-dir to expand
echo 'XDG_DOCUMENTS_DIR="$HOME/Dokumente"' >"$home/.config/user-dirs.dirs"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\n' "$work/notified" >"$work/bin/notify-send"
chmod +x "$work/bin/notify-send"

# The driver types the path with xdotool, which under load drops characters outside ASCII: a blank in
# the name, no umlaut.
firmware="$work/Firmware fuer die Kalvora.fw"
{ printf %s "$KALVORA_MAGIC"; head -c $((1048576 + 4321)) /dev/urandom; } >"$firmware"
HOME=$home XDG_CONFIG_HOME=$home/.config PATH=$work/bin:$PATH \
    "$here/../../tools/with-xvfb" "$here/../../tools/netns-device" --upload-dir "$work/device" --servers-dir "$servers" -- \
    "$here/drive-wizard" "$starter" "$firmware" \
    "$work/device/$stored" "$work/completion.png"
cmp "$firmware" "$work/device/$stored" || fail "$stored differs from the firmware file"

shopt -s nullglob
logs=("$home"/Dokumente/kalvora-protokoll-*.txt)
[ ${#logs[@]} -eq 1 ] || fail "expected one log in the documents folder, found: $(ls -A "$home/Dokumente")"
log=${logs[0]}
[[ ${log##*/} =~ ^kalvora-protokoll-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\.txt$ ]] ||
    fail "the log's name is not dated: ${log##*/}"
grep -qF "$log" "$work/notified" 2>/dev/null ||
    fail "the user was not told where the log is (notify-send got: $(cat "$work/notified" 2>/dev/null))"
echo "PASS: the log is $log, and the user was told so"

transfer=$(grep '^kalvora.transfer: ' "$log") || fail "no kalvora.transfer lines in the log"
size=$(stat -c %s "$work/device/$stored")
sha=$(sha256sum "$work/device/$stored" | cut -d' ' -f1)
sed -n 1p <<<"$transfer" | grep -qE '^kalvora.transfer: Kalvora Firmware Update [0-9]+\.[0-9]+\.[0-9]+ on .+, Qt 6\.' ||
    fail "the first line does not name program, system and Qt: $(sed -n 1p <<<"$transfer")"
sed -n 2p <<<"$transfer" | grep -qxF "kalvora.transfer: file \"$firmware\"" ||
    fail "the second line does not name the file: $(sed -n 2p <<<"$transfer")"
grep -qxF "kalvora.ftp: uploading \"$firmware\" $size bytes" "$log" ||
    fail "the log does not give the file's size as that of what the device received"
grep -qxF "kalvora.ftp: SHA-256 of the $size bytes sent: $sha" "$log" ||
    fail "the log has no SHA-256 of the bytes sent that matches what the device received"
port=$(grep -oE '^kalvora.ftp: --> PORT [0-9]+,[0-9]+,[0-9]+,[0-9]+' "$log" | head -n1) ||
    fail "no PORT command in the log"
address=$(cut -d' ' -f4 <<<"$port" | tr , .)
grep -qxF "kalvora.transfer: local address announced to the device: \"$address\"" <<<"$transfer" ||
    fail "the log does not name the address $address of the PORT command"
sed "s/^/    /" "$log" | head -n 12
echo "PASS: the log names program, system, Qt, the file ($size bytes, SHA-256 $sha) and the address $address"
