#!/usr/bin/env bash
# The HTTPS front end as built beside nginx with the same certificate chain and key, in one
# run, both pinned to the same cores with the same number of workers:
#   1. keep-alive requests per second of GET /health (a 14-byte body), h2load --h1 -c8;
#   2. full handshakes per second for shop.eth (fresh session, SNI, one GET each), with
#      the bench's own OpenSSL client;
#   3. the time of the first handshake of a new site name (its certificate is issued then).
# Targets: 1. at least 0.8x nginx; 2. at least 0.5x nginx (the front end reads the
# certificate files on every handshake by design).
#
# Environment: TARVION_BENCH_DIR (build directory, default build-bench), THREADS (server
# threads and nginx workers, default 2), REQUESTS (h2load requests, default 200000),
# DURATION (seconds per handshake measurement, default 5), SERVER_CPUS / CLIENT_CPUS
# (taskset CPU lists, default the first THREADS of the allowed CPUs and the next two).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TARVION_BENCH_DIR:-build-bench}"
threads="${THREADS:-2}"
requests="${REQUESTS:-200000}"
duration="${DURATION:-5}"

source bench/lib/common.sh
# The first THREADS of the allowed CPUs for the servers, the next two for the client.
server_cpus="${SERVER_CPUS:-$(cpus_at 0 "$threads")}"
client_cpus="${CLIENT_CPUS:-$(cpus_at "$threads" 2)}"
say_cpus server="$server_cpus" client="$client_cpus"
need_h2load
need_nginx

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVION_BENCH=ON -DTARVION_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target https_bench -j "${TARVION_JOBS:-$(nproc)}" >/dev/null
bench="$build_dir/bench/https_bench"

bench_work_dir

ours_port="$(free_port)"
mkdir -p "$work/data"
$(pinned "$server_cpus") "$bench" serve "$ours_port" "$work/data" "$threads" >"$work/ours.out" 2>"$work/ours.err" &
pids+=($!)
wait_for_port "$ours_port"

nginx_port="$(free_port)"
{
  nginx_conf_head "$threads"
  cat <<CONF
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate_key $work/data/key.pem;
  server {
    listen 127.0.0.1:$nginx_port ssl reuseport default_server;
    server_name tarvion.localhost;
    ssl_certificate $work/data/chain-tarvion.localhost.pem;
    location = /health { default_type text/plain; return 200 "Hello, World!\n"; }
  }
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name shop.eth;
    ssl_certificate $work/data/chain-shop.eth.pem;
    location = /health { default_type text/plain; return 200 "Hello, World!\n"; }
  }
}
CONF
} >"$work/nginx/nginx.conf"
start_nginx "$server_cpus" "$nginx_port"

keepalive() {
  $(pinned "$client_cpus") h2load --h1 -c8 -t2 -n 20000 --connect-to="127.0.0.1:$1" https://tarvion.localhost/health >/dev/null
  $(pinned "$client_cpus") h2load --h1 -c8 -t2 -n "$requests" --connect-to="127.0.0.1:$1" \
    https://tarvion.localhost/health | tee "$work/h2load.out" >&2
  awk '/^finished in/ { gsub(",", "", $4); print $4 }' "$work/h2load.out"
}
handshakes() { $(pinned "$client_cpus") "$bench" handshakes "$1" shop.eth "$duration" 8; }

ours_rps="$(keepalive "$ours_port")"
nginx_rps="$(keepalive "$nginx_port")"
ours_hs="$(handshakes "$ours_port")"
nginx_hs="$(handshakes "$nginx_port")"
first_ms="$("$bench" first "$ours_port" brand-new-site.eth)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
missed=0
# "MISSED" (and a failing exit status) when the ratio is below the target.
verdict() { if awk -v r="$1" -v t="$2" 'BEGIN { exit !(r >= t) }'; then echo ""; else missed=1; echo "  MISSED"; fi; }
ka="$(ratio "$ours_rps" "$nginx_rps")"
hs="$(ratio "$ours_hs" "$nginx_hs")"
ka_verdict="$(verdict "$ka" 0.8)"; [ -n "$ka_verdict" ] && missed=1
hs_verdict="$(verdict "$hs" 0.5)"; [ -n "$hs_verdict" ] && missed=1
echo "keep-alive GET /health: tarvion ${ours_rps} req/s, nginx ${nginx_rps} req/s, ratio ${ka}x (target >= 0.8x)$ka_verdict"
echo "full handshakes shop.eth: tarvion ${ours_hs}/s, nginx ${nginx_hs}/s, ratio ${hs}x (target >= 0.5x)$hs_verdict"
echo "first handshake of a new name (certificate issued): ${first_ms} ms"
exit "$missed"
