#!/usr/bin/env bash
# Sets up a Debian machine for sweep, builds it, and runs it or its tests.
#
#   ./build.sh run    install what is missing, build, run sweep
#   ./build.sh test   install what is missing, build, run every test, then again under
#                     AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")"

build_packages=(cmake g++ make pkg-config libasound2-dev)
test_packages=(googletest libgtest-dev pipewire pipewire-bin pipewire-alsa wireplumber dbus)

install_missing() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return
    local as_root=()
    [[ $(id -u) -eq 0 ]] || as_root=(sudo)
    echo "Installing ${missing[*]}"
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build() { # folder, extra cmake arguments...
    local folder=$1
    shift
    cmake -S . -B "$folder" "$@" >/dev/null
    cmake --build "$folder" -j "$(nproc)"
}

case ${1:-} in
    run)
        install_missing "${build_packages[@]}"
        build build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
        exec build/release/sweep
        ;;
    test)
        install_missing "${build_packages[@]}" "${test_packages[@]}"
        build build/debug -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWEEP_WARNINGS_AS_ERRORS=ON
        (cd build/debug && ctest -j 2 --output-on-failure)
        build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DSWEEP_WARNINGS_AS_ERRORS=ON -DSWEEP_SANITIZE=ON
        (cd build/sanitize && ctest -j 2 --output-on-failure)
        ;;
    *)
        echo "usage: ./build.sh run|test" >&2
        exit 2
        ;;
esac
