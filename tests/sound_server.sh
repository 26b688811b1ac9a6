#!/usr/bin/env bash
# A private PipeWire sound server for the live tests: a session bus, pipewire, wireplumber and one
# 48 kHz mono null sink made the default, all under a folder of our own so that a user's own
# session is never touched.
#
#   sound_server.sh start DIR   start it; prints the environment a client needs (KEY=VALUE lines)
#   sound_server.sh stop DIR    stop every process that start began, by its process id
set -euo pipefail

command=${1:?usage: sound_server.sh start|stop DIR}
dir=${2:?usage: sound_server.sh start|stop DIR}

# Running, not merely a zombie waiting for a parent that may be slow to reap it.
alive() {
    local state
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
    [[ -n $state && $state != Z ]]
}

stop() {
    local pid
    for name in wireplumber pipewire dbus; do
        [[ -f $dir/$name.pid ]] || continue
        pid=$(<"$dir/$name.pid")
        kill -CONT "$pid" 2>/dev/null || true   # a test may have left it frozen
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do alive "$pid" || break; sleep 0.05; done
        kill -KILL "$pid" 2>/dev/null || true
        rm -f "$dir/$name.pid"
    done
}

start() {
    mkdir -p "$dir/run" "$dir/config/pipewire/pipewire.conf.d" "$dir/home"
    chmod 700 "$dir/run"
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
    export XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config HOME=$dir/home
    unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER
    dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
        --address="unix:path=$dir/run/bus" 3>"$dir/bus-address" 4>"$dir/dbus.pid"
    export DBUS_SESSION_BUS_ADDRESS=$(<"$dir/bus-address")
    pipewire >"$dir/pipewire.log" 2>&1 &
    echo $! > "$dir/pipewire.pid"
    for _ in $(seq 100); do [[ -S $dir/run/pipewire-0 ]] && break; sleep 0.05; done
    wireplumber >"$dir/wireplumber.log" 2>&1 &
    echo $! > "$dir/wireplumber.pid"
    # Ready once the session manager has made our sink the default.
    for _ in $(seq 200); do
        pw-metadata 0 default.audio.sink 2>/dev/null | grep -q sweep-sink && break
        sleep 0.05
    done
    if ! pw-metadata 0 default.audio.sink 2>/dev/null | grep -q sweep-sink; then
        echo "sound_server.sh: the null sink did not become the default" >&2
        stop
        exit 1
    fi
    echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
    echo "XDG_CONFIG_HOME=$XDG_CONFIG_HOME"
    echo "HOME=$HOME"
    echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
}

case $command in
    start) start ;;
    stop) stop ;;
    *) echo "usage: sound_server.sh start|stop DIR" >&2; exit 2 ;;
esac
