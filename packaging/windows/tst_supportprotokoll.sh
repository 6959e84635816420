#!/usr/bin/env bash
# The Windows support script under Wine, beside a stand-in program (built with MinGW) that writes a
# line to standard error and ends with status 3: a log file of the same name is left as it was and
# the log gets "_2"; without the documents folder the log goes to the user's folder; the script
# names the file both times. DATE and TIME, set in the environment, fix the script's time stamp.
# usage: tst_supportprotokoll.sh SCRIPT
set -uo pipefail
script=${1:?usage: tst_supportprotokoll.sh SCRIPT}
here=$(cd "$(dirname "$0")" && pwd)
command -v x86_64-w64-mingw32-gcc >/dev/null && [ -x /usr/lib/wine/wine64 ] ||
    { echo "skipped: needs x86_64-w64-mingw32-gcc and wine64"; exit 77; }
work=$(mktemp -d /tmp/kalvora-supportcmd-XXXXXX)
export WINEPREFIX=$work/prefix
trap '/usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/app"
cat >"$work/standin.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
int main(void)
{
    const char *rules = getenv("QT_LOGGING_RULES");
    fprintf(stderr, "kalvora.transfer: started with %s\n", rules ? rules : "(none)");
    return 3;
}
C
x86_64-w64-mingw32-gcc -O -static -o "$work/app/kalvora-update.exe" "$work/standin.c" || exit 1
sed 's/\r*$/\r/' "$script" >"$work/app/Supportprotokoll.cmd"
"$here/../../tools/windows/wine-run" wineboot -i >/dev/null 2>&1
user=$WINEPREFIX/drive_c/users/$(id -un)
docs=$user/Documents
# Wine links it to the Linux home folder: the log stays in the prefix.
[ ! -L "$docs" ] || rm "$docs"
mkdir -p "$docs"
name=Kalvora-Supportprotokoll_2031-02-03_04-05-06

run() {
    DATE=2031-02-03 TIME=04:05:06,00 timeout 240 "$here/../../tools/windows/wine-run" cmd /c \
        "Z:${work//\//\\}\\app\\Supportprotokoll.cmd" </dev/null >"$work/out.raw" 2>&1
    /usr/lib/wine/wineserver -k 2>/dev/null
    tr -d '\r' <"$work/out.raw" >"$work/out.txt"
}

printf precious >"$docs/$name.txt"
run
[ "$(cat "$docs/$name.txt")" = precious ] || fail "the file of the same name was changed"
tr -d '\r' <"$docs/${name}_2.txt" 2>/dev/null | grep -qx 'kalvora.transfer: started with kalvora.\*.debug=true' ||
    fail "the log is not ${name}_2.txt: $(ls "$docs")"
grep -qF "C:\\users\\$(id -un)\\Documents\\${name}_2.txt" "$work/out.txt" ||
    fail "the script does not name ${name}_2.txt: $(cat "$work/out.txt")"
[ $failures -ne 0 ] || echo "PASS: a file of the same name left alone, the log in ${name}_2.txt, and named"

rm -rf "$docs"
run
tr -d '\r' <"$user/$name.txt" 2>/dev/null | grep -qx 'kalvora.transfer: started with kalvora.\*.debug=true' ||
    fail "without a documents folder the log is not in the user's folder"
grep -qF "C:\\users\\$(id -un)\\$name.txt" "$work/out.txt" ||
    fail "the script does not name the log in the user's folder: $(cat "$work/out.txt")"
[ $failures -ne 0 ] || echo "PASS: without a documents folder the log is in the user's folder, and named"
[ $failures -eq 0 ]
