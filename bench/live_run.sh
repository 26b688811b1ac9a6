#!/usr/bin/env bash
# Prints what sweep costs, and the rhythm it keeps, on each way ALSA's "default" device may take
# (tests/sound_server.sh starts each, private, at its defaults, and records it as the live tests
# do): per route, over 3 runs, on the tones of rows 2 to 100 (the first opens the device, and a
# server may take it late): the printed row (from one row's print to the next, as read from a
# pipe), how far each heard row (from one tone's start to the next) is from its printed row, the
# lag from print to sound and how far it wanders (where the recording has no clock of its own,
# only how far it wanders), the silence heard between tones, tones and dropouts; CPU time beside
# the sweep a user would otherwise script through the same route (100 runs of aplay with a 100 ms
# tone, each followed by a 100 ms pause); peak memory. Then, on the sound servers, how soon a
# tone is heard again after the server comes back from a pause or a restart; and a table of
# every route's rhythm. Builds in Release first; the PulseAudio routes need build/pulseaudio
# (./build.sh test makes it). Not a test: it prints figures.
#
#   bench/live_run.sh [ROUTE...]
#
#   pipewire-alsa pipewire-pulse pulseaudio tunnel jack card
#                                                        the routes, at their defaults
#   pipewire-alsa/short-cycle pipewire-pulse/short-cycle beside another client holding a
#                                                        128-frame cycle, as a browser in a call
#   jack/256                                             JACK running a 256-frame period
#   card/odd card/short card/smooth card/far             the emulated card with an odd period
#                                                        (940 frames at 44.1 kHz), a two-period
#                                                        buffer, a smooth position at 96 kHz, a
#                                                        150 ms output path beyond its position
# With no ROUTE, all of them. RUNS (default 3) sets how many runs each route has.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in /usr/bin/time aplay pw-record parec python3; do
    command -v "$tool" >/dev/null || {
        echo "needs $tool (Debian packages: time, alsa-utils, pipewire-bin, pulseaudio-utils, python3)" >&2
        exit 1
    }
done
cmake -S . -B build/bench-live -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench-live -j "$(nproc)" \
    --target sweep tone_probe recording_summary line_times jack_recorder sweep_card >/dev/null
