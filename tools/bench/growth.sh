#!/usr/bin/env bash
# Parse and patch time and peak RSS of a subscription of 10 / 100 / 1,000 / 10,000 nodes,
# each size in its own process; then the whole connect (connect_bench, in process, proxy
# mode against the local backend and the engine stand-in) with a subscription of the
# smallest and the largest size (CONNECT_SIZES), and their ratio.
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
declare -A connect
for n in ${CONNECT_SIZES:-10 10000}; do
  out=$(TREVALUNE_KEYRING=0 "$BIN/connect_bench" "$BIN" "$n" 2>/dev/null | grep -E '^(connect_ms|unavoidable_work_ms)' || true)
  connect[$n]=$(awk '$1 == "connect_ms" {print $2}' <<<"$out")
  echo "connect with ${n} nodes: ${connect[$n]:-failed} ms ($(awk '$1 == "unavoidable_work_ms" {$1 = ""; print}' <<<"$out" | sed 's/^ //'))"
done
sizes=(${CONNECT_SIZES:-10 10000})
small=${connect[${sizes[0]}]:-}; large=${connect[${sizes[-1]}]:-}
if [ -n "$small" ] && [ -n "$large" ]; then
  echo "subscription connect: ${sizes[-1]} nodes ${large} ms, ${sizes[0]} nodes ${small} ms; ratio $(awk -v a="$large" -v b="$small" 'BEGIN {printf "%.2f", a/b}'); goal 1.2; load average $(cut -d' ' -f1-3 /proc/loadavg)"
fi
