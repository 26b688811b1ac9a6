#!/usr/bin/env bash
# A private sound server for the live tests, with one 48 kHz mono null sink "sweep-sink" made the
# default, all under a folder of our own so that a user's own session is never touched. The
# route says which server, and how ALSA's "default" device reaches it:
#
#   pipewire-alsa   PipeWire (with wireplumber) through PipeWire's own ALSA plugin
#   pipewire-pulse  PipeWire's PulseAudio server, through ALSA's pulse plugin
#   pulseaudio      a real PulseAudio daemon, through ALSA's pulse plugin
#   tunnel          a real PulseAudio daemon, through ALSA's pulse plugin, whose default sink
#                   is a tunnel (module-tunnel-sink-new) over a unix socket to a second real
#                   PulseAudio daemon, which holds the null sink: sound as a networked speaker
#                   hears it, late by the tunnel's buffer
#   jack            a JACK server (jackd, dummy backend, 48 kHz) through ALSA's jack plugin
#                   behind plug, whose port is connected to jack_recorder's (a client named
#                   after the server): the recorder must be running before a client opens the
#                   device. JACK_PERIOD, when set, is the server's period in frames (jackd's
#                   own default otherwise, 1024)
#   pipewire-native PipeWire (with wireplumber), played through its own client library, with
#                   ALSA's "default" leading nowhere, as on a system without pipewire-alsa
#   jack-native     a JACK server as for jack, played through JACK's own client library, with no
#                   asoundrc for it; jack_recorder records what sweep's port sweep:out plays
#   pulse-native    a real PulseAudio daemon as for pulseaudio, played through PulseAudio's own
#                   client library (SWEEP_SOUND=pulse), with ALSA's "default" leading nowhere, as
#                   on a system without ALSA's pulse plugin
#   pipewire-pulse-native
#                   PipeWire's PulseAudio server as for pipewire-pulse, played through
#                   PulseAudio's own client library likewise
#   card            no server: a sound card emulated by the tests' ALSA plugin ($SWEEP_CARD)
#                   behind plug, as dmix on a card would be, recording what it plays into
#                   DIR/card; $CARD holds the card's settings, for example
#                   'rate 48000 period 1024 periods 4 position "stepped"'
#
#   sound_server.sh start DIR ROUTE  start it; prints the environment a client needs (KEY=VALUE),
#                                    which holds SWEEP_SOUND=alsa on the routes through ALSA,
#                                    SWEEP_SOUND=pulse on those through PulseAudio's library
#   sound_server.sh record DIR FILE [LATENCY_MS]
#                                    record the null sink of the route started in DIR into FILE
#                                    until interrupted (SIGINT): it becomes the recorder, so its
#                                    process id is the recorder's. pw-record writes a WAV file;
#                                    parec (asking for LATENCY_MS of latency, 10 unless given)
#                                    and jack_recorder ($JACK_RECORDER) raw 16-bit mono samples at
#                                    48 kHz, jack_recorder its cycles' times in FILE.cycles and the
#                                    server's xruns in FILE.xruns; on PipeWire's routes,
#                                    $PIPEWIRE_RECORDER where it is set (the benchmark's
#                                    pipewire_recorder: raw samples, and FILE.cycles), and on
#                                    PulseAudio's, $PULSE_RECORDER likewise (pulse_recorder,
#                                    asking for LATENCY_MS as parec does). The card records
#                                    what it plays itself, into DIR/card
#   sound_server.sh profile DIR FILE on PipeWire's routes, log the server's cycles into FILE with
#                                    pw-profiler until interrupted (SIGINT), as the recorder does;
#                                    it prints the clients it logs, `logging follower ID ("NAME")`
#                                    each. PipeWire's recorders are named sweep-recorder
#   sound_server.sh neighbour DIR FRAMES
#                                    on PipeWire's routes, hold the server's cycle to FRAMES with a
#                                    client of the sink's that asks for that latency, as a browser
#                                    in a call does (a recorder, named sweep-neighbour, into
#                                    DIR/neighbour.wav), until interrupted
#   sound_server.sh stop DIR         stop every process that start began, by its process id
#
# Debian's pulseaudio package cannot be installed beside pipewire-alsa, so the pulseaudio route
# runs the daemon from the package unpacked into $PULSEAUDIO_ROOT (build.sh test does that).
set -euo pipefail

