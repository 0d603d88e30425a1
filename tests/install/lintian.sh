#!/usr/bin/env bash
# lintian on the Debian package of a build tree, made by cpack in a temporary folder (never installed):
# no error and no warning. With --hardened (the release build, which takes the flags of
# dpkg-buildflags), lintian also finds no hardening flag missing, and the program checks its stack.
# Exits 77 (skipped) when this tree cannot make the package; tests/install/deb.sh reports why.
#   tests/install/lintian.sh <build-dir> <version> [--hardened]
set -euo pipefail
build=$1 version=$2 hardened=${3:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    echo "SKIP: cpack made no package in $build" >&2
    exit 77
}
deb="$work/out/kestrun_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || fail "no $(basename "$deb"); cpack made: $(cd "$work/out" && echo ./*.deb)"

# Tags are printed as "E: kestrun: tag [where]"; info tags (I:) are shown but do not fail, except the
# hardening ones in a hardened build.
status=0
report=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || status=$?
[[ -z "$report" ]] || echo "$report"
faults=$(grep -E '^[EW]: ' <<<"$report" || true)
[[ -z "$faults" ]] || fail "lintian reports errors or warnings:"$'\n'"$faults"
((status == 0)) || fail "lintian exited with $status"
if [[ "$hardened" == --hardened ]]; then
    missing=$(grep -E '^I: kestrun: hardening-' <<<"$report" || true)
    [[ -z "$missing" ]] || fail "the hardened build lacks:"$'\n'"$missing"
    dpkg-deb -x "$deb" "$work/root"
    nm -D "$work/root/usr/bin/kestrun" | grep -q ' U __stack_chk_fail@' ||
        fail "usr/bin/kestrun does not check its stack (no __stack_chk_fail)"
fi
echo "lintian: no error or warning in $(basename "$deb")${hardened:+ (hardened)}"
