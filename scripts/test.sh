#!/bin/sh
# Runs every test: installs what it needs, builds, and runs ctest.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)

# The board's kernel for the real-kernel lane (kernel.lane in the armel
# ctest run), built here so that it does not compete for the cores with the
# timed tests; cached under build/kernel-cache, so a second run skips it.
# Status 77: a prerequisite is missing, and kernel.lane says so as a skip.
echo "== real-kernel lane: the test board's kernel =="
KERNEL_JOBS=$jobs tests/kernel/build-kernel.sh >/dev/null || [ $? -eq 77 ]

echo "== native build (debug, ASan and UBSan) and tests =="
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"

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
ctest --preset armel -j "$jobs"
# What passing runs do not show: the sizes against their budgets, and the
# cases that skipped themselves inside a suite (with their reasons).
log=build/armel/Testing/Temporary/LastTest.log
grep -h "stripped size of" "$log" || true
grep -hE "\.\.\. skipped ['\"]" "$log" | sed "s/^/armel: /" || true
