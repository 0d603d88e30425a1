#!/usr/bin/env bash
# Soak test of kestrun on loopback: every message delivered exactly once and intact, through many connections,
# TLS, and clients that reset their connection in the middle of a stream; and kestrun's memory and descriptors
# before and after each phase.
#
#   bench/soak.sh
#
# It builds soak_load and soak_check into build/bench, builds kestrun (release) into build/release, installs g++,
# libssl-dev and openssl when missing (root only), makes a self-signed server certificate in a temporary folder,
# starts kestrun for TCP (--max-conn 200, output to a file) and runs three phases of COUNT messages each:
#   1  TCP: TCP_CONNS connections, every one closed politely;
#   2  TLS: TLS_CONNS connections to a second kestrun (--proto tls), every one closed politely; that kestrun is
#      stopped after the phase;
#   3  TCP again, to the kestrun of phase 1: TCP_CONNS connections, RESET_PERCENT % of them (every fifth for 20)
#      stopping between 10 % and 90 % of their share, in the middle of a frame (part of the next one written),
#      with a TCP reset (SO_LINGER 0, then close).
# Each connection sends its share as fast as kestrun takes it (soak_load: even connections LF-framed, odd ones
# octet-counted), messages of SIZE/2 to SIZE*3/2 octets that carry the phase, the connection and a sequence number
# and whose filler is derived from these three (soak_message.hpp). A polite close ends with TLS close_notify and
# the TCP write side, then reads until kestrun has closed its side, so nothing the client wrote is lost on its
# own side.
#
# soak_check then reads what kestrun printed during the phase (From line and text of every message) and counts:
#   missing    messages of a politely closed connection that were not printed; for a reset connection, messages
#              not printed although a later one of the same connection was (a reset may only cut off the end:
#              what was still in the client's send buffer or in flight is gone with it);
#   dup        messages printed more than once;
#   corrupt    printed text that is not, octet for octet, a message the connection wrote in full (or a From line
#              whose octet count is not the text's length, or a block from an unknown port);
#   reorder    messages printed out of their connection's order;
#   arrived    of the messages that the reset connections wrote in full, those printed;
#   cut        a reset connection's last block that is the start of its next message, cut where the reset cut the
#              stream (kestrun prints what it holds of a frame when a connection ends; with nothing lost in
#              flight, that is the frame written in part just before the reset): allowed, and shown.
# RSS is VmRSS from /proc/PID/status (KiB), fds the entries of /proc/PID/fd, taken before the phase and after it,
# once kestrun's descriptors are back to their number before the phase (or SETTLE_S seconds have passed).
# The status is 1 when anything was missing, duplicated, corrupted or reordered, a connection failed, or kestrun
# ended during a phase.
#
# Settings (environment): COUNT (1000000 per phase), SIZE (120), TCP_CONNS (100), TLS_CONNS (20), RESET_PERCENT
# (20), WRITE_SIZE (65536), IDLE_MS (500: output unchanged this long means kestrun has drained), SETTLE_S (5),
# SKIP_KESTRUN_BUILD (1: use the kestrun binary as it is), KESTRUN (another binary), KEEP (1: keep the temporary
# folder with the outputs and manifests).
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

TCP_CONNS=${TCP_CONNS:-100}
TLS_CONNS=${TLS_CONNS:-20}
RESET_PERCENT=${RESET_PERCENT:-20}
SETTLE_S=${SETTLE_S:-5}

wall_start=$SECONDS
need_packages g++ libssl-dev openssl
build_tools soak_load soak_check
build_kestrun
if [[ "$kestrun_ok" != 1 ]]; then
    say "There is no kestrun binary to soak."
    exit 1
fi
make_work soak
make_certificate

rss_kib() {
    local kib
    kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true)
    echo "${kib:-0}"
}
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l || true; }

