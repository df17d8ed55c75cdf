#!/usr/bin/env bash
# The click on "Подключить" to "Подключено" in the real client, proxy mode, median of
# CONNECTS (default 10), beside the waits a connect prescribes and its unavoidable work
# (measured in process by connect_bench in the same run); then the CPU of the client and
# all its children while connected and idle for IDLE_SECONDS (default 120), under Xvfb
# and offscreen.
. "$(dirname "$0")/common.sh"
ref=$(TREVALUNE_KEYRING=0 "$BIN/connect_bench" "$BIN" 2>/dev/null)
echo "$ref" | sed 's/^/reference: /'
waits=$(awk '/^prescribed_waits_ms/ {print $2}' <<<"$ref")
work=$(awk '/^unavoidable_work_ms/ {print $2}' <<<"$ref")
BENCH_WAITS_MS=$waits BENCH_WORK_MS=$work BENCH_CONNECTS=${CONNECTS:-10} BENCH_IDLE_SECONDS=${IDLE_SECONDS:-120} \
  on_xvfb "$BIN/app_bench" connectIdle -silent | grep -E '^(connect|connected|  by)|FAIL' || true
