#!/usr/bin/env bash
# Runs the whole suite three times on two cores with eight tests at once and prints every
# failure; prints nothing but the summary when the suite is steady. Builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
RUNS=${RUNS:-3}
bash scripts/test.sh --build-only
export XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
export TREVALUNE_KEYRING=0
failures=0
for run in $(seq 1 "$RUNS"); do
  log=$(mktemp)
  if taskset -c 0,1 ctest --test-dir "$BUILD" --parallel 8 --timeout 600 >"$log" 2>&1; then
    echo "run $run: all passed"
  else
    echo "run $run: failures"
    grep -E '\*\*\*|Failed|FAIL!|Loc:' "$log" || true
    failures=$((failures + 1))
  fi
  rm -f "$log"
done
echo "stress: $failures of $RUNS runs had failures"
[ "$failures" -eq 0 ]
