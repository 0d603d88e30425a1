#!/usr/bin/env bash
# Installs the Debian packages that kestrun builds and tests with, and configures and builds one
# build tree. Progress goes to standard error, so that standard output stays the program's own.
#   scripts/setup.sh <build-dir> <cmake-option>...
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config
          libboost1.74-dev libboost-system1.74-dev libboost-program-options1.74-dev
          libboost-locale1.74-dev libboost-date-time1.74-dev
          libssl-dev openssl libspdlog-dev libfmt-dev rapidjson-dev libgtest-dev libgmock-dev
          bsdutils util-linux
          dpkg-dev file mandoc bash-completion python3)

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/install-packages.sh" "${packages[@]}"

build="$1"
shift
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$top" -B "$build" -G Ninja "$@" >&2
fi
cmake --build "$build" >&2
