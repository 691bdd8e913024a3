#!/usr/bin/env bash
# Starts the installed player on the current X display with its own settings and
# temporary folders, checks by screenshot which screen it shows, then closes its
# window and expects the process to end with status 3: a closed window is not
# a stop the player was asked for, so a service manager restarts it.
# Usage: smoke_player.sh PREFIX CLOSE_WINDOW_TOOL
set -euo pipefail
prefix=$1
close_window=$2
player="$prefix/bin/krova_player"
work=$(mktemp -d)

# Every process started here in the background; whatever of them still runs
# when the script ends, however it ends, is stopped.
started=()

# True while `pid` is still a running child of this script: not yet reaped, and
# not a number the system has since given to somebody else's process.
running_child() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    # shellcheck disable=SC2086 # split into state, parent, ...
    set -- $stat
    [ "$1" != Z ] && [ "$2" = "$$" ]
}

# Waits until process `pid` has ended, for `seconds` at most; false if it has not.
ended_within() {
    timeout "$2" tail --pid="$1" -f /dev/null 2>/dev/null || true
    ! kill -0 "$1" 2>/dev/null || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]
}

# TERM, then KILL if it is still there after five seconds.
stop() {
    local pid=$1
    running_child "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null
    ended_within "$pid" 5 || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

cleanup() {
    set +e
    for pid in "${started[@]}"; do
        stop "$pid"
    done
    rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through its EXIT trap too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A data folder of its own too: one player per data folder, and players of
# other runs on this machine may be using the user's.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The colour at a point of the screen, as rrggbb.
pixel() {
    import -window root -crop "1x1+$1+$2" -depth 8 txt:- | sed -n 2p | grep -o '#[0-9A-Fa-f]\{6\}' | tr -d '#' | tr 'A-F' 'a-f'
}

# Mean brightness (0-255) of a region of the screen, given as an ImageMagick
# gravity and crop geometry: where a screen puts its text.
brightness() {
    import -window root -gravity "$1" -crop "$2" -colorspace Gray -format '%[fx:int(255*mean)]' info:
}

# Runs the player until its window shows, checks the colour in two corners and the
# centre row, closes the window and checks the exit status.
run_and_check() {
    local expected=$1 what=$2 gravity=$3 region=$4
    "$player" >"$work/out.txt" 2>&1 &
    local pid=$!
    started+=("$pid")
    local window
    window=$(timeout 30 xdotool search --sync --onlyvisible --name '^krova player$' | head -n 1) ||
        fail "$what: no window appeared: $(cat "$work/out.txt")"
    read -r width height < <(xdotool getdisplaygeometry)
    for _ in $(seq 100); do
        [ "$(xdotool getwindowgeometry "$window" | awk '/Geometry:/ { print $2 }')" = "${width}x${height}" ] &&
            [ "$(pixel 5 5 || true)" = "$expected" ] &&
            [ "$(brightness "$gravity" "$region")" != 0 ] && break
        kill -0 "$pid" 2>/dev/null || fail "$what: the player ended early: $(cat "$work/out.txt")"
        sleep 0.2
    done
    [ "$(brightness "$gravity" "$region")" != 0 ] || fail "$what: nothing drawn at $gravity $region"
    for point in "5 5" "$((width - 5)) $((height - 5))"; do
        local got
        got=$(pixel $point)
        [ "$got" = "$expected" ] || fail "$what: pixel at $point is $got, expected $expected"
    done
    "$close_window" "krova player" || fail "$what: could not close the window"
    local status=0
    ended_within "$pid" 10 || fail "$what: the player did not end when its window was closed"
    wait "$pid" || status=$?
    [ "$status" = 3 ] || fail "$what: exit status $status, expected 3"
    echo "ok: $what"
}

# No token stored: the pairing screen, dark blue-grey with its form in the middle.
run_and_check 1b2330 "pairing screen without a token" center 60%x20%+0+0

# A token stored: the player screen, black, with the "connecting…" chip in the
# top-right corner since no service answers here.
settings="$XDG_CONFIG_HOME/krova/krova_player.conf"
[ -f "$settings" ] || { mkdir -p "$(dirname "$settings")"; : >"$settings"; }
printf '[General]\nkrova.deviceToken=smoke-token\n' >"$settings"
run_and_check 000000 "player screen with a token" northeast 200x60+0+0

# The display goes away under the player screen: the player ends with status 1,
# as a lost display makes it, and not by a signal. It runs on a display of its
# own, since the one above is shared with the other tests.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 640x480x24 -nolisten tcp >"$work/xvfb.txt" 2>&1 &
xvfb=$!
started+=("$xvfb")
display=""
for _ in $(seq 100); do
    read -r -t 0.1 display <&"$displayfd" && break
    kill -0 "$xvfb" 2>/dev/null || fail "display loss: Xvfb did not start: $(cat "$work/xvfb.txt")"
done
[ -n "$display" ] || fail "display loss: Xvfb reported no display"
export DISPLAY=":$display"
"$player" >"$work/out.txt" 2>&1 &
pid=$!
started+=("$pid")
timeout 30 xdotool search --sync --onlyvisible --name '^krova player$' >/dev/null ||
    fail "display loss: no window appeared: $(cat "$work/out.txt")"
# The player screen is up once its chip is drawn.
for _ in $(seq 100); do
    [ "$(brightness northeast 200x60+0+0)" != 0 ] && break
    kill -0 "$pid" 2>/dev/null || fail "display loss: the player ended early: $(cat "$work/out.txt")"
    sleep 0.2
done
[ "$(brightness northeast 200x60+0+0)" != 0 ] || fail "display loss: the player screen was not drawn"
kill "$xvfb"
ended_within "$pid" 10 || fail "display loss: the player went on without its display"
status=0
wait "$pid" || status=$?
[ "$status" = 1 ] || fail "display loss: exit status $status, expected 1: $(tail -n 5 "$work/out.txt")"
echo "ok: display loss"
