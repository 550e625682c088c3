#!/bin/sh
# Builds the Debian packages (kelvaro, kelvaro-send, morvane, and the
# architecture-independent python3-kelvaro in the native build) with debhelper:
# for this machine's architecture natively, and for any other architecture
# given (armel, the board's) as a cross build. Each build runs in a clean
# copy of the tree, so the results stay in build/packages/ and the tree is
# left as it was.
#
#   scripts/package.sh [ARCH...]      default: the host's architecture and armel
set -eu
cd "$(dirname "$0")/.."
host=$(dpkg --print-architecture)
[ $# -gt 0 ] || set -- "$host" armel
version=$(dpkg-parsechangelog -S Version)
out=build/packages
# Debian's own Python builds python3-kelvaro: a pyenv or virtual environment
# ahead on PATH has neither its modules nor its layout.
PATH=/usr/bin:/bin:$PATH
rm -rf "$out"
mkdir -p "$out"
for arch in "$@"; do
    work=$out/work-$arch
    src=$work/kelvaro-$version
    mkdir -p "$src"
    tar -cf - --exclude=./build --exclude=./.git . | tar -xf - -C "$src"
    echo "== dpkg-buildpackage for $arch =="
    if [ "$arch" = "$host" ]; then
        (cd "$src" && dpkg-buildpackage -b -us -uc -jauto)
    else
        # The tests cannot run in a cross build; scripts/test.sh runs them
        # under qemu-arm instead. CC only keeps dpkg-architecture's compiler
        # check quiet: debhelper names the cross compilers to CMake itself.
        triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
        (cd "$src" && CC=$triplet-gcc DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" \
            dpkg-buildpackage -B -us -uc -jauto -a"$arch" -Pcross,nocheck)
    fi
    mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
    rm -rf "$work"
done
ls -l "$out"
