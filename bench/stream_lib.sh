# shellcheck shell=bash
# Shared by bench/tcp.sh and bench/tls.sh (sourced, not run): prerequisites, builds, the start, readiness
# check and stop of one receiver, one measurement with tcp_load, and the median of the rounds.
#
# Method, the same for every receiver (see tcp.sh for the numbers it prints):
#   - one receiver runs at a time; its standard output (rsyslog: its output file) goes to a file in a
#     temporary folder on disk;
#   - received = lines of that file that begin with "<13>" (the message text line; kestrun and the baseline
#     also print a "From" line per message, which is not counted);
#   - tcp_load connects every connection first (TLS: handshakes included), then starts the clock and sends;
#     msg/s = received / drain time, where the drain time runs from the first send to the moment the output
#     file last grew (tcp_load watches it every 5 ms until the sending has ended and it has not grown for
#     IDLE_MS);
#   - CPU = user + system time of the receiver process (all its threads) from /proc/PID/stat, taken just
#     before tcp_load starts and after it has seen the drain, so start-up and shut-down are not counted (the
#     connects and handshakes of a bulk test are: about 1 ms of CPU per TLS handshake, 20 at most);
#   - readiness = the receiver's listening socket on 127.0.0.1:PORT in /proc/net/tcp, waited for with a
#     10 s deadline; every loop here is bounded, and only the pids that this script started are ever signalled.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$top/build/bench"
kestrun=${KESTRUN:-"$top/build/release/kestrun"} # KESTRUN: another binary to measure

COUNT=${COUNT:-1000000}
SIZE=${SIZE:-120}
IDLE_MS=${IDLE_MS:-500}
REPEATS=${REPEATS:-3}
WRITE_SIZE=${WRITE_SIZE:-65536}

say() { echo "$@" >&2; }

# ---------------------------------------------------------------- prerequisites and builds

# need_packages PACKAGE...: installs the Debian packages that are missing (root), or prints the apt-get line
# and exits 1.
need_packages() {
    local package status missing=()
    for package in "$@"; do
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        [[ "$status" == "install ok installed" ]] || missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    if ((EUID != 0)); then
        say "The benchmark needs Debian packages that are not installed. Run as root:"
        say "apt-get install -y ${missing[*]}"
        exit 1
    fi
    say "Installing ${missing[*]} (apt-get install -y ${missing[*]})..."
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq "${missing[@]}" >&2
}

build_tools() {
    mkdir -p "$bin"
    local tool
    for tool in tcp_load tcp_baseline; do
        if [[ ! -x "$bin/$tool" || "$top/bench/$tool.cpp" -nt "$bin/$tool" ]]; then
            say "Building $bin/$tool"
            g++ -O2 -std=c++20 -Wall -Wextra -pthread "$top/bench/$tool.cpp" -o "$bin/$tool" -lssl -lcrypto
        fi
    done
}

# Sets kestrun_ok to 1 when there is a kestrun binary to measure (rebuilt first unless SKIP_KESTRUN_BUILD=1).
build_kestrun() {
    kestrun_ok=1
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
}

rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)

# ---------------------------------------------------------------- process bookkeeping

# make_work NAME: the temporary folder, removed at exit unless KEEP=1.
make_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-$1-bench.XXXXXX")
    started=() # every receiver we start; the exit trap ends those still running, by pid
    trap cleanup EXIT
}

cleanup() {
    local pid
    for pid in "${started[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
    if [[ "${KEEP:-0}" == 1 ]]; then say "Kept $work"; else rm -rf "$work"; fi
}

