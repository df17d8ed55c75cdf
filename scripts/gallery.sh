#!/usr/bin/env bash
# Renders every screen state, light and dark, with fake services, into a folder of PNG
# files (default build/gallery). Under Xvfb with the xcb platform, so Material's elevated
# items render as a person would see them.
#   scripts/gallery.sh [DIR] [--only TEXT]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD_DIR:-build}"
OUT="${1:-$BUILD/gallery}"
shift || true
cmake --build "$BUILD" -j3 --target trevalune_gallery >/dev/null
runtime="$(mktemp -d)"
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR="$runtime" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  env QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="qt.qpa.*=false" "$BUILD/bin/trevalune_gallery" "$OUT" "$@"
