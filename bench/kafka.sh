#!/usr/bin/env bash
# kestrun's Kafka sink against the pipe it replaces, under the same load into the same kind of cluster:
#   kestrun-kafka  kestrun --json --kafka CLUSTER
#   kestrun-kcat   kestrun --json | kcat -P -b CLUSTER   (Debian's kcat, librdkafka's defaults)
# Each round starts a fresh mock cluster (librdkafka's, three brokers on loopback: tests/interop/kafka,
# built here) with a topic of 4 partitions, starts the receiver, and sends COUNT messages of SIZE octets
# over CONNS TCP connections (LF framing) with bench/tcp_load from SOURCES loopback addresses, so that the
# records have several keys. msg/s = COUNT / the time from the load's start until the topic holds COUNT
# records (the sum of the partitions' end offsets, asked every 100 ms with kcat -Q), or, when it stops
# growing for IDLE_S seconds short of COUNT, until it last grew (the round then says how many are missing,
# and how many arrived once the receiver was stopped and its output drained). CPU = user + system time of
# kestrun and, for kestrun-kcat, of kcat too, over the same span. The ratio is of the medians of
# REPEATS rounds: kestrun-kafka / kestrun-kcat.
#   COUNT=200000 SIZE=120 CONNS=4 SOURCES=4 REPEATS=3 bench/kafka.sh
set -euo pipefail
COUNT=${COUNT:-200000} # before bench_lib.sh, which has a default of its own
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

CONNS=${CONNS:-4}
SOURCES=${SOURCES:-4}
DELIVERY_TIMEOUT_S=${DELIVERY_TIMEOUT_S:-120}
IDLE_S=${IDLE_S:-3}
topic=bench

command -v kcat >/dev/null || need_packages kcat
build_tools tcp_load
mock="$bin/kafka_mock_cluster"
if [[ ! -x "$mock" || "$top/tests/interop/kafka/KafkaMockCluster.cpp" -nt "$mock" ]]; then
    say "Building $mock"
    g++ -O2 -std=c++20 -Wall -Wextra "$top/tests/interop/kafka/KafkaMockCluster.cpp" -o "$mock" -lrdkafka
fi
build_kestrun
((kestrun_ok)) || exit 1
make_work kafka

# The end offsets of every partition of the topic, summed: the records it holds.
records() {
    kcat -Q -b "$1" -t "$topic:0:-1" -t "$topic:1:-1" -t "$topic:2:-1" -t "$topic:3:-1" 2>/dev/null |
        awk '/offset/ { for (i = 1; i < NF; i++) if ($i == "offset") sum += $(i + 1) } END { print sum + 0 }'
}

# run_round NAME ROUND: one measurement; stores "msg/s cpu-us-per-msg" in results[NAME,ROUND].
run_round() {
    local name=$1 round=$2 port cluster start_ns end_ns held ticks_before ticks_after pids=() pid deadline
    coproc MOCK { exec "$mock" "$topic" 4; }
    local mock_pid=$MOCK_PID
    started+=("$mock_pid")
    read -r -t 10 cluster <&"${MOCK[0]}"
    port=$(free_port tcp)
    if [[ "$name" == kestrun-kafka ]]; then
        "$kestrun" --listen "tcp://127.0.0.1:$port" --json --kafka "$cluster" --kafka-topic "$topic" \
            >"$work/$name.out" 2>"$work/$name.log" &
        pids=($!)
    else
        # Through a named pipe, so that each side is a child of this shell with an id of its own.
        rm -f "$work/pipe"
        mkfifo "$work/pipe"
        kcat -P -b "$cluster" -t "$topic" <"$work/pipe" 2>"$work/kcat.log" &
        local kcat_pid=$!
        "$kestrun" --listen "tcp://127.0.0.1:$port" --json >"$work/pipe" 2>"$work/$name.log" &
        pids=($! "$kcat_pid")
    fi
    started+=("${pids[@]}")
    wait_ready "${pids[0]}" tcp "$port" || { say "$name did not start: $(cat "$work/$name.log")"; return 1; }
    ticks_before=0
    for pid in "${pids[@]}"; do ticks_before=$((ticks_before + $(cpu_ticks "$pid"))); done
    start_ns=$(date +%s%N)
    "$bin/tcp_load" --port "$port" --conns "$CONNS" --sources "$SOURCES" --count "$COUNT" --size "$SIZE" \
        >"$work/load.out" 2>&1
    deadline=$((SECONDS + DELIVERY_TIMEOUT_S))
    held=0
    end_ns=$(date +%s%N)
    local now_ns count
    while ((SECONDS < deadline)); do
        count=$(records "$cluster")
        now_ns=$(date +%s%N)
        if ((count > held)); then
            held=$count
            end_ns=$now_ns
        fi
        ((held >= COUNT || now_ns - end_ns > IDLE_S * 1000000000)) && break
        sleep 0.1
    done
    ticks_after=0
    for pid in "${pids[@]}"; do ticks_after=$((ticks_after + $(cpu_ticks "$pid"))); done
    for pid in "${pids[@]}"; do stop_pid "$pid" INT; done
    if ((held != COUNT)); then
        say "  $name round $round: the topic held $held of $COUNT records when it stopped growing;" \
            "$(records "$cluster") once the receiver had stopped"
    fi
    kill "$mock_pid" 2>/dev/null || true
    wait "$mock_pid" 2>/dev/null || true
    results[$name,$round]=$(awk -v n="$held" -v ns=$((end_ns - start_ns)) -v t=$((ticks_after - ticks_before)) \
        -v hz="$ticks_per_second" 'BEGIN { r = n / (ns / 1e9); printf "%.0f %.0f %.2f", r, r, t / hz * 1e6 / n }')
    say "  $name round $round: $(cut -d' ' -f1 <<<"${results[$name,$round]}") msg/s," \
        "$(cut -d' ' -f3 <<<"${results[$name,$round]}") us CPU/msg"
}

say "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= REPEATS; round++)); do
    for name in kestrun-kafka kestrun-kcat; do run_round "$name" "$round" || say "  $name round $round failed"; done
done
declare -A medians
printf '%-14s %8s %10s %18s %8s\n' receiver sent msg/s "msg/s min-max" us/msg
for name in kestrun-kafka kestrun-kcat; do
    median "$name"
    read -r rate cpu <<<"$result"
    medians[$name]=$rate
    printf '%-14s %8s %10s %18s %8s\n' "$name" "$COUNT" "$rate" "$spread" "$cpu"
done
echo "kestrun --kafka / kestrun --json | kcat -P: msg/s $(ratio "${medians[kestrun-kafka]}" "${medians[kestrun-kcat]}")"
say "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
