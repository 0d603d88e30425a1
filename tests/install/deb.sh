#!/usr/bin/env bash
# The Debian package of a build tree, made by cpack in a temporary folder (never installed): its name
# and control fields, a Depends field that holds the package of every shared library the program links
# (as dpkg-shlibdeps found them; a sanitized build tree adds its sanitizer runtimes), exactly the
# program, manual page, completion, README, copyright file and changelog as contents, a changelog whose
# latest entry is the package's version, and an unpacked program that runs.
#   tests/install/deb.sh <build-dir> <version>
set -euo pipefail
build=$1 version=$2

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
for family in libboost- libssl libspdlog libfmt; do
    [[ "$depends_names" == *" $family"* ]] || fail "Depends names no $family package: $depends"
done

contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf './usr/%s\n' bin/kestrun share/bash-completion/completions/kestrun share/doc/kestrun/README.md \
    share/doc/kestrun/changelog.gz share/doc/kestrun/copyright share/man/man1/kestrun.1.gz)
[[ "$contents" == "$expected" ]] || fail "package contents differ; expected:"$'\n'"$expected"$'\n'"got:"$'\n'"$contents"

dpkg-deb -x "$deb" "$work/root"
gzip -dc "$work/root/usr/share/doc/kestrun/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[[ "$changelog_version" == "$version" ]] || fail "the changelog's latest entry is $changelog_version, not $version"
status=0
help=$("$work/root/usr/bin/kestrun" --help) || status=$?
((status == 1)) || fail "the unpacked kestrun --help exited with $status, not 1"
[[ "${help%%$'\n'*}" == "kestrun $version (64-bit) - "* ]] || fail "unpacked help begins '${help%%$'\n'*}'"
echo "$(basename "$deb"): Depends: $depends"
