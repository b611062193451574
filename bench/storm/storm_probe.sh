#!/usr/bin/env bash
# storm_probe.sh WORK [WRAP...]: one storm against the service built in WORK by side_by_side.sh,
# printing the storm line, nstat counters and each thread's schedstat delta (CPU ms, wait ms, runs).
# Run inside `unshare -n` so that nstat counts only this run.
set -euo pipefail
work=$1; shift
root=$work/root; ring=$root/mmap/live_ticks.mmap; code=ABCDEFGHIJKLMNOPQRSTUVWXYZ_0
service=$work/build/src/price_socket
ulimit -n "$(ulimit -Hn)"
(cd "$root/work" && ENTRY_CODE=$code exec "$@" taskset -c 0-3 "$service") >/dev/null 2>&1 & pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/9101) 2>/dev/null && break; sleep 0.1; done
sleep 0.3
snap() { for t in /proc/$pid/task/*; do echo "$(basename $t) $(cat $t/comm) $(cat $t/schedstat) $(awk '{print $41}' $t/stat)"; done; }
before=$(snap)
nstat -n
taskset -c 4-6 "$work/bin/wsload" 127.0.0.1 9101 "/?c=$code" 5000 4 1 | head -1
nstat | grep -E 'ListenOverflows|ListenDrops|TCPTimeouts' || echo "no overflow counters"
after=$(snap)
join <(echo "$before" | sort) <(echo "$after" | sort) | awk '{printf "tid %s %-12s policy %s cpu %.1f ms wait %.1f ms runs %d\n", $1, $2, $11, ($8-$3)/1e6, ($9-$4)/1e6, $10-$5}'
kill $pid; wait $pid 2>/dev/null || true
