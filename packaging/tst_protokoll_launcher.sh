#!/usr/bin/env bash
# "Mit Protokoll starten" where the usual place fails: a read-only documents folder, a read-only home,
# no HOME, no writable folder at all, a link, a FIFO, a folder or a link to a folder planted at the
# log's name, a full documents folder (root), and starts in the same second. The launcher runs beside a stand-in program that writes a line to standard error
# and ends with status 3; a stand-in date fixes the second, so that the planted names are the log's.
# Runs as an unprivileged user (setpriv) where it runs as root: permissions do not stop root.
# usage: tst_protokoll_launcher.sh LAUNCHER
set -uo pipefail
launcher=${1:?usage: tst_protokoll_launcher.sh LAUNCHER}
work=$(mktemp -d /tmp/kalvora-launcher-XXXXXX)
full_mount=
trap '[ -z "$full_mount" ] || umount "$full_mount"; chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
failed() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/bin" "$work/app"
cp "$launcher" "$work/app/kalvora-update-protokoll"
cat >"$work/app/kalvora-update" <<'PROGRAM'
#!/bin/sh
echo "kalvora.transfer: started with $QT_LOGGING_RULES" >&2
echo started >>"$KALVORA_TEST_STARTS"
exit 3
PROGRAM
printf '#!/bin/sh\necho 2031-02-03_04-05-06\n' >"$work/bin/date"
# shellcheck disable=SC2016 # expanded by the stand-in
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"$KALVORA_TEST_NOTIFIED"\n' >"$work/bin/notify-send"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/xdg-user-dir"
chmod 755 "$work/bin"/* "$work/app"/*
name=kalvora-protokoll-2031-02-03_04-05-06.txt

as_user() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    else
        "$@"
    fi
}

# Runs the launcher for case $1 with the environment that follows; sets out, log (the one file it
# names, or empty) and status.
case_dir=
run() {
    local label=$1
    shift
    case_dir=$work/case-$label
    : >"$case_dir.starts" && : >"$case_dir.notified" && chmod 666 "$case_dir.starts" "$case_dir.notified"
    out=$(cd / && as_user timeout 20 env "$@" PATH="$work/bin:/usr/bin:/bin" \
        KALVORA_TEST_STARTS="$case_dir.starts" KALVORA_TEST_NOTIFIED="$case_dir.notified" \
        "$work/app/kalvora-update-protokoll" 2>&1)
    status=$?
    log=$(sed -n 's/^Das Protokoll liegt in //p' <<<"$out" | head -n1)
    [ "$status" -ne 124 ] || failed "$label: the launcher blocked"
    [ "$status" -eq 3 ] || failed "$label: exit status $status, not the program's 3 ($out)"
    [ "$(wc -l <"$case_dir.starts")" -eq 1 ] || failed "$label: the program was not started once"
    [ -s "$case_dir.notified" ] || failed "$label: the user was not told"
}
# The log is a new regular file in folder $2 holding the program's line, and the user was told.
expect_log_in() {
    local label=$1 folder=$2
    [ -n "$log" ] || { failed "$label: no log named: $out"; return; }
    [ "${log%/*}" = "$folder" ] || failed "$label: the log $log is not in $folder"
    if [ ! -f "$log" ] || [ -L "$log" ]; then failed "$label: $log is no regular file"; fi
    grep -qx 'kalvora.transfer: started with kalvora.\*.debug=true' "$log" 2>/dev/null ||
        failed "$label: the program's log is not in $log"
    grep -qF "$log" "$case_dir.notified" || failed "$label: the notification does not name $log"
    [ $failures -ne 0 ] || echo "PASS: $label: $log"
}
user_home() { # a home with a documents folder, owned by the unprivileged user
    mkdir -p "$1/Documents" "$1/tmp"
    [ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$1"
}

h=$work/h-plain && user_home "$h"
run plain HOME="$h" TMPDIR="$h/tmp"
expect_log_in plain "$h/Documents"
[ "${log##*/}" = "$name" ] || failed "plain: the log is not named $name"

h=$work/h-ro-docs && user_home "$h" && chmod 555 "$h/Documents"
run read-only-documents HOME="$h" TMPDIR="$h/tmp"
expect_log_in read-only-documents "$h"

h=$work/h-ro-home && user_home "$h" && chmod 555 "$h/Documents" "$h"
mkdir -p "$work/tmp-ro-home" && chmod 1777 "$work/tmp-ro-home"
run read-only-home HOME="$h" TMPDIR="$work/tmp-ro-home"
expect_log_in read-only-home "$work/tmp-ro-home"

mkdir -p "$work/tmp-no-home" && chmod 1777 "$work/tmp-no-home"
run no-home -u HOME TMPDIR="$work/tmp-no-home"
expect_log_in no-home "$work/tmp-no-home"

