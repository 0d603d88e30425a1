#!/usr/bin/env bash
# Builds kestrun and its tests with AddressSanitizer and UndefinedBehaviorSanitizer, then runs every test.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$top/scripts/setup.sh" "$top/build/test" -DCMAKE_BUILD_TYPE=Debug -DKESTRUN_SANITIZE=ON -DKESTRUN_TESTS=ON
cd "$top/build/test"
ctest --output-on-failure -j2 "$@"
