#!/usr/bin/env bash
# The IPFS gateway and web-UI proxies of the HTTPS front end beside nginx (TLS with the
# same certificate and key, proxy_pass to the same upstreams), in one run:
#   1. gateway (<label>.ipfs.localhost), a 256 MiB file at 4 connections from an nginx
#      upstream gateway: at least 0.8x nginx's bytes/s, and our peak RSS during the run
#      at most 32 MiB over the idle RSS;
#   2. gateway, a 4 KiB file at 32 connections: at least 0.5x nginx's requests/s;
#   3. web UI (ipfs.localhost), a 1 GiB POST /api/v0/add to an upstream that reads and
#      discards the body: at least 0.7x nginx with proxy_request_buffering off.
# The /rpc endpoint's figure is bench/rpc_endpoint_bench.sh's.
# h2load --h1 --connect-to on cores of its own. Environment: see bench/lib/content_proxy.sh,
# and REQUESTS (4 KiB requests per measurement, default 50000), BIG_REQUESTS (256 MiB
# requests per measurement, default 16).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/content_proxy.sh
content_proxy_setup
requests="${REQUESTS:-50000}"
big_requests="${BIG_REQUESTS:-16}"
post_bytes=$((1024 * 1024 * 1024))
truncate -s "$post_bytes" "$work/payload/post.bin"
# Into the page cache before the rounds: h2load reads the file for each POST, and the first
# read of it would otherwise fill the cache during the first side's measurement.
cat "$work/payload/post.bin" >/dev/null

# Any CID label will do: the gateway serves the payload files under it.
label=bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi
gateway_port="$(free_port)"
api_port="$(free_port)"
$(pinned "$peer_cpus") "$python_bin" bench/lib/discard_server.py "$api_port" &
pids+=($!)
wait_for_port "$api_port"
start_gateway "$gateway_port"
gateway_label "$label"
start_content_proxy ipfs "$gateway_port" "http://127.0.0.1:$api_port" "$threads"
port="$(info port)"
cert_dir="$(info cert_dir)"
host="$label.ipfs.localhost"
[ "$(curl -sk -o /dev/null -w '%{http_code}' --resolve "$host:$port:127.0.0.1" "https://$host:$port/small.bin")" = 200 ] ||
  { echo "the gateway proxy does not serve" >&2; cat "$work/serve.log" >&2; exit 1; }

# nginx beside: TLS with the local hosts' chain and key of the front end.
cat "$cert_dir/ethereum-cert.pem" "$cert_dir/root-ca-cert.pem" >"$work/local-chain.pem"
nginx_port="$(free_port)"
{
  nginx_conf_head "$threads"
  cat <<CONF
  upstream gateway { server 127.0.0.1:$gateway_port; keepalive 64; }
  upstream api { server 127.0.0.1:$api_port; keepalive 64; }
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate $work/local-chain.pem;
  ssl_certificate_key $cert_dir/server-key.pem;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name *.ipfs.localhost;
    location / {
      proxy_pass http://gateway;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host:$gateway_port;
      proxy_max_temp_file_size 0;
    }
  }
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name ipfs.localhost;
    client_max_body_size 0;
    location / {
      proxy_pass http://api;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering off;
    }
  }
}
CONF
} >"$work/nginx/nginx.conf"
start_nginx "$server_cpus" "$nginx_port"

status=0

# 1. 256 MiB at 4 connections, rounds alternating which side goes first; our RSS peak.
big_case gateway "$host" 0.8 || status=1

# 2. 4 KiB at 32 connections, rounds alternating which side goes first.
small_rate() { h2load_rate -c 32 -n "$requests" --connect-to="127.0.0.1:$1" "https://$host/small.bin"; }
alternate_rounds "$work/small.rates" small_rate
rounds_check "gateway 4 KiB at 32 connections" "$work/small.rates" "nginx proxy_pass" req/s 0.5 || status=1

# 3. A 1 GiB POST through the web-UI proxy, one at a time, rounds alternating as above.
post_rate() { # PORT: bytes/s of one 1 GiB POST
  local pin=($(pinned "$client_cpus"))
  "${pin[@]}" h2load --h1 -c 1 -n 1 -d "$work/payload/post.bin" -H 'content-type: application/octet-stream' \
    --connect-to="127.0.0.1:$1" "https://ipfs.localhost/api/v0/add" >"$work/post.out" 2>&1 || true
  if ! grep -q '^status codes: 1 2xx' "$work/post.out"; then
    echo "the POST through port $1 failed:" >&2
    cat "$work/post.out" >&2
    echo 0
    return
  fi
  awk -v b="$post_bytes" '/^finished in/ { t = $3; sub("ms,", "", t); if ($3 ~ /ms,$/) t /= 1000; else sub("s,", "", t); printf "%.0f", b / t }' \
    "$work/post.out"
}
alternate_rounds "$work/post.rates" post_rate
rounds_check "web UI 1 GiB POST" "$work/post.rates" "nginx (proxy_request_buffering off)" MiB/s 0.7 || status=1
echo "/rpc eth_blockNumber: see bench/rpc_endpoint_bench.sh"
echo "load: $(uptime)"
exit "$status"
