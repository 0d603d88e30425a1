#!/usr/bin/env bash
# The systemd unit of the package, as systemd-analyze verify reads it: no error and no warning (a key
# it does not know, a value it cannot parse, a program that is not there, a manual page that man
# cannot find). The unit is checked as shipped, with only its program replaced by the build tree's,
# and kestrun(1) taken from the source tree.
#   tests/install/service.sh <kestrun> <source-dir>
set -euo pipefail
kestrun=$(realpath "$1") source=$(realpath "$2")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

unit="$source/packaging/kestrun.service"
grep -qx 'ExecStart=/usr/bin/kestrun $KESTRUN_OPTS' "$unit" || fail "the unit does not start /usr/bin/kestrun \$KESTRUN_OPTS"
sed "s|^ExecStart=/usr/bin/kestrun |ExecStart=$kestrun |" "$unit" >"$work/kestrun.service"
mkdir -p "$work/man/man1"
cp "$source/doc/kestrun.1" "$work/man/man1/"

# systemd-analyze exits 0 after a line it ignores ("Unknown key name", "Failed to parse"): any line it
# prints is a fault.
status=0
report=$(cd "$work" && MANPATH="$work/man" systemd-analyze verify "$work/kestrun.service" 2>&1) || status=$?
[[ -z "$report" && $status == 0 ]] || fail "systemd-analyze verify exited with $status:"$'\n'"$report"
echo "systemd-analyze verify: no error or warning in packaging/kestrun.service"
