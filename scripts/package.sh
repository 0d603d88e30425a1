#!/usr/bin/env bash
# Builds the release tree and the Debian package of kestrun from it. Progress goes to standard error;
# standard output gets the path of the package, kestrun_<version>_<architecture>.deb in build/release.
#   scripts/package.sh
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build/release"

"$top/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release
cd "$build"
# A package left by an earlier run must not be taken for this one.
rm -f kestrun_*.deb
cpack -G DEB >&2
package=(kestrun_*.deb)
echo "$build/${package[0]}"
