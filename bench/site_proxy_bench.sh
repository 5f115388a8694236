#!/usr/bin/env bash
# The site proxy (a .eth host on the HTTPS front end: ENS lookup on anvil with the real
# contracts, the snapshot step on the Kubo-wire test node, the content streamed from the
# local gateway, here an nginx serving <cid>.ipfs.localhost), in one run:
#   1. a 256 MiB file at 4 connections, beside nginx proxy_pass (TLS with the same
#      certificate and key) to the same gateway: at least 0.7x nginx's bytes/s, and our
#      peak RSS during the run at most 32 MiB over the idle RSS;
#   2. a 4 KiB file at 32 connections: at least 0.7x the floor, the upstream calls one
#      request costs (recorded through a relay in front of anvil and from the node's log,
#      plus the gateway GET), each sent by h2load straight to its peer at 32 connections:
#      floor = 1 / sum(1 / rate of each), as every request waits for them in turn; nginx
#      proxy_pass beside, for scale;
#   3. the cached fallback with the chain's port closed: time to first byte (from the
#      request's sending) at most 1.35 s at p50 (1.3 s of it are the lookup's retry pauses).
# h2load --h1 --connect-to on cores of its own. Environment: see bench/lib/content_proxy.sh,
# and REQUESTS (4 KiB requests per measurement, default 20000), BIG_REQUESTS (256 MiB
# requests per measurement, default 16), SAMPLES (fallback samples, default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/content_proxy.sh
content_proxy_setup
requests="${REQUESTS:-20000}"
big_requests="${BIG_REQUESTS:-16}"
samples="${SAMPLES:-5}"

gateway_port="$(free_port)"
relay_port="$(free_port)"
CAPTURE_URL="http://127.0.0.1:$relay_port" start_content_proxy site "$gateway_port" "$threads"
port="$(info port)"
anvil_url="$(info anvil)"
node_url="$(info node)"
label="$(info label)"
cert_dir="$(info cert_dir)"
$(pinned "$peer_cpus") "$python_bin" bench/lib/record_relay.py "$relay_port" "$anvil_url" "$work/calls.log" &
pids+=($!)
wait_for_port "$relay_port"
start_gateway "$gateway_port"
gateway_label "$label"

site_get() { # PORT PATH: one request through the front end on PORT; prints the status
  curl -sk -o /dev/null -w '%{http_code}' --resolve "site.eth:$1:127.0.0.1" "https://site.eth:$1$2"
}
# The first request issues site.eth's certificate and makes the snapshot.
[ "$(site_get "$port" /small.bin)" = 200 ] || { echo "the site is not served" >&2; cat "$work/serve.log" >&2; exit 1; }

# nginx beside: TLS with the chain and key the front end serves for site.eth.
cat "$cert_dir/wildcard-site-eth-cert.pem" "$cert_dir/intermediate-eth-cert.pem" "$cert_dir/root-ca-cert.pem" \
  >"$work/site-chain.pem"
nginx_port="$(free_port)"
{
  nginx_conf_head "$threads"
  cat <<CONF
  upstream gateway { server 127.0.0.1:$gateway_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name site.eth;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/site-chain.pem;
    ssl_certificate_key $cert_dir/server-key.pem;
    location / {
      proxy_pass http://gateway;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $label.ipfs.localhost:$gateway_port;
      proxy_max_temp_file_size 0;
    }
  }
}
CONF
} >"$work/nginx/nginx.conf"
start_nginx "$server_cpus" "$nginx_port"

front() { echo "--connect-to=127.0.0.1:$1 https://site.eth$2"; }
status=0

# 1. 256 MiB at 4 connections, rounds alternating which side goes first; our RSS peak.
big_case site site.eth 0.7 || status=1

