#!/usr/bin/env bash
# Builds kestrun and its tests with AddressSanitizer and UndefinedBehaviorSanitizer (or, given
# --tsan, with ThreadSanitizer), then runs every test. Every other argument goes to ctest.
#   ./test.sh [--tsan] [ctest-argument]...
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

build="$top/build/test"
sanitizer=(-DKESTRUN_SANITIZE=ON)
ctest_arguments=()
for argument in "$@"; do
    if [[ "$argument" == --tsan ]]; then
        build="$top/build/tsan"
        sanitizer=(-DKESTRUN_SANITIZER=thread)
    else
        ctest_arguments+=("$argument")
    fi
done

"$top/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Debug "${sanitizer[@]}" -DKESTRUN_TESTS=ON
cd "$build"
ctest --output-on-failure -j2 "${ctest_arguments[@]}"
