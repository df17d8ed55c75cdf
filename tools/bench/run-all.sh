#!/usr/bin/env bash
# Every benchmark, one after the other, on one optimised build.
set -euo pipefail
DIR=$(dirname "$0")
bash "$DIR/startup.sh"
BENCH_NO_BUILD=1 bash "$DIR/redaction.sh"
BENCH_NO_BUILD=1 bash "$DIR/connect.sh"
