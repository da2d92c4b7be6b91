#!/usr/bin/env bash
# Added latency of the tunnel per request (p50, p99) on loopback. $1: the build directory.
set -euo pipefail
bin="${1:?build directory}/bin/tunnel_bench_tests"
[ -x "$bin" ] || { echo "tunnel bench: $bin is not built" >&2; exit 1; }
"$bin" --gtest_also_run_disabled_tests --gtest_filter='TunnelBench.*' --gtest_brief=1 | grep -v '^\[' || true
