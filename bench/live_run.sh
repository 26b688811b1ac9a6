#!/usr/bin/env bash
# Prints what sweep costs through a real sound server, on each route ALSA's "default" device may
# take to one (tests/sound_server.sh): a private server with a null sink, each figure the median
# of 3 runs. Beside it, in the same run through the same server, the sweep a user would
# otherwise script: 100 runs of aplay with a 100 ms tone, each followed by a 100 ms pause. Then
# how soon a tone is heard again after the server comes back from a pause or a restart.
# Builds in Release first; the PulseAudio route needs build/pulseaudio (./build.sh test makes
# it). Not a test: it prints figures.
#
#   bench/live_run.sh [ROUTE...]   pipewire-alsa pipewire-pulse pulseaudio (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in /usr/bin/time aplay pw-record parec python3; do
    command -v "$tool" >/dev/null || {
        echo "needs $tool (Debian packages: time, alsa-utils, pipewire-bin, pulseaudio-utils, python3)" >&2
        exit 1
    }
done
cmake -S . -B build/bench-live -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench-live -j "$(nproc)" --target sweep tone_probe recording_summary >/dev/null
bin=build/bench-live
export PULSEAUDIO_ROOT=$PWD/build/pulseaudio
routes=("$@")
[[ ${#routes[@]} -gt 0 ]] || routes=(pipewire-alsa pipewire-pulse pulseaudio)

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

# The command that records the null sink of route $1 into $2 until interrupted, as the live
# tests do.
recorder_command() {
    if [[ $1 == pulseaudio ]]; then
        echo "exec parec --device=sweep-sink.monitor --rate=48000 --channels=1 --format=s16le --raw --latency-msec=10 > '$2'"
    else
        echo "exec pw-record --target sweep-sink --latency 2048 --rate 48000 --channels 1 --format s16 '$2'"
    fi
}

record() { eval "$(recorder_command "$1" "$2")" 2>/dev/null; }

bench_route() {
    rm -rf "$server" "$scratch"/run* "$scratch"/time* "$scratch"/summary* "$scratch"/pause "$scratch"/restart
    (
        set -a
        eval "$(tests/sound_server.sh start "$server" "$route")"
        set +a
        for run in 1 2 3; do
            record "$route" "$scratch/run$run" &
            recorder=$!
            while [[ $(stat -c %s "$scratch/run$run" 2>/dev/null || echo 0) -lt 20000 ]]; do sleep 0.05; done
            /usr/bin/time -f '%e %U %S %M' -o "$scratch/time$run" "$bin/sweep" >/dev/null
            sleep 0.3
            kill -INT "$recorder"
            wait "$recorder" || true
            format=$([[ $route == pulseaudio ]] && echo --raw || true)
            "$bin/tests/recording_summary" $format "$scratch/run$run" > "$scratch/summary$run"
        done
        # Per Beep: 20 tones in a row through the real Beep, recorded as the runs are: a sink
        # with a listener renders as little ahead as the listener asks.
        record "$route" "$scratch/beeps.raw" &
        recorder=$!
        "$bin/tests/tone_probe" --pause=100 $(for i in $(seq 20); do printf '%d:100 ' $((440 + 5 * i)); done) \
            > "$scratch/beeps"
        kill -INT "$recorder"
        wait "$recorder" || true
        # The server taken away 2 s into 40 rows and back: frozen for 2 s, or stopped and a
        # fresh one started 1 s later; recorded as the runs are.
        for way in pause restart; do
            for run in 1 2 3; do
                record "$route" "$scratch/return.raw" &
                recorder=$!
                python3 - "$way" "$route" "$server" "$bin/tests/tone_probe" \
                    "$(recorder_command "$route" "$scratch/return-again.raw")" <<'PY' >> "$scratch/$way" || true
import os, signal, subprocess, sys, time
way, route, server, probe, record_again = sys.argv[1:]
name = {"pipewire-alsa": "pipewire", "pipewire-pulse": "pipewire-pulse", "pulseaudio": "pulseaudio"}[route]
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
                wait "$recorder" || true
            done
        done
        # The scripted sweep: 100 runs of aplay, each followed by the pause.
        /usr/bin/time -f '%e %U %S %M' -o "$scratch/aplay" \
            bash -c 'for i in $(seq 100); do aplay -q "$0"; sleep 0.1; done' "$scratch/tone.wav"
    )
    tests/sound_server.sh stop "$server"

    field() { awk -v f="$1" '{ for (i = 1; i < NF; ++i) if ($i == f) print $(i + 1) }' "$scratch"/summary*; }
    local cpu aplay_cpu
    cpu=$(cat "$scratch"/time* | awk '{ print $2 + $3 }' | median)
    aplay_cpu=$(awk '{ print $2 + $3 }' "$scratch/aplay")
    echo
    printf '| %-28s | %12s |\n' "$route (median of 3)" "figure" "---" "---"
    printf '| %-28s | %10.2f s |\n' "whole run, wall" "$(cat "$scratch"/time* | awk '{ print $1 }' | median)"
    printf '| %-28s | %9.1f ms |\n' "row period" "$(field period | median)"
    printf '| %-28s | %9.1f ms |\n' "Beep, per tone" "$(awk '{ print $2 }' "$scratch/beeps" | median)"
    printf '| %-28s | %10.2f s |\n' "CPU time (user+sys)" "$cpu"
    printf '| %-28s | %9.1f MB |\n' "peak RSS" "$(cat "$scratch"/time* | awk '{ print $4 / 1024 }' | median)"
    printf '| %-28s | %12s |\n' "tones heard in each run" "$(field tones | paste -sd/)"
    printf '| %-28s | %12s |\n' "dropouts in each run" "$(field dropouts | paste -sd/)"
    printf '| %-28s | %9s ms |\n' "heard again after a pause" "$(median < "$scratch/pause")"
    printf '| %-28s | %9s ms |\n' "heard again after a restart" "$(median < "$scratch/restart")"
    printf '| %-28s | %10.2f s |\n' "aplay sweep, wall" "$(awk '{ print $1 }' "$scratch/aplay")"
    printf '| %-28s | %10.2f s |\n' "aplay sweep, CPU" "$aplay_cpu"
    printf '| %-28s | %12s |\n' "CPU, sweep : aplay sweep" "$(awk -v a="$cpu" -v b="$aplay_cpu" 'BEGIN { printf "1 : %.1f", b / a }')"
}

for route in "${routes[@]}"; do
    bench_route
done