usage="usage: sound_server.sh start DIR pipewire-alsa|pipewire-pulse|pulseaudio|tunnel|jack|pipewire-native|jack-native|pulse-native|pipewire-pulse-native|card | record DIR FILE [LATENCY_MS] | profile DIR FILE | neighbour DIR FRAMES | stop DIR"
command=${1:?$usage}
dir=${2:?$usage}
route=${3:-}
# Stopped in this order: a tunnel's near end before its far one.
processes=(jackd pulseaudio pulseaudio-far pipewire-pulse wireplumber pipewire dbus)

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

# Starts a PulseAudio daemon from the unpacked package, at its defaults, with the given script
# in place of the default one, its process id in DIR/NAME.pid; with a runtime folder of its own
# when one is given (it serves that folder's socket unless the script says otherwise), and
# then SERVER is where pactl finds it.
run_pulseaudio() { # name, script[, runtime folder, server]
    local root=${PULSEAUDIO_ROOT:?PULSEAUDIO_ROOT names the unpacked pulseaudio package}
    local modules
    modules=$(echo "$root"/usr/lib/pulse-*/modules)
    [[ -x $root/usr/bin/pulseaudio && -d $modules ]] \
        || fail "no pulseaudio unpacked in $root (./build.sh test unpacks it)"
    echo "$2" > "$dir/$1.pa"
    # No session bus: the daemon warns about it on its log and carries on.
    env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="${3:-$XDG_RUNTIME_DIR}" LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu/pulseaudio:$modules" \
        "$root/usr/bin/pulseaudio" -n -F "$dir/$1.pa" --dl-search-path="$modules" \
        --daemonize=no --exit-idle-time=-1 --system=no --log-target=stderr >"$dir/$1.log" 2>&1 &
    echo $! > "$dir/$1.pid"
    await env ${4:+"PULSE_SERVER=$4"} pactl info || fail "$1 did not start: $(tail -3 "$dir/$1.log")"
}

null_sink='load-module module-null-sink sink_name=sweep-sink rate=48000 channels=1 channel_map=mono'

start_pulseaudio() {
    run_pulseaudio pulseaudio "load-module module-native-protocol-unix
$null_sink
set-default-sink sweep-sink"
}

# The far daemon has a runtime folder of its own (a daemon keeps its process id file there, and
# refuses to start beside another), and takes clients on the socket DIR/far; it shares the
# user's configuration, and so the cookie, with the near one.
far_socket() { echo "$dir/far"; }

start_tunnel() {
    mkdir -p "$dir/far-run"
    chmod 700 "$dir/far-run"
    run_pulseaudio pulseaudio-far "load-module module-native-protocol-unix socket=$(far_socket)
$null_sink
set-default-sink sweep-sink" "$dir/far-run" "unix:$(far_socket)"
    run_pulseaudio pulseaudio "load-module module-native-protocol-unix
load-module module-tunnel-sink-new server=unix:$(far_socket) sink=sweep-sink sink_name=sweep-tunnel"
    # The tunnel makes its sink once it has reached the far one, after the script has run.
    await pactl set-default-sink sweep-tunnel \
        || fail "the tunnel did not reach the far daemon: $(tail -3 "$dir/pulseaudio.log")"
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
    echo "$route" > "$dir/route"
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
        tunnel)
            start_tunnel
            echo 'pcm.!default { type pulse }' > "$HOME/.asoundrc"
            ;;
        jack)
            start_jack
            ;;
        pipewire-native)
            start_pipewire
            echo 'pcm.!default { type hw card 99 }' > "$HOME/.asoundrc"
            ;;
        jack-native)
            start_jack
            rm "$HOME/.asoundrc"
            ;;
        pulse-native)
            start_pulseaudio
            echo 'pcm.!default { type hw card 99 }' > "$HOME/.asoundrc"
            ;;
        pipewire-pulse-native)
            start_pipewire
            start_pipewire_pulse
            echo 'pcm.!default { type hw card 99 }' > "$HOME/.asoundrc"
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
    # The routes through ALSA are proven through ALSA, whichever server sweep would choose, and
    # those through PulseAudio's library through it (a PipeWire daemon would come first).
    [[ $route == *-native ]] || echo "SWEEP_SOUND=alsa"
    [[ $route == *pulse-native ]] && echo "SWEEP_SOUND=pulse"
    echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
    echo "XDG_CONFIG_HOME=$XDG_CONFIG_HOME"
    echo "HOME=$HOME"
}

