#!/usr/bin/env bash
# The CPU that --match costs per message for large watch lists: bench/match_cost.cpp, built against kestrun's
# own command line and display filter (release) in build/release, run on one thread without the network.
#
#   bench/match.sh [WORDS...]    (default: 100 1000 3000 words)
#
# Settings (environment): ROUNDS (10: passes over the varied texts once RE2's cache is filled),
# SKIP_KESTRUN_BUILD (1: build only the bench program in the release tree as it is).
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

build_kestrun
if [[ ! -f "$top/build/release/build.ninja" ]]; then
    say "No release build tree in $top/build/release."
    exit 1
fi
say "Building match_cost (release) in $top/build/release"
cmake --build "$top/build/release" --target match_cost >&2
"$top/build/release/match_cost" "$@"
