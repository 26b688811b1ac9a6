#!/usr/bin/env bash
# A private sound server for the live tests, with one 48 kHz mono null sink "sweep-sink" made the
# default, all under a folder of our own so that a user's own session is never touched. The
# route says which server, and how ALSA's "default" device reaches it:
#
#   pipewire-alsa   PipeWire (with wireplumber) through PipeWire's own ALSA plugin
#   pipewire-pulse  PipeWire's PulseAudio server, through ALSA's pulse plugin
#   pulseaudio      a real PulseAudio daemon, through ALSA's pulse plugin
#   jack            a JACK server (jackd, dummy backend, 48 kHz) through ALSA's jack plugin
#                   behind plug, whose port is connected to jack_recorder's (a client named
#                   after the server): the recorder must be running before a client opens the
#                   device. JACK_PERIOD, when set, is the server's period in frames (jackd's
#                   own default otherwise, 1024)
#   card            no server: a sound card emulated by the tests' ALSA plugin ($SWEEP_CARD)
#                   behind plug, as dmix on a card would be, recording what it plays into
#                   DIR/card; $CARD holds the card's settings, for example
#                   'rate 48000 period 1024 periods 4 position "stepped"'
#
#   sound_server.sh start DIR ROUTE  start it; prints the environment a client needs (KEY=VALUE)
#   sound_server.sh stop DIR         stop every process that start began, by its process id
#
# Debian's pulseaudio package cannot be installed beside pipewire-alsa, so the pulseaudio route
# runs the daemon from the package unpacked into $PULSEAUDIO_ROOT (build.sh test does that).
set -euo pipefail

usage="usage: sound_server.sh start DIR pipewire-alsa|pipewire-pulse|pulseaudio|jack|card | stop DIR"
command=${1:?$usage}
dir=${2:?$usage}
route=${3:-}
processes=(jackd pulseaudio pipewire-pulse wireplumber pipewire dbus) # stopped in this order

# Running, not merely a zombie waiting for a parent that may be slow to reap it.
alive() {
    local state
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
    [[ -n $state && $state != Z ]]
}

stop() {
    local pid running jackd="" jackd_ended=no
    for name in "${processes[@]}"; do
        [[ -f $dir/$name.pid ]] || continue
        pid=$(<"$dir/$name.pid")
        running=no
        alive "$pid" && running=yes
        kill -CONT "$pid" 2>/dev/null || true   # a test may have left it frozen
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do alive "$pid" || break; sleep 0.05; done
        if [[ $name == jackd ]]; then
            jackd=$pid
            [[ $running == yes ]] && ! alive "$pid" && jackd_ended=yes
        fi
        kill -KILL "$pid" 2>/dev/null || true
        rm -f "$dir/$name.pid"
    done
    [[ -z $jackd ]] || tidy_jack "$jackd" "$jackd_ended"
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

# The JACK server's name, the same for every server started under this folder and unlike any
# other folder's: JACK servers of one user are told apart by name alone.
jack_server_name() {
    echo "sweep-$(realpath -m "$dir" | sha1sum | cut -c1-16)"
}

# The socket a JACK server takes requests on. jackd binds it, anew, once it has claimed its
# name and before it serves anyone; a client that connects from then on is served as soon as
# the server runs. Told apart from an earlier server's by its inode and change time.
jack_socket() { echo "/dev/shm/jack_$1_$(id -u)_0"; }
socket_id() { stat -c '%i %z' "$1" 2>/dev/null || true; }

# Waits up to 10 s for the server with the given process id to bind its socket anew.
await_jackd() { # process id, socket, the socket's id before the server started
    for _ in $(seq 200); do
        alive "$1" || return 1
        [[ -S $2 && $(socket_id "$2") != "$3" ]] && return 0
        sleep 0.05
    done
    return 1
}

start_jack() {
    local name socket before period=()
    name=$(jack_server_name)
    socket=$(jack_socket "$name")
    before=$(socket_id "$socket")
    [[ -n ${JACK_PERIOD:-} ]] && period=(-p "$JACK_PERIOD")
    # No JACK client, ours or one started in the client's environment, starts a server of its
    # own when it finds none.
    export JACK_DEFAULT_SERVER=$name JACK_NO_START_SERVER=1
    jackd -n "$name" -d dummy "${period[@]}" >"$dir/jackd.log" 2>&1 &
    echo $! > "$dir/jackd.pid"
    await_jackd $! "$socket" "$before" || fail "jackd did not start: $(tail -3 "$dir/jackd.log")"
    # ALSA programs reach JACK the way JACK's users commonly set it up: plug, for any format
    # and channel count, in front of the jack plugin, whose port is wired to our recorder's.
    cat > "$HOME/.asoundrc" <<ASOUNDRC
pcm.!default {
    type plug
    slave.pcm "jack"
}
pcm.jack {
    type jack
    playback_ports {
        0 "$name-recorder:in"
    }
}
ASOUNDRC
    echo "JACK_DEFAULT_SERVER=$JACK_DEFAULT_SERVER"
    echo "JACK_NO_START_SERVER=1"
}

# jackd keeps its files in /dev/shm (Debian's build), and removes them as it ends, except the
# semaphores of clients still connected then; it gives up its entry in the registry that all
# JACK servers on the machine share, which has room for eight. One killed (by a test, or here
# when it did not end in time) leaves some or all of that behind, and its shared memory (about
# 100 MB) too; one that ends while a client killed just before is still being closed keeps its
# entry (named "jack-UID:NAME:" in the registry's file). A server started under the same name takes the entry and files over, frees the
# memory of servers that are gone, and ends cleanly. The semaphores are named after our server
# alone, and removed here; so is the socket of a recorder killed outright (each JACK client
# listens on a socket named after it, and ours is named after the server).
tidy_jack() { # the server's process id, whether it ended on being asked to
    local name socket before pid
    name=$(jack_server_name)
    socket=$(jack_socket "$name")
    if [[ $2 != yes || -S $socket ]] \
        || grep -qaF "jack-$(id -u):$name:" /dev/shm/jack-shm-registry 2>/dev/null; then
        # Until the killed server's process is reaped, its entry counts as taken.
        for _ in $(seq 100); do [[ -e /proc/$1 ]] || break; sleep 0.05; done
        before=$(socket_id "$socket")
        jackd -n "$name" -d dummy >"$dir/jackd-tidy.log" 2>&1 &
        pid=$!
        await_jackd "$pid" "$socket" "$before" || true
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do alive "$pid" || break; sleep 0.05; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -f "/dev/shm/jack_sem.$(id -u)_${name}_"* "$(jack_socket "$name-recorder")"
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
        jack)
            start_jack
            ;;
        card)
            [[ -n ${SWEEP_CARD:-} ]] || { echo "sound_server.sh: SWEEP_CARD names the card's plugin" >&2; exit 2; }
            cat > "$HOME/.asoundrc" <<ASOUNDRC
pcm_type.sweep_card { lib "$SWEEP_CARD" }
pcm.card { type sweep_card file "$dir/card" ${CARD:-} }
pcm.!default { type plug slave.pcm "card" }
ASOUNDRC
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
