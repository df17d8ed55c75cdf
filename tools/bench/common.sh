# Sourced by the benchmark scripts: builds the optimised build they measure.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BENCH_BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  # Where ccache is installed, objects built in another clone of the tree are reused.
  LAUNCHER=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT" -B "$BENCH_BUILD" -G Ninja "${LAUNCHER[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVALUNE_BUILD_TESTS=OFF -DTREVALUNE_DEV_OVERRIDE=ON >/dev/null
  cmake --build "$BENCH_BUILD" --parallel "${BENCH_JOBS:-$(nproc)}" >/dev/null
fi
BIN="$BENCH_BUILD/bin"

# median of numbers on stdin
median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# one CPU for single-thread figures, when taskset is there
one_core() { if command -v taskset >/dev/null; then taskset -c "${BENCH_CPU:-0}" "$@"; else "$@"; fi; }
# Runs the command on a fresh Xvfb display with the xcb platform.
on_xvfb() {
  local runtime; runtime=$(mktemp -d); chmod 700 "$runtime"
  XDG_RUNTIME_DIR="$runtime" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    env QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="qt.qpa.*=false" "$@"
  rm -rf "$runtime"
}
export QTEST_FUNCTION_TIMEOUT=${QTEST_FUNCTION_TIMEOUT:-3600000}
