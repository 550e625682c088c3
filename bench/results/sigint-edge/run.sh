#!/bin/sh
# usage: run.sh N PINNED
cd "$(dirname "$0")/../../.."
echo "start $(date -u +%FT%TZ) load $(cat /proc/loadavg)" 
ps -eo args | grep -E "bench\.py|status_bench|gpio_probe" | grep -v grep | sort | uniq -c
exec python3 bench/bench.py --bindir build/bench --tooldir build/bench/bench \
  --only-scheduled --pinned "$2" --shared 0 --out bench/results/sigint-edge/run$1 \
  --also-scheduled "kelvaro-nolook=/tmp/schedlate-bin/kelvaro-nolook -n -f /tmp/schedlate-bin/scheduled.ini" \
  --also-scheduled "kelvaro-copy=/tmp/schedlate-bin/kelvaro-main-copy -n -f /tmp/schedlate-bin/scheduled.ini"
