#!/usr/bin/env bash
# Local domain proxy against its peers, side by side in one run, on loopback only:
#   the backend directly, PondWisp's proxy, nginx (proxy_pass, HTTP/1.1 upstream, a fresh
#   upstream connection per request, buffering on) and caddy's reverse_proxy, all serving
#   the same P-256 chain. Figures are printed with their ratio to nginx.
#
#   bench/proxy.sh BUILD_DIR            (./dev bench passes build/)
# Environment: PW_BENCH_SECONDS (per run, default 5), PW_BENCH_CORES (cores for each proxy,
# default 2), PW_BENCH_QUICK=1 (fewer points).
set -euo pipefail
BUILD="${1:-build}"
BUILD="$(cd "$BUILD" && pwd)"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SECS="${PW_BENCH_SECONDS:-5}"
CORES="${PW_BENCH_CORES:-2}"
PROXY_BIN="$BUILD/bin/bench/pondwisp-proxy-bench"

say() { printf '[bench/proxy] %s\n' "$*"; }
for tool in wrk nginx openssl taskset gcc; do
  command -v "$tool" >/dev/null || { say "missing $tool; skipped"; exit 0; }
done
[ -x "$PROXY_BIN" ] || { say "missing $PROXY_BIN (build first)"; exit 1; }
HAVE_CADDY=0
command -v caddy >/dev/null && HAVE_CADDY=1

NPROC="$(nproc)"
if [ "$NPROC" -lt $((CORES * 2 + 1)) ]; then CORES=1; fi
PROXY_CPUS="0-$((CORES - 1))"
BACKEND_CPUS="$CORES-$((CORES * 2 - 1))"
LOAD_FIRST=$((CORES * 2))
LOAD_CPUS="$LOAD_FIRST-$((NPROC - 1))"
LOAD_THREADS=$((NPROC - LOAD_FIRST))
[ "$LOAD_THREADS" -gt 4 ] && LOAD_THREADS=4

WORK="$(mktemp -d /tmp/pw-bench-proxy.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Ports: pick free ones on loopback.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
P_BACK=$(free_port); P_BACK_TLS=$(free_port)
P_PW=$(free_port); P_PW_TLS=$(free_port)
P_NG=$(free_port); P_NG_TLS=$(free_port)
P_CA=$(free_port); P_CA_TLS=$(free_port)
NAME=bench.localhost

# One P-256 chain for everybody.
openssl ecparam -name prime256v1 -genkey -noout -out "$WORK/ca.key" 2>/dev/null
openssl req -x509 -new -key "$WORK/ca.key" -sha256 -days 30 -subj "/CN=PondWisp Local Development CA/O=PondWisp" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=keyCertSign,cRLSign" -out "$WORK/ca.crt" 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out "$WORK/leaf.ec" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$WORK/leaf.ec" -out "$WORK/leaf.key"
openssl req -new -key "$WORK/leaf.key" -subj "/CN=$NAME" -out "$WORK/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$NAME" > "$WORK/leaf.ext"
openssl x509 -req -in "$WORK/leaf.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial -days 30 -sha256 \
  -extfile "$WORK/leaf.ext" -out "$WORK/leaf.crt" 2>/dev/null
cat "$WORK/leaf.crt" "$WORK/ca.crt" > "$WORK/chain.pem"

# Content: a small body and 1 MiB.
mkdir -p "$WORK/www"
printf 'hello from the backend, a small body of about one hundred bytes for the proxy benchmark.\n' > "$WORK/www/small"
head -c 1048576 /dev/urandom > "$WORK/www/big"

# Backend: nginx serving the files (HTTP and HTTPS for the direct figures).
mkdir -p "$WORK/back/logs"
cat > "$WORK/back/nginx.conf" <<EOF
worker_processes $CORES;
pid $WORK/back/nginx.pid;
error_log $WORK/back/logs/error.log error;
events { worker_connections 8192; }
http {
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$P_BACK backlog=4096;
    listen 127.0.0.1:$P_BACK_TLS ssl backlog=4096;
    ssl_certificate $WORK/chain.pem;
    ssl_certificate_key $WORK/leaf.key;
    root $WORK/www;
    location = / { try_files /small =404; }
  }
}
EOF
taskset -c "$BACKEND_CPUS" nginx -p "$WORK/back" -c "$WORK/back/nginx.conf" -g 'daemon off;' &
PIDS+=($!)

