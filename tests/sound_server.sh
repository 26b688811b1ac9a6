#!/usr/bin/env bash
# A private sound server for the live tests, with one 48 kHz mono null sink "sweep-sink" made the
# default, all under a folder of our own so that a user's own session is never touched. The
# route says which server, and how ALSA's "default" device reaches it:
#
#   pipewire-alsa   PipeWire (with wireplumber) through PipeWire's own ALSA plugin
#   pipewire-pulse  PipeWire's PulseAudio server, through ALSA's pulse plugin
#   pulseaudio      a real PulseAudio daemon, through ALSA's pulse plugin
#
#   sound_server.sh start DIR ROUTE  start it; prints the environment a client needs (KEY=VALUE)
#   sound_server.sh stop DIR         stop every process that start began, by its process id
#
# Debian's pulseaudio package cannot be installed beside pipewire-alsa, so the pulseaudio route
# runs the daemon from the package unpacked into $PULSEAUDIO_ROOT (build.sh test does that).
set -euo pipefail

usage="usage: sound_server.sh start DIR pipewire-alsa|pipewire-pulse|pulseaudio | stop DIR"
command=${1:?$usage}
dir=${2:?$usage}
route=${3:-}
processes=(pulseaudio pipewire-pulse wireplumber pipewire dbus) # stopped in this order

# Running, not merely a zombie waiting for a parent that may be slow to reap it.
alive() {
    local state
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
    [[ -n $state && $state != Z ]]
}

stop() {
    local pid
    for name in "${processes[@]}"; do
        [[ -f $dir/$name.pid ]] || continue
        pid=$(<"$dir/$name.pid")
        kill -CONT "$pid" 2>/dev/null || true   # a test may have left it frozen
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do alive "$pid" || break; sleep 0.05; done
        kill -KILL "$pid" 2>/dev/null || true
        rm -f "$dir/$name.pid"
    done
}

fail() {
    echo "sound_server.sh: $*" >&2
    stop
    exit 1
}

# Waits up to 10 s for a command to succeed.
await() {
    for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
    return 1
}

start_pipewire() {
    mkdir -p "$dir/config/pipewire/pipewire.conf.d"
    cat > "$dir/config/pipewire/pipewire.conf.d/sweep-sink.conf" <<'CONF'
context.properties = {
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
}
context.objects = [
    { factory = adapter
      args = {
          factory.name = support.null-audio-sink
          node.name = sweep-sink
          node.description = "sweep test sink"
          media.class = Audio/Sink
          audio.position = [ MONO ]
          audio.rate = 48000
      }
    }
]
CONF
    dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
        --address="unix:path=$dir/run/bus" 3>"$dir/bus-address" 4>"$dir/dbus.pid"
    DBUS_SESSION_BUS_ADDRESS=$(<"$dir/bus-address")
    export DBUS_SESSION_BUS_ADDRESS
    pipewire >"$dir/pipewire.log" 2>&1 &
    echo $! > "$dir/pipewire.pid"
    await test -S "$dir/run/pipewire-0" || fail "pipewire did not start"
    wireplumber >"$dir/wireplumber.log" 2>&1 &
    echo $! > "$dir/wireplumber.pid"
    # Ready once the session manager has made our sink the default.
    sink_is_default() { pw-metadata 0 default.audio.sink | grep -q sweep-sink; }
    await sink_is_default || fail "the null sink did not become the default"
    echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
}

start_pipewire_pulse() {
    # Made before the server starts: pipewire-pulse fails if a client polling it (pactl below)
    # makes this folder between its own check and its mkdir.
    mkdir -m 700 -p "$XDG_RUNTIME_DIR/pulse"
    pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
    echo $! > "$dir/pipewire-pulse.pid"
    await pactl info || fail "pipewire-pulse did not start: $(tail -3 "$dir/pipewire-pulse.log")"
}

start_pulseaudio() {
    local root=${PULSEAUDIO_ROOT:?PULSEAUDIO_ROOT names the unpacked pulseaudio package}
    local modules
    modules=$(echo "$root"/usr/lib/pulse-*/modules)
    [[ -x $root/usr/bin/pulseaudio && -d $modules ]] \
        || fail "no pulseaudio unpacked in $root (./build.sh test unpacks it)"
    cat > "$dir/sweep.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=sweep-sink rate=48000 channels=1 channel_map=mono
set-default-sink sweep-sink
PA
    # No session bus: the daemon warns about it on its log and carries on.
    env -u DBUS_SESSION_BUS_ADDRESS LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu/pulseaudio:$modules" \
        "$root/usr/bin/pulseaudio" -n -F "$dir/sweep.pa" --dl-search-path="$modules" \
        --daemonize=no --exit-idle-time=-1 --system=no --log-target=stderr >"$dir/pulseaudio.log" 2>&1 &
    echo $! > "$dir/pulseaudio.pid"
    await pactl info || fail "pulseaudio did not start: $(tail -3 "$dir/pulseaudio.log")"
}

start() {
    mkdir -p "$dir/run" "$dir/config/pulse" "$dir/home"
    chmod 700 "$dir/run"
    export XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config HOME=$dir/home
    unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER ALSA_CONFIG_PATH
    # Clients never start a PulseAudio of their own.
    echo "autospawn = no" > "$dir/config/pulse/client.conf"
    case $route in
        pipewire-alsa)
            start_pipewire
            ;; # ALSA's "default" is PipeWire's, as the system's configuration has it
        pipewire-pulse)
            start_pipewire
            start_pipewire_pulse
            echo 'pcm.!default { type pulse }' > "$HOME/.asoundrc"
            ;;
        pulseaudio)
            start_pulseaudio
            echo 'pcm.!default { type pulse }' > "$HOME/.asoundrc"
            ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
    echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
    echo "XDG_CONFIG_HOME=$XDG_CONFIG_HOME"
    echo "HOME=$HOME"
}

case $command in
    start) start ;;
    stop) stop ;;
    *) echo "$usage" >&2; exit 2 ;;
esac
