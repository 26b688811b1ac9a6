#!/usr/bin/env bash
# Prints what sweep costs through a real sound server: a private PipeWire server with a null
# sink (tests/sound_server.sh), each figure the median of 3 runs, beside the per-tone cost of
# playing a 100 ms tone file with aplay through the same server.
# Builds in Release first. Not a test: it prints figures.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in /usr/bin/time aplay pw-record python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (Debian packages: time, alsa-utils, pipewire-bin, python3)" >&2; exit 1; }
done
cmake -S . -B build/bench-live -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench-live -j "$(nproc)" --target sweep tone_probe recording_summary >/dev/null
bin=build/bench-live

scratch=$(mktemp -d)
server=$scratch/server
cleanup() { tests/sound_server.sh stop "$server" >/dev/null 2>&1 || true; rm -rf "$scratch"; }
trap cleanup EXIT
set -a
eval "$(tests/sound_server.sh start "$server")"
set +a

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for run in 1 2 3; do
    pw-record --target sweep-sink --latency 2048 --rate 48000 --channels 1 --format s16 "$scratch/run$run.wav" &
    recorder=$!
    sleep 0.5
    /usr/bin/time -f '%e %U %S %M' -o "$scratch/time$run" "$bin/sweep" >/dev/null
    sleep 0.3
    kill -INT "$recorder"
    wait "$recorder" || true
    "$bin/tests/recording_summary" "$scratch/run$run.wav" > "$scratch/summary$run"
done
# Per Beep: 20 tones in a row through the real Beep.
"$bin/tests/tone_probe" --pause=100 $(for i in $(seq 20); do printf '%d:100 ' $((440 + 5 * i)); done) > "$scratch/beeps"

# The same tone with aplay, as a shell script would sound it.
python3 - "$scratch/tone.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(48000)
    out.writeframes(b"".join(struct.pack("<h", int(9830 * math.sin(2 * math.pi * 440 * n / 48000))) for n in range(4800)))
PY
for i in $(seq 10); do
    start=$(date +%s%N); aplay -q "$scratch/tone.wav"; echo "$(( ($(date +%s%N) - start) / 1000 ))"
done > "$scratch/aplay"

field() { awk -v f="$1" '{ for (i = 1; i < NF; ++i) if ($i == f) print $(i + 1) }' "$scratch"/summary*; }
printf '| %-28s | %12s |\n' "live run (median of 3)" "figure" "---" "---"
printf '| %-28s | %10.2f s |\n' "whole run, wall" "$(cat "$scratch"/time* | awk '{ print $1 }' | median)"
printf '| %-28s | %9.1f ms |\n' "row period" "$(field period | median)"
printf '| %-28s | %9.1f ms |\n' "Beep, per tone" "$(median < "$scratch/beeps")"
printf '| %-28s | %10.3f s |\n' "CPU time (user+sys)" "$(cat "$scratch"/time* | awk '{ print $2 + $3 }' | median)"
printf '| %-28s | %9.1f MB |\n' "peak RSS" "$(cat "$scratch"/time* | awk '{ print $4 / 1024 }' | median)"
printf '| %-28s | %12s |\n' "tones heard in each run" "$(field tones | paste -sd/)"
printf '| %-28s | %12s |\n' "dropouts in each run" "$(field dropouts | paste -sd/)"
printf '| %-28s | %9.1f ms |\n' "aplay of a 100 ms tone" "$(awk '{ print $1 / 1000 }' "$scratch/aplay" | median)"
printf '| %-28s | %10.2f s |\n' "a sweep built on aplay" "$(awk '{ print $1 / 1000 }' "$scratch/aplay" | median | awk '{ print 100 * ($1 + 100) / 1000 }')"
