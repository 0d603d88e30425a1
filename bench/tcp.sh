#!/usr/bin/env bash
# TCP benchmark on loopback: kestrun against our minimal receiver (tcp_baseline, the limit of the machine)
# and rsyslog's imtcp (Debian's package, run in the foreground with its own configuration), one at a time.
#
#   bench/tcp.sh
#
# It builds the two bench tools into build/bench, builds kestrun (release) into build/release, installs
# rsyslog when it is missing (root only), then runs REPEATS rounds of these tests, each test on kestrun, the
# baseline and rsyslog in turn: COUNT messages of SIZE octets sent as fast as the receiver takes them, over
# 1 connection and over 20 (the messages shared out evenly), LF-framed ("<13>...\n") and octet-counted
# ("120 <13>..."), each connection writing WRITE_SIZE octets at a time; then new connections: CONN_CLIENTS
# clients, each repeating for CONN_SECONDS: connect, one message, close, wait for the receiver to close. It
# prints, from the median round, what each received, its msg/s, its CPU seconds and CPU time per message,
# kestrun's ratios to the baseline and to rsyslog, and the new connections per second of each.
#
# RECEIVERS may also name kestrun-json: the same kestrun binary with --json (one line of JSON per message), run
# in the test with 1 connection and LF framing only; it adds its row there and the ratio of kestrun --json to
# kestrun's text output in that test.
#
# kestrun-severity (--severity notice) and kestrun-match (--match with a regular expression that every message
# matches) are the display filters on a load that every message passes; like kestrun-json they run in the test
# with 1 connection and LF framing only, and their ratios to kestrun's row of that test follow the tables.
#
# kestrun-top is kestrun with --top, its live view drawn on the pane of a detached tmux session while its
# standard output goes to the file as for kestrun; it is run in the test with 1 connection and LF framing only, and
# its ratio to kestrun without the view follows the tables.
#
# kestrun-threads2, in RECEIVERS by default, is kestrun with --threads 2 (two receiver worker threads), run in
# the test with 20 connections and LF framing only, beside kestrun's one-thread row; its ratio to that row
# follows the tables. kestrun-haproxy, also in RECEIVERS by default when haproxy is installed, is kestrun behind
# haproxy in TCP mode, which names every client in a PROXY protocol header (send-proxy-v2): the load connects
# to haproxy. It runs in the same test, and its ratio to kestrun alone, with haproxy's own CPU per message,
# follows the tables.
#
# kestrun-output is kestrun with --output into one file of the work folder (its standard output to /dev/null),
# run in the test with 1 connection and LF framing only; kestrun-output-peer is kestrun with --output
# <work>/peers/{peer}.log, one file per sender's address, run in the test with 20 connections and LF framing
# only. For it the load connects from SOURCES loopback addresses (20 by default when RECEIVERS names it), and
# then every receiver of the tests with more than one connection gets the same load from those addresses, so
# that kestrun's row of that test, to which its ratio follows the tables, differs from it by the output alone.
# The drain watch then sums the sizes of the files in the folder, and the messages received are the lines of
# all of them.
#
# Settings (environment): COUNT (1000000), SIZE (120 octets, the message without its framing), CONNS ("1 20"),
# FRAMINGS ("lf octet"), SOURCES (0, or 20 with kestrun-output-peer: the loopback source addresses of the
# tests with more than one connection, 127.0.0.2 and on; 0 leaves the address to the routing), REPEATS (3), WRITE_SIZE (65536), IDLE_MS (500: output unchanged this long means the
# receiver has drained), RECEIVERS ("kestrun kestrun-threads2 baseline rsyslog"), CONN_CLIENTS (4), CONN_SECONDS (2; 0 leaves
# the new-connection test out), SKIP_KESTRUN_BUILD (1: use the kestrun binary as it is), KEEP (1: keep the
# temporary folder with the outputs and the rsyslog configuration).
#
# The ratios of a variant to kestrun are given twice: of the medians, and round by round (the variant's figure over
# kestrun's of the same round, whose median and min-max over the rounds are shown), which a change of the machine's
# load between rounds moves less.
#
# The method (the same for every receiver) is described at the top of bench/bench_lib.sh. The baseline
# handles octet counting in the simplest way (digits, a space, that many octets; no checks), so its
# octet-counted rows are measured like the others.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

CONNS=${CONNS:-"1 20"}
FRAMINGS=${FRAMINGS:-"lf octet"}
RECEIVERS=${RECEIVERS:-"kestrun kestrun-threads2 kestrun-haproxy baseline rsyslog"}
CONN_CLIENTS=${CONN_CLIENTS:-4}
CONN_SECONDS=${CONN_SECONDS:-2}
if [[ " $RECEIVERS " == *" kestrun-output-peer "* ]]; then SOURCES=${SOURCES:-20}; else SOURCES=${SOURCES:-0}; fi

