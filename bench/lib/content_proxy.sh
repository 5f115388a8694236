# Shared by the site proxy and IPFS proxy benchmarks (sourced).
#
#   content_proxy_setup     reads the environment below, builds content_proxy_bench,
#                           makes $work and the payload files
#   start_gateway PORT      nginx as the local subdomain gateway on PORT, on $gateway_cpus:
#                           <label>.ipfs.localhost serves $work/gateway/<label>/
#                           (files small.bin, big.bin and index.html of every label dir)
#   start_content_proxy MODE ARGS...
#                           content_proxy_bench MODE $work/info ARGS..., its threads then
#                           pinned to $server_cpus (its peers keep $peer_cpus); sets $serve_pid
#   info KEY                a value of the info file
#   bytes_rate ARGS...      bytes/s of h2load --h1 (every answer of $big_bytes)
#   rss_kib PID FIELD       VmRSS or VmHWM of a process, in KiB
#   reset_peak PID          sets VmHWM back to the current RSS
#   median                  the median of the numbers on standard input
#   alternate_rounds FILE COMMAND...
#                           $rounds times "COMMAND ARGS... PORT" for $port and $nginx_port,
#                           alternating which goes first; "ours anchor" lines in FILE
#   big_case TEXT HOST TARGET
#                           256 MiB at 4 connections through both sides (our RSS peak
#                           over idle beside it), judged by rounds_check against TARGET
#
# Environment: TARVION_BENCH_DIR (build directory, default build-bench), BUILD_TYPE
# (default Release), THREADS (front end threads and nginx workers, default 2),
# SERVER_CPUS (ours and the nginx beside it), GATEWAY_CPUS (the upstream nginx),
# CLIENT_CPUS (h2load), PEER_CPUS (anvil, the node, the relays): by default the first,
# second, third and fourth pair of the allowed CPUs (unpinned where fewer are allowed);
# ROUNDS (default 3).

source bench/lib/common.sh

content_proxy_setup() {
  build_dir="${TARVION_BENCH_DIR:-build-bench}"
  threads="${THREADS:-2}"
  server_cpus="${SERVER_CPUS:-$(cpus_at 0 2)}"
  gateway_cpus="${GATEWAY_CPUS:-$(cpus_at 2 2)}"
  client_cpus="${CLIENT_CPUS:-$(cpus_at 4 2)}"
  peer_cpus="${PEER_CPUS:-$(cpus_at 6 2)}"
  say_cpus server="$server_cpus" gateway="$gateway_cpus" client="$client_cpus" peers="$peer_cpus"
  rounds="${ROUNDS:-3}"
  small_bytes=4096
  big_bytes=$((256 * 1024 * 1024))
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARVION_BENCH=ON \
    -DTARVION_TESTS=OFF >/dev/null
  cmake --build "$build_dir" --target content_proxy_bench -j "${TARVION_JOBS:-2}" >/dev/null
  need_h2load
  need_nginx
  bench_work_dir
  trap serving_program_cleanup EXIT
  mkdir -p "$work/payload"
  head -c "$small_bytes" /dev/urandom >"$work/payload/small.bin"
  truncate -s "$big_bytes" "$work/payload/big.bin"
  echo '<!doctype html><title>site</title><p>site</p>' >"$work/payload/index.html"
}


start_gateway() {
  mkdir -p "$work/gateway" "$work/gateway-nginx/logs"
  {
    nginx_conf_head 2 "$work/gateway-nginx"
    cat <<CONF
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$1 reuseport;
    server_name ~^(?<label>[a-z0-9]+)\.ipfs\.localhost\$;
    root $work/gateway/\$label;
    location / { default_type application/octet-stream; }
  }
}
CONF
  } >"$work/gateway-nginx/nginx.conf"
  start_nginx "$gateway_cpus" "$1" "$work/gateway-nginx"
}

