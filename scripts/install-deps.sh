#!/bin/sh
# Installs, from Debian 12's packages, everything that the build, the demo
# and the tests use. Run as root; a second run installs nothing new.
set -eu
export DEBIAN_FRONTEND=noninteractive

# Native build, unit and system tests; system.systemd boots this machine's
# systemd in a container with systemd-nspawn (systemd-container).
packages="build-essential cmake pkg-config libinih-dev nettle-dev libmnl-dev googletest libgtest-dev
    python3 iproute2 util-linux nftables systemd systemd-container"

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root (apt-get needs it)" >&2
    exit 1
fi

# Installs those of the named packages that are missing, with one
# "apt-get update" per run at most.
updated=""
install_missing() {
    missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    [ -n "$missing" ] || return 0
    [ -n "$updated" ] || apt-get update -qq
    updated=yes
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
}

# shellcheck disable=SC2086
install_missing $packages

# --- armel lane: the board's build, its unit and system tests under qemu-user ---
# inih, nettle, libmnl and googletest come from Debian's armel multiarch packages.
# libc6:armel goes in an apt-get call of its own before them: Debian 12's
# resolver rejects the whole set when it comes in one call.
if ! dpkg --print-foreign-architectures | grep -qx armel; then
    dpkg --add-architecture armel
    updated="" # the new architecture's lists are still to be read
fi
install_missing libc6:armel
install_missing g++-arm-linux-gnueabi qemu-user libinih-dev:armel nettle-dev:armel libmnl-dev:armel \
    libgtest-dev:armel
# --- end of the armel lane ---

# --- real-kernel lane (tests/kernel): an emulated ARM926EJ-S board ---
# The kernel is built from Debian's linux-source-6.1 with the armel cross
# compiler above; busybox-static:armel fills the initramfs. That package
# replaces a native busybox, so it is installed only where none is; elsewhere
# tests/kernel/build-kernel.sh fetches its .deb with apt-get download instead.
kernel_set="qemu-system-arm linux-source-6.1 make flex bison bc libssl-dev libelf-dev
    xz-utils gzip"
native_busybox=""
for p in busybox "busybox-static:$(dpkg --print-architecture)"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" &&
        native_busybox=yes
done
[ -n "$native_busybox" ] || kernel_set="$kernel_set busybox-static:armel"
# shellcheck disable=SC2086
install_missing $kernel_set
# --- end of the real-kernel lane ---

# --- reliability: libFuzzer with clang, clang-tidy, clang-format and cppcheck ---
install_missing clang libclang-rt-14-dev clang-tidy clang-format cppcheck
# --- end of reliability ---

# --- deployment kit: Debian packages (native and armel), lintian, the
# manual pages' lint, systemd-analyze for the unit. pkgconf:armel gives the
# cross build its arm-linux-gnueabi-pkg-config; the armel lane above has
# added the architecture and installed the cross compiler, libinih-dev:armel
# and nettle-dev:armel.
install_missing debhelper dpkg-dev lintian mandoc man-db systemd pkgconf pkgconf:armel
# --- end of the deployment kit ---

# --- the Python package (python/): its wheel and sdist built offline with
# Debian's setuptools, its Debian package with dh-python's pybuild, its
# tests under Debian's pytest (system.python; pytest-subtests reports each
# failing row of a table) and its type check (mypy --strict) there ---
install_missing python3-setuptools python3-wheel python3-build python3-pip dh-python \
    pybuild-plugin-pyproject python3-all python3-mypy python3-pytest python3-pytest-subtests
# The rig page's tests: a real browser loads the page (headless chromium),
# and a real Prometheus client parses /metrics.
install_missing chromium python3-prometheus-client
# --- end of the Python package ---
