#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) in build/fuzz and runs each of them for the
# given number of seconds, starting from its committed seeds in fuzz/corpus/<target>/. Inputs found on
# the way go to a scratch corpus under build/fuzz/corpus, never into the repository. Exits
# non-zero when a target fails; its log (with the stack) and the failing input stay in build/fuzz.
#   fuzz/run.sh <seconds>
set -euo pipefail

if (($# != 1)) || ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 <seconds>" >&2
    exit 2
fi
seconds=$1

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build/fuzz"
targets=(StreamSplitterFuzz DataFilesFuzz MessagePrinterFuzz JsonPrinterFuzz CommandLineFuzz SyslogHeaderFuzz
         DisplayFilterFuzz)

"$top/scripts/install-packages.sh" clang libclang-rt-14-dev cmake ninja-build pkg-config \
    libboost1.74-dev libboost-system1.74-dev libboost-program-options1.74-dev \
    libboost-locale1.74-dev libboost-date-time1.74-dev libssl-dev libspdlog-dev libfmt-dev rapidjson-dev libre2-dev

if [[ ! -f "$build/build.ninja" ]]; then
    nice -n 10 cmake -S "$top/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >&2
fi
nice -n 10 cmake --build "$build" -- -j1 >&2

# The list-file target writes every input to a file: on tmpfs that runs ten times as fast as on disk.
scratch_parent="$build"
[[ -d /dev/shm && -w /dev/shm ]] && scratch_parent=/dev/shm
scratch=$(mktemp -d "$scratch_parent/kestrun-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

failed=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    findings="$build/findings/$target"
    # The scratch corpus keeps what earlier runs found; the seeds are copied in again in case they changed.
    mkdir -p "$corpus" "$findings"
    cp "$top/fuzz/corpus/$target/"* "$corpus/"
    log="$build/$target.log"
    echo "Fuzzing $target for $seconds s..." >&2
    if nice -n 10 "$build/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=4096 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
        grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/  $target /" >&2 || true
    else
        echo "  $target FAILED; the end of $log:" >&2
        tail -n 40 "$log" >&2
        failed+=("$target")
    fi
done

if ((${#failed[@]})); then
    echo "Fuzz targets that failed: ${failed[*]} (inputs in $build/findings)" >&2
    exit 1
fi
echo "Every fuzz target ran $seconds s without a finding." >&2
