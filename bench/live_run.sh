#!/usr/bin/env bash
# Prints what sweep costs beside a plain player of the same sound, the tones it plays whole, and the
# rhythm it keeps, on each way ALSA's "default" device may take and through each server's own client
# library (tests/live/sound_server.sh starts each, private, at its defaults, and records it as the
# live tests do). Each run of sweep is followed, through the same route, by aplay (paplay through
# PulseAudio's own library) playing one whole run rendered beforehand into a WAV file (100 rows: a
# 100 ms tone at a typical run's pitch, 440 + 5 × max(0, row − 6) Hz, faded in and out as sweep's,
# then 100 ms of silence). For both, per run: the CPU time (user+sys) and voluntary context switches
# of the whole process, all its threads counted, and the tones heard whole, broken (a silence of 3
# ms or more inside, or in pieces) and lost (rows with none); then the ratios sweep : aplay of the
# medians. For sweep, over the tones of rows 2 to 100 (the first opens the device, and a server may
# take it late): the printed row (from one row's print to the next, as read from a pipe), how far
# each heard row (from one tone's start to the next) is from its printed row, the lag from print to
# sound and how far it wanders (where the recording has no clock of its own, only how far it
# wanders), the silence heard; peak memory. Through PipeWire's own library, two more plain players
# play the run after aplay: aplay as closely behind as sweep keeps its tones there (two periods of
# the graph's default cycle), for its cost at the same lag (at its own defaults aplay keeps half a
# second written, and the graph runs at twice the cycle for it); and pw-play, PipeWire's own player,
# at its defaults (100 ms of latency asked, which also lets the graph run at twice the cycle). Then,
# on the sound servers, how soon a tone is heard again after the server comes back from a pause or a
# restart; and a table of every route. Builds in Release first; the PulseAudio routes need
# build/pulseaudio (./build.sh test makes it). Not a test: it prints figures.
#
#   bench/live_run.sh [--build-only] [ROUTE...]
#
#   pipewire-alsa pipewire-pulse pulseaudio tunnel jack card
#                                                        the routes through ALSA, at their defaults
#   pipewire-native jack-native jack-native/256          through PipeWire's and JACK's own client
#                                                        libraries; aplay plays beside them through
#                                                        PipeWire's ALSA plugin, and through ALSA's
#                                                        jack plugin wired to the recorder
#   pulse-native pipewire-pulse-native                   through PulseAudio's own client library, to
#                                                        PulseAudio and to PipeWire's PulseAudio
#                                                        server; ALSA's default leads nowhere there,
#                                                        and the plain player is paplay, PulseAudio's
#                                                        own, at its defaults
#   pipewire-alsa/short-cycle pipewire-pulse/short-cycle beside another client holding a
#                                                        128-frame cycle, as a browser in a call
#   jack/256                                             JACK running a 256-frame period
#   card/odd card/short card/smooth card/far             the emulated card with an odd period
#                                                        (940 frames at 44.1 kHz), a two-period
#                                                        buffer, a smooth position at 96 kHz, a
#                                                        150 ms output path beyond its position
#   card/busy pipewire-alsa/busy (any ROUTE/busy)        the route with every core busy twice
#                                                        over (2 × nproc busy loops), for
#                                                        BUSY_RUNS (default 5) runs
#   card/stalled (any ROUTE/stalled)                     the route with the whole machine stalled
#                                                        30 ms three times in each run (STALL_MS),
#                                                        as a shared virtual machine stalls; root
#                                                        only, and sweep then has realtime priority
# With no ROUTE, all of them but the busy and stalled ones. RUNS (default 3) sets how many runs each route
# has. --build-only builds and stops. KEEP, when it names a folder, keeps there each run's
# recording (named by player, run and its recording_summary format), the times its rows were
# printed, what it took and its summary, a folder for each route.
#
# Costs as a user has them: run as root, PipeWire's client library locks its memory, which
# costs its clients many times their CPU (aplay playing the run: 0.6-0.8 s as root, 0.06 s as
# an ordinary user, measured here), and sweep's sound thread is granted realtime priority,
# which changes what it keeps written ahead, and so the lag. Root runs it as an ordinary user
# in either of two ways; it builds first, the user takes the build as it is (a build folder
# not ours to write is used as built, and must be readable, as it is under umask 022):
#
#   BENCH_USER=sweep-ci bench/live_run.sh card card/busy
#   bench/live_run.sh --build-only && runuser -u sweep-ci -- bench/live_run.sh card card/busy
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in aplay pw-record pw-play parec paplay python3; do
    command -v "$tool" >/dev/null || {
        echo "needs $tool (Debian packages: alsa-utils, pipewire-bin, pulseaudio-utils, python3)" >&2
        exit 1
    }