# start_kestrun PROTO: kestrun for PROTO (tcp or tls) on a free port of 127.0.0.1, its output to a file; sets
# k_pid[PROTO], k_port[PROTO], k_out[PROTO] and k_err[PROTO]. Warnings and errors go to k_err.
declare -A k_pid k_port k_out k_err
start_kestrun() {
    local proto=$1 port pid args
    port=$(free_port tcp) || {
        say "No free TCP port found."
        exit 1
    }
    k_out[$proto]="$work/kestrun-$proto.out"
    k_err[$proto]="$work/kestrun-$proto.err"
    args=(--proto "$proto" --intf 127.0.0.1 --port "$port" --max-conn 200 --log-lvl 3)
    [[ "$proto" == tls ]] && args+=(--cert "$cert" --key "$key")
    "$kestrun" "${args[@]}" >"${k_out[$proto]}" 2>"${k_err[$proto]}" &
    pid=$!
    started+=("$pid")
    k_pid[$proto]=$pid
    k_port[$proto]=$port
    if ! wait_ready "$pid" "$proto" "$port"; then
        say "kestrun ($proto) did not listen on 127.0.0.1:$port within 10 s; its standard error:"
        sed 's/^/    /' "${k_err[$proto]}" >&2 || true
        exit 1
    fi
}

# stop_kestrun PROTO: stops it as Ctrl+C would, and shows what it wrote on standard error, similar lines counted
# once (numbers replaced by N).
stop_kestrun() {
    local proto=$1 lines
    stop_pid "${k_pid[$proto]}" INT
    lines=$(wc -l <"${k_err[$proto]}")
    if ((lines > 0)); then
        say "kestrun ($proto) wrote $lines line(s) on standard error; by kind:"
        sed -E 's/[0-9]+/N/g' "${k_err[$proto]}" | sort | uniq -c | sort -rn | head -n 8 | sed 's/^/    /' >&2
    fi
    err_lines[$proto]=$lines
}

