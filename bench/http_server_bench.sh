#!/usr/bin/env bash
# Loopback load test of the HTTP server toolkit beside nginx serving the same small
# body: wrk with keep-alive connections and a small GET against each, in one run,
# over ROUNDS rounds (default 3) that alternate which server is measured first.
# Prints the requests per second of both, the median ratio beside its target (at
# least 0.8x nginx) and exits with status 1 when it is missed.
#
# Environment: TARVION_BENCH_DIR (build directory, default build-bench), THREADS
# (server threads and nginx workers, default 2), CONNECTIONS (default 8), DURATION
# (seconds per measurement, default 10), SERVER_CPUS / CLIENT_CPUS (taskset CPU lists
# that keep the servers and wrk apart, default the first THREADS of the allowed CPUs and the next two).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TARVION_BENCH_DIR:-build-bench}"
threads="${THREADS:-2}"
connections="${CONNECTIONS:-8}"
duration="${DURATION:-10}"
rounds="${ROUNDS:-3}"
target=0.8

command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)" >&2; exit 1; }
source bench/lib/common.sh
# The first THREADS of the allowed CPUs for the servers, the next two for the client.
server_cpus="${SERVER_CPUS:-$(cpus_at 0 "$threads")}"
client_cpus="${CLIENT_CPUS:-$(cpus_at "$threads" 2)}"
say_cpus server="$server_cpus" client="$client_cpus"
need_nginx

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVION_BENCH=ON -DTARVION_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target http_server_bench -j "${TARVION_JOBS:-$(nproc)}" >/dev/null

bench_work_dir

# Requests per second of one wrk run (a short warm-up first).
measure() {
  local url="$1"
  $(pinned "$client_cpus") wrk -t2 -c"$connections" -d2s "$url" >/dev/null
  $(pinned "$client_cpus") wrk -t2 -c"$connections" -d"${duration}s" "$url" | tee "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out"
}

# nginx: the same body, same number of workers, no logging.
nginx_port="$(free_port)"
{
  nginx_conf_head "$threads"
  cat <<EOF
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    location = / {
      default_type text/plain;
      return 200 "Hello, World!\n";
    }
  }
}
EOF
} >"$work/nginx/nginx.conf"
start_nginx "$server_cpus" "$nginx_port"

ours_port="$(free_port)"
$(pinned "$server_cpus") "$build_dir/bench/http_server_bench" "$threads" "$ours_port" >"$work/ours.out" &
pids+=($!)
wait_for_port "$ours_port"

ratios=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    nginx_rps="$(measure "http://127.0.0.1:$nginx_port/")"
    ours_rps="$(measure "http://127.0.0.1:$ours_port/")"
  else
    ours_rps="$(measure "http://127.0.0.1:$ours_port/")"
    nginx_rps="$(measure "http://127.0.0.1:$nginx_port/")"
  fi
  ratio="$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')"
  echo "round $round: nginx $nginx_rps requests/s, tarvion::web $ours_rps requests/s, ratio ${ratio}x"
  ratios+=("$ratio")
done
median="$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
if awk -v r="$median" -v t="$target" 'BEGIN { exit !(r >= t) }'; then missed=""; else missed="  MISSED"; fi
echo "ratio: tarvion::web ${median}x nginx ($threads threads, $connections connections; target >= ${target}x)$missed"
[ -z "$missed" ]
