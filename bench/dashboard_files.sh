#!/usr/bin/env bash
# The embedded dashboard files from the TLS front end beside nginx serving the same files
# with the same certificate chain and key, in one run: h2load --h1 -c 8 -n 20000 on "/" and
# on the embedded script; requests and bytes per second of both. Target: at least 0.7x
# nginx on the script.
#
# Environment: as bench/https_bench.sh (TARVION_BENCH_DIR, THREADS, SERVER_CPUS,
# CLIENT_CPUS); REQUESTS (default 20000).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TARVION_BENCH_DIR:-build-bench}"
threads="${THREADS:-2}"
requests="${REQUESTS:-20000}"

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
script="$(cd "$work/data/ui" && ls assets/*.js | head -1)"

nginx_port="$(free_port)"
{
  nginx_conf_head "$threads"
  cat <<CONF
  types { text/html html; text/css css; text/javascript js; image/svg+xml svg; }
  server {
    listen 127.0.0.1:$nginx_port ssl reuseport;
    server_name tarvion.localhost;
    ssl_certificate $work/data/chain-tarvion.localhost.pem;
    ssl_certificate_key $work/data/key.pem;
    root $work/data/ui;
    location / { add_header cache-control no-cache; try_files \$uri /index.html; }
    location /assets/ { add_header cache-control "public, max-age=31536000, immutable"; }
  }
}
CONF
} >"$work/nginx/nginx.conf"
start_nginx "$server_cpus" "$nginx_port"

# "<requests/s> <MB/s>" of one h2load run (after a short warm-up).
measure() {
  $(pinned "$client_cpus") h2load --h1 -c8 -t2 -n 2000 --connect-to="127.0.0.1:$1" "https://tarvion.localhost$2" >/dev/null
  $(pinned "$client_cpus") h2load --h1 -c8 -t2 -n "$requests" --connect-to="127.0.0.1:$1" \
    "https://tarvion.localhost$2" | tee "$work/h2load.out" >&2
  awk '/^finished in/ { gsub(",", "", $4); print $4, $6 }' "$work/h2load.out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
for path in / "/$script"; do
  read -r ours_rps ours_bw < <(measure "$ours_port" "$path")
  read -r nginx_rps nginx_bw < <(measure "$nginx_port" "$path")
  last_ratio="$(ratio "$ours_rps" "$nginx_rps")"
  echo "$path: tarvion ${ours_rps} req/s ${ours_bw}, nginx ${nginx_rps} req/s ${nginx_bw}, ratio ${last_ratio}x"
done
# The script is the last path measured.
if awk -v r="$last_ratio" 'BEGIN { exit !(r >= 0.7) }'; then
  echo "ratio: the script ${last_ratio}x nginx (target >= 0.7x)"
else
  echo "ratio: the script ${last_ratio}x nginx (target >= 0.7x)  MISSED"
  exit 1
fi
