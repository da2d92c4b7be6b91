#!/usr/bin/env bash
# Local domain proxy against its peers, side by side in one run, on loopback only.
#
#   bash bench/proxy.sh <build-dir>
#
# Targets: the backend itself, PondWisp's proxy (build/bin/bench/pondwisp-proxy-bench), nginx with the
# same model (proxy_pass, HTTP/1.1 upstream, a fresh upstream connection per request, response
# buffering on) and caddy's reverse_proxy (its defaults). All serve one P-256 chain made by the
# driver. Every proxy gets the same cores and the same worker count; the backend and wrk run on
# other cores. Each figure is printed with its ratio to nginx, and every target's CPU time per
# request (its processes' user and system time over the run, divided by the requests served),
# which load from elsewhere on the machine moves far less than req/s and p99.
#
# Knobs: PW_BENCH_DURATION (default 5s per point), PW_BENCH_ROUNDS (default 1: runs per point and
# target, taking turns; the median is reported, the ratio to nginx as the median of the per-round
# ratios with their range), PW_BENCH_CONNS (default "1 16 64 256"),
# PW_BENCH_PROXY_CPUS, PW_BENCH_BACKEND_CPUS, PW_BENCH_WRK_CPUS (taskset lists); PW_BENCH_ONLY=<regex>
# keeps the points whose "<kind> <size> <conns>" it matches (kinds: http-ka, https-ka, https-close,
# sizes: small, big); PW_BENCH_HOLD=1
# starts the servers and leaves them running (for profiling); PW_BENCH_KEEP=1 keeps the temp dir.
# PW_BENCH_BASELINE=<another pondwisp-proxy-bench> adds it as the target "baseline" (an older
# build, side by side with the current one). A second table gives the whole machine as a user
# runs it: the real application, target "app" (build/bin/pondwisp-desktop under
# Xvfb with its default threads, a fresh data directory, its own ports 8080 and 8443, its routes
# file /tmp/pondwisp-routes and its certificate mirror /tmp/pondwisp-certs, the name's leaf made
# on the fly by the application), against "nginx-auto" (the same configuration as "nginx" with
# worker_processes auto), both routing to a backend nginx of its own with worker_processes auto;
# nothing in that table is pinned (PW_BENCH_WHOLE_WRK_THREADS, default 4: wrk's threads there;
# PW_BENCH_WHOLE_ROUNDS, default 5 or PW_BENCH_ROUNDS if larger: the whole machine's noise needs
# the median of several rounds). It needs the ports 8080, 8443 and 19999 and the routes file
# free: without them, or without xvfb-run, the table is left out with the reason, unless
# PW_BENCH_APP=1 asks for it (then that is an error). PW_BENCH_APP=0 leaves it out;
# PW_BENCH_APP=<program> runs that program as "app" instead (an older build kept aside).
# PW_BENCH_PINNED=0 leaves out the first table (for the whole machine alone).
# PW_BENCH_TWIN=1 adds "twin", a second nginx with the reference's own configuration, judged by
# the same goal: the cells it misses show what this machine's noise alone does to the verdict
# ("twin-auto" does the same in the whole machine's table).
set -euo pipefail

BUILD="${1:?usage: proxy.sh <build-dir>}"
BUILD="$(cd "$BUILD" && pwd)"
DRIVER="${PW_BENCH_DRIVER:-$BUILD/bin/bench/pondwisp-proxy-bench}"
DUR="${PW_BENCH_DURATION:-5s}"
ROUNDS="${PW_BENCH_ROUNDS:-1}"
CONNS="${PW_BENCH_CONNS:-1 16 64 256}"
NAME="bench.localhost"
RESULTS="$BUILD/bench-proxy.txt"

say() { printf '[bench] %s\n' "$*" >&2; }
die() { printf '[bench] error: %s\n' "$*" >&2; exit 1; }
for tool in wrk nginx caddy curl openssl taskset; do
  command -v "$tool" >/dev/null || die "$tool is not installed (./dev setup installs it)"
done
[ -x "$DRIVER" ] || die "$DRIVER is missing: run ./dev build first"
BASELINE="${PW_BENCH_BASELINE:-}"
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || die "PW_BENCH_BASELINE: $BASELINE is not a program"
APP=""
APP_ASKED="${PW_BENCH_APP:-}"
APP_ROUTES=/tmp/pondwisp-routes APP_MIRROR=/tmp/pondwisp-certs
# Without the whole machine's table: asked for, an error; by default, left out with the reason.
no_app() { [ -z "$APP_ASKED" ] || die "$*"; say "whole machine's table left out: $*"; APP=""; }
if [ "$APP_ASKED" != 0 ]; then
  # Unset or 1: this build's application; a path: that program (an older build kept aside, for
  # before and after).
  if [ -z "$APP_ASKED" ] || [ "$APP_ASKED" = 1 ]; then APP="$BUILD/bin/pondwisp-desktop"; else APP="$(realpath "$APP_ASKED")"; fi
  if [ ! -x "$APP" ]; then
    no_app "$APP is missing: run ./dev build first"
  elif ! command -v xvfb-run >/dev/null; then
    no_app "xvfb-run is not installed (./dev setup installs it)"
  elif [ -s "$APP_ROUTES" ]; then
    no_app "$APP_ROUTES holds routes: another PondWisp seems to run here"
  fi
