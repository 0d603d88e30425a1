#!/usr/bin/env bash
# Installs the Debian packages that kestrun builds and tests with, and configures and builds one
# build tree. Progress goes to standard error, so that standard output stays the program's own.
#   scripts/setup.sh <build-dir> <cmake-option>...
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config
          libboost1.74-dev libboost-system1.74-dev libboost-program-options1.74-dev
          libboost-locale1.74-dev libboost-date-time1.74-dev
          libssl-dev openssl libspdlog-dev libfmt-dev rapidjson-dev libgtest-dev libgmock-dev
          libre2-dev libncurses-dev librdkafka-dev
          bsdutils util-linux
          dpkg-dev file mandoc bash-completion python3)

# A build with the tests (-DKESTRUN_TESTS=ON now or in the tree's cache) also needs rsyslog and its two TLS
# drivers: every interop test runs an rsyslogd of its own in the foreground. The system service is neither
# used nor stopped (where the package starts it, it binds no port the tests use). lintian checks the
# tree's Debian package. tmux runs the live view in a real terminal; haproxy balances a fleet of two
# kestrun with the PROXY protocol; promtool (package prometheus) checks the metrics' exposition text.
# Neither haproxy nor prometheus is started as a service: each test runs what it needs itself.
# systemd-analyze (package systemd) verifies the service unit and man (man-db) finds the manual page it
# names; logrotate rotates the files of a running kestrun with the package's configuration. None of them
# is run as a service either. kcat consumes what kestrun sends to the mock Kafka cluster of the tests
# (librdkafka's own, made by a test program: no broker is installed).
for argument in "${@:2}"; do
    [[ "$argument" =~ ^-DKESTRUN_TESTS(:BOOL)?=(ON|on|On|1|TRUE|true|YES|yes)$ ]] && tests_build=1
done
[[ -f "$1/CMakeCache.txt" ]] && grep -qx 'KESTRUN_TESTS:BOOL=ON' "$1/CMakeCache.txt" && tests_build=1
if [[ "${tests_build:-0}" == 1 ]]; then
    packages+=(rsyslog rsyslog-openssl rsyslog-gnutls lintian tmux haproxy prometheus systemd man-db logrotate kcat)
fi

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/install-packages.sh" "${packages[@]}"

build="$1"
shift
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$top" -B "$build" -G Ninja "$@" >&2
fi
cmake --build "$build" >&2
