#!/bin/bash
# Builds the test board for the real-kernel lane from Debian packages alone:
# a versatilepb (ARM926EJ-S) kernel from linux-source-6.1, its device tree,
# the recording SPI controller module and a busybox initramfs.
#
#   tests/kernel/build-kernel.sh [CACHE_DIR]     (default build/kernel-cache)
#
# The result lands in CACHE_DIR/<key>/, where the key hashes every input
# (this script, the config fragment, /init, the module source and the
# versions of the Debian packages used), so a second run with the same
# inputs builds nothing. The extracted source and the object tree are kept
# beside it, so a changed input rebuilds incrementally. The last line on
# standard output is the result directory. KERNEL_JOBS sets make's -j.
#
# Exit status 77 means a prerequisite is missing (see scripts/install-deps.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cache=${1:-$repo/build/kernel-cache}
jobs=${KERNEL_JOBS:-$(nproc)}
tarball=/usr/src/linux-source-6.1.tar.xz
cross=arm-linux-gnueabi-

say() { echo "build-kernel: $*" >&2; }
missing() { say "SKIP: $*"; exit 77; }

version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }

[ -r "$tarball" ] || missing "$tarball not found (Debian package linux-source-6.1)"
command -v ${cross}gcc >/dev/null || missing "${cross}gcc not found (gcc-arm-linux-gnueabi)"
for tool in make flex bison bc gcc gzip; do
    command -v $tool >/dev/null || missing "$tool not found"
done
# The guest's busybox: the installed busybox-static:armel, or, where a native
# busybox keeps that package off the machine, its .deb unpacked into the cache.
busybox=$(dpkg -L busybox-static:armel 2>/dev/null | grep -m1 '/bin/busybox$' || true)
busybox_version=$(version_of busybox-static:armel)
if [ -z "$busybox" ]; then
    debs=$cache/debs
    mkdir -p "$debs"
    deb=$(ls "$debs"/busybox-static_*_armel.deb 2>/dev/null | tail -n1 || true)
    if [ -z "$deb" ]; then
        say "busybox-static:armel is not installed; fetching its package"
        (cd "$debs" && apt-get download -q busybox-static:armel >&2) ||
            missing "busybox-static:armel is neither installed nor downloadable"
        deb=$(ls "$debs"/busybox-static_*_armel.deb | tail -n1)
    fi
    rm -rf "$debs/root"
    dpkg-deb -x "$deb" "$debs/root"
    busybox=$debs/root/bin/busybox
    busybox_version=$(dpkg-deb -f "$deb" Version)
fi
[ -f "$busybox" ] || missing "no busybox in busybox-static:armel"

src_version=$(version_of linux-source-6.1)
inputs=$(
    cd "$here"
    sha256sum build-kernel.sh lane.config init.sh lane_spi/*
    echo "linux-source-6.1 $src_version"
    echo "busybox-static:armel $busybox_version"
    ${cross}gcc --version | head -n1
    gcc --version | head -n1
)
key=$(printf '%s\n' "$inputs" | sha256sum | cut -c1-16)
out=$cache/$key

if [ -f "$out/done" ]; then
    say "cached: $out"
    echo "$out"
    exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
# Another run may have finished it while this one waited.
if [ -f "$out/done" ]; then
    echo "$out"
    exit 0
fi

start=$(date +%s)
src=$cache/src-$src_version
obj=$cache/obj-$src_version
log=$cache/build.log
: >"$log"
fail() {
    say "FAILED: $* (last lines of $log follow)"
    tail -n 40 "$log" >&2
    exit 1
}
kmake() {
    make -C "$src" O="$obj" ARCH=arm CROSS_COMPILE=$cross -j"$jobs" "$@" >>"$log" 2>&1
}

if [ ! -f "$src/.extracted" ]; then
    say "extracting $tarball"
    rm -rf "$src"
    mkdir -p "$src"
    tar -xf "$tarball" -C "$src" --strip-components=1
    touch "$src/.extracted"
fi

say "configuring (versatile_defconfig + lane.config)"
mkdir -p "$obj"
kmake versatile_defconfig || fail "versatile_defconfig"
(cd "$obj" && "$src/scripts/kconfig/merge_config.sh" -m -O "$obj" "$obj/.config" \
    "$here/lane.config") >>"$log" 2>&1 || fail "merge_config"
kmake olddefconfig || fail "olddefconfig"
# Kconfig drops a symbol whose dependencies are unmet without a word; the
# lane must not boot a kernel that silently lacks one.
while read -r line; do
    case $line in
    CONFIG_*=*)
        grep -qx "$line" "$obj/.config" || fail "$line did not survive olddefconfig" ;;
    "# CONFIG_"*" is not set")
        sym=${line#\# }
        sym=${sym%% *}
        ! grep -q "^$sym=" "$obj/.config" || fail "$sym is still set" ;;
    esac
done <"$here/lane.config"

say "building the kernel with make -j$jobs"
kmake zImage modules versatile-pb.dtb || fail "kernel build"

say "building the SPI recorder module"
rm -rf "$cache/lane_spi"
cp -r "$here/lane_spi" "$cache/lane_spi"
kmake M="$cache/lane_spi" modules || fail "lane_spi module"

say "packing the initramfs"
stage=$cache/stage
rm -rf "$stage" "$out.tmp"
mkdir -p "$stage" "$out.tmp"
gcc -O2 -o "$stage/gen_init_cpio" "$src/usr/gen_init_cpio.c" >>"$log" 2>&1 ||
    fail "gen_init_cpio"
cat >"$stage/list" <<EOF
dir /bin 755 0 0
dir /sbin 755 0 0
dir /usr 755 0 0
dir /usr/bin 755 0 0
dir /usr/sbin 755 0 0
dir /lib 755 0 0
dir /lane 755 0 0
dir /dev 755 0 0
dir /proc 755 0 0
dir /sys 755 0 0
dir /tmp 1777 0 0
dir /share 755 0 0
nod /dev/console 600 0 0 c 5 1
nod /dev/null 666 0 0 c 1 3
file /bin/busybox $busybox 755 0 0
slink /bin/sh busybox 777 0 0
file /init $here/init.sh 755 0 0
file /lane/lane_spi.ko $cache/lane_spi/lane_spi.ko 644 0 0
EOF
"$stage/gen_init_cpio" "$stage/list" 2>>"$log" | gzip -9n >"$out.tmp/initramfs.cpio.gz" ||
    fail "initramfs"

cp "$obj/arch/arm/boot/zImage" "$obj/arch/arm/boot/dts/versatile-pb.dtb" "$obj/.config" \
    "$out.tmp/"
printf '%s\n' "$inputs" >"$out.tmp/inputs"
rm -rf "$out"
mv "$out.tmp" "$out"
touch "$out/done"
# Only the newest result is kept; the source and object trees stay.
for old in "$cache"/*/done; do
    dir=${old%/done}
    [ "$dir" = "$out" ] || rm -rf "$dir"
done
say "built in $(($(date +%s) - start)) s: $out"
echo "$out"
