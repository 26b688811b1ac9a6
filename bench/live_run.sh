#!/usr/bin/env bash
# Prints what sweep costs, and the rhythm it keeps, on each way ALSA's "default" device may take
# (tests/sound_server.sh starts each, private, at its defaults): per route, the median of 3 runs
# recorded as the live tests record them; the median row (from one tone's start to the next)
# and the silence heard between tones, median and shortest; CPU time beside the sweep a user
# would otherwise script through the same route (100 runs of aplay with a 100 ms tone, each
# followed by a 100 ms pause); peak memory. Then, on the sound servers, how soon a tone is heard
# again after the server comes back from a pause or a restart. Builds in Release first; the
# PulseAudio route needs build/pulseaudio (./build.sh test makes it). Not a test: it prints
# figures.
#
#   bench/live_run.sh [ROUTE...]
#
#   pipewire-alsa pipewire-pulse pulseaudio jack card    the routes, at their defaults
#   pipewire-alsa/short-cycle pipewire-pulse/short-cycle beside another client holding a
#                                                        128-frame cycle, as a browser in a call
#   jack/256                                             JACK running a 256-frame period
#   card/odd card/short card/smooth                      the emulated card with an odd period
#                                                        (940 frames at 44.1 kHz), a two-period
#                                                        buffer, a smooth position at 96 kHz
# With no ROUTE, all of them. RUNS (default 3) sets how many runs make each median.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in /usr/bin/time aplay pw-record parec python3; do
    command -v "$tool" >/dev/null || {
        echo "needs $tool (Debian packages: time, alsa-utils, pipewire-bin, pulseaudio-utils, python3)" >&2
        exit 1
    }
done
cmake -S . -B build/bench-live -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench-live -j "$(nproc)" --target sweep tone_probe recording_summary jack_recorder sweep_card >/dev/null
bin=$PWD/build/bench-live
export PULSEAUDIO_ROOT=$PWD/build/pulseaudio SWEEP_CARD=$bin/tests/libasound_module_pcm_sweep_card.so
routes=("$@")
[[ ${#routes[@]} -gt 0 ]] || routes=(pipewire-alsa pipewire-alsa/short-cycle pipewire-pulse pipewire-pulse/short-cycle
                                     pulseaudio jack jack/256 card card/odd card/short card/smooth)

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

# The command that records route $1 into $2 until interrupted, as the live tests do; none for
# the card, which records what it plays itself.
recorder_command() {
    case $1 in
        pulseaudio) echo "exec parec --device=sweep-sink.monitor --rate=48000 --channels=1 --format=s16le --raw --latency-msec=10 > '$2'" ;;
        jack) echo "exec '$bin/tests/jack_recorder' '$2'" ;;
        card) echo "exec sleep infinity" ;;
        *) echo "exec pw-record --target sweep-sink --latency 2048 --rate 48000 --channels 1 --format s16 '$2'" ;;
    esac
}

# Starts recording route $1 into $2 in the background (its pid in $recorder), once sound arrives.
record() {
    eval "$(recorder_command "$1" "$2")" 2>/dev/null &
    recorder=$!
    [[ $1 == card ]] && return
    for _ in $(seq 200); do [[ $(stat -c %s "$2" 2>/dev/null || echo 0) -gt 20000 ]] && return; sleep 0.05; done
}

stop_recording() { sleep 0.5; kill -INT "$recorder" 2>/dev/null || true; wait "$recorder" 2>/dev/null || true; }

# Runs a command, printing its wall, user and system time and peak memory into $1, and the
# peak of that memory which is shared (JACK's client library maps the server's) into $1.shared.
measured() {
    local out=$1 shared=0 now
    shift
    /usr/bin/time -f '%e %U %S %M' -o "$out" "$@" >/dev/null &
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
    echo "$shared" > "$out.shared"
}