bin=$PWD/build/bench-live
export PULSEAUDIO_ROOT=$PWD/build/pulseaudio SWEEP_CARD=$bin/tests/libasound_module_pcm_sweep_card.so
export JACK_RECORDER=$bin/tests/jack_recorder
routes=("$@")
[[ ${#routes[@]} -gt 0 ]] || routes=(pipewire-alsa pipewire-alsa/short-cycle pipewire-pulse pipewire-pulse/short-cycle
                                     pulseaudio tunnel jack jack/256 card card/odd card/short card/smooth card/far)

scratch=$(mktemp -d)
server=$scratch/server
cleanup() { tests/sound_server.sh stop "$server" >/dev/null 2>&1 || true; rm -rf "$scratch"; }
trap cleanup EXIT

# The same tone with aplay, as a shell script would sound it.
python3 - "$scratch/tone.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(48000)
    out.writeframes(b"".join(struct.pack("<h", int(9830 * math.sin(2 * math.pi * 440 * n / 48000))) for n in range(4800)))
PY

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Starts recording the route started in $server into $1 in the background (its pid in
# $recorder), once sound arrives; the card records what it plays itself.
record() {
    recorder=
    [[ $route == card ]] && return
    tests/sound_server.sh record "$server" "$1" 2>/dev/null &
    recorder=$!
    for _ in $(seq 200); do [[ $(stat -c %s "$1" 2>/dev/null || echo 0) -gt 20000 ]] && return; sleep 0.05; done
}

stop_recording() {
    sleep 0.5
    [[ -n $recorder ]] || return 0
    kill -INT "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
}

# Runs a command, printing its wall, user and system time and peak memory into $1, the peak of
# that memory which is shared (JACK's client library maps the server's) into $1.shared, and the
# time each line of its output arrived into $1.printed.
measured() {
    local out=$1 shared=0 now
    shift
    rm -f "$out.pipe"
    mkfifo "$out.pipe"
    "$bin/tests/line_times" < "$out.pipe" > "$out.printed" &
    local stamper=$!
    /usr/bin/time -f '%e %U %S %M' -o "$out" "$@" > "$out.pipe" &
    local timer=$!
    sleep 0.05
    local pid
    pid=$(pgrep -P "$timer" | head -1 || true)
    while kill -0 "$timer" 2>/dev/null; do
        now=$(awk '/^RssShmem/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
        [[ ${now:-0} -gt $shared ]] && shared=$now
        sleep 0.2
    done
    wait "$timer"
    wait "$stamper"
    rm -f "$out.pipe"
    echo "$shared" > "$out.shared"
}

bench_route() { # route with its variant, as named on the command line
    local named=$1 route=${1%%/*} variant=${1#*/}
    [[ $variant == "$named" ]] && variant=
    local env=() format=
    case $named in
        jack/*) env=(JACK_PERIOD="$variant") ;;
        card) env=(CARD='rate 48000 period 1024 periods 4 position "stepped"') ;;
        card/odd) env=(CARD='rate 44100 period 940 periods 4 position "stepped"') ;;
        card/short) env=(CARD='rate 48000 period 1024 periods 2 position "stepped"') ;;
        card/smooth) env=(CARD='rate 96000 period 1024 periods 4 position "smooth"') ;;
        card/far) env=(CARD='rate 48000 period 1024 periods 4 position "stepped" output_delay_ms 150') ;;
    esac
    [[ $route == pulseaudio || $route == tunnel || $route == jack ]] && format=--raw
    [[ $route == card ]] && format=--card
    rm -rf "$server" "$scratch"/run* "$scratch"/time* "$scratch"/summary* "$scratch"/pause "$scratch"/restart
    (
        local client # a server that did not start ends the route here, not in silent runs
        client=$(env "${env[@]}" tests/sound_server.sh start "$server" "$route")
        set -a
        eval "$client"
        set +a
        local neighbour=
        if [[ $variant == short-cycle ]]; then
            pw-record --target sweep-sink --latency 128 --rate 48000 --channels 1 --format s16 "$scratch/neighbour.wav" 2>/dev/null &
            neighbour=$!
        fi
        for run in $(seq "${RUNS:-3}"); do
            local recording=$scratch/run$run
            [[ $route == card ]] && recording=$server/card && rm -f "$recording"
            record "$recording"
            measured "$scratch/time$run" "$bin/sweep"
            stop_recording
            "$bin/tests/recording_summary" $format "$recording" "$scratch/time$run.printed" \
                > "$scratch/summary$run" || true
        done
        # The scripted sweep: 100 runs of aplay, each followed by the pause.
        record "$scratch/aplay.rec"
        /usr/bin/time -f '%e %U %S %M' -o "$scratch/aplay" \
            bash -c 'for i in $(seq 100); do aplay -q "$0"; sleep 0.1; done' "$scratch/tone.wav"
        stop_recording
        [[ -z $neighbour ]] || { kill -INT "$neighbour"; wait "$neighbour" || true; }
        [[ -z $variant && $route != card ]] && recovery "$route"
        true
    )
    tests/sound_server.sh stop "$server"
    report "$named"
}

# How soon a tone is heard again after the server is taken away 2 s into 40 rows and comes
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
        "tunnel": "pulseaudio", "jack": "jackd"}[route]
rows = subprocess.Popen([probe, "--pause=100"] + ["%d:100" % (440 + 10 * i) for i in range(40)],
                        stdout=subprocess.PIPE, text=True)
time.sleep(2)
if way == "pause":
    pid = int(open(f"{server}/{name}.pid").read())
    os.kill(pid, signal.SIGSTOP)
    time.sleep(2)
    os.kill(pid, signal.SIGCONT)
else:
    subprocess.run(["tests/sound_server.sh", "stop", server], check=True)
    time.sleep(1)
    subprocess.run(["tests/sound_server.sh", "start", server, route], check=True, stdout=subprocess.DEVNULL)
back = time.monotonic() * 1000
if way == "restart":  # the recorder ended with its server: record the new one
    recorder = subprocess.Popen(["tests/sound_server.sh", "record", server, record_again], stderr=subprocess.DEVNULL)
out, _ = rows.communicate()
if way == "restart":
    recorder.send_signal(signal.SIGINT)
    recorder.wait()
# A row's tone is heard from when its Beep returned, less the tone's 100 ms.
heard = [float(start) + float(took) - 100 for start, took, ok in (line.split() for line in out.splitlines())
         if ok == "1" and float(start) >= back]
print("%.0f" % (heard[0] - back) if heard else "never")
PY
            kill -INT "$recorder" 2>/dev/null || true
            wait "$recorder" 2>/dev/null || true
        done
    done
}

report() {
    field() { awk -v f="$1" '{ for (i = 1; i < NF; ++i) if ($i == f) print $(i + 1) }' "$scratch"/summary*; }
    # A figure with two decimals and its unit, or "-" where no run gave one (a run whose tones
    # did not match its rows has no rhythm).
    figure() { local value; value=$(cat); [[ -n $value ]] && printf '%.2f%s' "$value" "${1:+ $1}" || echo -; }
    local cpu aplay_cpu lag lagkind=relative
    cpu=$(cat "$scratch"/time*[0-9] | awk '{ print $2 + $3 }' | median)
    aplay_cpu=$(awk '{ print $2 + $3 }' "$scratch/aplay")
    [[ $(field absolute | head -1) == 1 ]] && lagkind=absolute
    echo
    printf '| %-40s | %18s |\n' "$1 (${RUNS:-3} runs; rows 2 to 100)" "figure" "---" "---"
    printf '| %-40s | %18s |\n' "tones heard in each run" "$(field tones | paste -sd/)"
    printf '| %-40s | %18s |\n' "dropouts in each run" "$(field dropouts | paste -sd/)"
    printf '| %-40s | %18s |\n' "printed row, median" "$(field printed | median | figure ms)"
    printf '| %-40s | %18s |\n' "heard row less printed, 95th percentile" "$(field off95 | median | figure ms)"
    printf '| %-40s | %18s |\n' "heard row less printed, largest" "$(field offmax | sort -g | tail -1 | figure ms)"
    if [[ $lagkind == absolute ]]; then
        lag=$(field lag | median | figure ms)
    else
        lag="(no clock)"
    fi
    printf '| %-40s | %18s |\n' "lag from print to sound, median" "$lag"
    printf '| %-40s | %18s |\n' "lag, largest less smallest" "$(field lagspread | sort -g | tail -1 | figure ms)"
    printf '| %-40s | %15.1f ms |\n' "heard row, median" "$(field row | median)"
    printf '| %-40s | %15.1f ms |\n' "heard silence, median" "$(field silence | median)"
    printf '| %-40s | %15.1f ms |\n' "heard silence, shortest" "$(field pause | sort -g | head -1)"
    printf '| %-40s | %16.2f s |\n' "whole run, wall" "$(cat "$scratch"/time*[0-9] | awk '{ print $1 }' | median)"
    printf '| %-40s | %16.2f s |\n' "CPU time (user+sys)" "$cpu"
    printf '| %-40s | %16.2f s |\n' "aplay sweep, CPU" "$aplay_cpu"
    printf '| %-40s | %18s |\n' "CPU, sweep : aplay sweep" "$(awk -v a="$cpu" -v b="$aplay_cpu" 'BEGIN { printf "1 : %.1f", b / a }')"
    printf '| %-40s | %15.1f MB |\n' "peak RSS" "$(cat "$scratch"/time*[0-9] | awk '{ print $4 / 1024 }' | median)"
    printf '| %-40s | %15.1f MB |\n' "of which shared memory" "$(cat "$scratch"/time*[0-9].shared | awk '{ print $1 / 1024 }' | median)"
    if [[ -f $scratch/pause ]]; then
        printf '| %-40s | %15s ms |\n' "heard again after a pause" "$(median < "$scratch/pause")"
        printf '| %-40s | %15s ms |\n' "heard again after a restart" "$(median < "$scratch/restart")"
    fi
    # A line of the table of every route.
    printf '| %-26s | %-11s | %-8s | %11s | %7s / %8s | %14s | %11s | %5.1f / %5.1f ms | %-9s | %7.1f MB |\n' \
        "$1" "$(field tones | paste -sd/)" "$(field dropouts | paste -sd/)" "$(field printed | median | figure ms)" \
        "$(field off95 | median | figure)" "$(field offmax | sort -g | tail -1 | figure ms)" "$lag" \
        "$(field lagspread | sort -g | tail -1 | figure ms)" \
        "$(field silence | median)" "$(field pause | sort -g | head -1)" \
        "$(awk -v a="$cpu" -v b="$aplay_cpu" 'BEGIN { printf "1 : %.1f", b / a }')" \
        "$(cat "$scratch"/time*[0-9] | awk '{ print $4 / 1024 }' | median)" >> "$scratch/table"
}

for named in "${routes[@]}"; do
    bench_route "$named"
done

echo
echo "Every route, on the tones of rows 2 to 100 (${RUNS:-3} runs; a heard row less its printed row in absolute value):"
echo
printf '| %-26s | %-11s | %-8s | %11s | %16s | %14s | %11s | %16s | %-9s | %10s |\n' \
    route tones dropouts "printed row" "off: 95%, most" "lag, median" "lag spread" "silence, median, least" \
    "CPU ratio" "peak RSS"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
cat "$scratch/table"
