#!/usr/bin/env bash
# A support conversation of 10 / 1,000 / 10,000 messages (CONVERSATIONS) opened in the real
# client and paged back to its first message: the open, each older page, and the resident
# memory per loaded message.
. "$(dirname "$0")/common.sh"
BENCH_CONVERSATIONS=${CONVERSATIONS:-10 1000 10000} "$BIN/app_bench" conversation -silent | grep -E '^conversation|FAIL' || true
