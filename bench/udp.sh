#!/usr/bin/env bash
# UDP benchmark on loopback: kestrun against our minimal receiver (udp_baseline, the limit of the machine)
# and rsyslog (Debian's package, run in the foreground with its own configuration), one at a time.
#
#   bench/udp.sh
#
# It builds the two bench tools into build/bench, builds kestrun (release) into build/release, installs
# rsyslog when it is missing (root only), then runs REPEATS rounds of these tests, each test on kestrun, the
# baseline and rsyslog in turn:
#   - full speed: COUNT datagrams sent as fast as udp_load can;
#   - each rate of RATES: RATE_SECONDS worth of datagrams paced at that rate;
# and prints, from the median round, what each received, lost and spent in CPU time.
#
# RECEIVERS may also name kestrun-json: the same kestrun binary with --json (one line of JSON per message), run
# at full speed only; it adds its row to the full-speed table and the ratio of kestrun --json to kestrun's text
# output there.
#
# kestrun-rcvbuf8m, in RECEIVERS by default, is kestrun with --rcvbuf 8388608 (an 8 MiB socket receive buffer
# asked for instead of 1 MiB), run at full speed only, beside kestrun's row; its ratio to that row follows.
#
# Settings (environment): COUNT (1000000), SIZE (120 octets), RATES ("100000 200000 300000 400000"),
# RATE_SECONDS (2), REPEATS (3), RCVBUF (1048576: the receive buffer that the baseline and rsyslog ask for,
# the same as kestrun's default), IDLE_MS (500: output unchanged this long means the receiver has
# drained), RECEIVERS ("kestrun kestrun-rcvbuf8m baseline rsyslog"), SKIP_KESTRUN_BUILD (1: use the kestrun binary as it is),
# KEEP (1: keep the temporary folder with the outputs and the rsyslog configuration).
#
# The method (the same for every receiver) is described at the top of bench/bench_lib.sh. For UDP also:
#   - lost = sent - received;
#   - kernel drops = the drops counter of the receiver's socket in /proc/net/udp (datagrams that found the
#     receive buffer full); rb = the receive buffer the socket really has, from ss (the kernel doubles what
#     a program asks for, so a program that got what it asked for shows rb = 2 x asked).
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

RATES=${RATES:-"100000 200000 300000 400000"}
RATE_SECONDS=${RATE_SECONDS:-2}
RCVBUF=${RCVBUF:-1048576} # what the baseline and rsyslog ask for
RECEIVERS=${RECEIVERS:-"kestrun kestrun-rcvbuf8m baseline rsyslog"}
KESTRUN_RCVBUF=1048576 # what kestrun asks for by default (--rcvbuf)

packages=(g++)
[[ " $RECEIVERS " == *" rsyslog "* ]] && packages+=(rsyslog)
need_packages "${packages[@]}"
build_tools udp_load udp_baseline
kestrun_ok=0
wants_kestrun && build_kestrun
make_work udp

# The drops counter of the IPv4 UDP socket bound to 127.0.0.1:PORT; nothing when there is no such socket.
socket_drops() { local_socket udp "$1" | awk '{ print $NF }'; }

# Receive buffer in octets that the socket on PORT really has (ss's rb), or "?".
socket_rb() {
    local rb
    rb=$(ss -uamn "sport = :$1" 2>/dev/null | grep -o 'rb[0-9]*' | head -n 1 | cut -c3-) || true
    echo "${rb:-?}"
}

# ---------------------------------------------------------------- one measurement

# run_one RECEIVER COUNT RATE (0 = full speed) sets `result` to
# "sent received drain_s cpu_s kernel_drops rb send_rate status".
run_one() {
    local name=$1 count=$2 rate=$3 rb drops
    local args=(--count "$count" --timeout-s 120)
    result="0 0 0 0 ? ? 0 failed"
    load=()
    start_receiver "$name" udp || return 0
    if ((rate > 0)); then args+=(--rate "$rate"); fi
    rb=$(socket_rb "$r_port")
    run_load "$name" udp_load "${args[@]}"
    # Read before the receiver stops: the counter goes with its socket.
    drops=$(socket_drops "$r_port")
    stop_receiver "$name"
    result="${load[sent]:-0} $r_received ${load[drain_s]:-0} $r_cpu ${drops:-?} $rb ${load[send_rate]:-0} $r_status"
}

# ---------------------------------------------------------------- the runs

receivers=()
rate_receivers=() # those measured at the offered rates too: all but the kestrun variants
for name in $RECEIVERS; do
    available "$name" || continue
    receivers+=("$name")
    if [[ "$name" != kestrun-* ]]; then rate_receivers+=("$name"); fi
done
width=$(name_width "${receivers[@]}")

rmem_max=$(cat /proc/sys/net/core/rmem_max)
say ""
say "Machine: $(nproc) cores, net.core.rmem_max=$rmem_max, net.core.rmem_default=$(cat /proc/sys/net/core/rmem_default)," \
    "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
say "Receivers: ${receivers[*]}; $SIZE-octet datagrams; $REPEATS round(s); outputs in $work"

