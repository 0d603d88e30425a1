#!/usr/bin/env bash
# TLS benchmark on loopback: kestrun against rsyslog's imtcp with its OpenSSL stream driver (Debian's rsyslog
# and rsyslog-openssl, run in the foreground with their own configuration), one receiver at a time.
#
#   bench/tls.sh
#
# It builds the bench tools into build/bench, builds kestrun (release) into build/release, installs rsyslog,
# rsyslog-openssl and openssl when missing (root only), makes a self-signed server certificate and key with the
# openssl command in a temporary folder (valid one day; both receivers use the same pair and ask no client
# certificate), then runs REPEATS rounds of:
#   - bulk: COUNT messages of SIZE octets over TLS as fast as the receiver takes them, over 1 connection and
#     over 20, LF-framed and octet-counted (tcp_load --tls: TLS 1.2 or 1.3, whatever both sides like best unless
#     TLS_VERSION says; the handshakes are done before the clock starts);
#   - the same tests over plain TCP for the receivers of TCP_RECEIVERS, so that each one's TLS rate can be put
#     against its own TCP rate measured in the same run;
#   - new connections: CONN_CLIENTS clients, each repeating for CONN_SECONDS: connect, full TLS handshake (no
#     session resumption), one message, close, wait for the receiver to close;
# and prints, from the median round, msg/s and the receiver's CPU seconds for each bulk test, kestrun's TLS
# rate as a ratio to its TCP rate and to rsyslog's TLS rate, and the new connections per second of each.
#
# Settings (environment): COUNT (1000000), SIZE (120), CONNS ("1 20"), FRAMINGS ("lf octet"), REPEATS (3),
# WRITE_SIZE (65536), IDLE_MS (500), RECEIVERS ("kestrun rsyslog"), TCP_RECEIVERS ("kestrun rsyslog"; "" for
# none), TLS_VERSION ("": the highest; 1.2 or 1.3), CERT_KEY (rsa:2048; or ec:P-256 and the like),
# CONN_CLIENTS (4), CONN_SECONDS (3; 0 leaves the new-connection test out), SKIP_KESTRUN_BUILD (1: use the kestrun binary as it is), KEEP (1: keep the
# temporary folder with the outputs, the certificate and the rsyslog configuration).
#
# The method (the same for every receiver) is described at the top of bench/bench_lib.sh. For the new
# connections: conn/s = connections completed (the receiver closed after the message) / the time until the last
# client stopped; CPU = the receiver's CPU seconds over that time, and per connection.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

CONNS=${CONNS:-"1 20"}
FRAMINGS=${FRAMINGS:-"lf octet"}
RECEIVERS=${RECEIVERS:-"kestrun rsyslog"}
TCP_RECEIVERS=${TCP_RECEIVERS-"kestrun rsyslog"}
TLS_VERSION=${TLS_VERSION:-}
CONN_CLIENTS=${CONN_CLIENTS:-4}
CONN_SECONDS=${CONN_SECONDS:-3}

packages=(g++ libssl-dev openssl)
[[ " $RECEIVERS $TCP_RECEIVERS " == *" rsyslog "* ]] && packages+=(rsyslog rsyslog-openssl)
need_packages "${packages[@]}"
build_tools tcp_load tcp_baseline
kestrun_ok=0
[[ " $RECEIVERS $TCP_RECEIVERS " == *" kestrun "* ]] && build_kestrun
make_work tls
make_certificate

receivers=()
for name in $RECEIVERS; do if available "$name"; then receivers+=("$name"); fi; done
tcp_receivers=()
for name in $TCP_RECEIVERS; do if available "$name"; then tcp_receivers+=("$name"); fi; done

tls_args=(--tls)
[[ -n "$TLS_VERSION" ]] && tls_args+=(--tls-version "$TLS_VERSION")

say ""
say "Machine: $(nproc) cores, load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
say "TLS receivers: ${receivers[*]}; TCP references: ${tcp_receivers[*]:-none}; $COUNT messages of $SIZE octets" \
    "per bulk test; $REPEATS round(s); outputs in $work"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# kestrun's TLS reception may not be there yet: one that prints nothing over TLS is left out from then on.
kestrun_tls=1
skip() { [[ "$1" == kestrun && "$kestrun_tls" == 0 ]]; }
check_kestrun_tls() {
    if [[ "$1" == kestrun && "$r_received" == 0 ]]; then
        say "  kestrun printed no message over TLS: its TLS reception is not ready; it is left out from here on."
        kestrun_tls=0
    fi
}

