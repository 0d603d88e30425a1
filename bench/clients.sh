#!/usr/bin/env bash
# Many quiet clients on loopback: kestrun against rsyslog's imtcp (Debian's package, in the foreground with its
# own configuration), one at a time, each receiving CLIENTS TCP connections that each send one message a second
# for SEND_SECONDS seconds, the sends spread evenly over every second (bench/clients_load.cpp).
#
#   bench/clients.sh
#
# It builds clients_load into build/bench and kestrun (release) into build/release, installs rsyslog when it is
# missing (root only), raises this shell's open-files limit to the hard limit (the receivers inherit it; kestrun
# also raises its own), and runs each receiver with room for every client (kestrun --max-conn CLIENTS, imtcp
# maxSessions CLIENTS). For each it prints:
#   - connected, sent, received (lines of its output that begin with "<13>") and lost (sent - received);
#   - its resident memory (VmRSS) before the first connection and once all of them are open and idle, and the
#     difference per connection: what an idle client costs the receiver above the kernel's own socket memory;
#   - its CPU seconds while the clients send, and that per message.
#
# Settings (environment): CLIENTS (10000), SEND_SECONDS (30), SIZE (120), RECEIVERS ("kestrun rsyslog"),
# IDLE_MS (500), SKIP_KESTRUN_BUILD (1: use the kestrun binary as it is), KEEP (1: keep the temporary folder).
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

CLIENTS=${CLIENTS:-10000}
SEND_SECONDS=${SEND_SECONDS:-30}
RECEIVERS=${RECEIVERS:-"kestrun rsyslog"}
MAX_CONN=$CLIENTS

packages=(g++)
[[ " $RECEIVERS " == *" rsyslog "* ]] && packages+=(rsyslog)
need_packages "${packages[@]}"
build_tools clients_load
kestrun_ok=0
wants_kestrun && build_kestrun
make_work clients
ulimit -n "$(ulimit -Hn)"

receivers=()
for name in $RECEIVERS; do if available "$name"; then receivers+=("$name"); fi; done
width=$(name_width "${receivers[@]}")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
say "Receivers: ${receivers[*]}; $CLIENTS clients, one $SIZE-octet message a second each for $SEND_SECONDS s; outputs in $work"

declare -A rows
for name in "${receivers[@]}"; do
    say "$CLIENTS quiet clients: $name"
    start_receiver "$name" tcp || continue
    run_load "$name" clients_load --clients "$CLIENTS" --seconds "$SEND_SECONDS" --pid "$r_pid" \
        --timeout-s $((SEND_SECONDS + 60))
    stop_receiver "$name"
    sent=${load[sent]:-0}
    rows[$name]=$(awk -v c="${load[connected]:-0}" -v s="$sent" -v r="$r_received" -v b="${load[rss_before_kib]:-0}" \
        -v i="${load[rss_idle_kib]:-0}" -v n="$CLIENTS" -v cpu="${load[cpu_send_s]:-0}" \
        'BEGIN { printf "%9d %9d %9d %6d %10d %10d %9.2f %7.2f %8.1f", c, s, r, s - r, b, i, (i - b) / n, cpu,
                 (r ? 1e6 * cpu / r : 0) }')
    say "  $(tr '\n' ' ' <<<"${rows[$name]}") status: $r_status"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "$CLIENTS quiet TCP clients on loopback, one $SIZE-octet message a second each for $SEND_SECONDS s;" \
    "$(nproc) cores, load average $load_before before, $load_after after"
printf '%-*s %9s %9s %9s %6s %10s %10s %9s %7s %8s\n' "$width" receiver connected sent received lost "RSS0 KiB" \
    "RSS KiB" "KiB/conn" "CPU s" "us/msg"
for name in "${receivers[@]}"; do
    [[ -n "${rows[$name]:-}" ]] && printf '%-*s %s\n' "$width" "$name" "${rows[$name]}"
done
echo "(RSS0: resident memory before the first connection; RSS: with every connection open and idle; KiB/conn: the"
echo " difference per client; CPU s: the receiver's user + system time while the clients send; us/msg: that per"
echo " message received.)"
