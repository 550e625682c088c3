#!/bin/sh
# Installs, from Debian 12's packages, everything that the build, the demo
# and the tests use. Run as root; a second run installs nothing new.
set -eu
export DEBIAN_FRONTEND=noninteractive

# Native build, unit and system tests.
packages="build-essential cmake pkg-config libinih-dev googletest libgtest-dev
    python3 iproute2 util-linux"

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root (apt-get needs it)" >&2
    exit 1
fi

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
if [ -n "$missing" ]; then
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
fi