fi
WHOLE_ROUNDS="${PW_BENCH_WHOLE_ROUNDS:-$((ROUNDS > 5 ? ROUNDS : 5))}"

# Cores: the proxies share one set, the backend and wrk get their own.
NCPU="$(nproc)"
if [ "$NCPU" -ge 8 ]; then
  d_proxy=0,1 d_backend=2,3 d_wrk=4-7
elif [ "$NCPU" -ge 4 ]; then
  d_proxy=0 d_backend=1 d_wrk=2,3
else
  d_proxy="0-$((NCPU - 1))" d_backend="$d_proxy" d_wrk="$d_proxy"
fi
PROXY_CPUS="${PW_BENCH_PROXY_CPUS:-$d_proxy}"
BACKEND_CPUS="${PW_BENCH_BACKEND_CPUS:-$d_backend}"
WRK_CPUS="${PW_BENCH_WRK_CPUS:-$d_wrk}"
count_cpus() { # taskset list -> number of cpus
  local n=0 part a b
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then a=${part%-*} b=${part#*-}; n=$((n + b - a + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
WORKERS="$(count_cpus "$PROXY_CPUS")"
BACKEND_WORKERS="$(count_cpus "$BACKEND_CPUS")"
WRK_THREADS_MAX="$(count_cpus "$WRK_CPUS")"

WORK="$(mktemp -d /tmp/pw-bench.XXXXXX)"
PIDS=()
cleanup() {
  local p
  # The application runs under xvfb-run: stop it first (it empties its routes file on the way out).
  if [ -n "${APP_PID:-}" ]; then
    for p in $(cat /proc/"$APP_PID"/task/*/children 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  fi
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${PW_BENCH_KEEP:-}" ] || rm -rf "$WORK"
  [ -z "${APP_MIRROR_NEW:-}" ] || rm -rf "$APP_MIRROR"
  # The routes file was empty or missing at the start: so it is left (the application, stopped
  # with its X server, may not have emptied it).
  if [ -n "${APP_ROUTES_NEW:-}" ]; then rm -f "$APP_ROUTES"; elif [ -n "${APP_ROUTES_SEEN:-}" ]; then : >"$APP_ROUTES"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Free loopback ports, from a random base below the ephemeral range (wrk's and the proxies'
# own outgoing connections take ports from that range).
EPHEMERAL_LOW="$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
[ "$EPHEMERAL_LOW" -gt 12000 ] || EPHEMERAL_LOW=32768
NEXT_PORT=$((10000 + RANDOM % (EPHEMERAL_LOW - 10100)))
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() { # var
  while port_in_use "$NEXT_PORT"; do NEXT_PORT=$((NEXT_PORT + 1)); done
  printf -v "$1" '%s' "$NEXT_PORT"
  NEXT_PORT=$((NEXT_PORT + 1))
}
for v in B_HTTP B_HTTPS P_HTTP P_HTTPS N_HTTP N_HTTPS C_HTTP C_HTTPS L_HTTP L_HTTPS T_HTTP T_HTTPS \
  W_HTTP W_HTTPS A_HTTP A_HTTPS U_HTTP U_HTTPS; do free_port "$v"; done
if [ -n "$APP" ]; then
  for p in 8080 8443 19999; do
    if port_in_use "$p"; then no_app "port $p is in use: the application needs it"; break; fi
  done
fi
ALL_CPUS="0-$((NCPU - 1))"

wait_port() { # port pid [tries of 50 ms]
  local i
  for i in $(seq 1 "${3:-200}"); do
    port_in_use "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# One chain for everyone.
MIRROR="$WORK/mirror"
"$DRIVER" certs "$MIRROR" "$NAME" || die "cannot make the certificates"
CHAIN="$MIRROR/fullchain.pem" KEY="$MIRROR/leaf.key" CA="$MIRROR/ca.crt"

# Backend: nginx serving a small body and 1 MiB, over HTTP and HTTPS.
mkdir -p "$WORK/www" "$WORK/backend" "$WORK/nginx" "$WORK/caddy"
printf 'hello from the benchmark backend\n' >"$WORK/www/small"
head -c 1048576 /dev/urandom >"$WORK/www/big"
SMALL_SIZE=$(stat -c %s "$WORK/www/small")

nginx_common() { # prefix workers
  cat <<EOF
daemon off;
master_process on;
user root;
worker_processes $2;
pid $1/nginx.pid;
error_log $1/error.log warn;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
EOF
}
nginx_http_common() { # prefix
  cat <<EOF
  access_log off;
  client_body_temp_path $1/client_temp;
  proxy_temp_path $1/proxy_temp;
  fastcgi_temp_path $1/fastcgi_temp;
  uwsgi_temp_path $1/uwsgi_temp;
  scgi_temp_path $1/scgi_temp;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  default_type application/octet-stream;
  # Debian's nginx offers TLS 1.2 only unless told; every target here negotiates TLS 1.3.
  ssl_protocols TLSv1.2 TLSv1.3;
EOF
}

backend_conf() { # prefix workers http-port https-port
  nginx_common "$1" "$2"
  echo "http {"
  nginx_http_common "$1"
  cat <<EOF
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$3 reuseport;
    listen 127.0.0.1:$4 ssl reuseport;
    server_name $NAME;
    ssl_certificate $CHAIN;
    ssl_certificate_key $KEY;
    root $WORK/www;
  }
}
EOF
}
backend_conf "$WORK/backend" "$BACKEND_WORKERS" "$B_HTTP" "$B_HTTPS" >"$WORK/backend/nginx.conf"

nginx_proxy_conf() { # prefix http-port https-port [workers [backend-port]]
  local upstream="${5:-$B_HTTP}"
  nginx_common "$1" "${4:-$WORKERS}"
  echo "http {"
  nginx_http_common "$1"
  cat <<EOF
  # The proxy model: HTTP/1.1 upstream, no upstream keep-alive (no upstream block), the whole
  # response buffered in memory (1 MiB of buffers, no temporary file), the client's Host kept.
  proxy_http_version 1.1;
  proxy_buffering on;
  proxy_buffer_size 16k;
  proxy_buffers 128 8k;
  proxy_busy_buffers_size 16k;
  proxy_max_temp_file_size 0;
  proxy_set_header Host \$http_host;
  server {
    listen 127.0.0.1:$2;
    server_name $NAME;
    location / { proxy_pass http://127.0.0.1:$upstream; }
  }
  server {
    listen 127.0.0.1:$3 ssl;
    server_name $NAME;
    ssl_certificate $CHAIN;
    ssl_certificate_key $KEY;
    location / {
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Forwarded-Ssl on;
      proxy_set_header X-Forwarded-For 127.0.0.1;
      proxy_pass http://127.0.0.1:$upstream;
    }
  }
}
EOF
}
nginx_proxy_conf "$WORK/nginx" "$N_HTTP" "$N_HTTPS" >"$WORK/nginx/nginx.conf"

cat >"$WORK/caddy/Caddyfile" <<EOF
{
  admin off
  auto_https off
  skip_install_trust
  storage file_system $WORK/caddy/data
}
http://:$C_HTTP {
  reverse_proxy 127.0.0.1:$B_HTTP
}
https://$NAME:$C_HTTPS {
  tls $CHAIN $KEY
  reverse_proxy 127.0.0.1:$B_HTTP
}
EOF

printf '%s:%s\n' "$NAME" "$B_HTTP" >"$WORK/routes"

start() { # log cpus cmd... ; sets STARTED_PID
  local log="$1" cpus="$2"
  shift 2
  taskset -c "$cpus" "$@" >"$log" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
}

say "cores: proxies $PROXY_CPUS ($WORKERS workers each), backend $BACKEND_CPUS, wrk $WRK_CPUS"
start "$WORK/backend/out.log" "$BACKEND_CPUS" nginx -p "$WORK/backend" -c "$WORK/backend/nginx.conf" -e "$WORK/backend/error.log"
BACKEND_PID=$STARTED_PID
start "$WORK/driver.log" "$PROXY_CPUS" "$DRIVER" serve "$MIRROR" "$WORK/routes" "$P_HTTP" "$P_HTTPS" "$WORKERS"
PONDWISP_PID=$STARTED_PID
start "$WORK/nginx/out.log" "$PROXY_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log"
NGINX_PID=$STARTED_PID
HOME="$WORK/caddy" XDG_DATA_HOME="$WORK/caddy/data" XDG_CONFIG_HOME="$WORK/caddy/config" GOMAXPROCS="$WORKERS" \
  start "$WORK/caddy/out.log" "$PROXY_CPUS" caddy run --adapter caddyfile --config "$WORK/caddy/Caddyfile"
CADDY_PID=$STARTED_PID

TARGETS=(backend pondwisp nginx caddy)
declare -A HTTP_PORT=([backend]=$B_HTTP [pondwisp]=$P_HTTP [nginx]=$N_HTTP [caddy]=$C_HTTP)
declare -A HTTPS_PORT=([backend]=$B_HTTPS [pondwisp]=$P_HTTPS [nginx]=$N_HTTPS [caddy]=$C_HTTPS)
declare -A PID_OF=([backend]=$BACKEND_PID [pondwisp]=$PONDWISP_PID [nginx]=$NGINX_PID [caddy]=$CADDY_PID)
declare -A LOG_OF=([backend]="$WORK/backend/error.log" [pondwisp]="$WORK/driver.log" [nginx]="$WORK/nginx/error.log"
  [caddy]="$WORK/caddy/out.log")
declare -A CA_OF=([backend]="$CA" [pondwisp]="$CA" [nginx]="$CA" [caddy]="$CA")

if [ -n "$BASELINE" ]; then
  start "$WORK/baseline.log" "$PROXY_CPUS" "$BASELINE" serve "$MIRROR" "$WORK/routes" "$L_HTTP" "$L_HTTPS" "$WORKERS"
  TARGETS+=(baseline)
  HTTP_PORT[baseline]=$L_HTTP HTTPS_PORT[baseline]=$L_HTTPS PID_OF[baseline]=$STARTED_PID
  LOG_OF[baseline]="$WORK/baseline.log" CA_OF[baseline]="$CA"
fi

if [ -n "${PW_BENCH_TWIN:-}" ]; then
  mkdir -p "$WORK/twin"
  nginx_proxy_conf "$WORK/twin" "$T_HTTP" "$T_HTTPS" >"$WORK/twin/nginx.conf"
  start "$WORK/twin/out.log" "$PROXY_CPUS" nginx -p "$WORK/twin" -c "$WORK/twin/nginx.conf" -e "$WORK/twin/error.log"
  TARGETS+=(twin)
  HTTP_PORT[twin]=$T_HTTP HTTPS_PORT[twin]=$T_HTTPS PID_OF[twin]=$STARTED_PID
  LOG_OF[twin]="$WORK/twin/error.log" CA_OF[twin]="$CA"
fi

WHOLE_TARGETS=()
if [ -n "$APP" ]; then
  # The whole machine: nothing pinned. A backend and nginx-auto with a worker per processor, and
  # the application with a fresh data directory (its own CA), the first-run set-up's password
  # prompt dismissed, the route in the routes file before the start.
  mkdir -p "$WORK/wide" "$WORK/nginx-auto" "$WORK/app/home" "$WORK/app/data" "$WORK/app/config" "$WORK/app/cache"
  backend_conf "$WORK/wide" auto "$W_HTTP" "$W_HTTPS" >"$WORK/wide/nginx.conf"
  start "$WORK/wide/out.log" "$ALL_CPUS" nginx -p "$WORK/wide" -c "$WORK/wide/nginx.conf" -e "$WORK/wide/error.log"
  WIDE_PID=$STARTED_PID
  nginx_proxy_conf "$WORK/nginx-auto" "$A_HTTP" "$A_HTTPS" auto "$W_HTTP" >"$WORK/nginx-auto/nginx.conf"
  start "$WORK/nginx-auto/out.log" "$ALL_CPUS" nginx -p "$WORK/nginx-auto" -c "$WORK/nginx-auto/nginx.conf" \
    -e "$WORK/nginx-auto/error.log"
  HTTP_PORT[nginx-auto]=$A_HTTP HTTPS_PORT[nginx-auto]=$A_HTTPS PID_OF[nginx-auto]=$STARTED_PID
  LOG_OF[nginx-auto]="$WORK/nginx-auto/error.log" CA_OF[nginx-auto]="$CA"
  [ -e "$APP_MIRROR" ] && APP_MIRROR_NEW= || APP_MIRROR_NEW=1
  [ -e "$APP_ROUTES" ] && APP_ROUTES_NEW= APP_ROUTES_SEEN=1 || APP_ROUTES_NEW=1
  printf '%s:%s' "$NAME" "$W_HTTP" >"$APP_ROUTES"
  HOME="$WORK/app/home" XDG_DATA_HOME="$WORK/app/data" XDG_CONFIG_HOME="$WORK/app/config" \
    XDG_CACHE_HOME="$WORK/app/cache" PONDWISP_OSASCRIPT_ADMIN=cancel NO_COLOR=1 \
    WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 \
    start "$WORK/app/out.log" "$ALL_CPUS" xvfb-run -a -s "-screen 0 1400x1000x24" "$APP"
  APP_PID=$STARTED_PID
  WHOLE_TARGETS=(app nginx-auto)
  if [ -n "${PW_BENCH_TWIN:-}" ]; then
    mkdir -p "$WORK/twin-auto"
    nginx_proxy_conf "$WORK/twin-auto" "$U_HTTP" "$U_HTTPS" auto "$W_HTTP" >"$WORK/twin-auto/nginx.conf"
    start "$WORK/twin-auto/out.log" "$ALL_CPUS" nginx -p "$WORK/twin-auto" -c "$WORK/twin-auto/nginx.conf" \
      -e "$WORK/twin-auto/error.log"
    WHOLE_TARGETS+=(twin-auto)
    HTTP_PORT[twin-auto]=$U_HTTP HTTPS_PORT[twin-auto]=$U_HTTPS PID_OF[twin-auto]=$STARTED_PID
    LOG_OF[twin-auto]="$WORK/twin-auto/error.log" CA_OF[twin-auto]="$CA"
  fi
  HTTP_PORT[app]=8080 HTTPS_PORT[app]=8443 PID_OF[app]=$APP_PID LOG_OF[app]="$WORK/app/out.log"
  CA_OF[app]="$APP_MIRROR/ca.crt"
  wait_port "$W_HTTP" "$WIDE_PID" || { cat "$WORK/wide/error.log" >&2; die "the whole machine's backend did not start"; }
fi
EVERY=("${TARGETS[@]}" "${WHOLE_TARGETS[@]}")

for t in "${EVERY[@]}"; do
  for p in "${HTTP_PORT[$t]}" "${HTTPS_PORT[$t]}"; do
    # The application brings up a window and a web view first.
    wait_port "$p" "${PID_OF[$t]}" $([ "$t" = app ] && echo 1200) ||
      { cat "${LOG_OF[$t]}" >&2; die "$t did not start (port $p)"; }
  done
done

# Every target answers both sizes over HTTP and HTTPS, with the one chain verified against the CA.
for t in "${EVERY[@]}"; do
  for path in small big; do
    want=$(stat -c %s "$WORK/www/$path")
    for url in "http://$NAME:${HTTP_PORT[$t]}/$path" "https://$NAME:${HTTPS_PORT[$t]}/$path"; do
      port=${url##*:}; port=${port%%/*}
      got=$(curl -sS --fail --cacert "${CA_OF[$t]}" --resolve "$NAME:$port:127.0.0.1" -o /dev/null -w '%{size_download}' "$url") \
        || die "$t: $url failed"
      [ "$got" = "$want" ] || die "$t: $url gave $got bytes, not $want"
    done
  done
done

# What each target negotiates with a client that offers TLS 1.2 and 1.3 (wrk's OpenSSL does):
# the HTTPS points compare like handshakes only when every target says TLSv1.3.
declare -A TLS_OF
for t in "${EVERY[@]}"; do
  info=$(openssl s_client -connect "127.0.0.1:${HTTPS_PORT[$t]}" -servername "$NAME" -CAfile "${CA_OF[$t]}" -brief \
    </dev/null 2>&1 || true)
  proto=$(awk -F': *' '/^Protocol version/ { print $2 }' <<<"$info")
  suite=$(awk -F': *' '/^Ciphersuite/ { print $2 }' <<<"$info")
  group=$(awk -F': *' '/^(Server Temp Key|Negotiated TLS1.3 group)/ { print $2; exit }' <<<"$info")
  TLS_OF[$t]="${proto:-?} ${suite:-?} ${group:-?}"
  say "$t negotiates ${TLS_OF[$t]}"
  [ "$proto" = TLSv1.3 ] || die "$t negotiated ${proto:-nothing}, not TLSv1.3: its HTTPS points would measure other work"
done

if [ -n "${PW_BENCH_HOLD:-}" ]; then
  # Profiling aid: leave everything running until interrupted.
  for t in "${EVERY[@]}"; do say "$t: pid ${PID_OF[$t]}, http ${HTTP_PORT[$t]}, https ${HTTPS_PORT[$t]}"; done
  say "CA $CA; holding (interrupt to stop)"
  while :; do sleep 1; done
fi

# wrk reaches the name on 127.0.0.1 (the name is sent as SNI and in Host).
cat >"$WORK/resolve.lua" <<'EOF'
wrk.resolve = function(host, service)
  wrk.addrs = wrk.lookup("127.0.0.1", service)
end
EOF

to_ms() { # wrk duration (e.g. 812.00us, 1.20ms, 2.01s) -> ms
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.3f", v * 60000 }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "nan" }'
}

# run_wrk url conns duration [extra wrk args] -> "rps p99ms errors requests"
run_wrk() {
  local url="$1" conns="$2" dur="$3"
  shift 3
  local threads=$((conns < RUN_WRK_THREADS ? conns : RUN_WRK_THREADS)) out rps p99 errs reqs
  out=$(taskset -c "$RUN_WRK_CPUS" wrk -t"$threads" -c"$conns" -d"$dur" --timeout 10s --latency -s "$WORK/resolve.lua" \
    "$@" "$url" 2>&1) || true
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  errs=$(awk '/Non-2xx or 3xx responses:/ { n += $NF }
              /Socket errors:/ { gsub(",", ""); n += $4 + $6 + $8 + $10 }
              END { print n + 0 }' <<<"$out")
  reqs=$(awk '/ requests in / { print $1; exit }' <<<"$out")
  [ -n "$rps" ] || { printf '%s\n' "$out" >&2; rps=0; }
  [ -n "$p99" ] && p99=$(to_ms "$p99") || p99=nan
  echo "$rps $p99 $errs ${reqs:-0}"
}

# CPU time (clock ticks, user and system) of a target: the process and its descendants (nginx's
# workers, the application under xvfb-run), less the X server and the web view's processes.
CLK_TCK=$(getconf CLK_TCK)
cpu_ticks() { # pid
  local total=0 pid comm rest f kids k
  local todo=("$1")
  while [ ${#todo[@]} -gt 0 ]; do
    pid=${todo[0]} todo=("${todo[@]:1}")
    rest=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    comm=${rest#*(} comm=${comm%)*}
    if [[ $comm != Xvfb && $comm != WebKit* ]]; then
      read -ra f <<<"${rest##*) }"
      total=$((total + f[11] + f[12]))  # utime and stime: fields 14 and 15 of stat
    fi
    kids=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
    for k in $kids; do todo+=("$k"); done
  done
  echo "$total"
}

# Warm-up: connections, caches, the proxy's TLS configuration.
say "warm-up"
RUN_WRK_CPUS="$WRK_CPUS" RUN_WRK_THREADS="$WRK_THREADS_MAX"
for t in "${EVERY[@]}"; do
  run_wrk "http://$NAME:${HTTP_PORT[$t]}/small" 16 1s >/dev/null
  run_wrk "https://$NAME:${HTTPS_PORT[$t]}/small" 16 1s >/dev/null
done

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
POINTS=()
for c in $CONNS; do POINTS+=("http-ka small $c"); done
for c in $CONNS; do POINTS+=("https-ka small $c"); done
for c in $CONNS; do POINTS+=("https-close small $c"); done
POINTS+=("http-ka big 16" "https-ka big 16")
if [ -n "${PW_BENCH_ONLY:-}" ]; then
  KEPT=()
  for p in "${POINTS[@]}"; do if [[ $p =~ $PW_BENCH_ONLY ]]; then KEPT+=("$p"); fi; done
  [ ${#KEPT[@]} -gt 0 ] || die "PW_BENCH_ONLY=$PW_BENCH_ONLY matches no point"
  POINTS=("${KEPT[@]}")
fi

# Each point runs every target ROUNDS times, the targets taking turns (in reverse order every
# other round, so none always runs right after another), and keeps the median of each figure: a
# burst of load from elsewhere on the machine then hits one round, not the figure. A target's
# ratio to nginx is the median of its per-round ratios (each against the nginx run of the same
# round, moments apart), shown with their range.
median() { tr ' ' '\n' | grep -v -e '^$' -e nan | sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "nan" }'; }
spread() { tr ' ' '\n' | grep -v -e '^$' -e nan | sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.2f-%.2f", v[1], v[NR]; else printf "-" }'; }
ratios() { # "a1 a2 ..." "b1 b2 ..." -> "a1/b1 a2/b2 ..."
  awk -v a="$1" -v b="$2" 'BEGIN { n = split(a, x, " "); split(b, y, " ")
    for (i = 1; i <= n; i++) if (x[i] != "nan" && y[i] != "nan" && y[i] + 0 > 0) printf "%.4f ", x[i] / y[i] }'
}
declare -A RPS P99 ERR CPU RPS_R P99_R CPU_R RPS_S P99_S CPU_S
# measure: every point of RUN_POINTS for every target of RUN_TARGETS, ratios to RUN_REF.
measure() {
  local total=$(( ${#RUN_POINTS[@]} * ${#RUN_TARGETS[@]} * RUN_ROUNDS )) n=0 point kind size conns round i t
  local url r p e q c0 c1 cpu
  local -a order extra
  for point in "${RUN_POINTS[@]}"; do
    read -r kind size conns <<<"$point"
    local -A rs=() ps=() es=() cs=()
    for round in $(seq 1 "$RUN_ROUNDS"); do
      order=("${RUN_TARGETS[@]}")
      if [ $((round % 2)) = 0 ]; then
        order=()
        for ((i = ${#RUN_TARGETS[@]} - 1; i >= 0; i--)); do order+=("${RUN_TARGETS[$i]}"); done
      fi
      for t in "${order[@]}"; do
        n=$((n + 1))
        case $kind in
          http-ka) url="http://$NAME:${HTTP_PORT[$t]}/$size"; extra=() ;;
          https-ka) url="https://$NAME:${HTTPS_PORT[$t]}/$size"; extra=() ;;
          https-close) url="https://$NAME:${HTTPS_PORT[$t]}/$size"; extra=(-H "Connection: close") ;;
        esac
        say "[$n/$total] $point: $t"
        c0=$(cpu_ticks "${PID_OF[$t]}")
        read -r r p e q < <(run_wrk "$url" "$conns" "$DUR" "${extra[@]}")
        c1=$(cpu_ticks "${PID_OF[$t]}")
        # CPU microseconds per request: the target's own cost, which other load moves little.
        cpu=$(awk -v d=$((c1 - c0)) -v q="$q" -v hz="$CLK_TCK" 'BEGIN { if (q > 0) printf "%.1f", d * 1e6 / hz / q; else printf "nan" }')
        rs[$t]+="$r " ps[$t]+="$p " es[$t]=$(( ${es[$t]:-0} + e )) cs[$t]+="$cpu "
      done
    done
    for t in "${RUN_TARGETS[@]}"; do
      RPS[$point,$t]=$(median <<<"${rs[$t]}") P99[$point,$t]=$(median <<<"${ps[$t]}") ERR[$point,$t]=${es[$t]}
      CPU[$point,$t]=$(median <<<"${cs[$t]}")
      r=$(ratios "${rs[$t]}" "${rs[$RUN_REF]}") p=$(ratios "${ps[$t]}" "${ps[$RUN_REF]}") q=$(ratios "${cs[$t]}" "${cs[$RUN_REF]}")
      RPS_R[$point,$t]=$(median <<<"$r") P99_R[$point,$t]=$(median <<<"$p") CPU_R[$point,$t]=$(median <<<"$q")
      RPS_S[$point,$t]=$(spread <<<"$r") P99_S[$point,$t]=$(spread <<<"$p") CPU_S[$point,$t]=$(spread <<<"$q")
    done
    unset rs ps es cs
  done
}

PINNED=1
[ -z "$APP" ] || [ "${PW_BENCH_PINNED:-1}" != 0 ] || PINNED=
RUN_TARGETS=("${TARGETS[@]}") RUN_REF=nginx RUN_POINTS=("${POINTS[@]}") RUN_ROUNDS=$ROUNDS
[ -z "$PINNED" ] || measure
PINNED_LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
WHOLE_POINTS=()
if [ -n "$APP" ]; then
  for p in "${POINTS[@]}"; do [[ $p == *small* ]] && WHOLE_POINTS+=("$p"); done
  [ ${#WHOLE_POINTS[@]} -gt 0 ] || WHOLE_POINTS=("${POINTS[@]}")
  WHOLE_LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
  RUN_TARGETS=("${WHOLE_TARGETS[@]}") RUN_REF=nginx-auto RUN_POINTS=("${WHOLE_POINTS[@]}") RUN_ROUNDS=$WHOLE_ROUNDS
  RUN_WRK_CPUS="$ALL_CPUS" RUN_WRK_THREADS="${PW_BENCH_WHOLE_WRK_THREADS:-4}"
  measure
fi

# Peak resident memory: VmHWM of the process and of its children (nginx's workers).
hwm_kib() {
  local pid="$1" total=0 kids k v
  v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
  total=$((total + ${v:-0}))
  kids=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
  for k in $kids; do
    v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$k/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
declare -A MEM
for t in "${EVERY[@]}"; do MEM[$t]=$(hwm_kib "${PID_OF[$t]}"); done

label() { # kind size conns
  case $1 in
    http-ka) printf 'HTTP keep-alive'; ;;
    https-ka) printf 'HTTPS keep-alive' ;;
    https-close) printf 'HTTPS new conn/req' ;;
  esac
  [ "$2" = big ] && printf ' 1MiB' || printf ' %sB' "$SMALL_SIZE"
  printf ' c=%s' "$3"
}

# table ref goal-target... : the figures of RUN_TARGETS at RUN_POINTS, each with its ratio to ref.
table() {
  local ref="$1"
  shift
  local goal=("$@")
  printf '%-30s %-7s' point metric
  for t in "${RUN_TARGETS[@]}"; do printf ' %20s' "$t"; done
  for t in "${goal[@]}"; do printf '  %-20s' "$t vs goal"; done
  printf '\n'
  local point t v ratio verdict range kind size conns metric
  local -A missed=()
  for point in "${RUN_POINTS[@]}"; do
    read -r kind size conns <<<"$point"
    local name; name=$(label "$kind" "$size" "$conns")
    for metric in req/s p99ms cpu; do
      printf '%-30s %-7s' "$name" "$metric"
      for t in "${RUN_TARGETS[@]}"; do
        case $metric in
          req/s) v=$(awk -v a="${RPS[$point,$t]}" 'BEGIN { printf "%.0f", a }') ratio=${RPS_R[$point,$t]} ;;
          p99ms) v=${P99[$point,$t]} ratio=${P99_R[$point,$t]} ;;
          cpu) v=${CPU[$point,$t]} ratio=${CPU_R[$point,$t]} ;;
        esac
        ratio=$(awk -v r="$ratio" 'BEGIN { if (r != "nan") printf "%.2f", r; else printf "-" }')
        printf ' %20s' "$v ($ratio)"
      done
      for t in "${goal[@]}"; do
        case $metric in
          req/s) ratio=${RPS_R[$point,$t]} range=${RPS_S[$point,$t]}
            verdict=$(awk -v r="$ratio" 'BEGIN { print (r != "nan" && r >= 1.0) ? "ok" : "SHORT" }') ;;
          p99ms) ratio=${P99_R[$point,$t]} range=${P99_S[$point,$t]}
            verdict=$(awk -v r="$ratio" 'BEGIN { print (r != "nan" && r <= 1.0) ? "ok" : "WORSE" }') ;;
          cpu) range=${CPU_S[$point,$t]} verdict="" ;;
        esac
        [[ $verdict == ok || -z $verdict ]] || missed[$t]=$(( ${missed[$t]:-0} + 1 ))
        printf '  %-20s' "$verdict $range"
      done
      printf '\n'
    done
    local errs=""
    for t in "${RUN_TARGETS[@]}"; do [ "${ERR[$point,$t]}" != 0 ] && errs+=" $t=${ERR[$point,$t]}"; done
    [ -n "$errs" ] && printf '%-30s errors:%s\n' "" "$errs"
  done
  printf '%-30s %-7s' "peak memory (VmHWM, all procs)" MiB
  for t in "${RUN_TARGETS[@]}"; do
    ratio=$(awk -v a="${MEM[$t]}" -v b="${MEM[$ref]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }')
    printf ' %20s' "$(awk -v a="${MEM[$t]}" 'BEGIN { printf "%.1f", a / 1024 }') ($ratio)"
  done
  printf '\n'
  printf 'figures short of the goal (req/s and p99 at %s points):' "${#RUN_POINTS[@]}"
  local sep=" "
  for t in "${goal[@]}"; do printf '%s%s %s' "$sep" "$t" "${missed[$t]:-0}"; sep=", "; done
  printf '\n'
}

report() {
  local goal=(pondwisp)
  [ -z "${PW_BENCH_TWIN:-}" ] || goal+=(twin)
  if [ -n "$PINNED" ]; then
    printf 'PondWisp proxy benchmark (%s per point, median of %s rounds; proxies on cpus %s with %s workers each; backend nginx on %s; wrk on %s)\n' \
      "$DUR" "$ROUNDS" "$PROXY_CPUS" "$WORKERS" "$BACKEND_CPUS" "$WRK_CPUS"
    printf 'Each cell: median value (median of the per-round ratios to nginx). Goal for pondwisp: req/s ratio >= 1.00 and p99 ratio <= 1.00.\n'
    printf 'The goal columns give the verdict and the range of the per-round ratios; cpu: CPU time of the target per request (us).\n'
    printf 'nginx: proxy_pass, HTTP/1.1 upstream, new upstream connection per request, buffering on; caddy: reverse_proxy defaults.\n'
    printf 'load average at the start: %s; at the end: %s\n' "$LOAD_START" "$PINNED_LOAD_END"
  fi
  printf 'TLS negotiated (protocol, cipher suite, key exchange):\n'
  for t in "${EVERY[@]}"; do printf '  %-10s %s\n' "$t" "${TLS_OF[$t]}"; done
  printf '\n'
  if [ -n "$PINNED" ]; then
    RUN_TARGETS=("${TARGETS[@]}") RUN_POINTS=("${POINTS[@]}")
    table nginx "${goal[@]}"
  fi
  [ -n "$APP" ] || return 0
  printf '\nThe whole machine (%s per point, median of %s rounds), nothing pinned: app is %s under Xvfb\n' \
    "$DUR" "$WHOLE_ROUNDS" "$APP"
  printf 'with its default threads, nginx-auto the nginx above with worker_processes auto (%s processors), both routing to a\n' "$NCPU"
  printf 'backend nginx with worker_processes auto; wrk -t%s. Ratios to nginx-auto. Goal for app: req/s ratio >= 1.00, p99 ratio <= 1.00.\n' \
    "${PW_BENCH_WHOLE_WRK_THREADS:-4}"
  printf 'load average at the start: %s; at the end: %s\n' "$WHOLE_LOAD_START" "$(cut -d' ' -f1-3 /proc/loadavg)"
  RUN_TARGETS=("${WHOLE_TARGETS[@]}") RUN_POINTS=("${WHOLE_POINTS[@]}")
  local whole_goal=(app)
  [ -z "${PW_BENCH_TWIN:-}" ] || whole_goal+=(twin-auto)
  table nginx-auto "${whole_goal[@]}"
}
report | tee "$RESULTS"
say "results also in $RESULTS"
