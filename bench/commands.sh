#!/usr/bin/env bash
# How long the window's thread stalls while the Ports screen polls 10 favourites: main
# commands on the window's thread against the serial worker. $1: the build directory.
set -euo pipefail
bin="${1:?build directory}/bin/commands_bench_tests"
[ -x "$bin" ] || { echo "commands bench: $bin is not built" >&2; exit 1; }
"$bin" --gtest_also_run_disabled_tests --gtest_filter='CommandsBench.*' --gtest_brief=1 | grep -v '^\[' || true
