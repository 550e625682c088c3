#!/bin/sh
# Builds the programs and runs the daemon on a simulated board: a private
# network and mount namespace with a syslog sink and a FIFO-backed sysfs
# GPIO tree, where a few trigger datagrams fire visible pulses; then a rig
# of boards on one bridge, whose reports kelvaro-send -R prints.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
exec python3 scripts/demo.py --bindir build/release
