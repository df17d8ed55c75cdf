#!/usr/bin/env bash
# Sets up and runs every test: installs the packages, builds, runs ctest.
#   scripts/test.sh                 Debug build in build/, every test
#   scripts/test.sh --asan [ARGS]   address- and undefined-behaviour-sanitizer build in
#                                   build-asan/, as a unity build (so CI compiles both
#                                   ways); ARGS go to ctest,
#                                   e.g. --asan -R 'unit\.|hostile_answers'
#   scripts/test.sh --build-only    install and build, run nothing (also after --asan)
set -euo pipefail
cd "$(dirname "$0")/.."
ASAN=0
BUILD_ONLY=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --asan) ASAN=1; shift ;;
    --build-only) BUILD_ONLY=1; shift ;;
    *) break ;;
  esac
done
bash scripts/install-deps.sh
# The tests point the client at the local backend: the development override is compiled in.
# Where ccache is installed, objects built in another clone of the tree are reused: paths
# inside the tree are hashed relative to it.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [[ $ASAN == 1 ]]; then
  BUILD=${BUILD_DIR:-build-asan}
  cmake -S . -B "$BUILD" -G Ninja "${LAUNCHER[@]}" -DCMAKE_BUILD_TYPE=Debug -DTREVALUNE_DEV_OVERRIDE=ON -DTREVALUNE_ASAN=ON -DCMAKE_UNITY_BUILD=ON >/dev/null
  # Qt and the keyring libraries keep process-lifetime allocations: leaks are not judged here.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0}
  # Undefined behaviour fails the test that meets it, with where it happened.
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
else
  BUILD=${BUILD_DIR:-build}
  cmake -S . -B "$BUILD" -G Ninja "${LAUNCHER[@]}" -DCMAKE_BUILD_TYPE=Debug -DTREVALUNE_DEV_OVERRIDE=ON >/dev/null
fi
cmake --build "$BUILD" --parallel "$(nproc)"
[[ $BUILD_ONLY == 1 ]] && exit 0
export XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
# No keyring in this session: the secure store keeps its key in a file.
export TREVALUNE_KEYRING=0
ctest --test-dir "$BUILD" --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
