#!/usr/bin/env bash
# Runs a command against a real Xorg server of its own: the dummy video driver
# (no hardware), with the test module that gives its monitor DPMS, on a free
# display number, all files in a temporary folder. Xorg needs root here; where
# it cannot start, the test is skipped (exit 77) and says why.
# Usage: with_xorg.sh MODULE_DIR COMMAND [ARGS...]
set -euo pipefail
module_dir=$1
shift

skip() { echo "SKIP: $*" >&2; exit 77; }

xorg=/usr/lib/xorg/Xorg
[ -x "$xorg" ] || xorg=$(command -v Xorg || true)
if [ -z "$xorg" ] || [ ! -x "$xorg" ]; then
    skip "no Xorg server (Debian: xserver-xorg-core)"
fi
[ -e /usr/lib/xorg/modules/drivers/dummy_drv.so ] ||
    skip "no dummy video driver (Debian: xserver-xorg-video-dummy)"
[ -e "$module_dir/dpmsmonitor.so" ] || skip "the test monitor module was not built (Debian: xserver-xorg-dev)"
[ "$(id -u)" -eq 0 ] || skip "Xorg without a seat or console starts only as root"

work=$(mktemp -d)
xorg_pid=""
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    set +e
    if [ -n "$xorg_pid" ] && kill -0 "$xorg_pid" 2>/dev/null; then
        kill -TERM "$xorg_pid"
        timeout 10 tail --pid="$xorg_pid" -f /dev/null
        kill -KILL "$xorg_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir "$work/conf.d"
# No input devices, and no power saving of the server's own: whatever turns
# the monitor off is the program under test.
cat >"$work/xorg.conf" <<CONF
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoAddGPU" "false"
    Option "BlankTime" "0"
    Option "StandbyTime" "0"
    Option "SuspendTime" "0"
    Option "OffTime" "0"
EndSection
Section "Files"
    ModulePath "$module_dir"
    ModulePath "/usr/lib/xorg/modules"
EndSection
Section "Module"
    Load "dpmsmonitor"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 32768
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 1280 720
    EndSubSection
EndSection
CONF

exec {displayfd}<> <(:)
"$xorg" -displayfd "$displayfd" -config "$work/xorg.conf" -configdir "$work/conf.d" \
    -noreset -nolisten tcp -logfile "$work/xorg.log" >"$work/xorg.out" 2>&1 &
xorg_pid=$!
display=""
for _ in $(seq 300); do
    read -r -t 0.1 display <&"$displayfd" && break
    kill -0 "$xorg_pid" 2>/dev/null || break
done
if [ -z "$display" ]; then
    echo "Xorg log:" >&2
    tail -n 30 "$work/xorg.log" >&2 2>/dev/null || tail -n 30 "$work/xorg.out" >&2
    skip "Xorg with the dummy driver did not start"
fi
export DISPLAY=":$display"
unset XAUTHORITY WAYLAND_DISPLAY
echo "Xorg (dummy driver, test monitor) on $DISPLAY"
status=0
"$@" || status=$?
[ "$status" -eq 0 ] || { echo "Xorg log:" >&2; grep -E '\((EE|WW)\)' "$work/xorg.log" | tail -n 20 >&2; }
exit "$status"
