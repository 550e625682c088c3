#!/bin/sh
# Runs every test: installs what it needs, builds, and runs ctest.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
# The suites time pulses, back-offs and wake-ups against bounds; on every
# core at once, sanitized daemons and qemu-user boards starve each other's
# wake-ups. Half the cores run tests, the builds take them all.
test_jobs=$((jobs / 2 > 0 ? jobs / 2 : 1))

# The board's kernel for the real-kernel lane (kernel.lane in the armel
# ctest run), built here so that it does not compete for the cores with the
# timed tests; cached under build/kernel-cache, so a second run skips it.
# Status 77: a prerequisite is missing, and kernel.lane says so as a skip.
echo "== real-kernel lane: the test board's kernel =="
KERNEL_JOBS=$jobs tests/kernel/build-kernel.sh >/dev/null || [ $? -eq 77 ]

echo "== native build (debug, ASan and UBSan) and tests =="
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$test_jobs"

# Each fuzz target runs FUZZ_SECONDS from its committed seeds (clang build).
echo "== fuzzing (libFuzzer, ASan and UBSan) =="
cmake -S tests/fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DFUZZ_SECONDS=15
cmake --build build/fuzz -j "$jobs"
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure

echo "== native release build, hardened as Debian builds its packages: ELF checks =="
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs" -L elf

echo "== armel build for the board (ARM926EJ-S), its tests under qemu-arm, ELF checks =="
cmake --preset armel
cmake --build --preset armel -j "$jobs"
ctest --preset armel -j "$test_jobs"
# What passing runs do not show: the sizes against their budgets, and the
# cases that skipped themselves inside a suite (with their reasons: unittest's
# "... skipped 'why'", pytest's "SKIPPED [n] file:line: why").
log=build/armel/Testing/Temporary/LastTest.log
grep -h "stripped size of" "$log" || true
grep -hE "\.\.\. skipped ['\"]|^SKIPPED \[[0-9]+\] " "$log" | sed "s/^/armel: /" || true