bench_route() { # route with its variant, as named on the command line
    local named=$1 route=${1%%/*} variant=${1#*/}
    [[ $variant == "$named" ]] && variant=
    local env=() kind=$route format=
    case $named in
        jack/*) env=(JACK_PERIOD="$variant") ;;
        card) env=(CARD='rate 48000 period 1024 periods 4 position "stepped"') ;;
        card/odd) env=(CARD='rate 44100 period 940 periods 4 position "stepped"') ;;
        card/short) env=(CARD='rate 48000 period 1024 periods 2 position "stepped"') ;;
        card/smooth) env=(CARD='rate 96000 period 1024 periods 4 position "smooth"') ;;
    esac
    [[ $route == pulseaudio || $route == jack ]] && format=--raw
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
            record "$kind" "$recording"
            measured "$scratch/time$run" "$bin/sweep"
            stop_recording
            "$bin/tests/recording_summary" $format "$recording" > "$scratch/summary$run" || true
        done
        # The scripted sweep: 100 runs of aplay, each followed by the pause.
        record "$kind" "$scratch/aplay.rec"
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
            record "$route" "$scratch/return.raw"
            python3 - "$way" "$route" "$server" "$bin/tests/tone_probe" \
                "$(recorder_command "$route" "$scratch/return-again.raw")" <<'PY' >> "$scratch/$way" || true
import os, signal, subprocess, sys, time
way, route, server, probe, record_again = sys.argv[1:]
name = {"pipewire-alsa": "pipewire", "pipewire-pulse": "pipewire-pulse", "pulseaudio": "pulseaudio", "jack": "jackd"}[route]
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
    recorder = subprocess.Popen(["bash", "-c", record_again], stderr=subprocess.DEVNULL)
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
    local cpu aplay_cpu
    cpu=$(cat "$scratch"/time*[0-9] | awk '{ print $2 + $3 }' | median)
    aplay_cpu=$(awk '{ print $2 + $3 }' "$scratch/aplay")
    echo
    printf '| %-30s | %14s |\n' "$1 (median of ${RUNS:-3})" "figure" "---" "---"
    printf '| %-30s | %14s |\n' "tones heard in each run" "$(field tones | paste -sd/)"
    printf '| %-30s | %14s |\n' "dropouts in each run" "$(field dropouts | paste -sd/)"
    printf '| %-30s | %11.1f ms |\n' "row, median" "$(field row | median)"
    printf '| %-30s | %11.1f ms |\n' "heard silence, median" "$(field silence | median)"
    printf '| %-30s | %11.1f ms |\n' "heard silence, shortest" "$(field pause | sort -g | head -1)"
    printf '| %-30s | %12.2f s |\n' "whole run, wall" "$(cat "$scratch"/time*[0-9] | awk '{ print $1 }' | median)"
    printf '| %-30s | %12.2f s |\n' "CPU time (user+sys)" "$cpu"
    printf '| %-30s | %12.2f s |\n' "aplay sweep, CPU" "$aplay_cpu"
    printf '| %-30s | %14s |\n' "CPU, sweep : aplay sweep" "$(awk -v a="$cpu" -v b="$aplay_cpu" 'BEGIN { printf "1 : %.1f", b / a }')"
    printf '| %-30s | %11.1f MB |\n' "peak RSS" "$(cat "$scratch"/time*[0-9] | awk '{ print $4 / 1024 }' | median)"
    printf '| %-30s | %11.1f MB |\n' "of which shared memory" "$(cat "$scratch"/time*[0-9].shared | awk '{ print $1 / 1024 }' | median)"
    if [[ -f $scratch/pause ]]; then
        printf '| %-30s | %11s ms |\n' "heard again after a pause" "$(median < "$scratch/pause")"
        printf '| %-30s | %11s ms |\n' "heard again after a restart" "$(median < "$scratch/restart")"
    fi
}

for named in "${routes[@]}"; do
    bench_route "$named"
done
