#!/usr/bin/env bash
# Exec to the first complete screen (sign-in; home from a stored session) beside a minimal
# Qt Quick Controls window, under Xvfb with the xcb platform, medians of RUNS (default 7);
# then the resident memory of home, offscreen.
. "$(dirname "$0")/common.sh"
BENCH_RUNS=${RUNS:-7} on_xvfb "$BIN/app_bench" firstScreen -silent | grep -E '^(first_screen|idle_memory)|FAIL' || true
