# shellcheck shell=bash
# Shared by bench/udp.sh, bench/tcp.sh, bench/tls.sh and bench/soak.sh (sourced, not run): settings,
# prerequisites, builds, the start, readiness check and stop of one receiver, one measurement with a load
# generator, and the median of the rounds; at the end, what only the TCP and TLS scripts use (certificate, bulk
# and connection-rate results).
#
# Method, the same for every receiver and protocol (each script describes the numbers it prints):
#   - one receiver runs at a time; its standard output (rsyslog: its output file) goes to a file in a
#     temporary folder on disk (kestrun-output and kestrun-output-peer: what --output names there, a file or
#     a folder of files, and standard output to /dev/null);
#   - received = lines of that file (of all the files of a folder) that begin with "<13>" (the message text line; kestrun and the baseline
#     also print a "From" line per message, which is not counted); for kestrun-json (kestrun with --json: one
#     line of JSON per message), lines that hold "text":"<13> (inside a JSON string every quote is escaped,
#     so that can only be the text field, and the messages of the load generators have no structured data);
#   - msg/s = received / drain time, where the drain time runs from the load generator's first send to the
#     moment the output file last grew (the load generator watches it every 5 ms until the sending has ended and
#     it has not grown for IDLE_MS); tcp_load connects every connection first (TLS: handshakes included), then
#     starts the clock and sends;
#   - CPU = user + system time of the receiver process (all its threads) from /proc/PID/stat, taken just
#     before the load generator starts and after it has seen the drain, so start-up and shut-down are not
#     counted (the connects and handshakes of a TCP or TLS bulk test are: about 1 ms of CPU per TLS handshake,
#     20 at most);
#   - readiness = the receiver's socket on 127.0.0.1:PORT in /proc/net/udp (bound) or /proc/net/tcp
#     (listening), waited for with a 10 s deadline; every loop here is bounded, and only the pids that the
#     script started are ever signalled.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$top/build/bench"
kestrun=${KESTRUN:-"$top/build/release/kestrun"} # KESTRUN: another binary to measure

COUNT=${COUNT:-1000000}
SIZE=${SIZE:-120}
IDLE_MS=${IDLE_MS:-500}
REPEATS=${REPEATS:-3}
WRITE_SIZE=${WRITE_SIZE:-65536} # TCP and TLS only

say() { echo "$@" >&2; }

# ---------------------------------------------------------------- prerequisites and builds

# need_packages PACKAGE...: installs the Debian packages that are missing (root), or prints the apt-get line
# and exits 1.
need_packages() {
    "$top/scripts/install-packages.sh" "$@" || exit 1
}

