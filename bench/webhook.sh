#!/usr/bin/env bash
# Sustained webhook capture rate (2,000 deliveries at concurrency 100, HTTP/1.1 and HTTP/2)
# against the same deliveries to nginx answering 200 with the same body. $1: the build directory.
set -euo pipefail
bin="${1:?build directory}/bin/webhook_bench_tests"
[ -x "$bin" ] || { echo "webhook bench: $bin is not built" >&2; exit 1; }
command -v nginx >/dev/null || { echo "webhook bench: nginx is not installed (./dev setup installs it)" >&2; exit 1; }

WORK="$(mktemp -d /tmp/pw-webhook-bench.XXXXXX)"
NGINX_PID=""
cleanup() {
  [ -z "$NGINX_PID" ] || { kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
NEXT_PORT=$((20000 + RANDOM % 10000))
free_port() { # var
  while port_in_use "$NEXT_PORT"; do NEXT_PORT=$((NEXT_PORT + 1)); done
  printf -v "$1" '%s' "$NEXT_PORT"
  NEXT_PORT=$((NEXT_PORT + 1))
}
free_port H1
free_port H2

cat >"$WORK/nginx.conf" <<CONF
daemon off;
master_process on;
user root;
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/client_temp;
  proxy_temp_path $WORK/proxy_temp;
  fastcgi_temp_path $WORK/fastcgi_temp;
  uwsgi_temp_path $WORK/uwsgi_temp;
  scgi_temp_path $WORK/scgi_temp;
  keepalive_requests 100000000;
  default_type application/json;
  server { listen 127.0.0.1:$H1; location / { return 200 '{"received":true}'; } }
  server { listen 127.0.0.1:$H2 http2; location / { return 200 '{"received":true}'; } }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/error.log" &
NGINX_PID=$!
for _ in $(seq 1 200); do
  port_in_use "$H1" && port_in_use "$H2" && break
  kill -0 "$NGINX_PID" 2>/dev/null || { cat "$WORK/error.log" >&2; exit 1; }
  sleep 0.05
done

PW_BENCH_PEER_HTTP1="$H1" PW_BENCH_PEER_HTTP2="$H2" \
  "$bin" --gtest_also_run_disabled_tests --gtest_filter='WebhookBench.*' --gtest_brief=1 | grep -v '^\[' || true
