#!/usr/bin/env bash
# Parse and patch time and peak RSS of a subscription of 10 / 100 / 1,000 / 10,000 nodes,
# each size in its own process; then the click to "Подключено" in the real client (proxy mode,
# the local backend and the engine stand-in) with a subscription of the smallest and the
# largest size (CONNECT_SIZES), and their ratio.
. "$(dirname "$0")/common.sh"
load=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A total
for n in ${GROWTH_SIZES:-10 100 1000 10000}; do
  out=$(one_core "$BIN/growth_bench" "$n" "${ROUNDS:-3}" 2>/dev/null)
  echo "$out"
  total[$n]=$(awk '$1 == "total_ms" {print $2}' <<<"$out")
done
if [ -n "${total[1000]:-}" ] && [ -n "${total[10000]:-}" ]; then
  echo "subscription growth: 10,000 nodes ${total[10000]} ms, 1,000 nodes ${total[1000]} ms; ratio $(awk -v a="${total[10000]}" -v b="${total[1000]}" 'BEGIN {printf "%.1f", a/b}') (linear: 10); load average ${load}"
fi
# The whole connect in the real client under Xvfb, with the smallest and the largest size.
BENCH_CONNECT_SIZES=${CONNECT_SIZES:-10 10000} on_xvfb "$BIN/app_bench" growthConnect -silent | grep -E '^connect|FAIL' || true
