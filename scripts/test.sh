#!/usr/bin/env bash
# Sets up and runs every test: installs the packages, builds, runs ctest.
#   --build-only   install and build, run nothing
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_ONLY=0
for arg in "$@"; do
  case "$arg" in
    --build-only) BUILD_ONLY=1 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
# The tests point the client at the local backend: the development override is compiled in.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREVALUNE_DEV_OVERRIDE=ON >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"
[ "$BUILD_ONLY" -eq 1 ] && exit 0
export XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
# No keyring in this session: the secure store keeps its key in a file.
export TREVALUNE_KEYRING=0
ctest --test-dir "$BUILD" --output-on-failure --parallel "$(nproc)" --timeout 600