protocol="?"
cipher="?"
# Rounds run the receivers in turn, so that a change in the machine's background load touches all alike.
for ((round = 1; round <= REPEATS; round++)); do
    for conns in $CONNS; do
        for framing in $FRAMINGS; do
            for proto in tls tcp; do
                if [[ "$proto" == tls ]]; then list=("${receivers[@]}"); else list=("${tcp_receivers[@]}"); fi
                for name in "${list[@]}"; do
                    skip "$name" && continue
                    say "round $round, $proto, $conns connection(s), $framing: $name"
                    args=(--count "$COUNT" --conns "$conns" --framing "$framing" --write-size "$WRITE_SIZE")
                    [[ "$proto" == tls ]] && args+=("${tls_args[@]}")
                    run_one "$name" "$proto" "${args[@]}"
                    results[$name,$proto,$conns,$framing,$round]=$(bulk_result)
                    say "  msg/s sent received drain_s cpu_s load_cpu_s status: ${results[$name,$proto,$conns,$framing,$round]}"
                    if [[ "$proto" == tls ]]; then
                        [[ "${load[protocol]:-none}" != none ]] && protocol=${load[protocol]} && cipher=${load[cipher]}
                        check_kestrun_tls "$name"
                    fi
                done
            done
        done
    done
    ((CONN_SECONDS > 0)) || continue
    for name in "${receivers[@]}"; do
        skip "$name" && continue
        say "round $round, new TLS connections, $CONN_CLIENTS client(s) for $CONN_SECONDS s: $name"
        run_one "$name" tls --connect-rate --conns "$CONN_CLIENTS" --seconds "$CONN_SECONDS" "${tls_args[@]}"
        results[$name,rate,$round]=$(rate_result)
        say "  conn/s completed failed received seconds cpu_s load_cpu_s open_ms close_ms status: ${results[$name,rate,$round]}"
        check_kestrun_tls "$name"
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
say "load average after the runs: $load_after"

# ---------------------------------------------------------------- the tables

echo
echo "TLS on loopback ($protocol, $cipher, ${CERT_KEY:-rsa:2048} self-signed server certificate, no client" \
    "certificate), $SIZE-octet messages, $COUNT per bulk test, median of $REPEATS round(s) by msg/s;" \
    "$(nproc) cores, load average $load_before before, $load_after after"
printf '%-5s %-7s %-9s %-5s %9s %9s %19s %7s %7s %8s\n' conns framing receiver proto received "msg/s" \
    "msg/s min-max" "CPU s" "us/msg" "load CPU"
declare -A rate_of cpu_per
for conns in $CONNS; do
    for framing in $FRAMINGS; do
        for name in "${receivers[@]}" "${tcp_receivers[@]}"; do
            for proto in tls tcp; do
                [[ -n "${rate_of[$name,$proto,$conns,$framing]:-}" ]] && continue # listed in both lists
                skip "$name" && continue
                median "$name,$proto,$conns,$framing"
                [[ -n "$result" ]] || continue
                bulk_row "$(printf '%-5s %-7s %-9s %-5s' "$conns" "$framing" "$name" "${proto^^}")"
                read -r sent received drain cpu loadcpu status <<<"$result"
                rate_of[$name,$proto,$conns,$framing]=$(awk -v r="$received" -v d="$drain" \
                    'BEGIN { printf "%.1f", (d > 0 ? r / d : 0) }')
                cpu_per[$name,$proto,$conns,$framing]=$(awk -v r="$received" -v c="$cpu" \
                    'BEGIN { printf "%.4f", (r ? 1e6 * c / r : 0) }')
            done
        done
    done
done

echo
echo "Ratios (msg/s: TLS rate over TCP rate, or kestrun over rsyslog; CPU/msg likewise, below 1 = less CPU)"
printf '%-5s %-7s %18s %20s %18s %20s %18s\n' conns framing "kestrun TLS/TCP" "kestrun CPU TLS/TCP" \
    "kestrun/rsyslog" "CPU kestrun/rsyslog" "rsyslog TLS/TCP"
for conns in $CONNS; do
    for framing in $FRAMINGS; do
        c=$conns,$framing
        printf '%-5s %-7s %18s %20s %18s %20s %18s\n' "$conns" "$framing" \
            "$(ratio "${rate_of[kestrun,tls,$c]:-}" "${rate_of[kestrun,tcp,$c]:-}")" \
            "$(ratio "${cpu_per[kestrun,tls,$c]:-}" "${cpu_per[kestrun,tcp,$c]:-}")" \
            "$(ratio "${rate_of[kestrun,tls,$c]:-}" "${rate_of[rsyslog,tls,$c]:-}")" \
            "$(ratio "${cpu_per[kestrun,tls,$c]:-}" "${cpu_per[rsyslog,tls,$c]:-}")" \
            "$(ratio "${rate_of[rsyslog,tls,$c]:-}" "${rate_of[rsyslog,tcp,$c]:-}")"
    done
done

if ((CONN_SECONDS > 0)); then
    echo
    echo "New TLS connections (connect, full handshake, one message, close), $CONN_CLIENTS client(s) for" \
        "$CONN_SECONDS s, median of $REPEATS round(s) by conn/s"
    shown=()
    for name in "${receivers[@]}"; do if ! skip "$name"; then shown+=("$name"); fi; done
    rate_table rate "${shown[@]}"
fi
if [[ "$kestrun_tls" == 0 ]]; then
    echo "kestrun is missing from the TLS rows: it printed no message over TLS in this run."
fi
echo "(CPU s: the receiver's user + system time during the test; us/msg and ms/conn: that per message or"
echo " connection; open ms: mean time to connect and shake hands; close ms: mean time from the message written to"
echo " the receiver's close; load CPU: the load generator's own CPU seconds, which compete with the receiver for"
echo " the $(nproc) cores.)"