packages=(g++ libssl-dev)
[[ " $RECEIVERS " == *" rsyslog "* ]] && packages+=(rsyslog)
[[ " $RECEIVERS " == *" kestrun-top "* ]] && packages+=(tmux)
need_packages "${packages[@]}"
build_tools tcp_load tcp_baseline
kestrun_ok=0
wants_kestrun && build_kestrun
make_work tcp

receivers=()
for name in $RECEIVERS; do if available "$name"; then receivers+=("$name"); fi; done
width=$(name_width "${receivers[@]}")

# kestrun-json, kestrun-top and kestrun-output are measured in one bulk test: 1 connection, LF framing;
# kestrun-threads2, kestrun-haproxy and kestrun-output-peer in another: 20 connections, LF framing.
json_test() { [[ "$1" == 1 && "$2" == lf ]]; }
threads_test() { [[ "$1" == 20 && "$2" == lf ]]; }
# Whether receiver NAME takes part in the bulk test of CONNS connections and FRAMING.
in_bulk_test() {
    case "$1" in
    kestrun-json | kestrun-severity | kestrun-match | kestrun-top | kestrun-output) json_test "$2" "$3" ;;
    kestrun-threads2 | kestrun-haproxy | kestrun-output-peer) threads_test "$2" "$3" ;;
    *) true ;;
    esac
}

say ""
say "Machine: $(nproc) cores, load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
say "Receivers: ${receivers[*]}; $COUNT messages of $SIZE octets per test; $REPEATS round(s); outputs in $work"
((SOURCES > 0)) && say "The tests with more than one connection connect from $SOURCES loopback addresses (127.0.0.2 on)."
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Rounds run the receivers in turn, so that a change in the machine's background load touches all of them alike.
kestrun_prints=1
haproxy_us=() # haproxy's own CPU per message in each round of kestrun-haproxy
for ((round = 1; round <= REPEATS; round++)); do
    for conns in $CONNS; do
        for framing in $FRAMINGS; do
            for name in "${receivers[@]}"; do
                is_kestrun "$name" && [[ "$kestrun_prints" == 0 ]] && continue
                in_bulk_test "$name" "$conns" "$framing" || continue
                say "round $round, $conns connection(s), $framing: $name"
                sources=()
                ((conns > 1 && SOURCES > 0)) && sources=(--sources "$SOURCES")
                run_one "$name" tcp --count "$COUNT" --conns "$conns" --framing "$framing" --write-size "$WRITE_SIZE" \
                    "${sources[@]}"
                results[$name,$conns,$framing,$round]=$(bulk_result)
                if [[ "$name" == kestrun-haproxy ]]; then
                    haproxy_us+=("$(awk -v c="$h_cpu" -v r="$r_received" 'BEGIN { printf "%.3f", (r ? 1e6 * c / r : 0) }')")
                fi
                say "  msg/s sent received drain_s cpu_s load_cpu_s status: ${results[$name,$conns,$framing,$round]}"
                if [[ "$name" == kestrun && "$r_received" == 0 ]]; then
                    say "  kestrun printed no message: its TCP reception is not ready; it is left out from here on."
                    kestrun_prints=0
                fi
            done
        done
    done
    ((CONN_SECONDS > 0)) || continue
    for name in "${receivers[@]}"; do
        [[ "$name" == kestrun-* ]] && continue # the variants are measured in one bulk test only
        [[ "$name" == kestrun && "$kestrun_prints" == 0 ]] && continue
        say "round $round, new TCP connections, $CONN_CLIENTS client(s) for $CONN_SECONDS s: $name"
        run_one "$name" tcp --connect-rate --conns "$CONN_CLIENTS" --seconds "$CONN_SECONDS"
        results[$name,rate,$round]=$(rate_result)
        say "  conn/s completed failed received seconds cpu_s load_cpu_s open_ms close_ms status: ${results[$name,rate,$round]}"
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
say "load average after the runs: $load_after"

# ---------------------------------------------------------------- the tables

echo
echo "TCP on loopback, $SIZE-octet messages, $COUNT per test, median of $REPEATS round(s) by msg/s;" \
    "$(nproc) cores, load average $load_before before, $load_after after"
((SOURCES > 0)) && echo "(more than one connection: from $SOURCES loopback source addresses, for every receiver)"
printf '%-5s %-7s %-*s %9s %9s %19s %7s %7s %8s\n' conns framing "$width" receiver received "msg/s" "msg/s min-max" \
    "CPU s" "us/msg" "load CPU"
