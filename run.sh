#!/usr/bin/env bash
# Builds kestrun (release) and runs it with the given options.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$top/scripts/setup.sh" "$top/build/release" -DCMAKE_BUILD_TYPE=Release
exec "$top/build/release/kestrun" "$@"
