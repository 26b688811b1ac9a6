#!/usr/bin/env bash
# Sets up a Debian machine for sweep, builds it, and runs it or its tests.
#
#   ./build.sh run    install what is missing, build, run sweep
#   ./build.sh test   install what is missing, build, run every test, then again under
#                     AddressSanitizer and UndefinedBehaviorSanitizer, and the sound thread's
#                     tests under ThreadSanitizer
#   ./build.sh setup  only install what the tests need (as root, or with sudo), so that an
#                     ordinary user without sudo can run ./build.sh test
#   ./build.sh windows  cross-build sweep.exe with MinGW-w64 and check its rows under Wine
#   ./build.sh package  build the Debian package, check it with lintian, install it, run sweep
#                       from PATH, remove it
set -euo pipefail
cd "$(dirname "$0")"

build_packages=(cmake g++ make pkg-config libasound2-dev libpipewire-0.3-dev libjack-jackd2-dev libpulse-dev)
# The live tests' sound servers and ALSA's routes to them: PipeWire through its own ALSA plugin,
# PipeWire's PulseAudio server and PulseAudio through ALSA's pulse plugin (libasound2-plugins),
# recorded with pw-record and parec (pulseaudio-utils); and JACK (jackd2) through ALSA's jack
# plugin, also in libasound2-plugins, recorded by a client of the tests' own (libjack-jackd2-dev).
# jackd2 asks at installation whether to let the audio group have realtime scheduling; installed
# without questions, it does not, and the servers then run without it, unless the user has it
# otherwise (root; .ci/run answers yes and puts its user in the group).
test_packages=(googletest libgtest-dev pipewire pipewire-bin pipewire-alsa wireplumber dbus
               pipewire-pulse libasound2-plugins pulseaudio-utils jackd2)

as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "build.sh: installing needs root: run './build.sh setup' as root first" >&2
        exit 1
    fi
}

# What installing and building print goes to standard error, so that standard output is the
# program's own: ./build.sh run > trace.txt keeps the 100 rows alone.
install_missing() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return
    echo "Installing ${missing[*]}" >&2
    as_root apt-get update -qq >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Debian's pulseaudio package conflicts with pipewire-alsa, so the live tests run the daemon from
# the package unpacked into build/pulseaudio, with the libraries it needs installed. With
# "libraries", it only installs those (setup, run by root, leaves the build folder alone).
unpack_pulseaudio() {
    local root=build/pulseaudio
    [[ ${1:-} != libraries && -x $root/usr/bin/pulseaudio ]] && return
    local download
    download=$(mktemp -d)
    # apt-get download runs as the _apt user where it can; the folder must be theirs to write.
    chmod 777 "$download"
    if ! (cd "$download" && apt-get download -qq pulseaudio 2>/dev/null); then
        as_root apt-get update -qq
        (cd "$download" && apt-get download -qq pulseaudio)
    fi
    local deb=("$download"/pulseaudio_*.deb)
    local depends
    depends=$(dpkg-deb -f "${deb[0]}" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/ //g')
    # shellcheck disable=SC2086 # one package a word
    install_missing $depends
    if [[ ${1:-} != libraries ]]; then
        rm -rf "$root.new"
        mkdir -p build
        dpkg-deb -x "${deb[0]}" "$root.new"
        mv "$root.new" "$root"
    fi
    rm -rf "$download"
}

build() { # folder, extra cmake arguments...
    local folder=$1
    shift
    cmake -S . -B "$folder" "$@" >/dev/null
    cmake --build "$folder" -j "$(nproc)" >&2
}

run_tests() { # build folder, extra ctest arguments...
    # Most tests wait on the clock or on a sound server of their own, so several run at once: one
    # a core, and four at the least, as on two cores, where the live tests' allowances for a
    # loaded machine were measured (tests/CMakeLists.txt). The few that keep a core busy, or time
    # the sound against the machine's load, run alone (RUN_SERIAL) or take two places (PROCESSORS).
    local folder=$1
    shift
    local cores
    cores=$(nproc)
    (cd "$folder" && ctest -j $((cores > 4 ? cores : 4)) --output-on-failure --no-tests=error "$@")
}

check_rows() { # file, line-end before the newline: exactly 100 rows of spaces and one #
    local rows
    rows=$(grep -c -E "^ *#${2}\$" "$1" || true)
    if [[ $rows != 100 || $(wc -l < "$1") != 100 ]]; then
        echo "expected 100 rows of spaces and one #, got:" >&2
        cat -A "$1" | head -5 >&2
        return 1
    fi
}

case ${1:-} in
    run)
        install_missing "${build_packages[@]}"
        build build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
        exec build/release/sweep
        ;;
    setup)
        install_missing "${build_packages[@]}" "${test_packages[@]}"
        unpack_pulseaudio libraries
        ;;
    test)
        install_missing "${build_packages[@]}" "${test_packages[@]}"
        unpack_pulseaudio
        build build/debug -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWEEP_WARNINGS_AS_ERRORS=ON
        run_tests build/debug
        build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DSWEEP_WARNINGS_AS_ERRORS=ON -DSWEEP_SANITIZE=ON
        run_tests build/sanitize
        # ThreadSanitizer sees only what is built with it, not the sound libraries' own threads,
        # so it checks the sound thread's hand-over with Beep through the tests' double, and the
        # hand-over with a server's callback on a simulated server.
        cmake -S . -B build/thread -DCMAKE_BUILD_TYPE=Debug -DSWEEP_WARNINGS_AS_ERRORS=ON \
            -DSWEEP_SANITIZE=thread >/dev/null
        cmake --build build/thread -j "$(nproc)" --target linux_unit_tests
        run_tests build/thread -R '^(SoundThread|Rates/ToneSamples|ToneSamples|CycleStream|Servers/CycleStream)'
        ;;
    windows)
        install_missing g++-mingw-w64-x86-64 wine64 cmake make
        build build/windows --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
            -DSWEEP_WARNINGS_AS_ERRORS=ON
        scratch=$(mktemp -d)
        trap 'rm -rf "$scratch"' EXIT
        # Wine's Beep returns at once without a tone, so only the rows are checked.
        WINEDEBUG=-all WINEPREFIX="$scratch/prefix" /usr/lib/wine/wine64 build/windows/sweep.exe \
            >"$scratch/rows" 2>/dev/null
        check_rows "$scratch/rows" $'\r' && echo "sweep.exe under Wine: 100 rows, exit status 0"
        ;;
    package)
        install_missing "${build_packages[@]}" lintian
        build build/package -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
        (cd build/package && cpack -G DEB >/dev/null)
        deb=$(ls "$PWD"/build/package/sweep_*.deb)
        # Debian's own checks of a package: any error or warning fails the build.
        lintian --fail-on error,warning "$deb"
        echo "lintian: no error or warning"
        dpkg-deb --info "$deb" | grep -E 'Depends|Package|Version'
        dpkg-deb --contents "$deb" | awk '{ print $6 }'
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
        scratch=$(mktemp -d)
        trap 'rm -rf "$scratch"' EXIT
        (cd "$scratch" && env -u DBUS_SESSION_BUS_ADDRESS HOME="$scratch" XDG_RUNTIME_DIR="$scratch" sweep >rows)
        check_rows "$scratch/rows" '' && echo "sweep from the package: 100 rows, exit status 0"
        man -w sweep >/dev/null
        as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq sweep >/dev/null
        ! command -v sweep >/dev/null
        echo "package installed, run and removed"
        ;;
    *)
        echo "usage: ./build.sh run|test|setup|windows|package" >&2
        exit 2
        ;;
esac