# build_tools TOOL...: builds bench/TOOL.cpp into build/bench/TOOL when the binary is missing or older than its
# source or than one of the headers in bench/. Only tcp_load and soak_load need OpenSSL (their TLS client).
build_tools() {
    mkdir -p "$bin"
    local tool libs header stale
    for tool in "$@"; do
        stale=0
        if [[ ! -x "$bin/$tool" || "$top/bench/$tool.cpp" -nt "$bin/$tool" ]]; then stale=1; fi
        for header in "$top"/bench/*.hpp; do
            if [[ "$header" -nt "$bin/$tool" ]]; then stale=1; fi
        done
        if ((stale)); then
            say "Building $bin/$tool"
            libs=()
            [[ "$tool" == tcp_load || "$tool" == soak_load ]] && libs=(-lssl -lcrypto)
            g++ -O2 -std=c++20 -Wall -Wextra -pthread "$top/bench/$tool.cpp" -o "$bin/$tool" "${libs[@]}"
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

# The receivers that run the kestrun binary: kestrun itself (text blocks), and the same binary with one option
# more: kestrun-json (--json), kestrun-threads2 (--threads 2), kestrun-rcvbuf8m (--rcvbuf 8388608), and the
# display filters set so that every message of the load passes (the load generators send user.notice, "<13>", and
# "app: message NNNNNN"): kestrun-severity (--severity notice), kestrun-match (--match app:.message.\d+); and
# kestrun-top (--top, run in a terminal: see start_receiver); kestrun-haproxy, kestrun behind haproxy in TCP
# mode (send-proxy-v2), which the load reaches through haproxy; and the file output: kestrun-output (--output
# into one file of the work folder) and kestrun-output-peer (--output into one file per sender's address, in a
# folder of the work folder), their standard output to /dev/null.
is_kestrun() {
    [[ "$1" == kestrun || "$1" == kestrun-json || "$1" == kestrun-threads2 || "$1" == kestrun-rcvbuf8m ||
        "$1" == kestrun-severity || "$1" == kestrun-match || "$1" == kestrun-top || "$1" == kestrun-haproxy ||
        "$1" == kestrun-output || "$1" == kestrun-output-peer ]]
}

# The option that a kestrun variant adds to kestrun's command line, if any. The file output's paths are in the
# work folder (made by make_work before any receiver starts), which is on the same file system as the file that
# takes kestrun's standard output, so that the two write to the same kind of storage.
kestrun_variant_args() {
    case "$1" in
    kestrun-json) echo --json ;;
    kestrun-threads2) echo --threads 2 ;;
    kestrun-rcvbuf8m) echo --rcvbuf 8388608 ;;
    kestrun-severity) echo --severity notice ;;
    kestrun-match) echo '--match app:.message.\d+' ;;
    kestrun-top) echo --top ;;
    kestrun-haproxy) echo "behind haproxy" ;;
    kestrun-output) echo --output "$work/kestrun-output.log" ;;
    kestrun-output-peer) echo --output "$work/peers/{peer}.log" ;;
    esac
}

# The output of receiver NAME, which run_load watches and stop_receiver counts: a file, or for kestrun-output-peer
# the folder of its files.
receiver_output() {
    case "$1" in
    kestrun-output) echo "$work/kestrun-output.log" ;;
    kestrun-output-peer) echo "$work/peers" ;;
    *) echo "$work/$1.out" ;;
    esac
}

# Whether RECEIVERS names one of them, so that there is a kestrun binary to build.
wants_kestrun() {
    local name
    for name in $RECEIVERS; do if is_kestrun "$name"; then return 0; fi; done
    return 1
}

# Whether receiver NAME can be measured: kestrun and kestrun-json only when there is a binary, kestrun-haproxy
# only when haproxy is installed too.
haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
available() {
    [[ "$1" != kestrun-haproxy || -x "$haproxy" ]] || return 1
    ! is_kestrun "$1" || [[ "${kestrun_ok:-0}" == 1 ]]
}

# name_width NAME...: the width of the receiver column, 9 unless a name is longer.
name_width() {
    local name width=9
    for name in "$@"; do if ((${#name} > width)); then width=${#name}; fi; done
    echo "$width"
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
    if [[ -n "${tmux_socket:-}" ]]; then tmux -L "$tmux_socket" kill-server 2>/dev/null || true; fi
    if [[ "${KEEP:-0}" == 1 ]]; then say "Kept $work"; else rm -rf "$work"; fi
}

# free_port udp|tcp: a port that no socket of that kind uses now (the receiver binds it a moment later; a clash
# shows as a failed start), below the ephemeral range: the connection tests leave thousands of client ports in
# TIME-WAIT there, and a listener that does not ask for SO_REUSEADDR cannot bind a port that one of them holds;
# the load generators' own ports are taken from that range too.
free_port() {
    local kind=$1 try port hex low
    low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
    ((low > 12000)) || low=32768
    for ((try = 0; try < 100; try++)); do
        port=$((10000 + RANDOM % (low - 10000)))
        hex=$(printf ':%04X ' "$port")
        if ! grep -q "$hex" "/proc/net/$kind" "/proc/net/${kind}6" 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# local_socket udp|tcp PORT [STATE]: the line of /proc/net/udp or /proc/net/tcp for the IPv4 socket bound to
# 127.0.0.1:PORT (in STATE if given: 0A is listening); nothing when there is no such socket.
local_socket() {
    awk -v want="0100007F:$(printf '%04X' "$2")" -v state="${3:-}" \
        'NR > 1 && $2 == want && (state == "" || $4 == state) { print; exit }' "/proc/net/$1"
}

# Waits until PID has bound 127.0.0.1:PORT for PROTO (TCP and TLS: listens there); fails if PID ends or 10 s pass.
wait_ready() {
    local pid=$1 proto=$2 port=$3 try
    for ((try = 0; try < 200; try++)); do
        if [[ "$proto" == udp ]]; then
            [[ -n "$(local_socket udp "$port")" ]] && return 0
        else
            [[ -n "$(local_socket tcp "$port" 0A)" ]] && return 0
        fi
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

# ---------------------------------------------------------------- rsyslog

# rsyslog: only one input (imudp or imtcp) on 127.0.0.1:PORT, every message written raw to OUT, its own work
# folder. The input is bound to ruleset "bench", which has no queue of its own, so messages go through the main
# message queue: in-memory FixedArray of 100000 messages with one worker thread (set explicitly so that they do
# not depend on the version's defaults); the omfile action runs in that worker (no action queue), with omfile's
# defaults (4 KiB I/O buffer, flushed at the end of every batch). The same for every protocol but the input:
#   - imudp uses one thread and recvmmsg batches of 32, and asks for a receive buffer of RCVBUF (udp.sh);
#   - imtcp keeps its defaults, but for its session limit: MAX_CONN when set, else its default of 200 (kestrun
#     gets --max-conn MAX_CONN, else 100). This version has no setting for its threads, and its flow control may
#     slow senders down when the queue fills. It accepts LF-framed and octet-counted frames alike, and for TLS
#     uses the OpenSSL stream driver in server mode without asking for client certificates (anon), with the same
#     certificate and key as kestrun.
write_rsyslog_conf() {
    local dir=$1 port=$2 out=$3 proto=$4 module input
    mkdir -p "$dir/work"
    case "$proto" in
    udp)
        module='module(load="imudp" threads="1" batchSize="32")'
        input="input(type=\"imudp\" address=\"127.0.0.1\" port=\"$port\" rcvbufSize=\"$RCVBUF\" ruleset=\"bench\")"
        ;;
    tcp)
        module="module(load=\"imtcp\" maxSessions=\"${MAX_CONN:-200}\")"
        input="input(type=\"imtcp\" address=\"127.0.0.1\" port=\"$port\" ruleset=\"bench\")"
        ;;
    tls)
        module='module(load="imtcp")'
        input="input(type=\"imtcp\" address=\"127.0.0.1\" port=\"$port\" ruleset=\"bench\""
        input+=" streamDriver.name=\"ossl\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\""
        input+=" streamDriver.CAFile=\"$cert\" streamDriver.certFile=\"$cert\" streamDriver.keyFile=\"$key\")"
        ;;
    esac
    cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir/work" maxMessageSize="8k")
main_queue(queue.type="FixedArray" queue.size="100000" queue.workerThreads="1")
$module
template(name="raw" type="string" string="%rawmsg%\\n")
ruleset(name="bench") {
    action(type="omfile" file="$out" template="raw")
}
$input
EOF
}

# ---------------------------------------------------------------- one measurement

# A measurement runs in this shell, not in a $(...), so that `started` knows every pid and `wait` works:
#   start_receiver NAME PROTO     starts the receiver and waits until it is ready;
#   run_load NAME TOOL ARGS...    runs the load generator against it and takes the receiver's CPU time;
#   stop_receiver NAME            stops it and counts what it printed.
# Between the last two a script may look at the receiver's socket (udp.sh: its drops counter).

# start_receiver NAME PROTO: starts NAME (kestrun, kestrun-json, baseline or rsyslog) for PROTO (udp, tcp or
# tls) on a free port of 127.0.0.1, its output to a file in the temporary folder, and waits until it is ready.
# Sets r_pid, r_port, r_out, r_err and r_signal (what stops it) and r_status=failed; returns 1, having said why,
# when it did not start.
start_receiver() {
    local name=$1 proto=$2 kind=tcp
    [[ "$proto" == udp ]] && kind=udp
    r_status=failed
    r_port=$(free_port "$kind") || {
        say "  no free ${kind^^} port found"
        return 1
    }
    r_out=$(receiver_output "$name")
    r_err="$work/$name.err"
    rm -rf "$r_out" "$r_err"
    # The folder of kestrun-output-peer is there from the start, so that the drain watch reads a folder
    # throughout (kestrun would make it with the first message).
    [[ "$name" == kestrun-output-peer ]] && mkdir -p "$r_out"
    case "$name" in
    kestrun-haproxy)
        # kestrun on a port of its own, reached through haproxy on the receiver's port; r_pid and its CPU are
        # kestrun's, haproxy's CPU is taken apart (h_cpu).
        start_behind_haproxy "$proto" || return 1
        return 0
        ;;
    kestrun | kestrun-*)
        local args=(--proto "$proto" --intf 127.0.0.1 --port "$r_port")
        # shellcheck disable=SC2207 # the variant's option and value are separate words on purpose
        args+=($(kestrun_variant_args "$name"))
        [[ "$proto" != udp ]] && args+=(--max-conn "${MAX_CONN:-100}")
        # Errors only on standard error: nothing on the per-message path logs at that level, and a failure to
        # set up the interface is still there to read.
        args+=(--log-lvl 4)
        [[ "$proto" == tls ]] && args+=(--cert "$cert" --key "$key")
        if [[ "$name" == kestrun-top ]]; then
            # The live view needs a terminal: kestrun runs in a detached tmux session on a server of this
            # script's own, with its standard output redirected to the file as for kestrun, and draws the view on
            # the session's pane. The shell of the pane execs kestrun, so the pane's pid is kestrun's.
            tmux_socket="kestrun-bench-$$"
            tmux -L "$tmux_socket" -f /dev/null new-session -d -x 160 -y 50 \
                "exec $(printf '%q ' "$kestrun" "${args[@]}") >$(printf '%q' "$r_out") 2>$(printf '%q' "$r_err")"
            r_pid=$(tmux -L "$tmux_socket" display-message -p '#{pane_pid}')
        elif [[ "$name" == kestrun-output* ]]; then
            # The messages go into the files that --output names; standard output is left with nothing to say.
            "$kestrun" "${args[@]}" >/dev/null 2>"$r_err" &
            r_pid=$!
        else
            "$kestrun" "${args[@]}" >"$r_out" 2>"$r_err" &
            r_pid=$!
        fi
        r_signal=INT # kestrun's stop is Ctrl+C
        ;;
    baseline)
        if [[ "$proto" == udp ]]; then
            "$bin/udp_baseline" --intf 127.0.0.1 --port "$r_port" --rcvbuf "$RCVBUF" --timeout-s 600 >"$r_out" 2>"$r_err" &
        else
            "$bin/tcp_baseline" --intf 127.0.0.1 --port "$r_port" --timeout-s 600 >"$r_out" 2>"$r_err" &
        fi
        r_pid=$!
        r_signal=TERM
        ;;
    rsyslog)
        local dir="$work/rsyslog"
        rm -rf "$dir"
        mkdir -p "$dir"
        write_rsyslog_conf "$dir" "$r_port" "$r_out" "$proto"
        "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$r_err" 2>&1 &
        r_pid=$!
        r_signal=TERM
        ;;
    esac
    started+=("$r_pid")
    if ! wait_ready "$r_pid" "$proto" "$r_port"; then
        say "  $name did not $([[ "$proto" == udp ]] && echo bind || echo listen on) 127.0.0.1:$r_port within 10 s;" \
            "its standard error:"
        sed 's/^/    /' "$r_err" >&2 || true
        stop_pid "$r_pid" KILL
        return 1
    fi
}

# start_behind_haproxy PROTO: for start_receiver, kestrun with a listener that takes the PROXY protocol header
# on a free port, and haproxy in TCP mode on r_port in front of it, sending a version 2 header.
start_behind_haproxy() {
    local proto=$1 inner
    inner=$(free_port tcp) || {
        say "  no free TCP port found"
        return 1
    }
    local args=(--listen "$proto://127.0.0.1:$inner?proxy" --max-conn "${MAX_CONN:-100}" --log-lvl 4)
    [[ "$proto" == tls ]] && args+=(--cert "$cert" --key "$key")
    "$kestrun" "${args[@]}" >"$r_out" 2>"$r_err" &
    r_pid=$!
    r_signal=INT
    started+=("$r_pid")
    wait_ready "$r_pid" "$proto" "$inner" || {
        say "  kestrun did not listen on 127.0.0.1:$inner within 10 s; its standard error:"
        sed 's/^/    /' "$r_err" >&2 || true
        return 1
    }
    printf '%s\n' "global" "    maxconn 1000" "defaults" "    mode tcp" "    timeout connect 5s" \
        "    timeout client 120s" "    timeout server 120s" "frontend bench" "    bind 127.0.0.1:$r_port" \
        "    default_backend kestrun" "backend kestrun" "    server kestrun 127.0.0.1:$inner send-proxy-v2" \
        >"$work/haproxy.cfg"
    "$haproxy" -f "$work/haproxy.cfg" -db >"$work/haproxy.err" 2>&1 &
    h_pid=$!
    started+=("$h_pid")
    h_cpu0=$(cpu_ticks "$h_pid")
    wait_ready "$h_pid" "$proto" "$r_port" || {
        say "  haproxy did not listen on 127.0.0.1:$r_port within 10 s: $(head -c 300 "$work/haproxy.err")"
        return 1
    }
}

# run_load NAME TOOL ARGS...: runs TOOL (udp_load or tcp_load) against the receiver started last, with the
# arguments plus the address, the size and the drain watch on its output, and sets:
#   r_status   ok, or died (the receiver ended during the run);
#   r_cpu      the receiver's CPU seconds during the load;
#   load       the tool's key=value output, as an associative array.
declare -A load
run_load() {
    local name=$1 tool=$2 cpu0 cpu1 load_out kv
    shift 2
    load=()
    cpu0=$(cpu_ticks "$r_pid")
    load_out=$("$bin/$tool" --host 127.0.0.1 --port "$r_port" --size "$SIZE" --drain-file "$r_out" \
        --drain-idle-ms "$IDLE_MS" --drain-timeout-s 60 "$@" 2>"$work/$tool.err") ||
        say "  ($tool ended with status $?: $(tr '\n' ' ' <<<"$load_out") $(head -c 600 "$work/$tool.err"))"
    r_status=ok
    if ! kill -0 "$r_pid" 2>/dev/null; then
        say "  $name ended during the run; its standard error:"
        sed 's/^/    /' "$r_err" >&2 || true
        r_status=died
    fi
    cpu1=$(cpu_ticks "$r_pid")
    ((cpu1 >= cpu0)) || cpu1=$cpu0
    r_cpu=$(awk -v t=$((cpu1 - cpu0)) -v h="$ticks_per_second" 'BEGIN { printf "%.2f", t / h }')
    for kv in $load_out; do load[${kv%%=*}]=${kv#*=}; done
}

# stop_receiver NAME: stops the receiver started last and sets r_received to the lines of its output that hold a
# message's text: those that begin with "<13>", or for kestrun-json those that hold "text":"<13>. An output that
# is a folder (kestrun-output-peer) counts the lines of all the files in it.
stop_receiver() {
    local name=$1
    if [[ -n "${h_pid:-}" ]]; then
        h_cpu=$(awk -v t=$(($(cpu_ticks "$h_pid") - h_cpu0)) -v h="$ticks_per_second" 'BEGIN { printf "%.2f", t / h }')
        stop_pid "$h_pid" TERM
        h_pid=
    fi
    stop_pid "$r_pid" "$r_signal"
    if [[ "$name" == kestrun-json ]]; then
        r_received=$(grep -cF '"text":"<13>' "$r_out" 2>/dev/null || true)
    elif [[ -d "$r_out" ]]; then
        # The files are read as one stream: grep -c given several files would count each apart.
        r_received=$(find "$r_out" -maxdepth 1 -type f -exec cat -- {} + 2>/dev/null | grep -c '^<13>' || true)
    else
        r_received=$(grep -c '^<13>' "$r_out" 2>/dev/null || true)
    fi
    r_received=${r_received:-0}
    [[ "${load[drain_timed_out]:-0}" == 1 ]] && say "  ($name: output still growing 60 s after the sending ended; counted as is)"
    # The baseline always reports on standard error; kestrun (errors only) and rsyslog say something when wrong.
    if [[ -s "$r_err" && "$name" != baseline ]]; then
        say "  ($name wrote on standard error: $(head -c 300 "$r_err" | tr '\n' ' '))"
    fi
    rm -rf "$r_out"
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

# ---------------------------------------------------------------- TCP and TLS only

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

# run_one RECEIVER PROTO TCP_LOAD_ARGS...: one TCP or TLS measurement with tcp_load; sets r_status (ok, died or
# failed: it did not start), r_received, r_cpu and `load`.
run_one() {
    local name=$1 proto=$2
    shift 2
    r_received=0
    r_cpu=0
    load=()
    start_receiver "$name" "$proto" || return 0
    run_load "$name" tcp_load "$@"
    stop_receiver "$name"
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

# json_ratios WHAT JSON_RATE TEXT_RATE JSON_CPU TEXT_CPU: the line that puts kestrun --json against kestrun's text
# output, measured in the same run (WHAT names the test).
json_ratios() {
    echo "kestrun --json / kestrun text$1: msg/s ratio $(ratio "$2" "$3"), CPU per message ratio $(ratio "$4" "$5")"
}

# variant_ratios VARIANT WHAT RATE KESTRUN_RATE CPU KESTRUN_CPU: the line that puts a kestrun variant (its option
# named) against kestrun with its defaults, measured in the same run (WHAT names the test).
variant_ratios() {
    local args
    args=$(kestrun_variant_args "$1")
    echo "kestrun ${args//"$work"/<work>} / kestrun$2: msg/s ratio $(ratio "$3" "$4")," \
        "CPU per message ratio $(ratio "$5" "$6")"
}

# paired_ratios VARIANT BASE (result keys without the round, as name,conns,framing): VARIANT's msg/s and CPU per
# message divided by BASE's of the same round, as the median with the min-max over the rounds. The two run back
# to back in a round, so that a change of the machine's load between rounds touches both, which the ratio of
# the two medians does not undo.
paired_ratios() {
    local variant=$1 base=$2 round
    for ((round = 1; round <= REPEATS; round++)); do
        if [[ -n "${results[$variant,$round]:-}" && -n "${results[$base,$round]:-}" ]]; then
            echo "${results[$variant,$round]} ${results[$base,$round]}"
        fi
    done | awk '
        # Fields: msg/s sent received drain_s cpu_s load_cpu_s status, the variant`s then the base`s.
        $1 > 0 && $3 > 0 && $5 > 0 && $8 > 0 && $10 > 0 && $12 > 0 {
            n++; rate[n] = $1 / $8; cpu[n] = ($5 / $3) / ($12 / $10)
        }
        function sorted(a, i, j, t) {
            for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        }
        function summary(a) { return sprintf("%.2f (%.2f-%.2f)", (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2), a[1], a[n]) }
        END {
            if (!n) { print "n/a"; exit }
            sorted(rate); sorted(cpu)
            printf "msg/s ratio %s, CPU per message ratio %s over %d round(s)\n", summary(rate), summary(cpu), n
        }'
}

ratio() { awk -v a="${1:-}" -v b="${2:-}" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }
