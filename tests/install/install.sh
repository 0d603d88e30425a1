#!/usr/bin/env bash
# `cmake --install` from a build tree into a temporary DESTDIR, under a prefix other than the default:
# exactly the program, its manual page, its bash completion, the README, the copyright file, the
# changelog, the systemd unit, the service options file and the logrotate configuration land under that
# prefix (no library, header or test; the two configuration files in its etc folder), the data files
# are the repository's (the manual page and the changelog as gzip -9n makes them: best compression, no
# name or time inside), the unit names the program and the options file where this prefix puts them,
# the copyright file holds LICENSE's text, and the installed program runs.
#   tests/install/install.sh <build-dir> <source-dir> <version>
set -euo pipefail
build=$1 source=$2 version=$3

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=/opt/kestrun-install-test
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >"$stage.log" 2>&1 || {
    cat "$stage.log" >&2
    rm -f "$stage.log"
    fail "cmake --install failed"
}
rm -f "$stage.log"

expected=$(printf "$prefix/%s\n" bin/kestrun etc/default/kestrun etc/logrotate.d/kestrun lib/systemd/system/kestrun.service \
    share/bash-completion/completions/kestrun share/doc/kestrun/README.md share/doc/kestrun/changelog.gz \
    share/doc/kestrun/copyright share/man/man1/kestrun.1.gz)
actual=$(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort)
[[ "$actual" == "$expected" ]] || fail "installed files differ; expected:"$'\n'"$expected"$'\n'"got:"$'\n'"$actual"

root="$stage$prefix"
[[ -x "$root/bin/kestrun" ]] || fail "bin/kestrun is not executable"
for pair in share/man/man1/kestrun.1.gz:doc/kestrun.1 \
    share/bash-completion/completions/kestrun:completion/kestrun.bash share/doc/kestrun/README.md:README.md \
    share/doc/kestrun/changelog.gz:packaging/changelog share/doc/kestrun/copyright:packaging/copyright \
    etc/default/kestrun:packaging/kestrun.default etc/logrotate.d/kestrun:packaging/kestrun.logrotate \
    lib/systemd/system/kestrun.service:packaging/kestrun.service; do
    installed=${pair%%:*} original=${pair#*:}
    if [[ "$installed" == *.gz ]]; then
        cmp -s "$root/$installed" <(gzip -9n -c "$source/$original") || fail "$installed is not gzip -9n of $original"
    elif [[ "$installed" == *.service ]]; then
        # The one difference: the paths of this prefix in place of the package's.
        cmp -s "$root/$installed" <(sed "s|/usr/bin/kestrun|$prefix/bin/kestrun|; s|/etc/default/kestrun|$prefix/etc/default/kestrun|" \
            "$source/$original") || fail "$installed is not $original with the paths of $prefix"
    else
        cmp -s "$root/$installed" "$source/$original" || fail "$installed is not $original"
    fi
    [[ $(stat -c %a "$root/$installed") == 644 ]] || fail "$installed is not mode 644"
done

grep -qx "ExecStart=$prefix/bin/kestrun \$KESTRUN_OPTS" "$root/lib/systemd/system/kestrun.service" ||
    fail "the unit does not start $prefix/bin/kestrun"
grep -qx "EnvironmentFile=-$prefix/etc/default/kestrun" "$root/lib/systemd/system/kestrun.service" ||
    fail "the unit does not read $prefix/etc/default/kestrun"

# The copyright file's last paragraph, the licence, is LICENSE from its permission notice on, in the
# file's form: every line indented by one space, an empty line as " .".
licence=$(awk 'text { print; next } previous == "" && /^License: / { text = 1 } { previous = $0 }' \
    "$root/share/doc/kestrun/copyright" | sed 's/^ //; s/^\.$//')
[[ "$licence" == "$(sed -n '/^Permission/,$p' "$source/LICENSE")" ]] ||
    fail "the licence text of share/doc/kestrun/copyright is not LICENSE's"

status=0
help=$("$root/bin/kestrun" --help) || status=$?
((status == 1)) || fail "the installed kestrun --help exited with $status, not 1"
first=${help%%$'\n'*}
[[ "$first" == "kestrun $version (64-bit) - "* ]] || fail "first help line is '$first', not the project version $version"
grep -q -- '^  --proto ' <<<"$help" || fail "the help text lists no --proto"
echo "installed under DESTDIR$prefix: $(wc -l <<<"$actual") files; kestrun --help: $first"