# --- deployment kit: manual pages, Debian packages, systemd unit ---
# scripts/package.sh builds kelvaro, kelvaro-send and morvane with debhelper,
# natively and cross for armel, and python3-kelvaro (arch all) natively, into
# build/packages/. Checked here: mandoc's
# lint of the pages; each package's version, architecture, dependencies and
# conffile; lintian, with no error or warning; a dpkg install of this
# machine's packages into a scratch root, with kelvaro -h run from it, an
# edited conffile kept over a reinstall and removed by the purge; the
# installed unit, with systemd-analyze verify and its sandbox exposure, alone
# and with the character-device drop-in; and
# kelvaro -h from the armel package under qemu-arm.
echo "== deployment kit: manual pages, Debian packages, systemd unit =="
kit_fail() {
    echo "deployment kit: $*" >&2
    exit 1
}
for page in dist/man/*.1 dist/man/*.8; do
    mandoc -T lint -W warning "$page" || kit_fail "mandoc -T lint: $page"
done
mkdir -p build
scripts/package.sh >build/package.log 2>&1 ||
    kit_fail "scripts/package.sh failed; the end of build/package.log: $(tail -n 40 build/package.log)"
pkgs=build/packages
version=$(sed -n 's/^project(kelvaro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(dpkg-parsechangelog -S Version)" = "$version" ] ||
    kit_fail "debian/changelog is not at the project's version $version"
host=$(dpkg --print-architecture)
for arch in "$host" armel; do
    for p in kelvaro kelvaro-send morvane; do
        deb=$pkgs/${p}_${version}_$arch.deb
        dpkg-deb --info "$deb" >/dev/null || kit_fail "$deb: not a package"
        [ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = \
          "Package: $p Version: $version Architecture: $arch " ] ||
            kit_fail "$deb: wrong fields: $(dpkg-deb -f "$deb" Package Version Architecture)"
    done
    deb=$pkgs/kelvaro_${version}_$arch.deb
    deps=$(dpkg-deb -f "$deb" Depends)
    # shlibs gives libnettle8 and libmnl0 without a version.
    for lib in libc6 libinih1 libnettle8 libmnl0; do
        echo "$deps" | grep -Eq "(^|, )$lib( \\(|,|\$)" ||
            kit_fail "$deb: no $lib in Depends: $deps"
    done
    send_deb=$pkgs/kelvaro-send_${version}_$arch.deb
    send_deps=$(dpkg-deb -f "$send_deb" Depends)
    echo "$send_deps" | grep -Eq "(^|, )libnettle8( \\(|,|\$)" ||
        kit_fail "$send_deb: no libnettle8 in Depends: $send_deps"
    [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" = /etc/kelvaro/kelvaro.ini ] ||
        kit_fail "$deb: /etc/kelvaro/kelvaro.ini is not its only conffile"
    lintian --fail-on error,warning "$pkgs/kelvaro_${version}_$arch.changes" ||
        kit_fail "lintian: $arch"
done
# The Python package: architecture all, from the native build only (its
# changes file, linted above, lists it).
py_deb=$pkgs/python3-kelvaro_${version}_all.deb
[ "$(dpkg-deb -f "$py_deb" Package Version Architecture | tr '\n' ' ')" = \
  "Package: python3-kelvaro Version: $version Architecture: all " ] ||
    kit_fail "$py_deb: wrong fields: $(dpkg-deb -f "$py_deb" Package Version Architecture)"
grep -q "python3-kelvaro_${version}_all.deb" "$pkgs/kelvaro_${version}_$host.changes" ||
    kit_fail "the native build's changes file does not list $py_deb"

# The scratch root has no shell and no libraries: the maintainer scripts run
# here with DPKG_ROOT set, and the programs with this machine's libc and
# libinih (hence --force-depends). Its policy-rc.d forbids starting anything.
root=$(pwd)/$pkgs/root
rm -rf "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log" "$root/usr/sbin"
: >"$root/var/lib/dpkg/status"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# dh_python3's maintainer scripts byte-compile the Python package with
# py3compile (and clean with py3clean), which do not know DPKG_ROOT: in the
# scratch root they would work on this machine's paths, and py3compile fails
# there once the package has more than one module. Stand-ins that do nothing
# come first on PATH; the modules compile on their first import instead.
mkdir -p "$pkgs/bin"
for tool in py3compile py3clean pypy3compile pypy3clean; do
    printf '#!/bin/sh\nexit 0\n' >"$pkgs/bin/$tool"
    chmod 755 "$pkgs/bin/$tool"
done
rootdpkg="env PATH=$(pwd)/$pkgs/bin:$PATH dpkg --root=$root --force-script-chrootless --force-depends --force-confold"
debs="$pkgs/kelvaro_${version}_$host.deb $pkgs/kelvaro-send_${version}_$host.deb
    $pkgs/morvane_${version}_$host.deb $py_deb"
# shellcheck disable=SC2086
$rootdpkg -i $debs >"$pkgs/dpkg.log" 2>&1 || kit_fail "dpkg -i: $(cat "$pkgs/dpkg.log")"
[ "$(dpkg-query --root="$root" -W -f='${db:Status-Abbrev}${Package} ' kelvaro kelvaro-send morvane python3-kelvaro)" = \
  "ii kelvaro ii kelvaro-send ii morvane ii python3-kelvaro " ] || kit_fail "the packages did not install"
dpkg-query --root="$root" -W -f='${Conffiles}\n' kelvaro | grep -q '^ /etc/kelvaro/kelvaro.ini ' ||
    kit_fail "dpkg did not register the conffile"
"$root/usr/sbin/kelvaro" -h 2>"$pkgs/kelvaro-h.txt" || kit_fail "kelvaro -h from the scratch root"
[ "$(head -n 1 "$pkgs/kelvaro-h.txt")" = "$root/usr/sbin/kelvaro - brenvik kelvaro" ] ||
    kit_fail "kelvaro -h printed: $(head -n 1 "$pkgs/kelvaro-h.txt")"
# The sender is a user command: on an ordinary user's PATH, its page in section 1.
"$root/usr/bin/kelvaro-send" -h >/dev/null || kit_fail "kelvaro-send -h from the scratch root"
[ -f "$root/usr/share/man/man1/kelvaro-send.1.gz" ] && [ ! -e "$root/usr/sbin/kelvaro-send" ] ||
    kit_fail "kelvaro-send is not in /usr/bin with its page in section 1: $(dpkg-query --root="$root" -L kelvaro-send)"
# The module from the scratch root, with Debian's Python.
[ "$(PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
    'import kelvaro; print(kelvaro.__version__, kelvaro.__file__)')" = \
  "$version $root/usr/lib/python3/dist-packages/kelvaro/__init__.py" ] ||
    kit_fail "import kelvaro from the scratch root"
# The rig page comes with the package.
PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -m kelvaro.rig --help >/dev/null ||
    kit_fail "python3 -m kelvaro.rig from the scratch root"
echo "; edited on this board" >>"$root/etc/kelvaro/kelvaro.ini"
# shellcheck disable=SC2086
$rootdpkg -i $debs >"$pkgs/dpkg.log" 2>&1 || kit_fail "dpkg -i again: $(cat "$pkgs/dpkg.log")"
[ "$(tail -n 1 "$root/etc/kelvaro/kelvaro.ini")" = "; edited on this board" ] ||
    kit_fail "a reinstall replaced the edited configuration file"

# systemd-analyze needs the targets the unit names: this machine's units.
mkdir -p "$root/usr/lib/systemd/system"
cp -a /lib/systemd/system/. "$root/usr/lib/systemd/system/"
# It warns of unknown keys without failing: any output is a failure here.
out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" kelvaro.service 2>&1) ||
    kit_fail "systemd-analyze verify: $out"
[ -z "$out" ] || kit_fail "systemd-analyze verify: $out"
out=$(systemd-analyze security --offline=yes --root="$root" --threshold=25 kelvaro.service 2>&1) ||
    kit_fail "the unit's sandbox has loosened: $out"
echo "$out" | tail -n 1
# A drop-in that comes with the daemon, installed as the README says: the
# unit's checks again, and `applied` must show in systemd's rating of it, so
# that systemd is known to have read it.
check_dropin() { # file, what it is, applied
    dropin=$root/usr/share/doc/kelvaro/$1
    [ -f "$dropin" ] || kit_fail "the package has no $1"
    mkdir -p "$root/etc/systemd/system/kelvaro.service.d"
    cp "$dropin" "$root/etc/systemd/system/kelvaro.service.d/"
    out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" kelvaro.service 2>&1) ||
        kit_fail "systemd-analyze verify with the $2 drop-in: $out"
    [ -z "$out" ] || kit_fail "systemd-analyze verify with the $2 drop-in: $out"
    out=$(systemd-analyze security --offline=yes --root="$root" --threshold=25 kelvaro.service 2>&1) ||
        kit_fail "the $2 drop-in loosens the sandbox too far: $out"
    echo "$out" | grep -q "$3" || kit_fail "systemd did not apply the $2 drop-in: $out"
    echo "$out" | tail -n 1 | sed "s/^/with the $2 drop-in: /"
    rm -r "$root/etc/systemd/system/kelvaro.service.d"
}
# For a line on the GPIO character device: the chips, and /sys read-only.
check_dropin gpio-chardev.conf character-device "char-gpiochip:rw"
# Real-time scheduling, and nothing else loosened.
check_dropin realtime.conf real-time "✗ RestrictRealtime="

$rootdpkg --purge kelvaro kelvaro-send morvane python3-kelvaro >"$pkgs/dpkg.log" 2>&1 ||
    kit_fail "dpkg --purge: $(cat "$pkgs/dpkg.log")"
[ ! -e "$root/etc/kelvaro/kelvaro.ini" ] || kit_fail "the purge left the configuration file"

rm -rf "$pkgs/armel-root"
dpkg-deb -x "$pkgs/kelvaro_${version}_armel.deb" "$pkgs/armel-root"
qemu-arm -L /usr/arm-linux-gnueabi "$pkgs/armel-root/usr/sbin/kelvaro" -h 2>/dev/null ||
    kit_fail "kelvaro -h from the armel package under qemu-arm"
echo "deployment kit: packages, scratch-root install and unit checked"
# --- end of the deployment kit ---
