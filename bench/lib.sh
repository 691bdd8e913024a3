# Helpers for bench/run: process-tree CPU and memory readings from /proc,
# start and stop of Xvfb, the local screen service and the player, and the
# bookkeeping that makes sure everything started here is stopped again.
# Expects bench_session (x11 or wayland), root and work to be set.
# Sourced, not run.

clk_tck=$(getconf CLK_TCK)

# PIDs of everything started here that must not outlive the run.
declare -a bench_pids=()
# Session ids (setsid) whose every member is ours to stop.
declare -a bench_sessions=()

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Installs the Debian packages named that are missing (as root or through sudo).
install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    log "installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# --- process trees -----------------------------------------------------------

# The PID, its descendants and every other member of its session: a browser's
# helpers may be re-parented when their parent goes, but keep the session.
tree_pids() {
    local root=$1 sid
    sid=$(awk '{ sub(/.*\) /, ""); print $4 }' "/proc/$root/stat" 2>/dev/null) || sid=-1
    ps -e -o pid=,ppid=,sid= | awk -v root="$root" -v sid="${sid:--1}" '
        { parent[$1] = $2; session[$1] = $3; pids[NR] = $1 }
        END {
            keep[root] = 1
            changed = 1
            while (changed) {
                changed = 0
                for (i in pids) {
                    p = pids[i]
                    if (!(p in keep) && ((parent[p] in keep) || (sid > 0 && session[p] == sid))) {
                        keep[p] = 1; changed = 1
                    }
                }
            }
            for (p in keep) if (p in parent) print p
        }'
}

# CPU time in clock ticks of a set of PIDs: user + system of each, plus what
# its reaped children used (so helpers that came and went still count).
pids_cpu_ticks() {
    local total=0 p line
    for p in "$@"; do
        line=$(cat "/proc/$p/stat" 2>/dev/null) || continue
        line=${line##*) }
        # shellcheck disable=SC2086
        set -- $line
        total=$((total + ${12} + ${13} + ${14} + ${15}))
    done
    echo "$total"
}

tree_cpu_ticks() {
    # shellcheck disable=SC2046
    pids_cpu_ticks $(tree_pids "$1")
}

ticks_to_seconds() { awk -v t="$1" -v hz="$clk_tck" 'BEGIN { printf "%.2f", t / hz }'; }

# Proportional set size in KiB, summed over the PIDs.
pids_pss_kb() {
    local p
    for p in "$@"; do
        cat "/proc/$p/smaps_rollup" 2>/dev/null
    done | awk '/^Pss:/ { s += $2 } END { print s + 0 }'
}

tree_pss_kb() {
    # shellcheck disable=SC2046
    pids_pss_kb $(tree_pids "$1")
}

# Memory that only these PIDs map (private clean and dirty pages), in KiB: unlike
# PSS it does not move when other programs that map the same libraries start or
# end, which on a shared machine they do all the time.
pids_uss_kb() {
    local p
    for p in "$@"; do
        cat "/proc/$p/smaps_rollup" 2>/dev/null
    done | awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s + 0 }'
}

tree_uss_kb() {
    # shellcheck disable=SC2046
    pids_uss_kb $(tree_pids "$1")
}

tree_count() { tree_pids "$1" | wc -l; }

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

# --- starting and stopping ---------------------------------------------------

# Runs a command in a session of its own and sets spawned_pid to its PID (the
# command's own: setsid execs it directly from a background job). Output goes to the
# given file. The service's stdin pipe is not passed on, so that the service
# sees its end when this script goes, whatever else lives on.
spawn() {
    local out=$1
    shift
    if [ -n "${svc_fd:-}" ]; then
        setsid "$@" >"$out" 2>&1 </dev/null {svc_fd}>&- &
    else
        setsid "$@" >"$out" 2>&1 </dev/null &
    fi
    spawned_pid=$!
    bench_sessions+=("$spawned_pid")
}

