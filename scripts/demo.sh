#!/usr/bin/env bash
# Sets up and runs the client against the local backend and the engine stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build-demo}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVALUNE_DEV_OVERRIDE=ON >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"

STATE=$(mktemp -d /tmp/trevalune-demo.XXXXXX)
export LOCALAPPDATA="$STATE/localappdata"
export USERPROFILE="$STATE/home"
export TREVALUNE_STANDIN_ROOT="$STATE/standin"
export XDG_RUNTIME_DIR="$STATE/runtime"
mkdir -p "$LOCALAPPDATA" "$USERPROFILE" "$TREVALUNE_STANDIN_ROOT" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

BACKEND_PID=""
if [ -x "$BUILD/bin/devbackend" ]; then
  "$BUILD/bin/devbackend" --port 0 --state-dir "$STATE/backend" > "$STATE/backend.log" 2>&1 &
  BACKEND_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$STATE/backend/env" ] && break
    sleep 0.1
  done
  # TREVALUNE_DEV_BACKEND, TREVALUNE_DEV_CA, TREVALUNE_DEV_SIGNING_KEYS, TREVALUNE_DEV_TRACE_URL
  set -a
  . "$STATE/backend/env"
  set +a
  echo "local backend: $TREVALUNE_DEV_BACKEND"
fi
# The "trevalune" link scheme, registered for the demo's own folders only (XDG_DATA_HOME and
# XDG_CONFIG_HOME under $STATE): a link opened in this session reaches the running client.
export XDG_DATA_HOME="$STATE/share" XDG_CONFIG_HOME="$STATE/config"
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
EXEC_PATH=$(realpath "$BUILD/bin/trevalune")
# Only plain paths go into the Exec line (quoted); anything needing escapes is left unregistered.
if [[ "$EXEC_PATH" =~ ^[A-Za-z0-9._/+\ -]+$ ]]; then
  sed "s|@TREVALUNE_EXEC@|\"$EXEC_PATH\"|" data/linux/trevalune-url-handler.desktop \
    > "$XDG_DATA_HOME/applications/trevalune-url-handler.desktop"
  if command -v xdg-mime >/dev/null 2>&1; then
    xdg-mime default trevalune-url-handler.desktop x-scheme-handler/trevalune || true
  fi
else
  echo "sign-in link handler not registered: unusual characters in $EXEC_PATH" >&2
fi
echo "sign-in link handler: $XDG_DATA_HOME/applications/trevalune-url-handler.desktop"
if [ -n "${TREVALUNE_DEV_BACKEND:-}" ]; then
  echo "a bot link for a client key: curl --cacert \"$TREVALUNE_DEV_CA\" -d '{\"rpk\":\"KEY\",\"login\":\"demo\"}' $TREVALUNE_DEV_BACKEND/dev/bot/login"
fi

cleanup() { [ -n "$BACKEND_PID" ] && kill "$BACKEND_PID" 2>/dev/null || true; }
trap cleanup EXIT

if [ -n "${DISPLAY:-}" ] && [ -z "${CI:-}" ]; then
  "$BUILD/bin/trevalune" "$@"
else
  # No desktop: render the window offscreen and keep a screenshot of it.
  QT_QPA_PLATFORM=offscreen "$BUILD/bin/trevalune" --screenshot "$STATE/window.png" "$@"
  echo "window rendered offscreen: $STATE/window.png"
fi
