#!/usr/bin/env bash
# Builds and runs the extract_sni fuzz target with clang's libFuzzer.
#   tests/fuzz/build.sh [seconds]      (default 60)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SRC="$HERE/../../src"
OUT="${PW_FUZZ_OUT:-/tmp/pondwisp-fuzz}"
command -v clang++ >/dev/null || { echo "clang++ is not installed"; exit 1; }
mkdir -p "$OUT/corpus"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$SRC" \
  "$HERE/extract_sni_fuzz.cpp" "$SRC/proxy/proxy_sni.cpp" "$SRC/support/text.cpp" -o "$OUT/extract_sni_fuzz"
"$OUT/extract_sni_fuzz" -max_total_time="${1:-60}" -max_len=20000 "$OUT/corpus"