# A port that no TCP socket uses now (the receiver binds it a moment later; a clash shows as a failed start),
# below the ephemeral range: the connection tests leave thousands of client ports in TIME-WAIT there, and a
# listener that does not ask for SO_REUSEADDR cannot bind a port that one of them holds.
free_port() {
    local try port hex low
    low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
    ((low > 12000)) || low=32768
    for ((try = 0; try < 100; try++)); do
        port=$((10000 + RANDOM % (low - 10000)))
        hex=$(printf ':%04X ' "$port")
        if ! grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# Whether a socket listens on 127.0.0.1:PORT (state 0A in /proc/net/tcp).
listening() {
    awk -v want="0100007F:$(printf '%04X' "$1")" 'NR > 1 && $2 == want && $4 == "0A" { found = 1 } END { exit !found }' \
        /proc/net/tcp
}

# Waits until PID listens on 127.0.0.1:PORT; fails if PID ends or 10 s pass.
wait_listening() {
    local pid=$1 port=$2 try
    for ((try = 0; try < 200; try++)); do
        listening "$port" && return 0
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

# ---------------------------------------------------------------- TLS material

# make_certificate: a self-signed server certificate and key for 127.0.0.1/localhost, valid for one day, made
# in the temporary folder (CERT_KEY: rsa:2048 by default, or ec:P-256 and the like).
make_certificate() {
    cert="$work/server.pem"
    key="$work/server.key"
    local kind=${CERT_KEY:-rsa:2048} newkey=()
    if [[ "$kind" == ec:* ]]; then
        newkey=(-newkey ec -pkeyopt "ec_paramgen_curve:${kind#ec:}")
    else
        newkey=(-newkey "$kind")
    fi
    openssl req -x509 "${newkey[@]}" -nodes -days 1 -subj "/CN=localhost" \
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$key" -out "$cert" 2>"$work/openssl.err" || {
        say "openssl could not make the server certificate:"
        sed 's/^/    /' "$work/openssl.err" >&2
        exit 1
    }
}

# ---------------------------------------------------------------- rsyslog

# rsyslog: only imtcp on 127.0.0.1:PORT, every message written raw to OUT, its own work folder. imtcp keeps
# its defaults (this version has no setting for its threads; its flow control may slow senders down when the
# queue fills), accepts LF-framed and octet-counted frames alike, and for TLS uses the OpenSSL stream driver in server
# mode without asking for client certificates (anon), with the same certificate and key as kestrun. The input
# is bound to ruleset "bench", which has no queue of its own, so messages go through the main message queue:
# in-memory FixedArray of 100000 messages with one worker thread; the omfile action runs in that worker (no
# action queue), with omfile's defaults (4 KiB I/O buffer, flushed at the end of every batch). The same as the
# UDP benchmark's configuration, with imtcp in place of imudp.
write_rsyslog_conf() {
    local dir=$1 port=$2 out=$3 proto=$4 tls=""
    mkdir -p "$dir/work"
    if [[ "$proto" == tls ]]; then
        tls=" streamDriver.name=\"ossl\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\""
        tls+=" streamDriver.CAFile=\"$cert\" streamDriver.certFile=\"$cert\" streamDriver.keyFile=\"$key\""
    fi
    cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir/work" maxMessageSize="8k")
main_queue(queue.type="FixedArray" queue.size="100000" queue.workerThreads="1")
module(load="imtcp")
template(name="raw" type="string" string="%rawmsg%\\n")
ruleset(name="bench") {
    action(type="omfile" file="$out" template="raw")
}
input(type="imtcp" address="127.0.0.1" port="$port" ruleset="bench"$tls)
EOF
}

# ---------------------------------------------------------------- one measurement

# run_one RECEIVER PROTO TCP_LOAD_ARGS...: starts RECEIVER (kestrun, baseline or rsyslog) for PROTO (tcp or
# tls), runs tcp_load with the arguments (plus the port and the drain file) and sets:
#   r_status   ok, died (the receiver ended during the run) or failed (it did not start);
#   r_received the "<13>" lines of its output;
#   r_cpu      its CPU seconds during the load;
#   load       tcp_load's key=value output, as an associative array.
# It runs in this shell, not in a $(...), so that `started` knows every pid and `wait` works.
declare -A load
run_one() {
    local name=$1 proto=$2 port out err pid signal load_out
    shift 2
    r_status=failed
    r_received=0
    r_cpu=0
    load=()
    port=$(free_port) || {
        say "  no free TCP port found"
        return 0
    }
    out="$work/$name.out"
    err="$work/$name.err"
    rm -f "$out" "$err"
    case "$name" in
    kestrun)
        local tls_args=()
        [[ "$proto" == tls ]] && tls_args=(--cert "$cert" --key "$key")
        # Errors only on standard error: nothing on the per-message path logs at that level, and a failure to
        # set up the interface is still there to read.
        "$kestrun" --proto "$proto" --intf 127.0.0.1 --port "$port" --max-conn 100 --log-lvl 4 "${tls_args[@]}" \
            >"$out" 2>"$err" &
        pid=$!
        signal=INT # kestrun's stop is Ctrl+C
        ;;
    baseline)
        "$bin/tcp_baseline" --intf 127.0.0.1 --port "$port" --timeout-s 600 >"$out" 2>"$err" &
        pid=$!
        signal=TERM
        ;;
    rsyslog)
        local dir="$work/rsyslog"
        rm -rf "$dir"
        mkdir -p "$dir"
        write_rsyslog_conf "$dir" "$port" "$out" "$proto"
        "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$err" 2>&1 &
        pid=$!
        signal=TERM
        ;;
    esac
    started+=("$pid")
    if ! wait_listening "$pid" "$port"; then
        say "  $name did not listen on 127.0.0.1:$port within 10 s; its standard error:"
        sed 's/^/    /' "$err" >&2 || true
        stop_pid "$pid" KILL
        return 0
    fi
    local cpu0 cpu1 kv
    cpu0=$(cpu_ticks "$pid")
    load_out=$("$bin/tcp_load" --host 127.0.0.1 --port "$port" --size "$SIZE" --drain-file "$out" \
        --drain-idle-ms "$IDLE_MS" --drain-timeout-s 60 "$@" 2>"$work/tcp_load.err") ||
        say "  (tcp_load ended with status $?: $(tr '\n' ' ' <<<"$load_out") $(head -c 600 "$work/tcp_load.err"))"
    r_status=ok
    if ! kill -0 "$pid" 2>/dev/null; then
        say "  $name ended during the run; its standard error:"
        sed 's/^/    /' "$err" >&2 || true
        r_status=died
    fi
    cpu1=$(cpu_ticks "$pid")
    ((cpu1 >= cpu0)) || cpu1=$cpu0
    stop_pid "$pid" "$signal"
    r_received=$(grep -c '^<13>' "$out" 2>/dev/null || true)
    r_received=${r_received:-0}
    r_cpu=$(awk -v t=$((cpu1 - cpu0)) -v h="$ticks_per_second" 'BEGIN { printf "%.2f", t / h }')
    for kv in $load_out; do load[${kv%%=*}]=${kv#*=}; done
    [[ "${load[drain_timed_out]:-0}" == 1 ]] && say "  ($name: output still growing 60 s after the sending ended; counted as is)"
    # The baseline always reports on standard error; kestrun (errors only) and rsyslog say something when wrong.
    if [[ -s "$err" && "$name" != baseline ]]; then
        say "  ($name wrote on standard error: $(head -c 300 "$err" | tr '\n' ' '))"
    fi
    rm -f "$out"
}