# Results by "receiver,test,round", test being "full" or a rate, each led by what the median ranks it by: msg/s
# (received / drain_s) at full speed, the number lost at a rate. Rounds run the receivers in turn, so that a
# change in the machine's background load touches all of them alike.
kestrun_prints=1
for ((round = 1; round <= REPEATS; round++)); do
    for test in full $RATES; do
        for name in "${receivers[@]}"; do
            is_kestrun "$name" && [[ "$kestrun_prints" == 0 ]] && continue
            [[ "$name" == kestrun-* && "$test" != full ]] && continue
            if [[ "$test" == full ]]; then
                say "round $round, full speed, $COUNT messages: $name"
                run_one "$name" "$COUNT" 0
            else
                say "round $round, $test msg/s for $RATE_SECONDS s: $name"
                run_one "$name" $((test * RATE_SECONDS)) "$test"
            fi
            rank=$(awk -v t="$test" '{ printf "%.0f", t == "full" ? ($3 > 0 ? $2 / $3 : 0) : $1 - $2 }' <<<"$result")
            results[$name,$test,$round]="$rank $result"
            say "  sent received drain_s cpu_s drops rb send_rate: $result"
            if [[ "$name" == kestrun && "$test" == full && "$(cut -d' ' -f2 <<<"$result")" == 0 ]]; then
                say "  kestrun printed no message: its UDP reception is not ready; it is left out from here on."
                kestrun_prints=0
            fi
        done
    done
done
say "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---------------------------------------------------------------- the tables

asked_of() {
    if [[ "$1" == kestrun-rcvbuf8m ]]; then
        echo 8388608
    elif is_kestrun "$1"; then
        echo "$KESTRUN_RCVBUF"
    else
        echo "$RCVBUF"
    fi
}

echo
echo "UDP, $SIZE-octet messages, $COUNT sent at full speed, median of $REPEATS round(s) by msg/s;" \
    "net.core.rmem_max = $rmem_max"
printf '%-*s %9s %8s %8s %6s %8s %15s %6s %7s %8s %9s %s\n' "$width" receiver "offered/s" received lost "lost%" \
    "msg/s" "msg/s min-max" "CPU s" "us/msg" "k.drops" "rb" "buffer asked -> got it?"
declare -A rate_of cpu_per
for name in "${receivers[@]}"; do
    median "$name,full"
    [[ -n "$result" ]] || continue
    read -r sent received drain_s cpu_s drops rb send_rate status <<<"$result"
    asked=$(asked_of "$name")
    if [[ "$rb" == "?" ]]; then verdict="unknown"; elif ((rb >= 2 * asked)); then verdict="yes"; else verdict="no, capped"; fi
    read -r lost lostpct mps uspm < <(awk -v s="$sent" -v r="$received" -v d="$drain_s" -v c="$cpu_s" 'BEGIN {
        printf "%d %.2f %.0f %.2f\n", s - r, (s ? 100 * (s - r) / s : 0), (d > 0 ? r / d : 0), (r ? 1e6 * c / r : 0) }')
    rate_of[$name]=$mps
    cpu_per[$name]=$uspm
    printf '%-*s %9s %8s %8s %6s %8s %15s %6s %7s %8s %9s %s\n' "$width" "$name" "$send_rate" "$received" "$lost" \
        "$lostpct" "$mps" "$spread" "$cpu_s" "$uspm" "$drops" "$rb" "$asked -> $verdict$([[ "$status" == ok ]] || echo " [$status]")"
done
if [[ -n "${rate_of[kestrun]:-}" ]]; then
    for other in baseline rsyslog; do
        [[ -n "${rate_of[$other]:-}" ]] || continue
        awk -v k="${rate_of[kestrun]}" -v o="${rate_of[$other]}" -v kc="${cpu_per[kestrun]}" -v oc="${cpu_per[$other]}" \
            -v n="$other" 'BEGIN { printf "kestrun / %-8s msg/s ratio %.2f, CPU per message ratio %.2f\n", n,
                                   (o ? k / o : 0), (oc ? kc / oc : 0) }'
    done
    if [[ -n "${rate_of[kestrun-json]:-}" ]]; then
        json_ratios "" "${rate_of[kestrun-json]}" "${rate_of[kestrun]}" "${cpu_per[kestrun-json]}" "${cpu_per[kestrun]}"
    fi
    if [[ -n "${rate_of[kestrun-rcvbuf8m]:-}" ]]; then
        variant_ratios kestrun-rcvbuf8m "" "${rate_of[kestrun-rcvbuf8m]}" "${rate_of[kestrun]}" \
            "${cpu_per[kestrun-rcvbuf8m]}" "${cpu_per[kestrun]}"
    fi
fi

echo
echo "Loss at offered rates ($RATE_SECONDS s each), median of $REPEATS round(s): lost (lost%) [achieved send rate]"
printf '%-8s' "rate/s"
for name in "${rate_receivers[@]}"; do printf ' %-30s' "$name"; done
echo
for rate in $RATES; do
    printf '%-8s' "$rate"
    for name in "${rate_receivers[@]}"; do
        median "$name,$rate"
        if [[ -z "$result" ]]; then
            printf ' %-30s' "n/a"
            continue
        fi
        read -r sent received drain_s cpu_s drops rb send_rate status <<<"$result"
        printf ' %-30s' "$(awk -v s="$sent" -v r="$received" -v a="$send_rate" -v st="$status" 'BEGIN {
            printf "%d (%.2f%%) [%d/s]%s", s - r, (s ? 100 * (s - r) / s : 0), a, (st == "ok" ? "" : " " st) }')"
    done
    echo
done
echo "(lost per round:$(for name in "${rate_receivers[@]}"; do for rate in $RATES; do
    median "$name,$rate"
    [[ -n "$spread" ]] && printf ' %s@%s %s' "$name" "$rate" "$spread"
done; done))"
