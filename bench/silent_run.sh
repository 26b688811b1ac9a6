#!/usr/bin/env bash
# Prints what one run of sweep costs with no sound device: wall time, CPU time, peak memory.
# Two cases: ALSA's default device is a sound card that is not there, and it is a sound
# server (PipeWire's ALSA plugin, when installed) that is not running.
# Builds in Release first. Not a test: it prints figures.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package: time)" >&2; exit 1; }
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/card" "$scratch/server"
echo 'pcm.!default { type hw card 31 }' > "$scratch/card/.asoundrc"
[[ -f /usr/share/alsa/alsa.conf.d/50-pipewire.conf ]] && echo 'pcm.!default { type pipewire }' > "$scratch/server/.asoundrc"

printf '%-34s %10s %10s %10s\n' "no sound device:" "wall" "CPU" "peak RSS"
for case in card server; do
    [[ $case == server && ! -f $scratch/server/.asoundrc ]] && continue
    # An empty runtime folder: no sound server can be reached from it.
    env -u PIPEWIRE_REMOTE -u PULSE_SERVER -u DBUS_SESSION_BUS_ADDRESS \
        HOME="$scratch/$case" XDG_RUNTIME_DIR="$scratch/$case" \
        /usr/bin/time -f '%e %U %S %M' -o "$scratch/time" build/bench/sweep >/dev/null
    label=$([[ $case == card ]] && echo "missing sound card" || echo "sound server not running")
    awk -v label="$label" '{ printf "  %-32s %8.2f s %8.2f s %7.1f MB\n", label, $1, $2 + $3, $4 / 1024 }' "$scratch/time"
done
