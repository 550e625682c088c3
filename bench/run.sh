#!/bin/sh
# The full benchmark in one command: kelvaro against the floor, about nine
# minutes. Run as root on Debian 12 (namespaces, bridges, real-time probes).
# Builds the release preset into build/bench and writes results.md,
# results.json, plot.png and scheduled.png into bench/results (or --out DIR).
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "bench: run as root" >&2
    exit 1
fi
scripts/install-deps.sh
# Only the plot needs it, so the test dependencies do not carry it.
if ! command -v gnuplot >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends gnuplot-nox
fi
cmake --preset release -B build/bench
cmake --build build/bench -j "$(nproc)"
exec python3 bench/bench.py --bindir build/bench --tooldir build/bench/bench "$@"
