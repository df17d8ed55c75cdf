#!/usr/bin/env bash
# Exec to the first frame, and idle memory 3 s later, offscreen; RUNS runs (default 5), medians.
. "$(dirname "$0")/common.sh"
RUNS=${RUNS:-5}
STATE=$(mktemp -d /tmp/trevalune-bench.XXXXXX)
trap 'rm -rf "$STATE"' EXIT
mkdir -p "$STATE/localappdata" "$STATE/home" "$STATE/standin" "$STATE/runtime"
chmod 700 "$STATE/runtime"
# Its own instance lock, apart from a client that may be running.
LOCK_PORT=$((22000 + RANDOM % 27000))
frames=(); rss=(); pss=()
for i in $(seq 1 "$RUNS"); do
  out=$(LOCALAPPDATA="$STATE/localappdata" USERPROFILE="$STATE/home" TREVALUNE_STANDIN_ROOT="$STATE/standin" \
        XDG_RUNTIME_DIR="$STATE/runtime" TREVALUNE_KEYRING=0 QT_QPA_PLATFORM=offscreen TREVALUNE_LOCK_PORT="$LOCK_PORT" \
        "$BIN/startup_probe" 3 "$BIN/trevalune" --print-first-frame)
  f=$(awk '/^first_frame_ms/ {print $2}' <<<"$out"); frames+=("$f")
  rss+=("$(awk '/^idle_rss_mb/ {print $2}' <<<"$out")"); pss+=("$(awk '/^idle_pss_mb/ {print $2}' <<<"$out")")
  echo "run $i: first frame ${f} ms"
done
ff=$(printf '%s\n' "${frames[@]}" | median)
echo "first frame (exec to first frame, offscreen, median of $RUNS): ${ff} ms; goal 500 ms; ratio $(awk -v a="$ff" 'BEGIN {printf "%.2f", a/500}')"
echo "idle memory offscreen (median): RSS $(printf '%s\n' "${rss[@]}" | median) MB, PSS $(printf '%s\n' "${pss[@]}" | median) MB"
