#!/bin/sh
# Runs every test: installs what it needs, builds, and runs ctest.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)

echo "== native build (debug, ASan and UBSan) and tests =="
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"
