#!/usr/bin/env bash
# Engine-line redaction, lines per second on one core (BENCH_CPU) over the realistic mix
# (bench_lines.h) and the plain mix of connection lines, with a digest of the output of each.
. "$(dirname "$0")/common.sh"
load=$(cut -d' ' -f1-3 /proc/loadavg)
out=$(one_core "$BIN/redaction_bench" "${SECONDS_PER_CASE:-3}")
echo "$out"
rate=$(awk '$1 == "realistic/engine-line" {print $2}' <<<"$out")
plain=$(awk '$1 == "plain/engine-line" {print $2}' <<<"$out")
echo "redaction: realistic mix ${rate} lines/s on one core (plain mix ${plain}); goal 250000; ratio $(awk -v a="$rate" 'BEGIN {printf "%.2f", a/250000}'); load average ${load}"
