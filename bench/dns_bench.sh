#!/usr/bin/env bash
# Queries per second of the DNS responder beside unbound answering the same names
# from local data, both measured by dnsperf on loopback in the same run, each
# server pinned to a core of its own.
#
#   bench/dns_bench.sh [seconds per measurement, default 10] [rounds, default 4]
#
# Installs dnsperf and unbound (Debian packages) when missing, builds the bench
# programs into build-bench/ (TARVION_BENCH_DIR overrides). Rounds alternate which
# server is measured first. Target: at least 1.5x unbound; the exit status is 1 when
# the median ratio misses it. The cores are taken from the CPU set the script is given
# (taskset, a cgroup): its first for the responder, the second for unbound, the rest
# for dnsperf; the line before the rounds says which.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-10}"
rounds="${2:-4}"
build_dir="${TARVION_BENCH_DIR:-build-bench}"
target=1.5

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in dnsperf unbound util-linux; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVION_BENCH=ON -DTARVION_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "${TARVION_JOBS:-$(nproc)}" --target dns_bench_server >/dev/null

source bench/lib/common.sh
if [ "$allowed_count" -lt 4 ]; then
  echo "dns_bench: needs at least 4 cores (one per server, two for dnsperf), allowed ${allowed_cpus[*]}" >&2
  exit 1
fi
ours_core="$(cpus_at 0 1)"
unbound_core="$(cpus_at 1 1)"
client_cores="$(cpus_at 2)"
bench_work_dir

free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
ours_port=$(free_udp_port)
unbound_port=$(free_udp_port)

# The same 2000 names for both servers: A questions under .eth and .wei.
for i in $(seq 1 1000); do
  echo "site$i.eth A"
  echo "app$i.wei A"
done >"$work/queries.txt"

# unbound answers every name under eth. and wei. from local data (redirect zones,
# like the responder), forwards nothing and runs one thread.
cat >"$work/unbound.conf" <<EOF
server:
  interface: 127.0.0.1
  port: $unbound_port
  do-ip6: no
  do-tcp: no
  num-threads: 1
  so-reuseport: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: ""
  logfile: ""
  use-syslog: no
  verbosity: 0
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "eth." redirect
  local-data: "eth. 60 IN A 127.0.0.1"
  local-zone: "wei." redirect
  local-data: "wei. 60 IN A 127.0.0.1"
remote-control:
  control-enable: no
EOF

$(pinned "$ours_core") "$build_dir/bench/dns_bench_server" "$ours_port" >"$work/ours.log" 2>&1 &
pids+=($!)
$(pinned "$unbound_core") unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
pids+=($!)

wait_ready() {
  for _ in $(seq 1 100); do
    if dig @127.0.0.1 -p "$1" +short +tries=1 +time=1 ready.eth A 2>/dev/null | grep -q '^127\.0\.0\.1$'; then return 0; fi
    sleep 0.1
  done
  echo "dns_bench: server on port $1 did not answer" >&2
  cat "$work"/*.log >&2
  exit 1
}
wait_ready "$ours_port"
wait_ready "$unbound_port"

# Prints "QPS LOST" for one dnsperf run against the port.
measure() {
  $(pinned "$client_cores") dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries.txt" -l "$seconds" \
    -c 8 -T 2 -q 500 2>&1 | awk '/Queries per second:/ {qps=$4} /Queries lost:/ {lost=$3} END {print qps, lost}'
}

echo "dns_bench: ${seconds}s per measurement, $rounds rounds"
say_cpus responder="$ours_core" unbound="$unbound_core" dnsperf="$client_cores"
results=()
for round in $(seq 1 "$rounds"); do
  # Alternate the order so neither server always runs first.
  if [ $((round % 2)) -eq 1 ]; then
    read -r ours ours_lost < <(measure "$ours_port")
    read -r unb unb_lost < <(measure "$unbound_port")
  else
    read -r unb unb_lost < <(measure "$unbound_port")
    read -r ours ours_lost < <(measure "$ours_port")
  fi
  printf 'round %d: tarvion %.0f qps (lost %s), unbound %.0f qps (lost %s), ratio %.2fx\n' \
    "$round" "$ours" "$ours_lost" "$unb" "$unb_lost" "$(python3 -c "print($ours / $unb)")"
  results+=("$ours:$unb")
done
python3 - "$target" "${results[@]}" <<'PY'
import statistics, sys
target = float(sys.argv[1])
pairs = [tuple(float(x) for x in a.split(":")) for a in sys.argv[2:]]
ratios = [o / u for o, u in pairs]
ratio = statistics.median(ratios)
print("median: tarvion %.0f qps, unbound %.0f qps, ratio %.2fx (per-round ratios %s)" % (
    statistics.median(o for o, _ in pairs), statistics.median(u for _, u in pairs),
    ratio, ", ".join("%.2f" % r for r in ratios)))
print("ratio: tarvion %.2fx unbound (target >= %.1fx)%s" % (ratio, target, "" if ratio >= target else "  MISSED"))
sys.exit(0 if ratio >= target else 1)
PY
