#!/usr/bin/env bash
# Engine-line redaction, lines per second on one core over a mix of engine lines.
. "$(dirname "$0")/common.sh"
out=$(one_core "$BIN/redaction_bench" "${SECONDS_PER_CASE:-3}")
echo "$out"
rate=$(awk '$1 == "redactEngineLine" && NF == 5 {print $2}' <<<"$out")
echo "redaction: ${rate} lines/s on one core; goal 200000; ratio $(awk -v a="$rate" 'BEGIN {printf "%.2f", a/200000}')"