# ---------------------------------------------------------------- medians

# Results are kept as lines of fields "value-to-rank-by rest...": median KEY sets `result` to the line of the
# median round (without the ranking value) and `spread` to "min-max" of the ranking values.
declare -A results
median() {
    local key=$1 round ranked
    ranked=$(for ((round = 1; round <= REPEATS; round++)); do
        if [[ -n "${results[$key,$round]:-}" ]]; then echo "${results[$key,$round]}"; fi
    done | sort -g)
    if [[ -z "$ranked" ]]; then
        result=""
        spread=""
        return
    fi
    result=$(awk '{ line[NR] = $0 } END { m = line[int((NR + 1) / 2)]; sub(/^[^ ]+ /, "", m); print m }' <<<"$ranked")
    spread="$(head -n 1 <<<"$ranked" | cut -d' ' -f1 | xargs printf '%.0f')-$(tail -n 1 <<<"$ranked" | cut -d' ' -f1 | xargs printf '%.0f')"
}

# The bulk result of the last run_one: "msg/s sent received drain_s cpu_s load_cpu_s status".
bulk_result() {
    local sent=${load[sent]:-0} drain=${load[drain_s]:-0} status=$r_status
    ((r_received < sent)) && [[ "$status" == ok ]] && status=short
    awk -v r="$r_received" -v d="$drain" -v s="$sent" -v c="$r_cpu" -v l="${load[load_cpu_s]:-0}" -v st="$status" \
        'BEGIN { printf "%.3f %d %d %.6f %.2f %.2f %s\n", (d > 0 ? r / d : 0), s, r, d, c, l, st }'
}

