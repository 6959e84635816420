# Shared by the scripts under tools/ and tests/; sourced, it only defines variables and functions.
#   kalvora_root                 the source tree
#   kalvora_ftp_servers_dir      where tools/ftp-servers puts the FTP servers (KALVORA_FTP_SERVERS_DIR wins)
#   kalvora_device_address       the device's address and FTP port, read from device/deviceprofile.h
#   kalvora_device_port
#   kalvora_window_class         the X window class of the wizard (its program name, the same in every version;
#                                KALVORA_WINDOW_CLASS wins: under Wine it is the exe's name, kalvora-update.exe)
#   kalvora_start_xvfb           a virtual display on a free number
#   kalvora_find_window          the wizard's window on $DISPLAY
#   kalvora_ui_rect, kalvora_ui_centre   where a control of app/main.ui sits in the window

kalvora_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kalvora_ftp_servers_dir=${KALVORA_FTP_SERVERS_DIR:-$kalvora_root/build/ftp-servers}
kalvora_device_address=$(sed -n 's/^ *\.address = u"\([^"]*\)",.*/\1/p' "$kalvora_root/device/deviceprofile.h" | head -n1)
kalvora_device_port=$(sed -n 's/^ *\.port = \([0-9]*\),.*/\1/p' "$kalvora_root/device/deviceprofile.h" | head -n1)
[ -n "$kalvora_device_address" ] && [ -n "$kalvora_device_port" ] ||
    { echo "toolkit.sh: no device address or port in device/deviceprofile.h" >&2; return 1; }
kalvora_window_class=${KALVORA_WINDOW_CLASS:-kalvora-update}

# Starts Xvfb in the background; sets kalvora_xvfb_pid and kalvora_xvfb_display (":N"). The server
# writes its display number into FILE. A LAUNCHER (e.g. setsid) runs Xvfb when given.
kalvora_start_xvfb() { # FILE [LAUNCHER...]
    local fdfile=$1
    shift
    command -v Xvfb >/dev/null || { echo "Xvfb is missing (apt-get install xvfb)" >&2; return 1; }
    "$@" Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fdfile" >/dev/null 2>&1 &
    kalvora_xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$fdfile" ] && break
        kill -0 "$kalvora_xvfb_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; return 1; }
        sleep 0.1
    done
    [ -s "$fdfile" ] || { echo "Xvfb did not report its display" >&2; return 1; }
    kalvora_xvfb_display=":$(head -n1 "$fdfile")"
}

# Prints the id of the wizard's visible window once it is mapped; fails after SECONDS (15).
kalvora_find_window() { # [SECONDS]
    local window tenths=$((${1:-15} * 10))
    for _ in $(seq "$tenths"); do
        window=$(xdotool search --onlyvisible --class "^${kalvora_window_class}\$" 2>/dev/null | head -n1)
        [ -n "$window" ] && { echo "$window"; return 0; }
        sleep 0.1
    done
    return 1
}

# The rectangle that holds the named controls of app/main.ui, grown by MARGIN pixels on every side,
# in window coordinates as ImageMagick's crop geometry (WxH+X+Y).
kalvora_ui_rect() { # [--margin N] NAME...
    local margin=0
    [ "${1:-}" = --margin ] && { margin=$2; shift 2; }
    python3 - "$kalvora_root/app/main.ui" "$margin" "$@" <<'PY'
import sys
import xml.etree.ElementTree as ET

path, margin, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
found = {}

def walk(widget, ox, oy, top):
    rect = widget.find("property[@name='geometry']/rect")
    x = y = 0
    if rect is not None:
        x, y, w, h = (int(rect.find(k).text) for k in ("x", "y", "width", "height"))
        if not top:
            found[widget.get("name")] = (ox + x, oy + y, w, h)
    for child in widget.findall("widget"):
        walk(child, 0 if top else ox + x, 0 if top else oy + y, False)

walk(ET.parse(path).getroot().find("widget"), 0, 0, True)
missing = [n for n in names if n not in found]
if missing or not names:
    sys.exit("main.ui has no control " + " ".join(missing))
left = min(found[n][0] for n in names) - margin
top = min(found[n][1] for n in names) - margin
right = max(found[n][0] + found[n][2] for n in names) + margin
bottom = max(found[n][1] + found[n][3] for n in names) + margin
print(f"{right - left}x{bottom - top}+{left}+{top}")
PY
}

# The centre of a control of app/main.ui in window coordinates: "X Y".
kalvora_ui_centre() { # NAME
    local rect
    rect=$(kalvora_ui_rect "$1") || return 1
    echo "$rect" | awk -F'[x+]' '{ print $3 + int($1 / 2), $4 + int($2 / 2) }'
}
