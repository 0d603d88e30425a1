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
# Settings (environment): COUNT (1000000), SIZE (120 octets), RATES ("100000 200000 300000 400000"),
# RATE_SECONDS (2), REPEATS (3), RCVBUF (1048576: the receive buffer that the baseline and rsyslog ask for,
# the same as kestrun's own fixed 1048576), IDLE_MS (500: output unchanged this long means the receiver has
# drained), RECEIVERS ("kestrun baseline rsyslog"), SKIP_KESTRUN_BUILD (1: use the kestrun binary as it is),
# KEEP (1: keep the temporary folder with the outputs and the rsyslog configuration).
#
# Method, the same for every receiver:
#   - standard output (rsyslog: its output file) goes to a file in a temporary folder on disk;
#   - received = lines of that file that begin with "<13>" (the message text line; kestrun and the baseline
#     also print a "From" line per message, which is not counted);
#   - lost = sent - received;
#   - msg/s = received / drain time, where the drain time runs from udp_load's first send to the moment the
#     output file last grew (it is then watched until it has not grown for IDLE_MS; poll every 5 ms);
#   - CPU = user + system time of the receiver process (all its threads) from /proc/PID/stat, taken just
#     before the first send and after the drain, so start-up and shut-down are not counted;
#   - kernel drops = the drops counter of the receiver's socket in /proc/net/udp (datagrams that found the
#     receive buffer full); rb = the receive buffer the socket really has, from ss (the kernel doubles what
#     a program asks for, so a program that got what it asked for shows rb = 2 x asked).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$top/build/bench"
kestrun="$top/build/release/kestrun"

COUNT=${COUNT:-1000000}
SIZE=${SIZE:-120}
RATES=${RATES:-"100000 200000 300000 400000"}
RATE_SECONDS=${RATE_SECONDS:-2}
RCVBUF=${RCVBUF:-1048576}
IDLE_MS=${IDLE_MS:-500}
REPEATS=${REPEATS:-3}
RECEIVERS=${RECEIVERS:-"kestrun baseline rsyslog"}
KESTRUN_RCVBUF=1048576 # what the utility asks for; it has no option to change it

say() { echo "$@" >&2; }

# ---------------------------------------------------------------- prerequisites and builds

if ! command -v rsyslogd >/dev/null 2>&1 && [[ ! -x /usr/sbin/rsyslogd ]]; then
    if ((EUID != 0)); then
        say "The benchmark needs rsyslog. Run as root:"
        say "apt-get install -y rsyslog"
        exit 1
    fi
    say "Installing rsyslog (apt-get install -y rsyslog)..."
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq rsyslog >&2
fi
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)

mkdir -p "$bin"
for tool in udp_load udp_baseline; do
    if [[ ! -x "$bin/$tool" || "$top/bench/$tool.cpp" -nt "$bin/$tool" ]]; then
        say "Building $bin/$tool"
        g++ -O2 -std=c++20 -Wall -Wextra "$top/bench/$tool.cpp" -o "$bin/$tool"
    fi
done

kestrun_ok=1
if [[ " $RECEIVERS " == *" kestrun "* ]]; then
    if [[ "${SKIP_KESTRUN_BUILD:-0}" != 1 ]]; then
        say "Building kestrun (release) in $top/build/release"
        if ! "$top/scripts/setup.sh" "$top/build/release" -DCMAKE_BUILD_TYPE=Release; then
            if [[ -x "$kestrun" ]]; then
                say "WARNING: the kestrun build failed; measuring the binary already there, built $(date -r "$kestrun")."
            else
                say "WARNING: the kestrun build failed; kestrun is left out of this run."
                kestrun_ok=0
            fi
        fi
    fi
    if [[ ! -x "$kestrun" ]]; then
        say "WARNING: $kestrun does not exist; kestrun is left out of this run."
        kestrun_ok=0
    fi
fi

# ---------------------------------------------------------------- process bookkeeping

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-udp-bench.XXXXXX")
started=() # every receiver we start; the exit trap ends those still running, by pid

