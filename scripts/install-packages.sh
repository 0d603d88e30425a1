#!/usr/bin/env bash
# Installs the given Debian packages that are not installed yet. Without root it prints the
# apt-get line to run and fails. Progress goes to standard error.
#   scripts/install-packages.sh <package>...
set -euo pipefail

missing=()
for package in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
((${#missing[@]})) || exit 0

if ((EUID != 0)); then
    echo "kestrun needs Debian packages that are not installed. Run as root:" >&2
    echo "apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "Installing ${missing[*]}..." >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >&2
apt-get install -y -qq "${missing[@]}" >&2