# 2. The calls one 4 KiB request costs, on a warm cache: the eth_calls through the relay,
# the node's API calls from its log, and the gateway GET.
capture_port="$(info capture_port)"
site_get "$capture_port" /small.bin >/dev/null
curl -s -X POST "$node_url/test/log/clear" >/dev/null
: >"$work/calls.log"
[ "$(site_get "$capture_port" /small.bin)" = 200 ] || { echo "the recording front end failed" >&2; exit 1; }
sleep 0.2
curl -s -X POST "$node_url/test/log" >"$work/node-log.json"
rm -rf "$work/calls" && mkdir -p "$work/calls"
split -l 1 -d -a 2 --additional-suffix=.json "$work/calls.log" "$work/calls/eth-"
# Each API call of the node as "TARGET<TAB>CONTENT-TYPE<TAB>BODY FILE".
"$python_bin" - "$work/node-log.json" "$work/calls" >"$work/node-calls.tsv" <<'PY'
import json, sys
log, out = json.load(open(sys.argv[1])), sys.argv[2]
for i, entry in enumerate(e for e in log if e.get("server") != "gateway" and e["path"].startswith("/api/v0/")):
    headers = {k.lower(): v for k, v in entry["headers"]}
    body = f"{out}/node-{i:02d}.body"
    open(body, "w").write(entry["body"])
    print("\t".join([entry["target"], headers.get("content-type", "-"), body]))
PY
inverse=0
add_call() { # TEXT RATE
  echo "  $1: $2 req/s" >&2
  inverse="$(awk -v s="$inverse" -v r="$2" 'BEGIN { print (r > 0 ? s + 1 / r : s + 1e9) }')"
}
calls=0
for body in "$work"/calls/eth-*.json; do
  [ -e "$body" ] || continue
  add_call "eth $(head -c 100 "$body")" \
    "$(h2load_rate -c 32 -n "$requests" -d "$body" -H 'content-type: application/json' "$anvil_url")"
  calls=$((calls + 1))
done
while IFS=$'\t' read -r target type body; do
  # h2load cannot send an empty file: an empty POST is asked for by its method.
  post=(-d "$body")
  [ -s "$body" ] || post=(-H ':method: POST')
  [ "$type" != "-" ] && post+=(-H "content-type: $type")
  add_call "node $target" "$(h2load_rate -c 32 -n "$requests" "${post[@]}" "$node_url$target")"
  calls=$((calls + 1))
done <"$work/node-calls.tsv"
add_call "gateway GET" "$(h2load_rate -c 32 -n "$requests" --connect-to="127.0.0.1:$gateway_port" \
  "http://$label.ipfs.localhost:$gateway_port/small.bin")"
calls=$((calls + 1))
floor="$(awk -v s="$inverse" 'BEGIN { printf "%.1f", 1 / s }')"
curl -s -X POST "$node_url/test/log/clear" >/dev/null
ours="$(h2load_rate -c 32 -n "$requests" $(front "$port" /small.bin))"
curl -s -X POST "$node_url/test/log/clear" >/dev/null
theirs="$(h2load_rate -c 32 -n "$requests" $(front "$nginx_port" /small.bin))"
check "4 KiB at 32 connections ($calls upstream calls): tarvion $ours req/s, floor $floor req/s (nginx proxy_pass $theirs req/s)" \
  "$ours" "$floor" 0.7 ge || status=1
curl -s -X POST "$node_url/test/log/clear" >/dev/null

# 3. The cached fallback: the front end whose chain port is closed serves the stored target.
fallback_port="$(info fallback_port)"
for _ in $(seq 1 "$samples"); do
  curl -sk -o /dev/null -w '%{http_code} %{time_starttransfer} %{time_pretransfer}\n' \
    --resolve "site.eth:$fallback_port:127.0.0.1" "https://site.eth:$fallback_port/"
done >"$work/fallback.txt"
if awk '$1 != 200 { bad = 1 } END { exit !bad }' "$work/fallback.txt"; then
  echo "the cached fallback did not answer 200:" >&2
  cat "$work/fallback.txt" >&2
  status=1
fi
ttfb="$(awk '{ print $2 - $3 }' "$work/fallback.txt" | median)"
if awk -v t="$ttfb" 'BEGIN { exit !(t <= 1.35) }'; then verdict=met; else verdict=MISSED; status=1; fi
echo "cached fallback, chain port closed: time to first byte p50 $(awk -v t="$ttfb" 'BEGIN { printf "%.3f", t }') s of $samples (target <= 1.35 s) $verdict"
echo "load: $(uptime)"
exit "$status"