cleanup() {
    local pid
    for pid in "${started[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
    if [[ "${KEEP:-0}" == 1 ]]; then say "Kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# A port that no UDP socket uses now (the receiver binds it a moment later; a clash shows as a failed start).
free_port() {
    local try port hex
    for ((try = 0; try < 100; try++)); do
        port=$((20000 + RANDOM % 40000))
        hex=$(printf ':%04X ' "$port")
        if ! grep -q "$hex" /proc/net/udp /proc/net/udp6 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# The drops counter of the IPv4 UDP socket bound to 127.0.0.1:PORT; nothing when there is no such socket.
socket_drops() {
    awk -v want="0100007F:$(printf '%04X' "$1")" 'NR > 1 && $2 == want { print $NF; exit }' /proc/net/udp
}

# Waits until PID has bound 127.0.0.1:PORT; fails if PID ends or 10 s pass.
wait_bound() {
    local pid=$1 port=$2 try
    for ((try = 0; try < 200; try++)); do
        [[ -n "$(socket_drops "$port")" ]] && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# User + system CPU ticks of PID (all threads).
cpu_ticks() {
    local stat rest
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || {
        echo 0
        return
    }
    rest=${stat##*) } # the command name may hold spaces and parentheses; the fields follow the last ")"
    awk '{ print $12 + $13 }' <<<"$rest"
}
ticks_per_second=$(getconf CLK_TCK)

# Receive buffer in octets that the socket on PORT really has (ss's rb), or "?".
socket_rb() {
    local rb
    rb=$(ss -uamn "sport = :$1" 2>/dev/null | grep -o 'rb[0-9]*' | head -n 1 | cut -c3-) || true
    echo "${rb:-?}"
}

# Ends PID with SIGNAL, then SIGKILL if it is still there after 5 s.
stop_pid() {
    local pid=$1 signal=$2 try
    kill "-$signal" "$pid" 2>/dev/null || true
    for ((try = 0; try < 100; try++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
        say "  (pid $pid did not stop on SIG$signal within 5 s; killing it)"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

# rsyslog: only imudp on 127.0.0.1:PORT, every message written raw to OUT, its own work folder. The input is
# bound to ruleset "bench", which has no queue of its own, so messages go through the main message queue:
# in-memory FixedArray of 100000 messages with one worker thread (set explicitly so that they do not depend
# on the version's defaults); the omfile action runs in that worker (no action queue), with omfile's defaults
# (4 KiB I/O buffer, flushed at the end of every batch). imudp uses one thread and recvmmsg batches of 32.
write_rsyslog_conf() {
    local dir=$1 port=$2 out=$3
    mkdir -p "$dir/work"
    cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir/work" maxMessageSize="8k")
main_queue(queue.type="FixedArray" queue.size="100000" queue.workerThreads="1")
module(load="imudp" threads="1" batchSize="32")
template(name="raw" type="string" string="%rawmsg%\\n")
ruleset(name="bench") {
    action(type="omfile" file="$out" template="raw")
}
input(type="imudp" address="127.0.0.1" port="$port" rcvbufSize="$RCVBUF" ruleset="bench")
EOF
}

# ---------------------------------------------------------------- one measurement

# run_one RECEIVER COUNT RATE (0 = full speed) sets `result` to
# "sent received drain_s cpu_s kernel_drops rb send_rate status". It runs in this shell, not in a $(...),
# so that `started` knows every pid and `wait` works.
run_one() {
    local name=$1 count=$2 rate=$3 port out err pid signal load_out
    result="0 0 0 0 ? ? 0 failed"
    port=$(free_port) || {
        say "  no free UDP port found"
        return 0
    }
    out="$work/$name.out"
    err="$work/$name.err"
    rm -f "$out" "$err"
    case "$name" in
    kestrun)
        # Errors only on standard error: nothing on the per-message path logs at that level, and a failure to
        # set up the interface is still there to read.
        "$kestrun" --proto udp --intf 127.0.0.1 --port "$port" --log-lvl 4 >"$out" 2>"$err" &
        pid=$!
        signal=INT # kestrun's stop is Ctrl+C
        ;;
    baseline)
        "$bin/udp_baseline" --intf 127.0.0.1 --port "$port" --rcvbuf "$RCVBUF" --timeout-s 600 >"$out" 2>"$err" &
        pid=$!
        signal=TERM
        ;;
    rsyslog)
        local dir="$work/rsyslog"
        rm -rf "$dir"
        mkdir -p "$dir"
        write_rsyslog_conf "$dir" "$port" "$out"
        "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$err" 2>&1 &
        pid=$!
        signal=TERM
        ;;
    esac
    started+=("$pid")
    if ! wait_bound "$pid" "$port"; then
        say "  $name did not bind 127.0.0.1:$port within 10 s; its standard error:"
        sed 's/^/    /' "$err" >&2 || true
        stop_pid "$pid" KILL
        return 0
    fi
    local rb cpu0 cpu1 args=(--host 127.0.0.1 --port "$port" --count "$count" --size "$SIZE"
        --drain-file "$out" --drain-idle-ms "$IDLE_MS" --drain-timeout-s 60 --timeout-s 120)
    if ((rate > 0)); then args+=(--rate "$rate"); fi
    rb=$(socket_rb "$port")
    cpu0=$(cpu_ticks "$pid")
    load_out=$("$bin/udp_load" "${args[@]}") || say "  (udp_load ended with status $?: $load_out)"
    local status=ok
    if ! kill -0 "$pid" 2>/dev/null; then
        say "  $name ended during the run; its standard error:"
        sed 's/^/    /' "$err" >&2 || true
        status=died
    fi
    cpu1=$(cpu_ticks "$pid")
    ((cpu1 >= cpu0)) || cpu1=$cpu0
    local drops
    drops=$(socket_drops "$port")
    stop_pid "$pid" "$signal"
    local received sent drain_s send_rate
    received=$(grep -c '^<13>' "$out" 2>/dev/null || true)
    received=${received:-0}
    sent=$(sed -n 's/.*sent=\([0-9]*\).*/\1/p' <<<"$load_out")
    send_rate=$(sed -n 's/.*send_rate=\([0-9]*\).*/\1/p' <<<"$load_out")
    drain_s=$(sed -n 's/.*drain_s=\([0-9.]*\).*/\1/p' <<<"$load_out")
    [[ "$load_out" == *"drain_timed_out=1"* ]] && say "  ($name: output still growing after 60 s; counted as is)"
    rm -f "$out"
    result="$sent $received $drain_s $(awk -v t=$((cpu1 - cpu0)) -v h="$ticks_per_second" 'BEGIN { printf "%.2f", t / h }') ${drops:-?} $rb $send_rate $status"
}

# ---------------------------------------------------------------- the runs

receivers=()
for name in $RECEIVERS; do
    if [[ "$name" == kestrun && "$kestrun_ok" != 1 ]]; then continue; fi
    receivers+=("$name")
done

rmem_max=$(cat /proc/sys/net/core/rmem_max)
say ""
say "Machine: $(nproc) cores, net.core.rmem_max=$rmem_max, net.core.rmem_default=$(cat /proc/sys/net/core/rmem_default)," \
    "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
say "Receivers: ${receivers[*]}; $SIZE-octet datagrams; $REPEATS round(s); outputs in $work"

# Results by "receiver,test,round", test being "full" or a rate. Rounds run the receivers in turn, so that a
# change in the machine's background load touches all of them alike.
declare -A results
kestrun_prints=1
for ((round = 1; round <= REPEATS; round++)); do
    for test in full $RATES; do
        for name in "${receivers[@]}"; do
            [[ "$name" == kestrun && "$kestrun_prints" == 0 ]] && continue
            if [[ "$test" == full ]]; then
                say "round $round, full speed, $COUNT messages: $name"
                run_one "$name" "$COUNT" 0
            else
                say "round $round, $test msg/s for $RATE_SECONDS s: $name"
                run_one "$name" $((test * RATE_SECONDS)) "$test"
            fi
            results[$name,$test,$round]=$result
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

asked_of() { if [[ "$1" == kestrun ]]; then echo "$KESTRUN_RCVBUF"; else echo "$RCVBUF"; fi; }

# median NAME TEST KEY: the result line of the median round, ranked by KEY ("rate": received / drain_s,
# "lost": sent - received); also sets `spread` to "min-max" of that key over the rounds.
median() {
    local name=$1 test=$2 key=$3 round ranked
    ranked=$(for ((round = 1; round <= REPEATS; round++)); do
        [[ -n "${results[$name,$test,$round]:-}" ]] || continue
        awk -v key="$key" '{ v = (key == "rate") ? (($3 > 0) ? $2 / $3 : 0) : $1 - $2; printf "%.0f %s\n", v, $0 }' \
            <<<"${results[$name,$test,$round]}"
    done | sort -n)
    if [[ -z "$ranked" ]]; then
        result=""
        spread=""
        return
    fi
    result=$(awk '{ line[NR] = $0 } END { m = line[int((NR + 1) / 2)]; sub(/^[^ ]+ /, "", m); print m }' <<<"$ranked")
    spread="$(head -n 1 <<<"$ranked" | cut -d' ' -f1)-$(tail -n 1 <<<"$ranked" | cut -d' ' -f1)"
}

echo
echo "UDP, $SIZE-octet messages, $COUNT sent at full speed, median of $REPEATS round(s) by msg/s;" \
    "net.core.rmem_max = $rmem_max"
printf '%-9s %9s %8s %8s %6s %8s %15s %6s %7s %8s %9s %s\n' receiver "offered/s" received lost "lost%" "msg/s" \
    "msg/s min-max" "CPU s" "us/msg" "k.drops" "rb" "buffer asked -> got it?"
declare -A rate_of cpu_per
for name in "${receivers[@]}"; do
    median "$name" full rate
    [[ -n "$result" ]] || continue
    read -r sent received drain_s cpu_s drops rb send_rate status <<<"$result"
    asked=$(asked_of "$name")
    if [[ "$rb" == "?" ]]; then verdict="unknown"; elif ((rb >= 2 * asked)); then verdict="yes"; else verdict="no, capped"; fi
    read -r lost lostpct mps uspm < <(awk -v s="$sent" -v r="$received" -v d="$drain_s" -v c="$cpu_s" 'BEGIN {
        printf "%d %.2f %.0f %.2f\n", s - r, (s ? 100 * (s - r) / s : 0), (d > 0 ? r / d : 0), (r ? 1e6 * c / r : 0) }')
    rate_of[$name]=$mps
    cpu_per[$name]=$uspm
    printf '%-9s %9s %8s %8s %6s %8s %15s %6s %7s %8s %9s %s\n' "$name" "$send_rate" "$received" "$lost" "$lostpct" \
        "$mps" "$spread" "$cpu_s" "$uspm" "$drops" "$rb" "$asked -> $verdict$([[ "$status" == ok ]] || echo " [$status]")"
done
if [[ -n "${rate_of[kestrun]:-}" ]]; then
    for other in baseline rsyslog; do
        [[ -n "${rate_of[$other]:-}" ]] || continue
        awk -v k="${rate_of[kestrun]}" -v o="${rate_of[$other]}" -v kc="${cpu_per[kestrun]}" -v oc="${cpu_per[$other]}" \
            -v n="$other" 'BEGIN { printf "kestrun / %-8s msg/s ratio %.2f, CPU per message ratio %.2f\n", n,
                                   (o ? k / o : 0), (oc ? kc / oc : 0) }'
    done
fi

echo
echo "Loss at offered rates ($RATE_SECONDS s each), median of $REPEATS round(s): lost (lost%) [achieved send rate]"
printf '%-8s' "rate/s"
for name in "${receivers[@]}"; do printf ' %-30s' "$name"; done
echo
for rate in $RATES; do
    printf '%-8s' "$rate"
    for name in "${receivers[@]}"; do
        median "$name" "$rate" lost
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
echo "(lost per round:$(for name in "${receivers[@]}"; do for rate in $RATES; do
    median "$name" "$rate" lost
    [[ -n "$spread" ]] && printf ' %s@%s %s' "$name" "$rate" "$spread"
done; done))"