# Stops every member of the session led by the PID: TERM, then KILL after 5 s.
stop_session() {
    local leader=$1 pids i
    pids=$(ps -e -o pid=,sid= | awk -v s="$leader" '$2 == s { print $1 }')
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for i in $(seq 50); do
        pids=$(ps -e -o pid=,sid= | awk -v s="$leader" '$2 == s { print $1 }')
        [ -n "$pids" ] || break
        sleep 0.1
    done
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    wait "$leader" 2>/dev/null || true
    local kept=()
    for i in "${bench_sessions[@]}"; do [ "$i" = "$leader" ] || kept+=("$i"); done
    bench_sessions=("${kept[@]}")
}

cleanup() {
    local s
    for s in "${bench_sessions[@]}"; do stop_session "$s"; done
    stop_service
    for s in "${bench_pids[@]}"; do kill "$s" 2>/dev/null || true; done
}

# --- Xvfb --------------------------------------------------------------------

# Starts a fresh virtual screen; sets DISPLAY and xvfb_pid.
start_xvfb() {
    local n
    for n in $(seq 150 199); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
        spawn "$work/xvfb-$n.log" Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp
        xvfb_pid=$spawned_pid
        local i
        for i in $(seq 100); do
            if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
                export DISPLAY=":$n"
                return 0
            fi
            kill -0 "$xvfb_pid" 2>/dev/null || break
            sleep 0.1
        done
        stop_session "$xvfb_pid"
    done
    die "could not start Xvfb"
}

stop_xvfb() {
    [ -n "${xvfb_pid:-}" ] && stop_session "$xvfb_pid"
    xvfb_pid=
}

# --- the screen: Xvfb, or a headless sway (KROVA_BENCH_SESSION=wayland) -------

# Starts a fresh screen of the session being measured; sets server_pid (the
# display server whose CPU is given beside the player's: Xvfb or sway).
start_screen() {
    if [ "$bench_session" = wayland ]; then
        start_sway
        server_pid=$sway_pid
    else
        start_xvfb
        server_pid=$xvfb_pid
    fi
}

stop_screen() {
    stop_xvfb
    stop_sway
    server_pid=
}

# Whether the screen started last still answers.
screen_alive() {
    if [ "$bench_session" = wayland ]; then
        swaymsg -t get_outputs >/dev/null 2>&1
    else
        xdpyinfo >/dev/null 2>&1
    fi
}

# A headless sway of 1920x1080 (scripts/with-sway: software rendering, no
# input devices), kept running by a command that only waits; the clients
# started here get its WAYLAND_DISPLAY and no DISPLAY. Sets sway_pid to the
# compositor's own process and with_sway_pid to the session that holds it.
start_sway() {
    local env_file=$work/sway-$RANDOM.env i
    spawn "$work/with-sway.log" "$root/scripts/with-sway" --size 1920x1080 -- \
        sh -c 'env >"$1.tmp" && mv "$1.tmp" "$1" && exec sleep infinity' sh "$env_file"
    with_sway_pid=$spawned_pid
    for i in $(seq 200); do
        [ -s "$env_file" ] && break
        kill -0 "$with_sway_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$env_file" ] || die "sway did not start: $(tail -n 5 "$work/with-sway.log")"
    local name
    for name in WAYLAND_DISPLAY SWAYSOCK XDG_RUNTIME_DIR; do
        export "$name=$(sed -n "s/^$name=//p" "$env_file")"
    done
    export QT_QPA_PLATFORM=wayland XDG_SESSION_TYPE=wayland
    unset DISPLAY XAUTHORITY
    sway_pid=$(ps -e -o pid=,ppid=,comm= | awk -v p="$with_sway_pid" '$2 == p && $3 == "sway" { print $1; exit }')
    [ -n "$sway_pid" ] || die "no sway process under scripts/with-sway"
}

stop_sway() {
    [ -n "${with_sway_pid:-}" ] && stop_session "$with_sway_pid"
    with_sway_pid=
    sway_pid=
}