declare -A rate_of cpu_per
for conns in $CONNS; do
    for framing in $FRAMINGS; do
        for name in "${receivers[@]}"; do
            is_kestrun "$name" && [[ "$kestrun_prints" == 0 ]] && continue
            median "$name,$conns,$framing"
            [[ -n "$result" ]] || continue
            bulk_row "$(printf '%-5s %-7s %-*s' "$conns" "$framing" "$width" "$name")"
            read -r sent received drain cpu loadcpu status <<<"$result"
            rate_of[$name,$conns,$framing]=$(awk -v r="$received" -v d="$drain" 'BEGIN { printf "%.1f", (d > 0 ? r / d : 0) }')
            cpu_per[$name,$conns,$framing]=$(awk -v r="$received" -v c="$cpu" 'BEGIN { printf "%.4f", (r ? 1e6 * c / r : 0) }')
        done
    done
done

echo
echo "kestrun's ratios (msg/s: above 1 means kestrun is faster; CPU per message: below 1 means kestrun spends less)"
printf '%-5s %-7s %15s %18s %15s %18s\n' conns framing "msg/s /baseline" "CPU/msg /baseline" "msg/s /rsyslog" \
    "CPU/msg /rsyslog"
for conns in $CONNS; do
    for framing in $FRAMINGS; do
        k=kestrun,$conns,$framing
        [[ -n "${rate_of[$k]:-}" ]] || continue
        printf '%-5s %-7s %15s %18s %15s %18s\n' "$conns" "$framing" \
            "$(ratio "${rate_of[$k]}" "${rate_of[baseline,$conns,$framing]:-}")" \
            "$(ratio "${cpu_per[$k]}" "${cpu_per[baseline,$conns,$framing]:-}")" \
            "$(ratio "${rate_of[$k]}" "${rate_of[rsyslog,$conns,$framing]:-}")" \
            "$(ratio "${cpu_per[$k]}" "${cpu_per[rsyslog,$conns,$framing]:-}")"
    done
done
if [[ -n "${rate_of[kestrun,1,lf]:-}" && -n "${rate_of[kestrun-json,1,lf]:-}" ]]; then
    json_ratios " (1 connection, lf)" "${rate_of[kestrun-json,1,lf]}" "${rate_of[kestrun,1,lf]}" \
        "${cpu_per[kestrun-json,1,lf]}" "${cpu_per[kestrun,1,lf]}"
fi
for name in kestrun-severity kestrun-match kestrun-top kestrun-output; do
    if [[ -n "${rate_of[kestrun,1,lf]:-}" && -n "${rate_of[$name,1,lf]:-}" ]]; then
        variant_ratios "$name" " (1 connection, lf)" "${rate_of[$name,1,lf]}" "${rate_of[kestrun,1,lf]}" \
            "${cpu_per[$name,1,lf]}" "${cpu_per[kestrun,1,lf]}"
        echo "  round by round: $(paired_ratios "$name,1,lf" "kestrun,1,lf")"
    fi
done
for name in kestrun-threads2 kestrun-output-peer; do
    if [[ -n "${rate_of[kestrun,20,lf]:-}" && -n "${rate_of[$name,20,lf]:-}" ]]; then
        variant_ratios "$name" " (20 connections, lf)" "${rate_of[$name,20,lf]}" "${rate_of[kestrun,20,lf]}" \
            "${cpu_per[$name,20,lf]}" "${cpu_per[kestrun,20,lf]}"
        echo "  round by round: $(paired_ratios "$name,20,lf" "kestrun,20,lf")"
    fi
done
if [[ -n "${rate_of[kestrun,20,lf]:-}" && -n "${rate_of[kestrun-haproxy,20,lf]:-}" ]]; then
    variant_ratios kestrun-haproxy " (20 connections, lf)" "${rate_of[kestrun-haproxy,20,lf]}" \
        "${rate_of[kestrun,20,lf]}" "${cpu_per[kestrun-haproxy,20,lf]}" "${cpu_per[kestrun,20,lf]}"
    echo "haproxy's own CPU per message: ${haproxy_us[*]} us (per round)"
fi
if ((CONN_SECONDS > 0)); then
    echo
    echo "New TCP connections (connect, one message, close), $CONN_CLIENTS client(s) for $CONN_SECONDS s, median of" \
        "$REPEATS round(s) by conn/s"
    shown=()
    for name in "${receivers[@]}"; do
        if [[ "$name" != kestrun-* && ("$name" != kestrun || "$kestrun_prints" == 1) ]]; then shown+=("$name"); fi
    done
    rate_table rate "${shown[@]}"
fi
if [[ "$kestrun_prints" == 0 ]]; then
    echo "kestrun is missing from the tables: it printed no message over TCP in this run."
fi
echo "(CPU s: the receiver's user + system time during the test; us/msg and ms/conn: that per message or"
echo " connection; open ms: mean time to connect; close ms: mean time from the message written to the receiver's"
echo " close; load CPU: the load generator's own CPU seconds, which compete with the receiver for the $(nproc) cores.)"