# PondWisp.
mkdir -p "$WORK/pw/mirror/domains/$NAME"
chmod 700 "$WORK/pw/mirror"
cp "$WORK/ca.crt" "$WORK/pw/mirror/ca.crt"
cp "$WORK/leaf.crt" "$WORK/pw/mirror/domains/$NAME/cert.pem"
cp "$WORK/leaf.key" "$WORK/pw/mirror/domains/$NAME/key.pem"
printf '%s:%s' "$NAME" "$P_BACK" > "$WORK/pw/routes"
PONDWISP_LOG=error taskset -c "$PROXY_CPUS" "$PROXY_BIN" --http-port "$P_PW" --https-port "$P_PW_TLS" \
  --routes "$WORK/pw/routes" --mirror "$WORK/pw/mirror" --threads "$CORES" >"$WORK/pw/out.log" 2>&1 &
PW_PID=$!
PIDS+=($PW_PID)

# nginx as the same model of proxy.
mkdir -p "$WORK/ng/logs"
cat > "$WORK/ng/nginx.conf" <<EOF
worker_processes $CORES;
pid $WORK/ng/nginx.pid;
error_log $WORK/ng/logs/error.log error;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  proxy_temp_path $WORK/ng/tmp;
  client_body_temp_path $WORK/ng/body;
  server {
    listen 127.0.0.1:$P_NG backlog=4096;
    listen 127.0.0.1:$P_NG_TLS ssl backlog=4096;
    server_name $NAME;
    ssl_certificate $WORK/chain.pem;
    ssl_certificate_key $WORK/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://127.0.0.1:$P_BACK;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_buffering on;
      proxy_buffers 64 16k;
      proxy_max_temp_file_size 0;
    }
  }
}
EOF
taskset -c "$PROXY_CPUS" nginx -p "$WORK/ng" -c "$WORK/ng/nginx.conf" -g 'daemon off;' &
NG_PID=$!
PIDS+=($NG_PID)

# caddy's reverse_proxy (it pools upstream connections and streams; noted in the output).
if [ $HAVE_CADDY = 1 ]; then
  mkdir -p "$WORK/caddy"
  cat > "$WORK/caddy/Caddyfile" <<EOF
{
  admin off
  auto_https off
  persist_config off
  servers {
    protocols h1
  }
}
http://$NAME:$P_CA {
  bind 127.0.0.1
  reverse_proxy 127.0.0.1:$P_BACK
}
https://$NAME:$P_CA_TLS {
  bind 127.0.0.1
  tls $WORK/chain.pem $WORK/leaf.key
  reverse_proxy 127.0.0.1:$P_BACK
}
EOF
  HOME="$WORK/caddy" XDG_DATA_HOME="$WORK/caddy" XDG_CONFIG_HOME="$WORK/caddy" GOMAXPROCS="$CORES" \
    taskset -c "$PROXY_CPUS" caddy run --config "$WORK/caddy/Caddyfile" --adapter caddyfile >"$WORK/caddy/out.log" 2>&1 &
  CA_PID=$!
  PIDS+=($CA_PID)
fi

gcc -shared -fPIC -O2 -o "$WORK/resolve.so" "$HERE/localhost_resolve.c" -ldl

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  say "port $1 did not open"; return 1
}
for p in $P_BACK $P_BACK_TLS $P_PW $P_PW_TLS $P_NG $P_NG_TLS; do wait_port "$p"; done
[ $HAVE_CADDY = 1 ] && { wait_port "$P_CA" && wait_port "$P_CA_TLS" || HAVE_CADDY=0; }

# Sanity: every proxy returns the backend's body.
check() {
  local url="$1" port
  port="$(echo "$url" | sed -E 's#.*:([0-9]+)/.*#\1#')"
  curl -sS --max-time 5 --cacert "$WORK/ca.crt" --resolve "$NAME:$port:127.0.0.1" "$url" | cmp -s - "$WORK/www/small" \
    || { say "sanity check failed for $url"; exit 1; }
}
check "http://$NAME:$P_PW/"; check "https://$NAME:$P_PW_TLS/"
check "http://$NAME:$P_NG/"; check "https://$NAME:$P_NG_TLS/"
[ $HAVE_CADDY = 1 ] && { check "http://$NAME:$P_CA/"; check "https://$NAME:$P_CA_TLS/"; }

