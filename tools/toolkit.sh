# Shared by the scripts under tools/ and tests/; sourced, it defines variables and functions, and in a test
# that CTest bounds (KALVORA_TEST_TIMEOUT) it starts the test's watch, once per test (kalvora_watch_test).
#   kalvora_root                 the source tree
#   kalvora_build_dir            the build tree whose facts and programs the scripts use
#                                (KALVORA_BUILD_DIR wins; default build/, as tools/test builds it)
#   kalvora_ftp_servers_dir      where tools/ftp-servers puts the FTP servers (KALVORA_FTP_SERVERS_DIR wins)
#   kalvora_window_class         the X window class of the wizard (its program name, the same in every version;
#                                KALVORA_WINDOW_CLASS wins: under Wine it is the exe's name, KALVORA_EXE)
#   kalvora_load_facts           the facts of device/facts.cmake as CMake wrote them for the scripts
#                                (device/device-facts.sh in the build tree, which names each one)
#   kalvora_start_xvfb           a virtual display on a free number, always in this machine's own network namespace
#   kalvora_in_own_network_namespace   whether this runs in the machine's own network namespace
#   kalvora_find_window          the wizard's window (or a setup's) on $DISPLAY
#   kalvora_load_places, kalvora_ui_rect, kalvora_ui_centre   where a control sits in the window
#   kalvora_sudo                 "" as root, "sudo" otherwise: the prefix of commands that need root
#   fail, skip                   a test's verdicts: "FAIL: ..." and exit 1 (with the evidence), "SKIP: ..." and exit 77
#   kalvora_evidence             what a failing test shows of its display, program and namespace
#   kalvora_start_program        a program in the background, its standard error kept for the evidence
#   kalvora_watch_test           a test's own bound below CTest's, with what still ran and the evidence
#   kalvora_descendants          every process below a process
#   kalvora_xdo                  xdotool, bounded (its --sync waits without a bound of its own)
#   kalvora_step, kalvora_step_done, kalvora_now, kalvora_since   steps with their time
#   kalvora_escape_and_wait      Esc in the wizard's window, then the program's end
#   kalvora_in_device_namespace  whether this runs inside the stand-in device's namespace
#   kalvora_namespace_pids, kalvora_remove_namespace   a network namespace's processes; its end
#   kalvora_debian_sources, kalvora_debian_mirror   this machine's Debian mirrors
#   kalvora_wine_path            the Linux path of a folder or file on C: of the Wine prefix
#   kalvora_wine_fonts           the fonts of a Windows program on Qt's offscreen platform under Wine

kalvora_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kalvora_build_dir=${KALVORA_BUILD_DIR:-$kalvora_root/build}
kalvora_ftp_servers_dir=${KALVORA_FTP_SERVERS_DIR:-$kalvora_root/build/ftp-servers}
kalvora_window_class=${KALVORA_WINDOW_CLASS:-kalvora-update}

