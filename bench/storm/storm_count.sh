#!/usr/bin/env bash
# storm_count.sh WORK N: rebuilds the service in WORK (a side_by_side.sh scratch folder), runs N storms, prints each storm's time and overflows.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ninja -C "$1/build" price_socket >/dev/null
for i in $(seq "$2"); do
  unshare -n sh -c "ip link set lo up && $here/storm_probe.sh $1" 2>&1 |
    awk '/^connected/{t=$4} /ListenOverflows/{o=$2} END{printf "%s(%s) ", t, o==""?0:o}'
done; echo
