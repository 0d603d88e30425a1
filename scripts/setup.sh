#!/usr/bin/env bash
# Installs the Debian packages that kestrun builds and tests with, and configures and builds one
# build tree. Progress goes to standard error, so that standard output stays the program's own.
#   scripts/setup.sh <build-dir> <cmake-option>...
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config
          libboost1.74-dev libboost-system1.74-dev libboost-program-options1.74-dev
          libboost-locale1.74-dev libboost-date-time1.74-dev
          libssl-dev openssl libspdlog-dev libfmt-dev libgtest-dev libgmock-dev
          bsdutils util-linux)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
    if ((EUID != 0)); then
        echo "kestrun needs Debian packages that are not installed. Run as root:" >&2
        echo "apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}..." >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq "${missing[@]}" >&2
fi

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$1"
shift
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$top" -B "$build" -G Ninja "$@" >&2
fi
cmake --build "$build" >&2
