#!/usr/bin/env bash
# Sets up and runs every test: installs the packages, builds, runs ctest.
#   scripts/test.sh                 Debug build in build/, every test
#   scripts/test.sh --asan [ARGS]   address-sanitizer build in build-asan/; ARGS go to ctest,
#                                   e.g. --asan -R 'unit\.|hostile_answers'
set -euo pipefail
cd "$(dirname "$0")/.."
ASAN=0
if [[ "${1:-}" == "--asan" ]]; then
  ASAN=1
  shift
fi
bash scripts/install-deps.sh
if [[ $ASAN == 1 ]]; then
  BUILD=${BUILD_DIR:-build-asan}
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREVALUNE_ASAN=ON >/dev/null
  # Qt and the keyring libraries keep process-lifetime allocations: leaks are not judged here.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0}
else
  BUILD=${BUILD_DIR:-build}
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$BUILD" --parallel "$(nproc)"
export XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
# No keyring in this session: the secure store keeps its key in a file.
export TREVALUNE_KEYRING=0
ctest --test-dir "$BUILD" --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
