#!/usr/bin/env bash
# Engine log flood in the real client, connected in proxy mode under Xvfb: the engine stand-in
# prints FLOOD_LINES lines (default 1,000,000) as fast as it can, beside the same engine into a
# bare reader; then at steady paces (FLOOD_PACES), telling whether the client kept up.
. "$(dirname "$0")/common.sh"
load=$(cut -d' ' -f1-3 /proc/loadavg)
out=$(BENCH_FLOOD_LINES=${FLOOD_LINES:-1000000} BENCH_FLOOD_PACES=${FLOOD_PACES:-170000 300000} \
  on_xvfb "$BIN/app_bench" logFlood -silent | grep -E '^(flood|client|engine|paced)|FAIL' || true)
echo "$out"
rate=$(awk '$1 == "client_lines_per_s" {print $2}' <<<"$out")
echo "log flood: the client reads ${rate} lines/s; goal 300000; ratio $(awk -v a="$rate" 'BEGIN {printf "%.2f", a/300000}'); load average ${load}"
