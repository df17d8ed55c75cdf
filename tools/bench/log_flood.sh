#!/usr/bin/env bash
# Engine log flood: FLOOD_LINES lines (default 1,000,000) printed as fast as the stand-in
# can through the client's engine process runner, beside the same engine into a bare reader;
# then the engine at steady paces (FLOOD_PACES), telling whether the client kept up.
. "$(dirname "$0")/common.sh"
load=$(cut -d' ' -f1-3 /proc/loadavg)
# FLOOD_PACES: steady engine rates (lines a second) at which the client must keep up.
out=$("$BIN/log_flood_bench" "$BIN" "${FLOOD_LINES:-1000000}" ${FLOOD_PACES:-170000 300000} 2>/dev/null)
echo "$out"
rate=$(awk '$1 == "client_lines_per_s" {print $2}' <<<"$out")
echo "log flood: the client reads ${rate} lines/s; goal 300000; ratio $(awk -v a="$rate" 'BEGIN {printf "%.2f", a/300000}'); load average ${load}"
