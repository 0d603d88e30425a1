#!/usr/bin/env bash
# Do two kestrun binaries print the same bytes? Both receive the same messages over TCP on loopback under
# each set of flags below, with standard output into a file, and the two files are compared. The times
# that a block or a line shows (the timestamp line, the JSON "time" field) are the only bytes that may
# differ, with the ports of the listener and of the sender, and are masked before the comparison.
#
#   bench/same_bytes.sh OLD_KESTRUN NEW_KESTRUN
#
# The messages cover what the formats treat apart: RFC 5424 with structured data, RFC 3164, no PRI, text
# that is not UTF-8, controls, a NUL octet, ESC and a bidirectional-text control, a trailing CR LF, an
# octet-counted frame. A flag set may write files (--output): OUT in it names a folder of each run, and
# every file there, by name, is compared too. Exit status 0 when every flag set printed the same, 1 otherwise.
set -euo pipefail

old=${1:?old kestrun binary}
new=${2:?new kestrun binary}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flag_sets=(
    ""
    "--tmst"
    "--no-from"
    "--hex"
    "--pri"
    "--term ;;"
    "--enc ISO-8859-1"
    "--pri --tmst --term END --no-from"
    "--json"
    "--json --hex"
    "--json --enc windows-1251"
    "--severity warning"
    "--facility local0,user --pri"
    "--match f.il --hex"
    "--match f.il --json"
    "--show-from 127.0.0.0/8 --json"
    "--show-from 10.0.0.0/8"
    "--output OUT/{host}.log"
    "--json --output OUT/{proto}/{peer}.log"
)

send_messages() {
    local port=$1
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf '<165>1 2026-12-17T10:00:00.123Z host.example app 42 ID7 [ex@32473 a="1" b="x\\"y"][ex@32473 a="2"] job failed \xE2\x9C\x93\n' >&3
    printf '<13>Dec 17 10:00:00 oldhost prog[7]: plain old message\n' >&3
    printf 'no pri at all\n' >&3
    printf '<12>caf\xE9 latin-1 text\n' >&3
    printf '<131>bell\a tab\t esc\x1b[2J bidi \xE2\x80\xAE end\n' >&3
    printf '<14>nul\x00inside\r\n' >&3
    printf '<134>1 - - - - - - local0 info with nil fields\n' >&3
    printf '27 <11>octet counted failure' >&3
    printf '\n<191>debug from local7\n' >&3
    exec 3>&-
}

# What a run has written so far: standard output and the files of its folder, in octets.
written() {
    local output=$1
    echo $(($(stat -c %s "$output") + $(find "$output.d" -type f -printf '%s\n' 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')))
}

# run BINARY FLAGS OUTPUT: one kestrun on a free port, the messages, then a stop once its output is still.
# The files it wrote (OUTPUT.d) are then appended to OUTPUT, each under its name.
run() {
    local binary=$1 flags=${2//OUT/$3.d} output=$3 port pid
    rm -rf "$output" "$output.log" "$output.d"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    # shellcheck disable=SC2086
    "$binary" --proto tcp --intf 127.0.0.1 --port "$port" $flags >"$output" 2>"$output.log" &
    pid=$!
    for _ in $(seq 400); do
        grep -q "Press Ctrl+C" "$output.log" 2>/dev/null && break
        sleep 0.05
    done
    send_messages "$port"
    local size=-1
    for _ in $(seq 40); do
        sleep 0.1
        [[ $(written "$output") == "$size" ]] && break
        size=$(written "$output")
    done
    kill -TERM "$pid"
    wait "$pid" || true
    [[ -d "$output.d" ]] || return 0
    while IFS= read -r file; do
        echo "== ${file#"$output.d"/}" >>"$output"
        cat "$file" >>"$output"
    done < <(find "$output.d" -type f | sort)
}

mask_times() {
    sed -E 's/127\.0\.0\.1:[0-9]+/127.0.0.1:PORT/g; s/"port":[0-9]+/"port":PORT/; s/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$/TIME/; s/"time":"[^"]*"/"time":"TIME"/' "$1"
}

status=0
for flags in "${flag_sets[@]}"; do
    run "$old" "$flags" "$work/old"
    run "$new" "$flags" "$work/new"
    if cmp -s <(mask_times "$work/old") <(mask_times "$work/new"); then
        echo "same    $(wc -c <"$work/old") octets  [${flags:-no flags}]"
    else
        echo "DIFFERS [${flags:-no flags}]"
        diff <(mask_times "$work/old") <(mask_times "$work/new") | head -20 || true
        status=1
    fi
done
exit $status