mkdir -p "$work/tmp-ro" && chmod 555 "$work/tmp-ro"
run nothing-writable HOME="$h" TMPDIR="$work/tmp-ro"
[ -z "$log" ] || failed "nothing-writable: names a log $log"
grep -q '^Es wurde kein Protokoll geschrieben' <<<"$out" || failed "nothing-writable: does not say so: $out"
grep -q 'Es wurde kein Protokoll' "$case_dir.notified" || failed "nothing-writable: the notification does not say so"
[ $failures -ne 0 ] || echo "PASS: nothing-writable: the program started, and the user was told there is no log"

# A link at the log's name to a file of the user's: the file stays as it was.
h=$work/h-link && user_home "$h"
echo "precious" >"$h/precious.txt" && ln -s "$h/precious.txt" "$h/Documents/$name"
ln -s "$h/missing.txt" "$h/Documents/${name%.txt}-2.txt"
[ "$(id -u)" -ne 0 ] || chown -h nobody:nogroup "$h"/precious.txt "$h/Documents"/*
run planted-link HOME="$h" TMPDIR="$h/tmp"
expect_log_in planted-link "$h/Documents"
[ "$(cat "$h/precious.txt")" = precious ] || failed "planted-link: the link's target was changed"
[ ! -e "$h/missing.txt" ] || failed "planted-link: the dangling link's target was created"
[ -L "$h/Documents/$name" ] || failed "planted-link: the planted link was replaced"

# A FIFO at the log's name: nobody reads it, so opening it for writing would block.
h=$work/h-fifo && user_home "$h"
mkfifo "$h/Documents/$name"
[ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$h/Documents/$name"
run planted-fifo HOME="$h" TMPDIR="$h/tmp"
expect_log_in planted-fifo "$h/Documents"
[ -p "$h/Documents/$name" ] || failed "planted-fifo: the FIFO was replaced"

# A folder at the log's name, and a link to a folder at the next: both are skipped like taken names,
# and nothing is put into either.
h=$work/h-folder && user_home "$h"
mkdir "$h/Documents/$name" "$h/elsewhere"
ln -s "$h/elsewhere" "$h/Documents/${name%.txt}-2.txt"
[ "$(id -u)" -ne 0 ] || chown -h nobody:nogroup "$h/Documents"/* "$h/elsewhere"
run planted-folder HOME="$h" TMPDIR="$h/tmp"
expect_log_in planted-folder "$h/Documents"
[ "${log##*/}" = "${name%.txt}-3.txt" ] || failed "planted-folder: the log is $log, not the third name"
left=$(find "$h/Documents/$name" "$h/elsewhere" -mindepth 1)
[ -z "$left" ] || failed "planted-folder: left in the folders: $left"

# A full documents folder (a small file system of its own, root only): a file there takes no byte,
# so the log goes to the home folder, and nothing is left behind.
if [ "$(id -u)" -eq 0 ]; then
    h=$work/h-full && user_home "$h"
    if mount -t tmpfs -o size=64k,mode=0777 kalvora-full "$h/Documents"; then
        full_mount=$h/Documents
        dd if=/dev/zero of="$h/Documents/filler" bs=4k 2>/dev/null
        run full-documents HOME="$h" TMPDIR="$h/tmp"
        expect_log_in full-documents "$h"
        left=$(find "$h/Documents" -mindepth 1 ! -name filler)
        [ -z "$left" ] || failed "full-documents: left in the full folder: $left"
        umount "$full_mount" && full_mount=
    else
        failed "full-documents: cannot mount a small file system"
    fi
else
    echo "SKIP: full-documents: needs root for a small file system of its own"
fi

# Starts in the same second, side by side: each its own file.
h=$work/h-twice && user_home "$h"
for i in 1 2 3 4; do
    (cd / && as_user env PATH="$work/bin:/usr/bin:/bin" HOME="$h" TMPDIR="$h/tmp" \
        KALVORA_TEST_STARTS=/dev/null KALVORA_TEST_NOTIFIED=/dev/null \
        "$work/app/kalvora-update-protokoll" >"$work/twice-$i.out" 2>&1) &
done
wait
logs=$(sed -n 's/^Das Protokoll liegt in //p' "$work"/twice-*.out | sort -u)
[ "$(wc -l <<<"$logs")" -eq 4 ] || failed "same second: not four different logs: $logs"
for l in $logs; do
    [ "$(grep -c 'started with' "$l")" -eq 1 ] || failed "same second: $l does not hold exactly one start"
done
[ $failures -ne 0 ] || echo "PASS: four starts in the same second, four logs: $(echo $logs | tr '\n' ' ')"

[ $failures -eq 0 ] || exit 1
