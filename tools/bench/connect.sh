#!/usr/bin/env bash
# Connect to connected on loopback against its waits and its unavoidable work, then the CPU
# while connected and idle for IDLE_SECONDS (default 60).
. "$(dirname "$0")/common.sh"
TREVALUNE_KEYRING=0 "$BIN/connect_bench" "$BIN" "${IDLE_SECONDS:-60}" 2>/dev/null