# The Linux path of a path on C: (C:\Program Files\...) in the Wine prefix WINEPREFIX.
kalvora_wine_path() { # WINDOWS-PATH
    local rest=${1#[Cc]:\\}
    echo "${WINEPREFIX:?}/drive_c/${rest//\\//}"
}

kalvora_sudo=""
[ "$(id -u)" -eq 0 ] || kalvora_sudo=sudo

fail() {
    echo "FAIL: $*" >&2
    kalvora_evidence >&2
    exit 1
}
# 77 is the SKIP_RETURN_CODE of the CTest tests.
skip() { echo "SKIP: $*"; exit 77; }

# Steps that say how long they took: "== TEXT", then "   (N s)".
kalvora_step() { # TEXT...
    echo "== $*"
    kalvora_step_started=$(date +%s)
}
kalvora_step_done() {
    echo "   ($(($(date +%s) - kalvora_step_started)) s)"
}
# A point in time for kalvora_since; the seconds since it, to a tenth.
kalvora_now() { date +%s.%N; }
kalvora_since() { # START
    awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f\n", b - a }'
}

# Presses Esc in WINDOW (given the focus first, as a click would: without a window manager nothing
# gives it) and waits up to SECONDS (10) for the program PID, a child of this shell, to end. Returns the
# program's exit code, or 124 when it still runs. With PID "-" (the program is no child of this
# shell) it waits for the window to go instead: 0 when it went.
kalvora_escape_and_wait() { # WINDOW PID|- [SECONDS]
    local window=$1 pid=$2 tenths=$((${3:-10} * 10)) status=0
    kalvora_xdo windowfocus --sync "$window" key Escape 2>/dev/null
    if [ "$pid" = - ]; then
        for _ in $(seq "$tenths"); do
            xdotool getwindowname "$window" >/dev/null 2>&1 || return 0
            sleep 0.1
        done
        echo "Esc did not close the window $window within ${3:-10} s" >&2
        return 124
    fi
    for _ in $(seq "$tenths"); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && { echo "Esc did not end the program (pid $pid) within ${3:-10} s" >&2; return 124; }
    wait "$pid" || status=$?
    return $status
}

# Succeeds inside the namespace that tools/netns-device made and named in KALVORA_NETNS; says where
# this runs otherwise. Whatever connects to the device's real address checks this first.
kalvora_in_device_namespace() {
    local current
    current=$(ip netns identify 2>/dev/null || true)
    [ -n "${KALVORA_NETNS:-}" ] && [ "$current" = "$KALVORA_NETNS" ] && return 0
    echo "not inside the device's namespace ${KALVORA_NETNS:-(none named)}; inside: '${current:-the initial one}'" >&2
    return 1
}

# The processes whose network namespace is the named one (by the namespace's inode, as a process
# started by a process in it, or forked while it was being ended, has it too).
kalvora_namespace_pids() { # NAME
    local inode link
    inode=$(stat -L -c %i "/run/netns/$1" 2>/dev/null) || return 0
    for link in /proc/[0-9]*/ns/net; do
        [ "$(readlink "$link" 2>/dev/null)" = "net:[$inode]" ] && { link=${link#/proc/}; echo "${link%%/*}"; }
    done
    return 0
}

# Ends every process in the named network namespace, again until none is left (a server may fork
# as it is killed), then removes the namespace. Fails, leaving it, when a process outlives 10 s.
kalvora_remove_namespace() { # NAME
    local pids
    for _ in $(seq 100); do
        pids=$(kalvora_namespace_pids "$1")
        [ -n "$pids" ] || break
        # shellcheck disable=SC2086 # one pid a word
        kill -KILL $pids 2>/dev/null
        sleep 0.1
    done
    [ -z "$pids" ] || { echo "processes $(echo $pids) outlived the namespace $1's end" >&2; return 1; }
    ip netns del "$1"
}

# The Debian sources of this machine for SUITE and its updates, as lines "URI SUITE", only "main" read.
# Both the deb822 form (*.sources) and the one-line form (*.list) count; repeats are dropped.
kalvora_debian_sources() { # SUITE
    local suite=$1 f
    {
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
                awk -v s="$suite" '$1 == "deb" && ($3 == s || $3 == s "-updates" || $3 == s "-security") {
                    for (i = 4; i <= NF; i++) if ($i == "main") print $2, $3 }'
        done
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            awk -v s="$suite" 'BEGIN { RS = ""; FS = "\n" }
                {
                    types = ""; uris = ""; suites = ""; comps = ""; enabled = "yes"
                    for (i = 1; i <= NF; i++) {
                        line = $i; sub(/#.*/, "", line)
                        if (line ~ /^Types:/) types = substr(line, 7)
                        else if (line ~ /^URIs:/) uris = substr(line, 6)
                        else if (line ~ /^Suites:/) suites = substr(line, 8)
                        else if (line ~ /^Components:/) comps = substr(line, 12)
                        else if (line ~ /^Enabled:/) enabled = substr(line, 9)
                    }
                    if (enabled ~ /no/ || (" " types " ") !~ / deb / || (" " comps " ") !~ / main /) next
                    n = split(uris, u, " "); m = split(suites, x, " ")
                    for (a = 1; a <= n; a++) for (b = 1; b <= m; b++)
                        if (x[b] == s || x[b] == s "-updates" || x[b] == s "-security") print u[a], x[b]
                }' "$f"
        done
    } | awk '!seen[$0]++'
}

# The first Debian mirror of this machine for SUITE (without a trailing slash); fails when there is none.
kalvora_debian_mirror() { # SUITE
    local mirror
    mirror=$(kalvora_debian_sources "$1" | awk -v s="$1" '$2 == s { print $1; exit }')
    [ -n "$mirror" ] || return 1
    echo "${mirror%/}"
}

# Sources the facts CMake wrote into the build tree (device/device-facts.sh, from device/facts.cmake):
# KALVORA_VERSION, KALVORA_DEVICE_ADDRESS, KALVORA_DEVICE_PORT, KALVORA_REMOTE_NAME, KALVORA_MAGIC,
# KALVORA_CLIENT_TIMEOUT_MS, KALVORA_COMPLETION_DELAY_MS, KALVORA_CAPTION.
kalvora_load_facts() { # [BUILD_DIR]
    local facts=${1:-$kalvora_build_dir}/device/device-facts.sh
    [ -f "$facts" ] ||
        { echo "no $facts: configure that build tree first (cmake -S $kalvora_root -B ${1:-$kalvora_build_dir})" >&2; return 1; }
    # shellcheck source=/dev/null
    source "$facts"
}

# Starts Xvfb in the background; sets kalvora_xvfb_pid and kalvora_xvfb_display (":N"). The server
# writes its display number into FILE. A LAUNCHER (e.g. setsid) runs Xvfb when given.
# Only in this machine's own network namespace: abstract sockets belong to a network namespace, so a
# server started in another one does not see the displays in use outside it. It would take one of
# theirs, replace its socket file in /tmp/.X11-unix, find the lock, exit and remove that file, and a
# program reaching that display through the file would then find no server. A program inside a
# namespace reaches a server started outside through its socket file: start the server first, then the
# namespace (tools/with-xvfb tools/netns-device ... -- COMMAND).
kalvora_start_xvfb() { # FILE [LAUNCHER...]
    local fdfile=$1
    shift
    command -v Xvfb >/dev/null || { echo "Xvfb is missing (apt-get install xvfb)" >&2; return 1; }
    kalvora_in_own_network_namespace ||
        { echo "refusing to start an X server inside a network namespace: start it outside, then the namespace" >&2; return 1; }
    "$@" Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fdfile" >/dev/null 2>&1 &
    kalvora_xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$fdfile" ] && break
        kill -0 "$kalvora_xvfb_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; return 1; }
        sleep 0.1
    done
    [ -s "$fdfile" ] || { echo "Xvfb did not report its display within 10 s" >&2; return 1; }
    kalvora_xvfb_display=":$(head -n1 "$fdfile")"
}

# Succeeds in this machine's own network namespace: not in one that "ip netns" named, nor (where PID 1
# can be read) in another one than PID 1's.
kalvora_in_own_network_namespace() {
    local own init
    [ -z "$(ip netns identify 2>/dev/null)" ] || return 1
    own=$(readlink /proc/self/ns/net 2>/dev/null) init=$(readlink /proc/1/ns/net 2>/dev/null)
    [ -z "$own" ] || [ -z "$init" ] || [ "$own" = "$init" ]
}

# xdotool within a bound (SECONDS, default 10): its --sync waits for the X server's answer without one.
# Says which call ran out.
kalvora_xdo() { # [--within SECONDS] XDOTOOL-ARGS...
    local seconds=10 status=0
    [ "${1:-}" = --within ] && { seconds=$2; shift 2; }
    timeout -k 2 "$seconds" xdotool "$@" || status=$?
    [ $status -ne 124 ] && [ $status -ne 137 ] || echo "xdotool $* did not finish within $seconds s" >&2
    return $status
}

# What a failing test leaves in its output, as far as it has them: the program's standard error (the
# file KALVORA_PROGRAM_STDERR, which the drivers fill), the window tree of the test's own display
# (KALVORA_XVFB_DISPLAY, from tools/with-xvfb; never a desktop's) and a screenshot of it into the test's
# working folder, and the processes left in the network namespace (KALVORA_NETNS inside the device's
# namespace, or kalvora_evidence_namespace). Given once per process.
kalvora_evidence() { # [DISPLAY [NAMESPACE [PROGRAM-STDERR]]]
    local display=${1:-${KALVORA_XVFB_DISPLAY:-}} namespace=${2:-${kalvora_evidence_namespace:-${KALVORA_NETNS:-}}}
    local stderr=${3:-${KALVORA_PROGRAM_STDERR:-}} shot p
    [ -z "${kalvora_evidence_given:-}" ] || return 0
    kalvora_evidence_given=1
    if [ -n "$stderr" ] && [ -r "$stderr" ]; then
        echo "--- the program's standard error ($(stat -L -c %s "$stderr") bytes, the last 20000):"
        tail -c 20000 "$stderr"
    fi
    if [ -n "$display" ] && command -v xwininfo >/dev/null; then
        echo "--- the windows on $display (xwininfo -root -tree):"
        DISPLAY=$display timeout -k 2 10 xwininfo -root -tree 2>&1 | head -n 200
        shot=$PWD/failure-$(basename "$0")-$$.png
        if DISPLAY=$display timeout -k 2 10 import -silent -window root "$shot" 2>/dev/null; then
            echo "--- a screenshot of $display: $shot"
        else
            echo "--- no screenshot of $display could be taken"
        fi
    fi
    if [ -n "$namespace" ]; then
        echo "--- the processes in the network namespace $namespace:"
        for p in $(kalvora_namespace_pids "$namespace"); do
            echo "    $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
        done
    fi
    echo "--- (end of the evidence)"
}

# Starts COMMAND in the background with its standard error kept for a failure's evidence; sets
# kalvora_program_pid. The file is removed at once and read through this shell's descriptor
# (KALVORA_PROGRAM_STDERR, exported, so that the watch finds it too): it goes with the shell.
kalvora_start_program() { # COMMAND...
    local file
    file=$(mktemp "${TMPDIR:-/tmp}/kalvora-program-stderr-XXXXXX") || return 1
    exec {kalvora_program_stderr_fd}>"$file"
    rm -f "$file"
    export KALVORA_PROGRAM_STDERR=/proc/$BASHPID/fd/$kalvora_program_stderr_fd
    "$@" 2>&"$kalvora_program_stderr_fd" &
    kalvora_program_pid=$!
}

# Every process below PID, parents before their children.
kalvora_descendants() { # PID
    ps -e -o pid=,ppid= | awk -v root="$1" '
        { kids[$2] = kids[$2] " " $1 }
        END {
            queue = kids[root]
            while (split(queue, q, " ") > 0) {
                queue = ""
                for (i = 1; i in q; i++) { print q[i]; queue = queue " " kids[q[i]] }
                delete q
            }
        }'
}

# A test's own bound, below CTest's (KALVORA_TEST_TIMEOUT seconds, which tests/CMakeLists.txt gives each
# test): if the test still runs at that bound less a margin (a tenth, at least 20 s), the watch says so,
# lists what still runs under it (the wait that did not end is among them) and gives the evidence of
# the display, the namespace and the program found in their environment; then it ends them all, TERM
# first, so that their clean-ups run and the test fails with that message, not by CTest's time-out. Once
# per test: the first script of the test that sources this file starts it, and the test's processes
# inherit KALVORA_TEST_WATCHED.
kalvora_watch_test() {
    local bound=${KALVORA_TEST_TIMEOUT:-} margin
    [ -n "$bound" ] && [ -z "${KALVORA_TEST_WATCHED:-}" ] || return 0
    margin=$((bound / 10 > 20 ? bound / 10 : 20))
    [ $margin -lt $((bound / 2)) ] || margin=$((bound / 2))
    export KALVORA_TEST_WATCHED=$$
    # Not a job of the test's shell, whose "wait" would wait for it too.
    (kalvora_watch "$$" $((bound - margin)) "$bound" </dev/null &)
}
kalvora_watch() { # PID SECONDS BOUND
    trap - EXIT INT TERM
    set +e +u +o pipefail
    local end=$(($(date +%s) + $2)) pids p display="" namespace="" stderr="" value
    while [ "$(date +%s)" -lt $end ]; do
        kill -0 "$1" 2>/dev/null || exit 0
        sleep 0.5
    done
    kill -0 "$1" 2>/dev/null || exit 0
    pids=$(kalvora_descendants "$1" | tr '\n' ' ')
    {
        echo "FAIL: the test still runs $2 s after its start, near CTest's bound of $3 s; still running (the" \
            "wait that did not end is among them):"
        ps -o pid=,etimes=,args= -p "$(echo "$1" $pids | tr ' ' ,)" | sed 's/^/    /'
        for p in $pids; do
            while IFS= read -r -d '' value; do
                case $value in
                KALVORA_XVFB_DISPLAY=*) [ -n "$display" ] || display=${value#KALVORA_XVFB_DISPLAY=} ;;
                KALVORA_NETNS=*) [ -n "$namespace" ] || namespace=${value#KALVORA_NETNS=} ;;
                KALVORA_PROGRAM_STDERR=*) [ -n "$stderr" ] || stderr=${value#KALVORA_PROGRAM_STDERR=} ;;
                esac
            done <"/proc/$p/environ" 2>/dev/null
        done
        kalvora_evidence "$display" "$namespace" "$stderr"
    } >&2
    # shellcheck disable=SC2086 # one pid a word
    kill -TERM $pids "$1" 2>/dev/null
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || exit 0
        sleep 0.1
    done
    pids=$(kalvora_descendants "$1")
    # shellcheck disable=SC2086 # one pid a word
    kill -KILL $pids "$1" 2>/dev/null
    exit 0
}

# Prints the id of the wizard's visible window once it is mapped, or of the first window whose X class
# matches the regular expression CLASS (a setup's, say); fails after SECONDS (15).
kalvora_find_window() { # [SECONDS [CLASS]]
    local window tenths=$((${1:-15} * 10)) class=${2:-^${kalvora_window_class}\$}
    for _ in $(seq "$tenths"); do
        window=$(xdotool search --onlyvisible --class "$class" 2>/dev/null | head -n1)
        [ -n "$window" ] && { echo "$window"; return 0; }
        sleep 0.1
    done
    return 1
}

# Reads where the window's controls sit, as the program lays them out: the lines "NAME X Y W H" that
# window-places printed into the file KALVORA_WINDOW_PLACES (made so for the Windows program), or that
# the build tree's bin/window-places prints.
declare -gA kalvora_places=()
kalvora_load_places() {
    local lines name x y w h
    if [ -n "${KALVORA_WINDOW_PLACES:-}" ]; then
        lines=$(cat "$KALVORA_WINDOW_PLACES") || return 1
    else
        lines=$(QT_QPA_PLATFORM=offscreen "$kalvora_build_dir/bin/window-places") ||
            { echo "$kalvora_build_dir/bin/window-places did not tell where the controls sit" >&2; return 1; }
    fi
    while read -r name x y w h; do
        [ -n "$h" ] && kalvora_places[$name]="$x $y $w $h"
    done <<<"${lines//$'\r'/}"
    [ ${#kalvora_places[@]} -gt 0 ] || { echo "no places of the window's controls" >&2; return 1; }
}

# The rectangle that holds the named controls, grown by MARGIN pixels on every side, in window
# coordinates as ImageMagick's crop geometry (WxH+X+Y).
kalvora_ui_rect() { # [--margin N] NAME...
    local margin=0 name x y w h left='' top='' right='' bottom=''
    [ "${1:-}" = --margin ] && { margin=$2; shift 2; }
    [ ${#kalvora_places[@]} -gt 0 ] || kalvora_load_places || return 1
    [ $# -gt 0 ] || return 1
    for name in "$@"; do
        [ -n "${kalvora_places[$name]:-}" ] || { echo "the window has no control $name" >&2; return 1; }
        read -r x y w h <<<"${kalvora_places[$name]}"
        [ -z "$left" ] || [ "$x" -lt "$left" ] && left=$x
        [ -z "$top" ] || [ "$y" -lt "$top" ] && top=$y
        [ -z "$right" ] || [ $((x + w)) -gt "$right" ] && right=$((x + w))
        [ -z "$bottom" ] || [ $((y + h)) -gt "$bottom" ] && bottom=$((y + h))
    done
    left=$((left - margin)) top=$((top - margin)) right=$((right + margin)) bottom=$((bottom + margin))
    echo "$((right - left))x$((bottom - top))+$left+$top"
}

# The centre of a control in window coordinates: "X Y".
kalvora_ui_centre() { # NAME
    local rect w h x y
    rect=$(kalvora_ui_rect "$1") || return 1
    IFS='x+' read -r w h x y <<<"$rect"
    echo "$((x + w / 2)) $((y + h / 2))"
}

# Fills DIR with links to the fonts that a Windows program on Qt's offscreen platform reads under Wine
# (that platform reads the one folder in QT_QPA_FONTDIR, not the system's): the ones the Linux tests
# find (Liberation for Arial, Wine's Tahoma, DejaVu) and, as Windows has, a "System" that is not
# scalable (Wine's).
kalvora_wine_fonts() { # DIR
    local font
    mkdir -p "$1"
    for font in /usr/share/fonts/truetype/liberation/*.ttf /usr/share/wine/fonts/tahoma*.ttf \
                /usr/share/wine/fonts/system.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans*.ttf; do
        [ ! -f "$font" ] || ln -sf "$font" "$1/"
    done
}

kalvora_watch_test