# Geometry "W H X Y" of the first window with this exact title.
window_geometry() {
    if [ "$bench_session" = wayland ]; then
        swaymsg -t get_tree 2>/dev/null | jq -r --arg t "$1" '
            first(.. | objects | select(.name? == $t and (.pid? // 0) > 0) | .rect
                | "\(.width) \(.height) \(.x) \(.y)") // empty' | grep . || return 1
        return 0
    fi
    local id
    id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1) || return 1
    [ -n "$id" ] || return 1
    xwininfo -id "$id" | awk '
        /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
        /Width:/ { w = $NF } /Height:/ { h = $NF }
        END { print w, h, x, y }'
}

# --- the local screen service ------------------------------------------------

# Starts the service on port 8443 with the given folder (content/, data/).
# The port is shared with others on this machine: while it is taken, waits and
# tries again (up to bench_port_wait seconds). Sets svc_pid, svc_fd, admin.
start_service() {
    local dir=$1 waited=0
    mkdir -p "$dir/content/media" "$dir/data"
    while :; do
        rm -f "$dir/svc.in"
        mkfifo "$dir/svc.in"
        # The service quits when its stdin reaches its end: when this script
        # goes, however it goes, the service goes too.
        "$service" --tls-dir "$tls" --data "$dir/data" --content "$dir/content" --port 8443 \
            --quiet --exit-on-stdin-eof <"$dir/svc.in" >"$dir/svc.out" 2>"$dir/svc.err" &
        svc_pid=$!
        exec {svc_fd}>"$dir/svc.in"
        local i
        for i in $(seq 100); do
            grep -q '^listening on' "$dir/svc.out" 2>/dev/null && break
            kill -0 "$svc_pid" 2>/dev/null || break
            sleep 0.1
        done
        if grep -q '^listening on' "$dir/svc.out" 2>/dev/null; then
            admin=$(cat "$dir/data/admin.token")
            svc_dir=$dir
            return 0
        fi
        exec {svc_fd}>&-
        svc_fd=
        kill "$svc_pid" 2>/dev/null || true
        wait "$svc_pid" 2>/dev/null || true
        svc_pid=
        grep -q 'cannot listen' "$dir/svc.err" || die "service failed: $(cat "$dir/svc.err")"
        [ "$waited" -lt "${bench_port_wait:-1800}" ] || die "port 8443 stayed busy for ${waited}s"
        log "port 8443 is in use by someone else; waiting 15 s"
        sleep 15
        waited=$((waited + 15))
    done
}

stop_service() {
    [ -n "${svc_pid:-}" ] || return 0
    curl -s --max-time 5 --cacert "$tls/ca.pem" -X POST -H "X-Krova-Admin: $admin" \
        https://localhost:8443/_dev/shutdown >/dev/null 2>&1 || true
    [ -z "${svc_fd:-}" ] || exec {svc_fd}>&-
    svc_fd=
    local i
    for i in $(seq 50); do kill -0 "$svc_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$svc_pid" 2>/dev/null || true
    wait "$svc_pid" 2>/dev/null || true
    svc_pid=
}

# curl against the service; remaining arguments go to curl.
svc_curl() {
    curl -sS --max-time 30 --cacert "$tls/ca.pem" "$@"
}

dev_api() { # METHOD PATH [JSON]
    if [ $# -ge 3 ]; then
        svc_curl -X "$1" -H "X-Krova-Admin: $admin" -H 'Content-Type: application/json' \
            --data-binary "$3" "https://localhost:8443$2"
    else
        svc_curl -X "$1" -H "X-Krova-Admin: $admin" "https://localhost:8443$2"
    fi
}

# Pairs a new screen and prints its device token.
pair_screen() {
    dev_api POST /_dev/code '{"code":"BENCH1"}' >/dev/null
    svc_curl -X POST -H 'Content-Type: application/json' --data-binary '{"pairingCode":"BENCH1"}' \
        https://localhost:8443/api/screens/pair | sed -n 's/.*"deviceToken":"\([^"]*\)".*/\1/p'
}

plays_count() {
    if [ -f "$svc_dir/data/plays.jsonl" ]; then wc -l <"$svc_dir/data/plays.jsonl"; else echo 0; fi
}

# --- the player --------------------------------------------------------------

# Starts the player, paired, with a home of its own under $1; sets player_pid
# and player_tmp (its TMPDIR, holding krova_media).
start_player() {
    local home=$1 token
    # Something else on the machine may have taken the virtual screen away
    # while the service waited for its port.
    if ! screen_alive; then
        log "the virtual screen is gone; starting another"
        stop_screen
        start_screen
    fi
    token=$(pair_screen)
    [ -n "$token" ] || die "pairing failed"
    device_token=$token
    mkdir -p "$home/config/krova" "$home/tmp" "$home/data" "$home/cache"
    chmod 700 "$home/config" "$home/config/krova" "$home/tmp"
    (umask 077 && printf '[General]\nkrova.deviceToken=%s\n' "$token" >"$home/config/krova/krova_player.conf")
    launch_player "$home"
}

# Starts the player again with the home under $1 as an earlier start_player
# left it (token, last program, caches); sets player_pid and player_tmp.
launch_player() {
    local home=$1
    player_tmp=$home/tmp
    local extra=() wrapper=()
    read -r -a extra <<<"${KROVA_BENCH_PLAYER_ENV:-}"
    # For diagnosis: a program that runs the player, such as heaptrack.
    read -r -a wrapper <<<"${KROVA_BENCH_PLAYER_WRAPPER:-}"
    XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
        TMPDIR=$home/tmp QTWEBENGINE_DISABLE_SANDBOX=1 spawn "$home/player.log" env "${extra[@]}" "${wrapper[@]}" "$player"
    player_pid=$spawned_pid
    [ "${2:-}" != --no-wait ] || return 0
    local i
    for i in $(seq 300); do
        window_geometry "krova player" >/dev/null && break
        kill -0 "$player_pid" 2>/dev/null || die "player exited: $(tail -n 5 "$home/player.log")"
        sleep 0.1
    done
    window_geometry "krova player" >/dev/null || die "the player window did not appear"
    # The window opens at its own size and then asks for the full screen.
    for i in $(seq 100); do
        [ "$(window_geometry "krova player")" != "1920 1080 0 0" ] || return 0
        sleep 0.1
    done
    log "the player window is $(window_geometry "krova player"), not the full screen"
}

stop_player() {
    [ -n "${player_pid:-}" ] && stop_session "$player_pid"
    player_pid=
}

# Writes the program document (a JSON items array given as text).
write_program() {
    printf '{"items":[%s]}\n' "$1" >"$svc_dir/content/program.json.tmp"
    mv "$svc_dir/content/program.json.tmp" "$svc_dir/content/program.json"
}

# One program item. ID MEDIAID TYPE KIND SRC [DURATION_MS]
item_json() {
    local duration=""
    [ -z "${6:-}" ] || duration=",\"durationMs\":$6"
    printf '{"id":"%s","mediaId":"%s","type":"%s","kind":"%s","name":"%s","src":"%s"%s}' \
        "$1" "$2" "$3" "$4" "$1" "$5" "$duration"
}

# Load average over the last minute, for the record.
load1() { cut -d' ' -f1 /proc/loadavg; }

# Waits (up to $2 seconds) until the 1-minute load is below $1; CPU figures
# are noise on a shared 2-core machine otherwise.
wait_for_quiet() {
    local limit=$1 max=$2 waited=0
    while awk -v l="$(load1)" -v m="$limit" 'BEGIN { exit !(l > m) }'; do
        [ "$waited" -lt "$max" ] || { log "load still $(load1) after ${max}s; measuring anyway"; return 0; }
        [ "$waited" -gt 0 ] || log "load $(load1) is above $limit; waiting for a quieter machine"
        sleep 10
        waited=$((waited + 10))
    done
}
