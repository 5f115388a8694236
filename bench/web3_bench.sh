#!/usr/bin/env bash
# The web3 gateway through the HTTPS front end, on anvil, beside the floor of the chain
# calls it makes, in one run:
#   1. an ERC-5219 site serving 16 KiB, h2load --h1 at 16 connections, by address;
#   2. the same site by name (page.eth through the real ENS registry and public resolver);
#   3. a 1 MiB html() page: time to first byte (p50 of several) beside the direct eth_call.
# The floor of 1 and 2: the eth_calls one page costs (recorded through a relay in front of
# anvil, on a warm gateway), each sent by h2load straight to anvil at the same 16
# connections; pages/s = 1 / sum(1 / rate of each call), since every page waits for them
# one after the other. Targets: 1 and 2 at least 0.7x the floor; 3 at most 1.2x.
# Time to first byte is counted from the request's sending (curl's starttransfer minus
# pretransfer), so the TLS handshake of the front end is left out.
#
# Environment: TARVION_BENCH_DIR (build directory, default build-bench), BUILD_TYPE
# (default Release), REQUESTS (h2load requests per measurement, default 20000),
# CONNECTIONS (default 16), SAMPLES (time-to-first-byte samples, default 21); the CPU
# lists of bench/web3_bench_lib.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TARVION_BENCH_DIR:-build-bench}"
requests="${REQUESTS:-20000}"
connections="${CONNECTIONS:-16}"
samples="${SAMPLES:-21}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARVION_BENCH=ON -DTARVION_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target web3_bench -j "${TARVION_JOBS:-2}" >/dev/null
source bench/web3_bench_lib.sh
need_h2load
start_web3_bench "$build_dir"

# Every eth_call one page costs, after a first request has warmed the gateway.
page_calls() {
  curl -sk -o /dev/null --resolve "tarvion.localhost:$capture_port:127.0.0.1" "https://tarvion.localhost:$capture_port$1"
  : >"$work/calls.log"
  curl -sk -o /dev/null --resolve "tarvion.localhost:$capture_port:127.0.0.1" "https://tarvion.localhost:$capture_port$1"
  sleep 0.2
  rm -f "$work"/call-*.json
  split -l 1 -d -a 2 --additional-suffix=.json "$work/calls.log" "$work/call-"
  ls "$work"/call-*.json
}
# Pages per second if each page waits for every call in turn, each at the rate h2load
# gets for it alone at the same connections.
floor_rate() {
  local inverse=0 rate
  for body in "$@"; do
    rate="$(h2load_rate -c "$connections" -n "$requests" -d "$body" -H 'content-type: application/json' "$anvil_url")"
    echo "  call $(head -c 120 "$body") : $rate req/s" >&2
    inverse="$(awk -v s="$inverse" -v r="$rate" 'BEGIN { print s + 1 / r }')"
  done
  awk -v s="$inverse" 'BEGIN { printf "%.1f", 1 / s }'
}
front_rate() {
  h2load_rate -c "$connections" -n "$requests" --connect-to="127.0.0.1:$port" "https://tarvion.localhost$1"
}

status=0
for target in "/web3/$page/" "/web3/page.eth/"; do
  mapfile -t calls < <(page_calls "$target")
  floor="$(floor_rate "${calls[@]}")"
  ours="$(front_rate "$target")"
  check "16 KiB 5219 page $target (${#calls[@]} eth_calls): tarvion $ours pages/s, floor $floor pages/s" "$ours" "$floor" 0.7 ge || status=1
done

# The html() page: the front end's time to first byte beside the eth_call that fetches it.
mapfile -t calls < <(page_calls "/web3/$html/")
html_call="$(grep -l '"data":"0x[0-9a-f]\{8\}"' "${calls[@]}" | tail -1)"
ttfb() { # curl arguments...; prints the median of starttransfer - pretransfer in ms
  for _ in $(seq 1 "$samples"); do
    curl -sk -o /dev/null -w '%{time_starttransfer} %{time_pretransfer}\n' "$@"
  done | awk '{ print ($1 - $2) * 1000 }' | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'
}
direct_ms="$(ttfb -H 'content-type: application/json' --data-binary "@$html_call" "$anvil_url")"
ours_ms="$(ttfb --resolve "tarvion.localhost:$port:127.0.0.1" "https://tarvion.localhost:$port/web3/$html/")"
check "1 MiB html() page time to first byte p50: tarvion $ours_ms ms, direct eth_call $direct_ms ms" "$ours_ms" "$direct_ms" 1.2 le || status=1
exit "$status"
