#!/usr/bin/env bash
# A/B of two kestrun binaries on bench/tcp.sh: the same benchmark for binary A and binary B in turn, one round
# each time (A, B, A, B, ...), PAIRS times, so that a change in the machine's background load touches both alike.
# It prints, for every kestrun row of tcp.sh's tables (kestrun, and the variants that RECEIVERS names), the median
# msg/s and CPU per message of each binary over its rounds with their spreads (min-max), and the ratios B/A of the
# medians; for kestrun's new connections, the same with conn/s.
#
#   bench/tcp_ab.sh A_BINARY B_BINARY
#
# Settings (environment): PAIRS (3), and those of tcp.sh, which it passes on (RECEIVERS, COUNT, CONNS, FRAMINGS,
# CONN_SECONDS, ...), but for REPEATS (1 per run here) and SKIP_KESTRUN_BUILD (1: both binaries are measured as
# they are). Every run of tcp.sh is kept in a temporary folder, printed at the end.
set -euo pipefail

(($# == 2)) || {
    echo "usage: $0 A_BINARY B_BINARY" >&2
    exit 2
}
a=$1
b=$2
for binary in "$a" "$b"; do
    [[ -x "$binary" ]] || {
        echo "$0: $binary is not an executable" >&2
        exit 2
    }
done
PAIRS=${PAIRS:-3}
here=$(dirname "${BASH_SOURCE[0]}")
runs=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-tcp-ab.XXXXXX")

echo "A: $a" >&2
echo "B: $b" >&2
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for ((pair = 1; pair <= PAIRS; pair++)); do
    for side in A B; do
        binary=$a
        [[ "$side" == B ]] && binary=$b
        echo "pair $pair of $PAIRS: $side" >&2
        REPEATS=1 SKIP_KESTRUN_BUILD=1 KESTRUN=$binary "$here/tcp.sh" >"$runs/$side.$pair.out" 2>"$runs/$side.$pair.err"
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# Each run's rows: bulk "conns framing receiver received msg/s min-max CPU us/msg load", and in the table of new
# connections "kestrun completed failed received conn/s min-max CPU ms/conn open close load".
for side in A B; do
    for ((pair = 1; pair <= PAIRS; pair++)); do
        awk -v side="$side" '
            $3 ~ /^kestrun(-|$)/ && $1 ~ /^[0-9]+$/ && NF >= 9 { print side, $1 "/" $2 "/" $3, $5, $8 }
            $1 == "kestrun" && NF >= 11 && $2 ~ /^[0-9]+$/ { print side, "new-connections/kestrun", $5, $8 }
        ' "$runs/$side.$pair.out"
    done
done | awk -v pairs="$PAIRS" '
    function median(list, n,    sorted, i, j, t) {
        for (i = 1; i <= n; i++) sorted[i] = list[i]
        for (i = 2; i <= n; i++)
            for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
        return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
    }
    function spread(list, n,    i, lo, hi) {
        lo = hi = list[1]
        for (i = 2; i <= n; i++) { if (list[i] < lo) lo = list[i]; if (list[i] > hi) hi = list[i] }
        return lo "-" hi
    }
    {
        key = $2
        if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
        n = ++count[$1, key]
        rate[$1, key, n] = $3
        cost[$1, key, n] = $4
    }
    END {
        printf "%-30s %9s %21s %9s %21s %6s %9s %13s %9s %13s %6s\n", "test/receiver", "A rate", "A min-max", "B rate",
            "B min-max", "B/A", "A cost", "A min-max", "B cost", "B min-max", "B/A"
        for (k = 1; k <= keys; k++) {
            key = order[k]
            na = count["A", key]; nb = count["B", key]
            if (!na || !nb) continue
            for (i = 1; i <= na; i++) { ra[i] = rate["A", key, i]; ca[i] = cost["A", key, i] }
            for (i = 1; i <= nb; i++) { rb[i] = rate["B", key, i]; cb[i] = cost["B", key, i] }
            mra = median(ra, na); mrb = median(rb, nb); mca = median(ca, na); mcb = median(cb, nb)
            printf "%-30s %9.0f %21s %9.0f %21s %6.2f %9.3f %13s %9.3f %13s %6.2f\n", key, mra, spread(ra, na), mrb,
                spread(rb, nb), (mra > 0 ? mrb / mra : 0), mca, spread(ca, na), mcb, spread(cb, nb),
                (mca > 0 ? mcb / mca : 0)
            delete ra; delete rb; delete ca; delete cb
        }
        print "(rate: msg/s, or conn/s for new connections; cost: CPU us per message, or ms per connection;"
        print " medians of " pairs " round(s) per binary, the rounds of A and B in turn)"
    }'
echo "Runs kept in $runs" >&2
