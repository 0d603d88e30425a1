#!/usr/bin/env bash
# Instructions per message of one kestrun row under callgrind: a count that the machine's load does not move, so
# that two builds can be put side by side while other work shares the cores.
#
#   bench/callgrind.sh ROW [KESTRUN_BINARY]
#
# ROW is tcp-lf, tcp-octet, tls (1 connection, LF framing), json or match (--json and --match on tcp-lf), output
# (--output into one file) or output-peer (--output with {peer} in the path, here one sender's file). The
# binary (build/rel/kestrun by default: RelWithDebInfo, so that the profile names functions and lines) runs under
# valgrind's callgrind; once it listens, its counters are zeroed, tcp_load sends COUNT messages of SIZE octets
# over 1 connection and waits until the output has drained, the counters are dumped and kestrun is stopped with
# Ctrl+C. It prints the instructions per message and the TOP functions by their own instructions; the profile
# is kept in OUT (a folder; a temporary one by default) as callgrind.out.ROW.
#
# Settings (environment): COUNT (100000), SIZE (120), TOP (25), OUT.
set -euo pipefail
COUNT=${COUNT:-100000} # before bench_lib.sh sets its own default

# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

row=${1:?row: tcp-lf, tcp-octet, tls, json, match, output or output-peer}
binary=${2:-"$top/build/rel/kestrun"}
TOP=${TOP:-25}
[[ -x "$binary" ]] || {
    say "$binary is not an executable"
    exit 2
}

proto=tcp framing=lf extra=() load_tls=()
case "$row" in
tcp-lf) ;;
tcp-octet) framing=octet ;;
tls) proto=tls load_tls=(--tls) ;;
json) extra=(--json) ;;
match) extra=(--match 'app:.message.\d+') ;;
output | output-peer) ;; # the path is in the work folder, made below
*)
    say "unknown row $row"
    exit 2
    ;;
esac

build_tools tcp_load
make_work callgrind
out_dir=${OUT:-$work}
mkdir -p "$out_dir"
profile="$out_dir/callgrind.out.$row"
args=(--proto "$proto" --intf 127.0.0.1 --log-lvl 4)
if [[ "$proto" == tls ]]; then
    make_certificate
    args+=(--cert "$cert" --key "$key")
fi
port=$(free_port tcp)
# What the load watches for the drain and what is counted: standard output, or the file that --output writes.
output="$work/out"
case "$row" in
output) output="$work/file.log" extra=(--output "$output") ;;
output-peer) output="$work/peers/127.0.0.1.log" extra=(--output "$work/peers/{peer}.log") ;;
esac
args+=(--port "$port" "${extra[@]}")

valgrind --tool=callgrind --callgrind-out-file="$profile" "$binary" "${args[@]}" >"$work/out" 2>"$work/err" &
pid=$!
started+=("$pid")
# Under valgrind the start takes seconds; wait_ready's 10 s may not be enough on a loaded machine.
for ((try = 0; try < 6; try++)); do wait_ready "$pid" tcp "$port" && break; done
[[ -n "$(local_socket tcp "$port" 0A)" ]] || {
    say "kestrun did not listen on port $port:"
    cat "$work/err" >&2
    exit 1
}
callgrind_control -z "$pid" >/dev/null
"$bin/tcp_load" --port "$port" --conns 1 --framing "$framing" --size "$SIZE" --count "$COUNT" \
    "${load_tls[@]}" --drain-file "$output" --drain-idle-ms 3000 --drain-timeout-s 600 >"$work/load" 2>&1
callgrind_control -d "$pid" >/dev/null
stop_pid "$pid" INT

# The dump after the zeroing is the second part of the profile (the first covers the start).
part=$profile.1
[[ -f "$part" ]] || part=$profile
received=$(grep -c '^<13>\|"text":"<13>' "$output" || true)
total=$(callgrind_annotate "$part" 2>/dev/null | awk '/PROGRAM TOTALS/ && !done { gsub(",", "", $1); print $1; done = 1 }')
# The main thread may still be setting up (TLS: reading the certificate and key) when the counters are zeroed;
# what main() costs is the start, not the messages, and is taken off the total.
start=$(callgrind_annotate --threshold=100 --inclusive=yes "$part" 2>/dev/null |
    awk '/:main \[/ && !done { gsub(",", "", $1); print $1; done = 1 }')
[[ "$start" =~ ^[0-9]+$ ]] || start=0 # callgrind shows a function that cost nothing as "."
total=$((total - start))
echo "$row: $received messages received, $total instructions ($start of the start left out), $(awk -v t="$total" -v r="$received" \
    'BEGIN { printf "%.0f", (r ? t / r : 0) }') per message (profile: $part)"
# Self cost per function (inlined code is charged to the file it comes from). The frames that were running when
# the counters were zeroed show the whole of what ran under them (the receiver's threads, the start); they are
# left out.
callgrind_annotate --threshold=100 --inclusive=no "$part" 2>/dev/null | awk -v top="$TOP" -v total="$total" \
    -v start="$start" '
    /file:function/ { table = 1; next }
    table && /^-+$/ { if (shown) exit; next }
    table && NF {
        ir = $1; gsub(",", "", ir)
        startFrame = start > 0 && ir + 0 >= 0.99 * start && ir + 0 <= start
        if (ir + 0 < 0.99 * total && !startFrame && shown < top) { print; shown++ }
    }'