# Takes the environment start gave the route's clients.
as_client() {
    [[ -f $dir/route && -f $dir/environment ]] || { echo "sound_server.sh: no route started in $dir" >&2; exit 2; }
    route=$(<"$dir/route")
    set -a
    # shellcheck disable=SC1091
    source "$dir/environment"
    set +a
    unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER ALSA_CONFIG_PATH
}

on_pipewire() {
    [[ $route == pipewire-* ]] \
        || { echo "sound_server.sh: $1 is for PipeWire's routes" >&2; exit 2; }
}

# Each route's recorder.
record() {
    local file=${3:?$usage} latency=${4:-10}
    as_client
    case $route in
        # pw-record asks for a cycle no shorter than sweep's (1024 frames), so that it does not
        # force a shorter one on the server.
        pipewire-*)
            # The benchmark's recorder, where it names one, times each cycle (raw samples).
            [[ -n ${PIPEWIRE_RECORDER:-} ]] && exec "$PIPEWIRE_RECORDER" "$file"
            exec pw-record -P '{ node.name = sweep-recorder }' --target sweep-sink --latency 2048 --rate 48000 \
                --channels 1 --format s16 "$file"
            ;;
        # A PulseAudio sink at its defaults renders ahead of time, as far as its most impatient
        # client asks, and starts a new stream at once by rewinding: it renders again over what
        # it had rendered. A sound card plays the new render; the sink's monitor has already
        # handed part of the old one to its recorder, which therefore misses the start of a new
        # stream: about as much as the latency it asks for, and about five times that for the
        # first stream after the sink was idle, which it rewinds further. Asking for less costs
        # the sink and the recorder more wake-ups; 10 ms keeps the run close to what a listener
        # hears.
        pulseaudio | tunnel | pulse-native)
            [[ $route == tunnel ]] && export PULSE_SERVER=unix:$(far_socket)
            # The benchmark's recorder, where it names one, times what it takes (raw samples).
            [[ -n ${PULSE_RECORDER:-} ]] && exec "$PULSE_RECORDER" "$file" "$latency"
            exec parec --device=sweep-sink.monitor --rate=48000 --channels=1 --format=s16le --raw \
                --latency-msec="$latency" > "$file"
            ;;
        # jack_recorder records its port, to which ALSA's jack device is wired, every server cycle.
        jack)
            exec "${JACK_RECORDER:?JACK_RECORDER names jack_recorder}" "$file"
            ;;
        jack-native)
            exec "${JACK_RECORDER:?JACK_RECORDER names jack_recorder}" "$file" sweep:out
            ;;
        card) echo "sound_server.sh: the card records what it plays itself, into $dir/card" >&2; exit 2 ;;
    esac
}

# pw-profiler logs the cycles of the first driver it hears from, the sink's, the only one that
# runs; it writes scripts to plot them where it runs, which is here DIR.
profile() {
    local file=${3:?$usage}
    as_client
    on_pipewire profile
    cd "$dir"
    exec pw-profiler -o "$file"
}

neighbour() {
    local frames=${3:?$usage}
    as_client
    on_pipewire neighbour
    exec pw-record -P '{ node.name = sweep-neighbour }' --target sweep-sink --latency "$frames" --rate 48000 \
        --channels 1 --format s16 "$dir/neighbour.wav"
}

case $command in
    start)
        mkdir -p "$dir"
        start > "$dir/environment"
        cat "$dir/environment"
        ;;
    record) record "$@" ;;
    profile) profile "$@" ;;
    neighbour) neighbour "$@" ;;
    stop) stop ;;
    *) echo "$usage" >&2; exit 2 ;;
esac
