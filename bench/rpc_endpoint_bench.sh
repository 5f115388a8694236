#!/usr/bin/env bash
# The dashboard's /rpc endpoint: eth_blockNumber POSTs from h2load --h1 at 16 connections
# through the HTTPS front end to anvil, beside nginx (TLS with the same certificate and
# key, proxy_pass with keep-alive upstream connections) in front of the same anvil, in
# one run. Target: at least 0.5x nginx's requests/s.
#
# Environment: TARVION_BENCH_DIR (build directory, default build-bench), BUILD_TYPE
# (default Release), REQUESTS (default 20000), CONNECTIONS (default 16), THREADS (nginx
# workers, default 2: the front end runs on two threads); the CPU lists of
# bench/web3_bench_lib.sh, nginx on the front end's.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TARVION_BENCH_DIR:-build-bench}"
requests="${REQUESTS:-20000}"
connections="${CONNECTIONS:-16}"
threads="${THREADS:-2}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARVION_BENCH=ON -DTARVION_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target web3_bench -j "${TARVION_JOBS:-2}" >/dev/null
source bench/web3_bench_lib.sh
need_h2load
need_nginx
start_web3_bench "$build_dir"

# The local hosts' chain of the front end (leaf, then root) and its key, for nginx too.
cat "$cert_dir/ethereum-cert.pem" "$cert_dir/$(basename "$(ls "$cert_dir"/*root*.pem | head -1)")" >"$work/chain.pem"
chain_file="$work/chain.pem"
key_file="$cert_dir/server-key.pem"

nginx_port="$(free_port)"
{
  nginx_conf_head "$threads"
  cat <<CONF
  upstream chain { server ${anvil_url#http://}; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name tarvion.localhost;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $chain_file;
    ssl_certificate_key $key_file;
    location = /rpc {
      proxy_pass http://chain/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
} >"$work/nginx/nginx.conf"
start_nginx "${server_cpus:-$(cpus_at 0)}" "$nginx_port"

echo '{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}' >"$work/block.json"
rpc_rate() {
  h2load_rate -c "$connections" -n "$requests" -d "$work/block.json" -H 'content-type: application/json' \
    --connect-to="127.0.0.1:$1" https://tarvion.localhost/rpc
}
ours="$(rpc_rate "$port")"
nginx="$(rpc_rate "$nginx_port")"
direct="$(h2load_rate -c "$connections" -n "$requests" -d "$work/block.json" -H 'content-type: application/json' "$anvil_url")"
check "/rpc eth_blockNumber at $connections connections: tarvion $ours req/s, nginx $nginx req/s (anvil directly $direct req/s)" \
  "$ours" "$nginx" 0.5 ge
