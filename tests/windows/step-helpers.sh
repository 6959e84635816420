# What the Windows steps share; sourced after tools/toolkit.sh by the steps that install, look at
# an installation or uninstall it (tests/windows/CMakeLists.txt registers them):
#   step_work, wineserver      the work folder of the Wine tests, Wine's server
#   records                    what a step hands to the steps after it in the same prefix
#   installed_windows          the folder the setup installs into by default (a fact of the build)
#   need_prefix                fails unless wine-step runs the step (WINEPREFIX); makes $records
#   need_setup SETUP           fails unless the setup is there
#   exit_code, raw_exit_code   a Windows program's exit code: run as arguments, or as a command line
#                              as written (NSIS' /D= and _?= take blanks unquoted)
#   netsh_calls, netsh_expected   the calls the stand-in netsh recorded; those the installer makes
#   check_installed DIR        the installed files, the Start-menu entries, the Apps & Features entry
#   snapshot NAME              the prefix's files and registry keys after a restart of its Windows
# The environment (tests/windows/CMakeLists.txt sets it): KALVORA_BUILD_DIR (the cross build),
# KALVORA_WINE_WORK, KALVORA_DIST, KALVORA_TEST_SIGNING_CERT, KALVORA_WINDOWS_QT_BIN.
kalvora_load_facts
step_work=${KALVORA_WINE_WORK:?}
wineserver=/usr/lib/wine/wineserver
step_packaging=$kalvora_build_dir/packaging/windows
installed_windows=$KALVORA_INSTALL_DIR
records=${WINEPREFIX:-}/test-records

need_prefix() {
    [ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set: tests/windows/wine-step runs the steps"
    mkdir -p "$records"
}
need_setup() { [ -f "${1:-}" ] || fail "no setup ${1:-(none named)}: tools/build-windows makes it"; }

# Runs a Windows program and prints its exit code.
exit_code() { local rc=0; "$kalvora_root/tools/windows/wine-run" "$@" >&2 || rc=$?; echo $rc; }
raw_exit_code() { local rc=0; "$kalvora_root/tests/windows/wine-raw" "$1" >&2 || rc=$?; echo $rc; }

netsh_calls() { sed 's/^\xef\xbb\xbf//; s/\r$//' "$WINEPREFIX/drive_c/windows/netsh-calls.txt" 2>/dev/null; }
# The calls of the installer: the program's rules deleted, the one rule added; the uninstaller makes
# the first only.
netsh_expected() {
    local exe="$installed_windows\\$KALVORA_EXE" netsh='"C:\windows\system32\netsh.exe" advfirewall firewall'
    echo "$netsh delete rule name=all program=\"$exe\""
    echo "$netsh add rule name=\"$KALVORA_PRODUCT\" dir=in action=allow program=\"$exe\" protocol=TCP remoteip=$KALVORA_DEVICE_ADDRESS profile=any enable=yes"
}

# The installed files, the Start-menu entries and the entry in Apps & Features (kept in
# $records/uninstall-key.txt).
check_installed() { # Linux path of the folder
    local f entry menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$KALVORA_PRODUCT"
    [ -f "$1/$KALVORA_EXE" ] || fail "the program is not in $1"
    while read -r f; do
        [ -f "$1/$f" ] || fail "$f is not installed"
    done <"$step_packaging/installer-list.txt"
    [ -f "$1/uninstall.exe" ] || fail "no uninstaller"
    for entry in "$KALVORA_PRODUCT" Benutzerhandbuch "$KALVORA_PRODUCT mit Supportprotokoll"; do
        [ -f "$menu/$entry.lnk" ] || fail "no Start-menu entry $entry"
    done
    "$kalvora_root/tools/windows/wine-run" reg query "$KALVORA_UNINSTALL_KEY" >"$records/uninstall-key.txt" 2>&1 ||
        fail "no entry in Apps & Features: $(cat "$records/uninstall-key.txt")"
    grep -q "DisplayName.*$KALVORA_PRODUCT" "$records/uninstall-key.txt" || fail "the Apps & Features entry has no name"
    echo "PASS: $(wc -l <"$step_packaging/installer-list.txt") files, the uninstaller, the Start-menu entries and the Apps & Features entry"
}

# What the prefix holds after a restart of its Windows (Wine renews some of its own keys, network
# cards, and deletes what was left to be deleted at the next start): every file outside C:\windows
# and every registry key.
snapshot() { # name
    "$kalvora_root/tools/windows/wine-run" wineboot -r >/dev/null 2>&1
    "$wineserver" -w
    (cd "$WINEPREFIX/drive_c" && find . -path ./windows -prune -o -print | sort) >"$records/$1.files"
    cat "$WINEPREFIX"/*.reg | sed -n 's/^\[\([^]]*\)\].*/\1/p' | sort >"$records/$1.keys"
}
