#!/usr/bin/env bash
# Sets up and runs every test: installs the packages, builds, runs ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"
export XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
# No keyring in this session: the secure store keeps its key in a file.
export TREVALUNE_KEYRING=0
ctest --test-dir "$BUILD" --output-on-failure --parallel "$(nproc)" --timeout 600