# One wrk run: prints "req/s p99_ms errors".
run_wrk() { # url conns [extra wrk args...]
  local url="$1" c="$2"; shift 2
  local t=$LOAD_THREADS
  [ "$c" -lt "$t" ] && t="$c"
  local out
  out="$(LD_PRELOAD="$WORK/resolve.so" taskset -c "$LOAD_CPUS" wrk -t"$t" -c"$c" -d"${SECS}s" --latency "$@" "$url" 2>&1)"
  local rps p99 errs
  rps="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  p99="$(echo "$out" | awk '$1=="99%" {print $2}')"
  errs="$(echo "$out" | awk '/Socket errors/ {for(i=3;i<=NF;i++) {v=$i; gsub(/,/,"",v); if (v ~ /^[0-9]+$/) e+=v}} /Non-2xx/ {e+=$NF} END {print e+0}')"
  # wrk prints latency with a unit: us, ms or s.
  local p99ms
  p99ms="$(echo "$p99" | awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; printf "%.3f", v}')"
  echo "${rps:-0} ${p99ms:-0} ${errs}"
}

peak_kib() { # pid -> VmHWM of the process and its children, KiB
  local total=0 p
  for p in $1 $(pgrep -P "$1" 2>/dev/null || true); do
    v="$(awk '/VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)"
    total=$((total + ${v:-0}))
  done
  echo $total
}

RESULTS="$WORK/results.txt"
: > "$RESULTS"
scenario() { # label path scheme conns [wrk args]
  local label="$1" path="$2" scheme="$3" c="$4"; shift 4
  local targets=("backend" "pondwisp" "nginx")
  [ $HAVE_CADDY = 1 ] && targets+=("caddy")
  for tgt in "${targets[@]}"; do
    local port
    case "$tgt:$scheme" in
      backend:http) port=$P_BACK ;; backend:https) port=$P_BACK_TLS ;;
      pondwisp:http) port=$P_PW ;; pondwisp:https) port=$P_PW_TLS ;;
      nginx:http) port=$P_NG ;; nginx:https) port=$P_NG_TLS ;;
      caddy:http) port=$P_CA ;; caddy:https) port=$P_CA_TLS ;;
    esac
    local url="$scheme://$NAME:$port$path"
    # A short warm-up, then the measured run.
    SECS=1 run_wrk "$url" "$c" "$@" >/dev/null
    echo "$label $tgt $(run_wrk "$url" "$c" "$@")" >> "$RESULTS"
  done
}

say "cores per proxy: $CORES (cpus $PROXY_CPUS), backend cpus $BACKEND_CPUS, load cpus $LOAD_CPUS; ${SECS}s per run"
CONNS=(1 16 64 256)
[ "${PW_BENCH_QUICK:-0}" = 1 ] && CONNS=(16 64)
for c in "${CONNS[@]}"; do scenario "http-keepalive-c$c" / http "$c"; done
for c in "${CONNS[@]}"; do scenario "https-keepalive-c$c" / https "$c"; done
scenario "https-new-conn-c16" / https 16 -H "Connection: close"
scenario "http-1MiB-c16" /big http 16
scenario "https-1MiB-c16" /big https 16

# Report.
printf '\n%-22s %-9s %12s %9s %10s %8s %7s\n' scenario target "req/s" "p99 ms" "req/s/ng" "p99/ng" errors
awk '
  { key=$1; tgt=$2; rps[key,tgt]=$3; p99[key,tgt]=$4; err[key,tgt]=$5; if (!(key in seen)) { seen[key]=1; order[++n]=key } ; tg[tgt]=1 }
  END {
    split("backend pondwisp nginx caddy", T, " ")
    for (i=1; i<=n; i++) { k=order[i]
      for (j=1; j<=4; j++) { t=T[j]; if (!((k,t) in rps)) continue
        nr=rps[k,"nginx"]; np=p99[k,"nginx"]
        rr=(nr>0)? rps[k,t]/nr : 0; pr=(np>0)? p99[k,t]/np : 0
        printf "%-22s %-9s %12.0f %9.2f %10.2f %8.2f %7s\n", k, t, rps[k,t], p99[k,t], rr, pr, err[k,t]
      }
    }
  }' "$RESULTS"

printf '\npeak memory (VmHWM, KiB): pondwisp %s, nginx %s' "$(peak_kib $PW_PID)" "$(peak_kib $NG_PID)"
[ $HAVE_CADDY = 1 ] && printf ', caddy %s' "$(peak_kib $CA_PID)"
printf '\n'
say "caddy pools and streams upstream connections; pondwisp and this nginx open one per request and buffer whole bodies"
