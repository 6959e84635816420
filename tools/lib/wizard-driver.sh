# Functions that work the wizard window on $DISPLAY with xdotool as a user would; sourced by
# tools/screenshots and by the end-to-end tests. Every wait is bounded and says which one ran out; a
# failure gives the evidence (the toolkit's fail).

source "$(dirname "${BASH_SOURCE[0]}")/../toolkit.sh"

# Parts of the window, in window coordinates, from the controls' places as the program lays them out
# (kalvora_load_places): the button bar (Back, Start and Cancel side by side, with a pixel around
# them), the Start button, and the page panels right of the banner (all four share one place).
kalvora_load_places || { echo "FAIL: the driver does not know where the controls sit" >&2; exit 1; }
button_bar_crop=$(kalvora_ui_rect --margin 1 BackBtn OKBtn CancelBtn)
start_button_crop=$(kalvora_ui_rect OKBtn)
page_crop=$(kalvora_ui_rect Update)
firmware_edit_centre=$(kalvora_ui_centre FirmwareFile)


# Prints the id of the wizard's window once it is mapped; fails after 15 s, saying so.
wizard_window() {
    kalvora_find_window 15 && return 0
    echo "no window of class $kalvora_window_class was mapped within 15 s" >&2
    return 1
}

# Without a window manager nothing gives the window the focus: do it as a click would.
press() { # window, keys...
    local window=$1
    shift
    kalvora_xdo windowfocus --sync "$window" key --delay 50 "$@" ||
        fail "the keys $* did not reach the window $window within 10 s"
}

# Waits (bounded, 15 s) until the page's pixels differ from BEFORE, then a moment for the rest to
# be drawn.
page_changes_from() { # window, before
    for _ in $(seq 150); do
        [ "$(window_pixels "$1" "$page_crop")" != "$2" ] && { sleep 0.2; return 0; }
        sleep 0.1
    done
    return 1
}

# Presses keys and waits (bounded, 15 s) until the page area shows something else, as a user waits for
# the next page before going on; a slow start (as in the sanitizer build) must not lose a key.
press_and_wait_page() { # window, keys...
    local window=$1 before
    before=$(window_pixels "$window" "$page_crop")
    press "$@"
    page_changes_from "$window" "$before" && return 0
    fail "the page did not change within 15 s after $*"
}

# On the file page: a click into the edit box, then the path typed; X delivers the typed keys after
# the click, in order. Waits (bounded, 15 s) until the page shows the text.
type_firmware_path() { # window, firmware path
    local window=$1 path=$2 before
    before=$(window_pixels "$window" "$page_crop")
    # shellcheck disable=SC2086 # "X Y"
    xdotool mousemove --window "$window" $firmware_edit_centre click 1
    xdotool type --delay 10 "$path"
    page_changes_from "$window" "$before" && return 0
    fail "the typed path did not appear in the edit box within 15 s"
}

# Welcome page, file page with the path typed into the edit box, readiness page, then Start.
walk_to_start() { # window, firmware path
    local window=$1 path=$2
    press_and_wait_page "$window" Return
    type_firmware_path "$window" "$path"
    press_and_wait_page "$window" Return
    press_and_wait_page "$window" Return
    press "$window" Return
}

# The pixels of a part of the window, comparable between calls.
window_pixels() { # window, crop geometry
    import -silent -window "$1" -crop "$2" +repage -depth 8 rgb:- 2>/dev/null | sha256sum
}

# How many colours a part of the window shows.
window_colours() { # window, crop geometry
    import -silent -window "$1" -crop "$2" +repage -format '%k' info:- 2>/dev/null
}

# Waits until a file has arrived in full; fails after the given number of seconds.
wait_for_size() { # file, size, seconds
    local file=$1 size=$2 tenths=$(($3 * 10))
    for _ in $(seq "$tenths"); do
        [ "$(stat -c %s "$file" 2>/dev/null || echo -1)" -eq "$size" ] && return 0
        sleep 0.1
    done
    return 1
}

# After the device has the whole file, the button bar changes only when the completion phase appears:
# during the upload and the completion wait all three buttons stay disabled. Waits (bounded) until
# the bar has changed and Start is gone from it. A change alone is not enough: Windows' style fades
# a button from one state into the next, so the bar may change while Start is still there.
wait_for_completion() { # window, seconds
    local window=$1 tenths=$(($2 * 10)) before
    before=$(window_pixels "$window" "$button_bar_crop")
    for _ in $(seq "$tenths"); do
        sleep 0.1
        [ "$(window_pixels "$window" "$button_bar_crop")" != "$before" ] || continue
        if [ "$(window_colours "$window" "$start_button_crop")" = 1 ]; then
            # Let the window finish painting the new phase before anything looks at it.
            sleep 0.3
            return 0
        fi
    done
    echo "the button bar did not change to the completion phase (Start still drawn)" >&2
    return 1
}

# Esc ends the program only once Cancel is enabled again, that is in the completion phase. Succeeds
# when the window is gone within 10 s.
end_with_escape() { # window
    kalvora_escape_and_wait "$1" - 10
}