done
build_only=no
[[ ${1:-} == --build-only ]] && { build_only=yes; shift; }
bin=$PWD/build/bench-live
targets=(sweep tone_probe recording_summary line_times jack_recorder pipewire_recorder pulse_recorder sweep_card)
if [[ -w build/bench-live || ( ! -e build/bench-live && -w build ) || ( ! -e build && -w . ) ]]; then
    cmake -S . -B build/bench-live -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/bench-live -j "$(nproc)" --target "${targets[@]}" >/dev/null
else
    [[ -x $bin/sweep && -x $bin/tests/recording_summary ]] \
        || { echo "build/bench-live is not ours to write, and holds no build: have its owner run bench/live_run.sh --build-only" >&2; exit 1; }
    echo "(build/bench-live is not ours to write: its binaries are used as they were built)"
fi
[[ $build_only == yes ]] && exit 0
if [[ -n ${BENCH_USER:-} && $(id -u) -eq 0 ]]; then
    exec runuser -u "$BENCH_USER" -- env -u BENCH_USER "$PWD/bench/live_run.sh" "$@"
fi
export PULSEAUDIO_ROOT=$PWD/build/pulseaudio SWEEP_CARD=$bin/tests/libasound_module_pcm_sweep_card.so
export JACK_RECORDER=$bin/tests/jack_recorder
# PipeWire's routes are recorded with each graph cycle's time, so that their lag is known.
export PIPEWIRE_RECORDER=$bin/tests/pipewire_recorder
# And PulseAudio's, with the time the server's timing replies say each block of the sink's monitor
# is played (its arrival is when the sink rendered it, up to the sink's latency earlier).
export PULSE_RECORDER=$bin/tests/pulse_recorder
measure=("$PWD/bench/resources.py")
routes=("$@")
[[ ${#routes[@]} -gt 0 ]] || routes=(pipewire-native jack-native jack-native/256 pulse-native pipewire-pulse-native
                                     pipewire-alsa pipewire-alsa/short-cycle
                                     pipewire-pulse pipewire-pulse/short-cycle pulseaudio tunnel jack jack/256 card card/odd
                                     card/short card/smooth card/far)

echo "Run by $(id -un) (uid $(id -u)); realtime priority limit (ulimit -r): $(ulimit -r); $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ $(id -u) -eq 0 ]]; then
    echo "Note: run as root, PipeWire's client library locks its memory, which costs its clients (sweep and aplay alike)"
    echo "many times the CPU they take as an ordinary user, and sweep's sound thread has realtime priority: these are"
    echo "not a user's figures. See the script's header to run it as an ordinary user (BENCH_USER=...)."
fi

scratch=$(mktemp -d)
server=$scratch/server
stop_busy() {
    [[ -f $scratch/busy ]] || return 0
    local pid
    while read -r pid; do kill "$pid" 2>/dev/null || true; done < "$scratch/busy"
    rm -f "$scratch/busy"
}
cleanup() { stop_busy; tests/live/sound_server.sh stop "$server" >/dev/null 2>&1 || true; rm -rf "$scratch"; }
trap cleanup EXIT

# Every core busy twice over: busy loops, their process ids in $scratch/busy.
start_busy() {
    for _ in $(seq $((2 * $(nproc)))); do
        sh -c 'while :; do :; done' &
        echo $! >> "$scratch/busy"
    done
}

# The whole machine stalled three times, 5 s apart from 4 s on: on every core this may use, a
# busy loop at the highest realtime priority, all for the same STALL_MS (default 30). Each stall
# as it was, its start on the monotonic clock and how long it held every core, goes to $1.
stall_machine() {
    python3 - "$1" "${STALL_MS:-30}" <<'PY' &
import os, sys, time
record, stall_ms = sys.argv[1], float(sys.argv[2])
cpus = sorted(os.sched_getaffinity(0))
start = time.monotonic()
with open(record, "w") as out:
    for after in (4.0, 9.0, 14.0):
        at = start + after
        children = []
        for cpu in cpus:
            child = os.fork()
            if child == 0:
                os.sched_setaffinity(0, {cpu})
                os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(99))
                time.sleep(max(0.0, at - time.monotonic()))
                began = time.monotonic()
                while time.monotonic() < at + stall_ms / 1000:
                    pass
                os._exit(0 if began - at < 0.002 else 1)
            children.append(child)
        held = all(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0 for child in children)
        out.write("stall at %.3f s for %.0f ms on %d cores%s\n" % (at, stall_ms, len(cpus), "" if held else ", late to start"))
PY
    staller=$!
}

# One whole run of sweep rendered as aplay plays it: each row a tone as sweep makes it (0.3 of
# full scale, raised-cosine ramps of 5 ms at both ends) at the pitch of a typical run's row,
# whose mark runs about six columns behind the diagonal, then 100 ms of silence.
python3 - "$scratch/run.wav" <<'PY'
import array, math, sys, wave
rate, tone, fade = 48000, 4800, 240
samples = array.array("h")
for row in range(100):
    pitch = 440 + 5 * max(0, row - 6)
    for n in range(tone):
        gain = 0.3
        edge = min(n, tone - 1 - n)
        if edge < fade:
            gain *= 0.5 - 0.5 * math.cos(math.pi * edge / fade)
        samples.append(round(gain * 32767 * math.sin(2 * math.pi * (pitch * (n % rate) % rate) / rate)))
    samples.extend([0] * tone)
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(rate)
    out.writeframes(samples.tobytes())
PY

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Starts recording the route started in $server into $1 in the background (its pid in
# $recorder), once sound arrives; the card records what it plays itself.
record() {
    recorder=
    [[ $route == card ]] && return
    tests/live/sound_server.sh record "$server" "$1" 2>/dev/null &
    recorder=$!
    for _ in $(seq 200); do [[ $(stat -c %s "$1" 2>/dev/null || echo 0) -gt 20000 ]] && return; sleep 0.05; done
}

stop_recording() {
    sleep 0.5
    [[ -n $recorder ]] || return 0
    kill -INT "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
}

# Plays one run, sweep's or a plain player's (aplay, pw-play), recording it, and sums up the
# recording: $1 is the player, $2 the run. What it took goes into $scratch/time-PLAYER-RUN (see
# bench/resources.py), the time each line of its output arrived into that .printed, the
# recording's summary into $scratch/summary-PLAYER-RUN.
play() {
    local player=$1 run=$2 format=
    local out=$scratch/time-$player-$run recording=$scratch/rec-$player-$run
    [[ $route != card ]] && format=--raw
    [[ $route == card ]] && format=--card && recording=$server/card && rm -f "$recording"
    local command=("$bin/sweep")
    [[ $player == aplay ]] && command=(aplay -q "$scratch/run.wav")
    # Through a server's own library, sweep's ALSA default leads nowhere: aplay takes the
    # server's ALSA plugin (pipewire-alsa's "pipewire"; ALSA's jack plugin, as on the jack route).
    [[ $player == aplay && $route == pipewire-native ]] && command=(aplay -q -D pipewire "$scratch/run.wav")
    [[ $player == aplay && $route == jack-native ]] && command=(aplay -q -D aplay_jack "$scratch/run.wav")
    # A plain player as close behind its rows as sweep: periods of the graph's default cycle,
    # two of them, so that the graph runs at that cycle for it as it does for sweep.
    [[ $player == aplay-cycle ]] && command=(aplay -q -D pipewire --period-size=1024 --buffer-size=2048 "$scratch/run.wav")
    [[ $player == pw-play ]] && command=(pw-play "$scratch/run.wav")
    [[ $player == paplay ]] && command=(paplay "$scratch/run.wav")
    record "$recording"
    staller=
    [[ $named == */stalled ]] && stall_machine "$out.stalls"
    rm -f "$out.pipe"
    mkfifo "$out.pipe"
    "$bin/tests/line_times" < "$out.pipe" > "$out.printed" &
    local stamper=$!
    "${measure[@]}" "$out" "${command[@]}" > "$out.pipe" 2> "$out.err" || true
    wait "$stamper"
    if [[ -n $staller ]]; then
        wait "$staller" || echo "the stalls of $player's run $run were not all made" >&2
        sed "s/^/$player, run $run: /" "$out.stalls"
    fi
    rm -f "$out.pipe"
    stop_recording
    local printed=("$out.printed")
    [[ $player != sweep ]] && printed=()
    "$bin/tests/recording_summary" $format "$recording" "${printed[@]}" > "$scratch/summary-$player-$run" 2>&1 || true
    if [[ -n ${KEEP:-} ]]; then
        local kept=$KEEP/${named//\//-} kind=${format#--}
        mkdir -p "$kept"
        cp "$recording" "$kept/$player-$run.${kind:-wav}"
        [[ ! -f $recording.cycles ]] || cp "$recording.cycles" "$kept/$player-$run.${kind:-wav}.cycles"
        cp "$out" "$out.printed" "$out.err" "$scratch/summary-$player-$run" "$kept/"
        [[ ! -f $out.stalls ]] || cp "$out.stalls" "$kept/"
    fi
}

bench_route() { # route with its variant, as named on the command line
    local named=$1 variant=${1#*/} runs=${RUNS:-3}
    route=${1%%/*}
    # The plain player: through PulseAudio's own library, PulseAudio's own.
    plain=aplay
    [[ $route == *pulse-native ]] && plain=paplay
    [[ $variant == "$named" ]] && variant=
    [[ $variant == busy ]] && runs=${BUSY_RUNS:-5}
    if [[ $variant == stalled && $(id -u) -ne 0 ]]; then
        echo "$named: stalling the machine needs root" >&2
        return 1
    fi
    local env=()
    case $named in
        jack/busy | jack-native/busy) ;;
        jack/* | jack-native/*) env=(JACK_PERIOD="$variant") ;;
        card | card/busy | card/stalled) env=(CARD='rate 48000 period 1024 periods 4 position "stepped"') ;;
        card/odd) env=(CARD='rate 44100 period 940 periods 4 position "stepped"') ;;
        card/short) env=(CARD='rate 48000 period 1024 periods 2 position "stepped"') ;;
        card/smooth) env=(CARD='rate 96000 period 1024 periods 4 position "smooth"') ;;
        card/far) env=(CARD='rate 48000 period 1024 periods 4 position "stepped" output_delay_ms 150') ;;
    esac
    rm -rf "$server" "$scratch"/rec-* "$scratch"/time-* "$scratch"/summary-* "$scratch"/pause "$scratch"/restart
    cut -d' ' -f1-3 /proc/loadavg > "$scratch/load"
    (
        local client # a server that did not start ends the route here, not in silent runs
        client=$(env "${env[@]}" tests/live/sound_server.sh start "$server" "$route")
        set -a
        eval "$client"
        set +a
        if [[ $route == jack-native ]]; then
            cat > "$HOME/.asoundrc" <<ASOUNDRC
pcm.aplay_jack {
    type plug
    slave.pcm { type jack playback_ports { 0 "$JACK_DEFAULT_SERVER-recorder:in" } }
}
ASOUNDRC
        fi
        local neighbour=
        if [[ $variant == short-cycle ]]; then
            pw-record --target sweep-sink --latency 128 --rate 48000 --channels 1 --format s16 "$scratch/neighbour.wav" 2>/dev/null &
            neighbour=$!
        fi
        [[ $variant == busy ]] && start_busy
        for run in $(seq "$runs"); do
            play sweep "$run"
            play "$plain" "$run"
            if [[ -z $variant && $route == pipewire-native ]]; then
                play aplay-cycle "$run"
                play pw-play "$run"
            fi
        done
        stop_busy
        [[ -z $neighbour ]] || { kill -INT "$neighbour"; wait "$neighbour" || true; }
        [[ -z $variant && $route != card ]] && recovery "$route"
        true
    )
    tests/live/sound_server.sh stop "$server"
    report "$named" "$runs"
}

# How soon a tone is heard again after the server is taken away 2 s into 80 rows and comes
# back: frozen for 2 s, or stopped and a fresh one started 1 s later; recorded as the runs are.
recovery() {
    local route=$1
    for way in pause restart; do
        for run in 1 2 3; do
            record "$scratch/return.raw"
            python3 - "$way" "$route" "$server" "$bin/tests/tone_probe" "$scratch/return-again.raw" <<'PY' >> "$scratch/$way" || true
import os, signal, subprocess, sys, time
way, route, server, probe, record_again = sys.argv[1:]
name = {"pipewire-alsa": "pipewire", "pipewire-pulse": "pipewire-pulse", "pulseaudio": "pulseaudio",
        "tunnel": "pulseaudio", "jack": "jackd", "pipewire-native": "pipewire", "jack-native": "jackd",
        "pulse-native": "pulseaudio", "pipewire-pulse-native": "pipewire-pulse"}[route]
# Rows enough to outlast a server slow to stop and start again (a JACK server once took more
# than six seconds here). Whatever goes wrong prints a word, not a figure, and leaves nothing
# running into the next run.
rows = subprocess.Popen([probe, "--pause=100"] + ["%d:100" % (440 + 5 * i) for i in range(80)],
                        stdout=subprocess.PIPE, text=True)
recorder = None
try:
    time.sleep(2)
    if way == "pause":
        pid = int(open(f"{server}/{name}.pid").read())
        os.kill(pid, signal.SIGSTOP)
        time.sleep(2)
        os.kill(pid, signal.SIGCONT)
    else:
        subprocess.run(["tests/live/sound_server.sh", "stop", server], check=True)
        time.sleep(1)
        subprocess.run(["tests/live/sound_server.sh", "start", server, route], check=True, stdout=subprocess.DEVNULL)
    back = time.monotonic() * 1000
    if way == "restart":  # the recorder ended with its server: record the new one
        recorder = subprocess.Popen(["tests/live/sound_server.sh", "record", server, record_again], stderr=subprocess.DEVNULL)
    try:
        out, _ = rows.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        rows.kill()
        out, _ = rows.communicate()
    # A row's tone is heard from when its Beep returned, less the tone's 100 ms.
    calls = [(float(start), float(took), ok == "1") for start, took, ok in (line.split() for line in out.splitlines())]
    heard = [start + took - 100 for start, took, ok in calls if ok and start >= back]
    if rows.returncode != 0:
        print("probe-ended-%d" % rows.returncode)
    elif heard:
        print("%.0f" % (heard[0] - back))
    else:  # not heard again, or the probe's rows were over before the server was back
        print("never" if any(start >= back for start, _, _ in calls) else "no-row-left")
except Exception as error:
    print("error-" + type(error).__name__)
finally:
    if rows.poll() is None:
        rows.kill()
        rows.wait()
    if recorder is not None:
        # A recorder started from a script run in the background ignores SIGINT until it has
        # taken it in hand: one stopped that soon is ended otherwise.
        recorder.send_signal(signal.SIGINT)
        try:
            recorder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            recorder.terminate()
            recorder.wait()
PY
            kill -INT "$recorder" 2>/dev/null || true
            wait "$recorder" 2>/dev/null || true
        done
    done
}

report() { # route as named, runs
    local named=$1 runs=$2
    # The value of a figure in each run's summary, one a line, in the order of the runs: from
    # the recordings' (summary) or from what the run took (time: wall user sys rss switches
    # involuntary shared).
    field() { # player, figure
        local run
        for run in $(seq "$runs"); do
            awk -v f="$2" '{ for (i = 1; i < NF; ++i) if ($i == f) print $(i + 1) }' "$scratch/summary-$1-$run"
        done
    }
    took() { # player, column
        local run
        for run in $(seq "$runs"); do awk -v c="$2" '{ print $c }' "$scratch/time-$1-$run"; done
    }
    cpu() { for run in $(seq "$runs"); do awk '{ print $2 + $3 }' "$scratch/time-$1-$run"; done; }
    # A figure with two decimals and its unit, or "-" where no run gave one (a run whose tones
    # did not match its rows has no rhythm).
    figure() { local value; value=$(cat); [[ -n $value ]] && printf '%.2f%s' "$value" "${1:+ $1}" || echo -; }
    # Tones whole/broken/lost of each run, or "no recording"; over every run with $1 = total.
    tones() { # player[, total]
        local run line
        for run in $(seq "$runs"); do
            line=$(awk '/whole/ { for (i = 1; i < NF; ++i) v[$i] = $(i + 1);
                                  printf "%d %d %d %d %d\n", v["whole"], v["broken"], v["lost"], v["off"], v["extra"] }' \
                       "$scratch/summary-$1-$run")
            echo "${line:-none}"
        done | awk -v total="${2:-}" '
            function show(w, b, l, o, e) { s = w "/" b "/" l; if (o) s = s " (" o " off-length)"; if (e) s = s " (" e " extra)"; return s }
            $1 == "none" { ++none; if (!total) print "no recording"; next }
            { if (!total) print show($1, $2, $3, $4, $5); w += $1; b += $2; l += $3; o += $4; e += $5 }
            END { if (total) { s = show(w, b, l, o, e); if (none) s = s ", " none " runs unrecorded"; print s } }' | paste -sd ';' | sed 's/;/; /g'
    }
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f : 1", a / b; else print "-" }'; }
    local cpu_sweep cpu_aplay switches_sweep switches_aplay lag lagkind=relative
    cpu_sweep=$(cpu sweep | median)
    cpu_aplay=$(cpu $plain | median)
    switches_sweep=$(took sweep 5 | median)
    switches_aplay=$(took $plain 5 | median)
    [[ $(field sweep absolute | head -1) == 1 ]] && lagkind=absolute
    if [[ $lagkind == absolute || -z $(field sweep absolute) ]]; then
        lag=$(field sweep lag | median | figure ms)
    else
        lag="(no clock)"
    fi
    local spread whole_spread silence
    spread=$(field sweep lagspread | sort -g | tail -1 | figure ms)
    whole_spread=$(field sweep wholelagspread | sort -g | tail -1 | figure ms)
    silence=$(field sweep pause | sort -g | head -1 | figure ms)
    echo
    printf '| %-44s | %-32s |\n' "$named ($runs runs; rhythm over rows 2 to 100)" "figure" "---" "---"
    printf '| %-44s | %-32s |\n' "load average before the route" "$(cat "$scratch/load")"
    printf '| %-44s | %-32s |\n' "sweep: tones whole/broken/lost, each run" "$(tones sweep)"
    printf '| %-44s | %-32s |\n' "$plain: tones whole/broken/lost, each run" "$(tones $plain)"
    printf '| %-44s | %-32s |\n' "$plain: underruns it reported, each run" \
        "$(for run in $(seq "$runs"); do grep -c underrun "$scratch/time-$plain-$run.err" || true; done | paste -sd/)"
    printf '| %-44s | %-32s |\n' "sweep: lines on standard error, each run" \
        "$(for run in $(seq "$runs"); do wc -l < "$scratch/time-sweep-$run.err"; done | paste -sd/)"
    printf '| %-44s | %-32s |\n' "sweep: rows lost, each run" "$(field sweep lostrows | paste -sd';' | sed 's/;/; /g')"
    printf '| %-44s | %-32s |\n' "sweep: tones not whole, row:ms[/hole ms]" "$(field sweep oddtones | paste -sd';' | sed 's/;/; /g')"
    printf '| %-44s | %-32s |\n' "$plain: tones not whole, tone:ms[/hole ms]" "$(field $plain oddtones | paste -sd';' | sed 's/;/; /g')"
    printf '| %-44s | %-32s |\n' "sweep: longest hole inside a tone, each run" "$(field sweep hole | paste -sd/) ms"
    printf '| %-44s | %-32s |\n' "$plain: longest hole inside a tone, each run" "$(field $plain hole | paste -sd/) ms"
    printf '| %-44s | %-32s |\n' "sweep: shortest / longest tone" \
        "$(field sweep shortest | sort -g | head -1 | figure) / $(field sweep longest | sort -g | tail -1 | figure ms)"
    printf '| %-44s | %-32s |\n' "printed row, median" "$(field sweep printed | median | figure ms)"
    printf '| %-44s | %-32s |\n' "first row on screen, each run" "$(field sweep firstrow | paste -sd/) ms"
    printf '| %-44s | %-32s |\n' "first tone's lag less the median, each run" "$(field sweep firstlag | paste -sd/) ms"
    printf '| %-44s | %-32s |\n' "heard row less printed, 95th percentile" "$(field sweep off95 | median | figure ms)"
    printf '| %-44s | %-32s |\n' "heard row less printed, largest" "$(field sweep offmax | sort -g | tail -1 | figure ms)"
    printf '| %-44s | %-32s |\n' "lag from print to sound, median" "$lag"
    printf '| %-44s | %-32s |\n' "lag, largest less smallest" "$spread"
    printf '| %-44s | %-32s |\n' "lag spread over the whole tones" "$whole_spread"
    printf '| %-44s | %-32s |\n' "heard row, median" "$(field sweep row | median | figure ms)"
    printf '| %-44s | %-32s |\n' "heard silence, median" "$(field sweep silence | median | figure ms)"
    printf '| %-44s | %-32s |\n' "heard silence, shortest" "$silence"
    printf '| %-44s | %-32s |\n' "sweep: whole run, wall, median" "$(took sweep 1 | median | figure s)"
    printf '| %-44s | %-32s |\n' "$plain: whole run, wall, median" "$(took $plain 1 | median | figure s)"
    printf '| %-44s | %-32s |\n' "sweep: CPU (user+sys), each run" "$(cpu sweep | xargs printf '%.3f\n' | paste -sd/) s"
    printf '| %-44s | %-32s |\n' "$plain: CPU (user+sys), each run" "$(cpu $plain | xargs printf '%.3f\n' | paste -sd/) s"
    printf '| %-44s | %-32s |\n' "CPU, sweep : $plain (medians)" "$(ratio "$cpu_sweep" "$cpu_aplay")"
    printf '| %-44s | %-32s |\n' "sweep: voluntary switches, each run" "$(took sweep 5 | paste -sd/)"
    printf '| %-44s | %-32s |\n' "$plain: voluntary switches, each run" "$(took $plain 5 | paste -sd/)"
    printf '| %-44s | %-32s |\n' "voluntary switches, sweep : $plain (medians)" "$(ratio "$switches_sweep" "$switches_aplay")"
    printf '| %-44s | %-32s |\n' "involuntary switches, sweep / $plain (medians)" "$(took sweep 6 | median) / $(took $plain 6 | median)"
    printf '| %-44s | %-32s |\n' "sweep: peak RSS (of which shared), median" \
        "$(took sweep 4 | median | awk '{ printf "%.1f", $1 / 1024 }') MB ($(took sweep 7 | median | awk '{ printf "%.1f", $1 / 1024 }') MB)"
    local other label cpu_other switches_other
    for other in aplay-cycle pw-play; do
        [[ -f $scratch/time-$other-1 ]] || continue
        label="aplay at 1024-frame periods"
        [[ $other == pw-play ]] && label="pw-play at its defaults"
        cpu_other=$(cpu "$other" | median)
        switches_other=$(took "$other" 5 | median)
        printf '| %-44s | %-32s |\n' "$label: tones, each run" "$(tones "$other")"
        printf '| %-44s | %-32s |\n' "$label: CPU, each run" "$(cpu "$other" | xargs printf '%.3f\n' | paste -sd/) s"
        printf '| %-44s | %-32s |\n' "CPU, sweep : $label (medians)" "$(ratio "$cpu_sweep" "$cpu_other")"
        printf '| %-44s | %-32s |\n' "$label: switches" "$(took "$other" 5 | paste -sd/)"
        printf '| %-44s | %-32s |\n' "switches, sweep : $label (medians)" "$(ratio "$switches_sweep" "$switches_other")"
        printf '| %-20s | %-28s | %4s | %-22s | %7.3f s | %7.3f s | %-10s | %6d | %6d | %-10s |\n' \
            "$named" "$label" "$runs" "$(tones "$other" total)" "$cpu_sweep" "$cpu_other" "$(ratio "$cpu_sweep" "$cpu_other")" \
            "$switches_sweep" "$switches_other" "$(ratio "$switches_sweep" "$switches_other")" >> "$scratch/other-table"
    done
    if [[ -f $scratch/pause ]]; then
        local way
        for way in pause restart; do
            printf '| %-44s | %-32s |\n' "heard again after a $way, each" "$( [[ -s $scratch/$way ]] && paste -sd/ "$scratch/$way" || echo -) ms"
        done
    fi
    # A line of the table of every route.
    printf '| %-20s | %4s | %-22s | %-22s | %7.3f s | %7.3f s | %-10s | %6d | %6d | %-10s | %11s | %9s | %9s |\n' \
        "$named" "$runs" "$(tones sweep total)" "$(tones $plain total)" "$cpu_sweep" "$cpu_aplay" \
        "$(ratio "$cpu_sweep" "$cpu_aplay")" "$switches_sweep" "$switches_aplay" \
        "$(ratio "$switches_sweep" "$switches_aplay")" "$lag" "$spread" "$silence" >> "$scratch/table"
}

for named in "${routes[@]}"; do
    bench_route "$named"
done

echo
echo "Every route: tones whole/broken/lost over all runs (broken: a silence of 3 ms or more inside;"
echo "off-length: none inside, but not 100 ms within 2 ms); CPU (user+sys) and voluntary context switches,"
echo "medians over the runs, sweep beside aplay (paplay through PulseAudio's own library) playing the run"
echo "pre-rendered, through the same route; the lag"
echo "from print to sound over rows 2 to 100, median of the runs' medians (where the recording keeps the"
echo "monotonic clock's time) and the largest spread; the shortest silence heard. Run by $(id -un)."
echo
printf '| %-20s | %4s | %-22s | %-22s | %9s | %9s | %-10s | %6s | %6s | %-10s | %11s | %9s | %9s |\n' \
    route runs "sweep: whole/broken/lost" "aplay: whole/broken/lost" "CPU sweep" "CPU aplay" "CPU ratio" \
    "switches sweep" "switches aplay" "switch ratio" "lag median" "lag spread" "shortest silence"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
cat "$scratch/table"
if [[ -f $scratch/other-table ]]; then
    echo
    echo "Through PipeWire's own library, sweep beside two more plain players: aplay at the lag sweep keeps (periods"
    echo "of 1024 frames, the graph's default cycle, two of them: aplay -D pipewire --period-size=1024"
    echo "--buffer-size=2048), so that the graph runs at that cycle for both; and PipeWire's own pw-play at its"
    echo "defaults. Medians over the runs."
    echo
    printf '| %-20s | %-28s | %4s | %-22s | %9s | %9s | %-10s | %6s | %6s | %-10s |\n' \
        route player runs "its tones: whole/broken/lost" "CPU sweep" "CPU player" "CPU ratio" "switches sweep" "switches player" "switch ratio"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
    cat "$scratch/other-table"
fi