# read_values ARRAY FILE: the key=value words of FILE (a tool's output) into the associative array ARRAY.
# shellcheck disable=SC2034 # `into` names the caller's array
read_values() {
    local -n into=$1
    local words kv
    while read -ra words; do
        for kv in "${words[@]}"; do into[${kv%%=*}]=${kv#*=}; done
    done <"$2"
}

# run_phase PHASE PROTO CONNS RESET_PERCENT: one phase against the kestrun for PROTO; fills the phase's row.
declare -A row note err_lines
failed=0
run_phase() {
    local phase=$1 proto=$2 conns=$3 percent=$4 pid out from rss0 fds0 rss1 fds1 try args polite
    local load_status=0 check_status=0 died=0
    local -A L C
    pid=${k_pid[$proto]}
    out=${k_out[$proto]}
    rss0=$(rss_kib "$pid")
    fds0=$(fd_count "$pid")
    from=$(stat -c %s "$out")
    args=(--host 127.0.0.1 --port "${k_port[$proto]}" --phase "$phase" --conns "$conns" --count "$COUNT"
        --size "$SIZE" --write-size "$WRITE_SIZE" --reset-percent "$percent" --manifest "$work/phase$phase.manifest"
        --drain-file "$out" --drain-idle-ms "$IDLE_MS" --drain-timeout-s 60)
    [[ "$proto" == tls ]] && args+=(--tls)
    say "phase $phase: ${proto^^}, $COUNT messages over $conns connections, $percent % of them reset"
    "$bin/soak_load" "${args[@]}" >"$work/phase$phase.load" 2>"$work/phase$phase.load.err" || load_status=$?
    read_values L "$work/phase$phase.load"
    if ((load_status != 0)); then
        say "  soak_load ended with status $load_status: $(head -c 600 "$work/phase$phase.load.err")"
    fi

    # kestrun closes its side of a connection before the client's polite close returns, but may free it a little
    # later: the figures after the phase are taken once the descriptors are back to where they were.
    for ((try = 0; try < SETTLE_S * 20; try++)); do
        (($(fd_count "$pid") <= fds0)) && break
        sleep 0.05
    done
    rss1=$(rss_kib "$pid")
    fds1=$(fd_count "$pid")
    if ! kill -0 "$pid" 2>/dev/null; then
        say "  kestrun ($proto) ended during phase $phase; its standard error:"
        sed 's/^/    /' "${k_err[$proto]}" >&2 || true
        died=1
    fi

    "$bin/soak_check" --output "$out" --from "$from" --manifest "$work/phase$phase.manifest" --phase "$phase" \
        --proto "${proto^^}" --size "$SIZE" >"$work/phase$phase.check" 2>"$work/phase$phase.check.err" ||
        check_status=$?
    read_values C "$work/phase$phase.check"
    if [[ -s "$work/phase$phase.check.err" ]]; then
        say "  soak_check (status $check_status):"
        sed 's/^/    /' "$work/phase$phase.check.err" >&2
    fi
    if ((load_status != 0 || check_status != 0 || died)) || [[ -z "${C[printed]:-}" ]]; then failed=1; fi

    row[$phase]=$(printf '%-5s %-5s %5s %8s %8s %7s %5s %7s %7s %6s %8s %8s %4s %9s %9s %5s %5s' "$phase" \
        "${proto^^}" "$conns" "${L[sent]:-?}" "${C[printed]:-?}" "${C[missing]:-?}" "${C[duplicated]:-?}" \
        "${C[corrupted]:-?}" "${C[reordered]:-?}" "${C[reset_conns]:-?}" "${C[reset_sent]:-?}" \
        "${C[reset_arrived]:-?}" "${C[cut]:-?}" "$rss0" "$rss1" "$fds0" "$fds1")
    polite=$((conns - ${L[reset_conns]:-0}))
    note[$phase]=$(awk -v p="$phase" -v s="${L[send_s]:-0}" -v d="${L[drain_s]:-0}" -v n="${C[printed]:-0}" \
        -v c="${C[check_s]:-?}" -v cl="${L[closed]:-0}" -v po="$polite" -v f="${L[failed]:-?}" \
        -v pr="${L[protocol]:-?}" -v ci="${L[cipher]:-?}" -v st="$([[ "$died" == 1 ]] && echo ", kestrun ended")" \
        'BEGIN { printf "phase %s: %s%s; sent in %.2f s, output drained %.2f s after the first send (%.0f msg/s), " \
            "checked in %s s; %d of %d polite connections saw kestrun close, %s failed%s",
            p, pr, (ci == "none" ? "" : " " ci), s, d, (d > 0 ? n / d : 0), c, cl, po, f, st }')
    say "  ${row[$phase]}"
    say "  ${note[$phase]}"
}

say ""
say "Machine: $(nproc) cores, load average before the phases: $(cut -d' ' -f1-3 /proc/loadavg); outputs in $work"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
phases_start=$SECONDS

start_kestrun tcp
run_phase 1 tcp "$TCP_CONNS" 0
start_kestrun tls
run_phase 2 tls "$TLS_CONNS" 0
stop_kestrun tls
run_phase 3 tcp "$TCP_CONNS" "$RESET_PERCENT"
stop_kestrun tcp

phases_seconds=$((SECONDS - phases_start))
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "Soak on loopback: $COUNT messages of $((SIZE / 2))-$((SIZE * 3 / 2)) octets per phase; kestrun --max-conn 200" \
    "(phases 1 and 3: the same TCP process); $(nproc) cores, load average $load_before before, $load_after after"
printf '%-5s %-5s %5s %8s %8s %7s %5s %7s %7s %6s %8s %8s %4s %9s %9s %5s %5s\n' phase proto conns sent printed \
    missing dup corrupt reorder resets "rst sent" arrived cut "RSS0 KiB" "RSS1 KiB" fds0 fds1
for phase in 1 2 3; do echo "${row[$phase]:-$phase (not run)}"; done
for phase in 1 2 3; do echo "${note[$phase]:-}"; done
echo "kestrun's standard error (warnings and errors): ${err_lines[tcp]:-?} line(s) for TCP, ${err_lines[tls]:-?} for TLS"
echo "(sent: messages written in full; resets: connections reset, rst sent: the messages they wrote in full,"
echo " arrived: those of them printed, cut: their last block cut short by the reset; RSS0/fds0 before the phase,"
echo " RSS1/fds1 after it)"
echo "Phases took $phases_seconds s; the whole run, builds included, $((SECONDS - wall_start)) s."
if ((failed)); then
    echo "FAILED: see the counts above and the messages on standard error."
    exit 1
fi
echo "OK: nothing lost from a polite connection, nothing duplicated, corrupted or out of order."
