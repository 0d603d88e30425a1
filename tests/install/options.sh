#!/usr/bin/env bash
# The option names of `kestrun --help`, of the bash completion and of the manual page agree: the
# manual lists every option under the caption of its --help group, in the same order, and the
# completion offers exactly the long names. The completion, run as bash-completion runs it, offers in
# lower case the values the help text lists for --proto, --key-type, --cl-auth and --min-tls and the
# values of the other options with a fixed set (for a start typed in either case), the schemes of a
# --listen URL, files for the path options, directories only for --ca-dir, and nothing for a value of
# the user's own.
#   tests/install/options.sh <kestrun> <completion-script> <manual-page>
set -euo pipefail
kestrun=$(realpath "$1") completion=$(realpath "$2") manual=$(realpath "$3")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Compares two newline-separated lists, showing the difference.
same() {
    local what=$1 expected=$2 actual=$3
    [[ "$expected" == "$actual" ]] ||
        fail "$what:"$'\n'"$(diff <(echo "$expected") <(echo "$actual") | sed -n 's/^[<>]/  &/p')"
}

# --help: "Caption:" lines open a group; option lines start with two spaces and a dash.
help=$("$kestrun" --help) || true
help_groups=$(awk '/^[^ ].*:$/ { group = substr($0, 1, length($0) - 1) }
    /^  -/ { match($0, /--[a-z][a-z0-9-]*/); print group ": " substr($0, RSTART, RLENGTH) }' <<<"$help")
grep -q '^General syslog options: --proto$' <<<"$help_groups" || {
    echo "FAIL: no option groups found in the help text:"$'\n'"$help" >&2
    exit 1
}
help_names=$(awk '{ print $NF }' <<<"$help_groups" | sort)

# The manual: ".Ss Caption" opens a group; ".It Fl \-name" entries are its options.
manual_groups=$(awk '/^\.Ss / { group = substr($0, 5) }
    /^\.It Fl / { line = $0
        while (match(line, /Fl \\-[a-z][a-z0-9-]*/)) {
            print group ": -" substr(line, RSTART + 4, RLENGTH - 4); line = substr(line, RSTART + RLENGTH) } }' "$manual")
same "manual option groups (<: --help, >: manual)" "$help_groups" "$manual_groups"

# Completes a command line typed after "kestrun " up to the cursor at its end, in a bash with
# bash-completion loaded, through the function the script registers for kestrun, from folder $work.
# Words are split as bash splits them for completion: at blanks, and with "=" and ":" words of their own.
complete_line() {
    local offered
    offered=$(cd "$work" && bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"
        function=$(complete -p kestrun | sed -nE "s/.* -F ([^ ]+) .*/\1/p")
        [[ -n "$function" ]] || { echo "the completion registers no function for kestrun" >&2; exit 1; }
        COMP_LINE="kestrun $2"
        COMP_POINT=${#COMP_LINE}
        line=${COMP_LINE//=/ = }
        read -ra COMP_WORDS <<<"${line//:/ : }"
        [[ "$COMP_LINE" != *[\ =:] ]] || COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=()
        "$function" kestrun "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"
    ' bash "$completion" "$1") || offered="(completing failed: '$1')"
    [[ -z "$offered" ]] || sort <<<"$offered"
}

same "completed option names (<: --help, >: completion)" "$help_names" "$(complete_line --)"
same "options completed from --c" "$(grep '^--c' <<<"$help_names")" "$(complete_line --c)"

# The values the help text lists after the last colon of an option's line, "...: NO, YES, REQUIRE", in
# lower case.
listed_values() {
    sed -nE "s/^  $1 .*: (.*)$/\1/p" <<<"$help" | sed 's/, /\n/g' | tr '[:upper:]' '[:lower:]' | sort
}
for option in --proto --key-type --cl-auth --min-tls; do
    values=$(listed_values "$option")
    [[ -n "$values" ]] || fail "the help text lists no values for $option"
    same "values completed for $option" "$values" "$(complete_line "$option ")"
done
# A command line, then what the completion offers for its last word.
while IFS='|' read -r line offered; do
    same "values completed for '$line'" "$(tr ' ' '\n' <<<"$offered" | sort)" "$(complete_line "$line")"
done <<'EOF'
--proto=|tcp tls udp
--proto T|tcp tls
--cl-auth R|require
--key-type p|pem
--log-lvl |0 1 2 3 4 5 6
--oversize |skip disconnect
--oversize D|disconnect
--oversize=s|skip
--allow |any any4 any6
--show-from |any any4 any6
--severity W|warning
--severity e|emerg err
--facility local|local0 local1 local2 local3 local4 local5 local6 local7
--facility kern,U|kern,user kern,uucp
--facility kern,user,cr|kern,user,cron
--listen |udp:// tcp:// tls://
--listen=t|tcp:// tls://
--listen UD|udp://
--listen tls:|//
--listen tcp:/|//
--listen tcp://127.0.0.1:|
--listen tls://[::1]:|
EOF

mkdir "$work/certs"
touch "$work/server.pem" "$work/known.txt"
for option in --cert --key --hosts --ca-file --fp-file; do
    same "paths completed for $option" $'certs\nknown.txt\nserver.pem' "$(complete_line "$option ")"
done
same "paths completed for --ca-dir" "certs" "$(complete_line "--ca-dir ")"
same "paths completed for --cert s" "server.pem" "$(complete_line "--cert s")"
for option in --port --intf --pwd --term --match; do
    same "values completed for $option" "" "$(complete_line "$option ")"
done

((failures == 0)) || exit 1
echo "$(wc -l <<<"$help_names") options agree between --help, the manual page and the completion"
