#!/usr/bin/env bash
# Every benchmark, one after the other, on one optimised build.
set -euo pipefail
DIR=$(dirname "$0")
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
bash "$DIR/startup.sh"
BENCH_NO_BUILD=1 bash "$DIR/connect.sh"
BENCH_NO_BUILD=1 bash "$DIR/redaction.sh"
BENCH_NO_BUILD=1 bash "$DIR/log_flood.sh"
BENCH_NO_BUILD=1 bash "$DIR/growth.sh"
BENCH_NO_BUILD=1 bash "$DIR/conversation.sh"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