# One row of a bulk table from a median result.
bulk_row() {
    local label=$1 sent received drain cpu loadcpu status
    read -r sent received drain cpu loadcpu status <<<"$result"
    awk -v lb="$label" -v s="$sent" -v r="$received" -v d="$drain" -v c="$cpu" -v l="$loadcpu" -v sp="$spread" \
        -v st="$status" 'BEGIN {
        printf "%s %9d %9.0f %19s %7.2f %7.2f %8.2f%s\n", lb, r, (d > 0 ? r / d : 0), sp, c, (r ? 1e6 * c / r : 0), l,
               (st == "ok" ? "" : "  [" st "]") }'
}

# The connection-rate result of the last run_one:
# "conn/s completed failed received seconds cpu_s load_cpu_s open_ms close_ms status".
rate_result() {
    awk -v c="${load[completed]:-0}" -v f="${load[failed]:-0}" -v r="$r_received" -v s="${load[seconds]:-0}" \
        -v cpu="$r_cpu" -v l="${load[load_cpu_s]:-0}" -v o="${load[open_ms]:-0}" -v x="${load[close_ms]:-0}" \
        -v st="$r_status" 'BEGIN { if (st == "ok" && r < c) st = "short"
            printf "%.3f %d %d %d %.3f %.2f %.2f %.3f %.3f %s\n", (s > 0 ? c / s : 0), c, f, r, s, cpu, l, o, x, st }'
}

# rate_table KIND NAME...: the table of the connection-rate results stored under "NAME,KIND,ROUND", with
# kestrun's ratios to the others.
rate_table() {
    local kind=$1 name completed failed received seconds cpu loadcpu open close status other
    shift
    printf '%-9s %9s %6s %9s %8s %15s %7s %11s %8s %8s %8s\n' receiver completed failed received "conn/s" \
        "conn/s min-max" "CPU s" "CPU ms/conn" "open ms" "close ms" "load CPU"
    declare -A conn_rate conn_cpu
    for name in "$@"; do
        median "$name,$kind"
        [[ -n "$result" ]] || continue
        read -r completed failed received seconds cpu loadcpu open close status <<<"$result"
        conn_rate[$name]=$(awk -v c="$completed" -v s="$seconds" 'BEGIN { printf "%.1f", (s > 0 ? c / s : 0) }')
        conn_cpu[$name]=$(awk -v c="$completed" -v cpu="$cpu" 'BEGIN { printf "%.4f", (c ? 1e3 * cpu / c : 0) }')
        printf '%-9s %9d %6d %9d %8.0f %15s %7.2f %11.3f %8.2f %8.2f %8.2f%s\n' "$name" "$completed" "$failed" \
            "$received" "${conn_rate[$name]}" "$spread" "$cpu" "${conn_cpu[$name]}" "$open" "$close" "$loadcpu" \
            "$([[ "$status" == ok ]] || echo "  [$status]")"
    done
    [[ -n "${conn_rate[kestrun]:-}" ]] || return 0
    for other in "$@"; do
        [[ "$other" != kestrun && -n "${conn_rate[$other]:-}" ]] || continue
        echo "kestrun / $other: conn/s ratio $(ratio "${conn_rate[kestrun]}" "${conn_rate[$other]}")," \
            "CPU per connection ratio $(ratio "${conn_cpu[kestrun]}" "${conn_cpu[$other]}")"
    done
}

ratio() { awk -v a="${1:-}" -v b="${2:-}" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }
