#!/usr/bin/env bash
# The Debian package of a build tree, made by cpack in a temporary folder (never installed): its name
# and control fields, a Depends field that holds the package of every shared library the program links
# (as dpkg-shlibdeps found them; a sanitized build tree adds its sanitizer runtimes) and adduser,
# exactly the program, manual page, completion, README, copyright file, changelog, systemd unit,
# service options file and logrotate configuration as contents, the unit and the two files in /etc as
# packaging/ holds them, the two as conffiles, the maintainer scripts of packaging/ (which enable and
# start nothing), a changelog whose latest entry is the package's version, and an unpacked program
# that runs.
#   tests/install/deb.sh <build-dir> <source-dir> <version>
set -euo pipefail
build=$1 source=$2 version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack failed"
}
deb="$work/out/kestrun_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || fail "no $(basename "$deb"); cpack made: $(cd "$work/out" && echo ./*.deb)"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == kestrun ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not $version"
[[ $(field Section) == net ]] || fail "Section is '$(field Section)'"
[[ $(field Maintainer) == *kestrun* ]] || fail "Maintainer is '$(field Maintainer)'"
description=$(field Description)
(($(wc -l <<<"$description") > 2)) || fail "Description has no long part: '$description'"

# Depends names packages, each with an optional version: "libssl3 (>= 3.0.0), libc6 (>= 2.34)".
depends=$(field Depends)
depends_names=" $(sed -E 's/ \([^)]*\)//g; s/,/ /g' <<<"$depends") "
needed=$(readelf -d "$build/kestrun" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
[[ -n "$needed" ]] || fail "readelf found no shared library in $build/kestrun"
libraries=$(ldd "$build/kestrun")
for library in $needed; do
    path=$(awk -v name="$library" '$1 == name && $2 == "=>" { print $3 }' <<<"$libraries")
    [[ -n "$path" ]] || fail "ldd does not resolve $library"
    # Debian 12 registers some libraries under /lib and others under /usr/lib, which are one folder.
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null) ||
        fail "no package owns $path"
    package=${owner%%:*}
    # The library's own shlibs may name a virtual package its package provides (libspdlog1.10-fmt9).
    provided=$(dpkg-query -W -f='${Provides}' "$package" | sed -E 's/ \([^)]*\)//g; s/,/ /g')
    found=
    for name in $package $provided; do
        [[ "$depends_names" == *" $name "* ]] && found=$name
    done
    [[ -n "$found" ]] || fail "Depends names neither $package nor what it provides (for $library): $depends"
done
for family in libboost- libssl libspdlog libfmt adduser; do
    [[ "$depends_names" == *" $family"* ]] || fail "Depends names no $family package: $depends"
done

contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf './%s\n' etc/default/kestrun etc/logrotate.d/kestrun usr/bin/kestrun \
    usr/lib/systemd/system/kestrun.service usr/share/bash-completion/completions/kestrun \
    usr/share/doc/kestrun/README.md usr/share/doc/kestrun/changelog.gz usr/share/doc/kestrun/copyright \
    usr/share/man/man1/kestrun.1.gz)
[[ "$contents" == "$expected" ]] || fail "package contents differ; expected:"$'\n'"$expected"$'\n'"got:"$'\n'"$contents"

dpkg-deb -x "$deb" "$work/root"
# Under the package's /usr prefix the unit names /usr/bin/kestrun and /etc/default/kestrun, as shipped.
for pair in usr/lib/systemd/system/kestrun.service:kestrun.service etc/default/kestrun:kestrun.default \
    etc/logrotate.d/kestrun:kestrun.logrotate; do
    installed=${pair%%:*} original=${pair#*:}
    cmp -s "$work/root/$installed" "$source/packaging/$original" || fail "$installed is not packaging/$original"
done

# dpkg keeps the administrator's changes to conffiles across upgrades.
dpkg-deb -e "$deb" "$work/control"
conffiles=$(sort "$work/control/conffiles")
[[ "$conffiles" == $'/etc/default/kestrun\n/etc/logrotate.d/kestrun' ]] || fail "conffiles: $conffiles"
for script in postinst prerm postrm; do
    [[ -f "$work/control/$script" ]] || fail "the package has no $script"
    cmp -s "$work/control/$script" "$source/packaging/$script" || fail "$script is not packaging/$script"
    [[ $(stat -c %a "$work/control/$script") == 755 ]] || fail "$script is not mode 755"
    sh -n "$work/control/$script" || fail "$script is not a valid shell script"
done
# Installed disabled and not started: systemctl only reloads, deb-systemd-invoke only stops or restarts
# what runs, and nothing enables the unit.
calls=$(cat "$work/control/postinst" "$work/control/prerm" "$work/control/postrm" | grep -v '^ *#' |
    grep -E 'systemctl|deb-systemd-helper|deb-systemd-invoke|invoke-rc\.d|update-rc\.d' || true)
unwanted=$(grep -vE 'systemctl --system daemon-reload|deb-systemd-invoke (stop|try-restart) ' <<<"$calls" || true)
[[ -z "$unwanted" ]] || fail "a maintainer script may enable or start the service:"$'\n'"$unwanted"
gzip -dc "$work/root/usr/share/doc/kestrun/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[[ "$changelog_version" == "$version" ]] || fail "the changelog's latest entry is $changelog_version, not $version"
status=0
help=$("$work/root/usr/bin/kestrun" --help) || status=$?
((status == 1)) || fail "the unpacked kestrun --help exited with $status, not 1"
[[ "${help%%$'\n'*}" == "kestrun $version (64-bit) - "* ]] || fail "unpacked help begins '${help%%$'\n'*}'"
echo "$(basename "$deb"): Depends: $depends"