# gateway_label LABEL: the payload files served under LABEL.ipfs.localhost.
gateway_label() { ln -sfn "$work/payload" "$work/gateway/$1"; }

start_content_proxy() {
  local mode="$1"
  shift
  mkfifo "$work/stdin"
  # On the peers' cores (anvil, the Kubo-wire node, the relays); the front ends' threads
  # start on the server's.
  SERVER_CPUS="$server_cpus" $(pinned "$peer_cpus") "$build_dir/bench/content_proxy_bench" "$mode" "$work/info" "$@" \
    <"$work/stdin" >"$work/serve.log" 2>&1 &
  serve_pid=$!
  pids+=($!)
  exec 9>"$work/stdin"
  for _ in $(seq 1 1200); do [ -f "$work/info" ] && break; sleep 0.1; done
  [ -f "$work/info" ] || { echo "content_proxy_bench did not start:" >&2; cat "$work/serve.log" >&2; exit 1; }
}

info() { awk -v k="$1" '$1 == k { print $2 }' "$work/info"; }

bytes_rate() {
  local rate
  rate="$(warmup_requests=4 h2load_rate "$@")"
  awk -v r="$rate" -v b="$big_bytes" 'BEGIN { printf "%.0f", r * b }'
}

rss_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%s", v[int((NR + 1) / 2)] }'; }


# rounds_check TEXT FILE ANCHOR UNIT TARGET: FILE holds "ours anchor" per round (bytes/s
# for UNIT MiB/s, else as they are); prints the medians of both and the per-round ratios,
# and judges the median of those ratios against TARGET (at least).
rounds_check() {
  local scale=1 ours theirs ratios ratio
  [ "$4" = "MiB/s" ] && scale=1048576
  ours="$(awk -v s="$scale" '{ print $1 / s }' "$2" | median)"
  theirs="$(awk -v s="$scale" '{ print $2 / s }' "$2" | median)"
  ratios="$(awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), ($2 > 0 ? $1 / $2 : 0) }' "$2")"
  ratio="$(awk '{ print ($2 > 0 ? $1 / $2 : 0) }' "$2" | median)"
  check "$1: tarvion $(printf '%.1f' "$ours") $4, $3 $(printf '%.1f' "$theirs") $4 (medians of $(wc -l <"$2"), ratio per round $ratios)" \
    "$ratio" 1 "$5" ge
}

alternate_rounds() {
  local file="$1" ours theirs round
  shift
  : >"$file"
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
      ours="$("$@" "$port")"
      theirs="$("$@" "$nginx_port")"
    else
      theirs="$("$@" "$nginx_port")"
      ours="$("$@" "$port")"
    fi
    echo "round $round of $(basename "$file"): tarvion $ours, nginx $theirs" >&2
    echo "$ours $theirs" >>"$file"
  done
}

# One 256 MiB measurement of HOST's big.bin through PORT.
big_rate() { bytes_rate -c 4 -n "$big_requests" --connect-to="127.0.0.1:$2" "https://$1/big.bin"; }

big_case() {
  local idle_kib peak_kib over_kib verdict=met failed=0
  idle_kib="$(rss_kib "$serve_pid" VmRSS)"
  reset_peak "$serve_pid"
  alternate_rounds "$work/big.rates" big_rate "$2"
  peak_kib="$(rss_kib "$serve_pid" VmHWM)"
  rounds_check "$1 256 MiB at 4 connections" "$work/big.rates" "nginx proxy_pass" MiB/s "$3" || failed=1
  over_kib=$((peak_kib - idle_kib))
  [ "$over_kib" -le $((32 * 1024)) ] || { verdict=MISSED; failed=1; }
  echo "$1 256 MiB at 4 connections: RSS idle $((idle_kib / 1024)) MiB, peak $((peak_kib / 1024)) MiB," \
    "$((over_kib / 1024)) MiB over idle (target <= 32 MiB) $verdict"
  return "$failed"
}
