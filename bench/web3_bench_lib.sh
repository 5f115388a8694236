# Shared by the web3 and /rpc benchmarks (sourced): starts build/bench/web3_bench serve
# (anvil with the sites, the measured front end on $port, the recording one on
# $capture_port, the relay in front of anvil writing each request body as a line to
# $work/calls.log); h2load_rate and check come from bench/lib/common.sh.
#
# With eight allowed cores or more each side has cores of its own, as in the content
# proxy benchmarks, so the front end's work is not taken from the chain's: SERVER_CPUS
# (the front ends, default the first two allowed), CLIENT_CPUS (h2load, the next two),
# PEER_CPUS (anvil and the relay, the next four); an empty value leaves that side unpinned.

source bench/lib/common.sh
bench_work_dir
# The serving program ends (and stops its anvil) when its standard input closes.
trap serving_program_cleanup EXIT

if [ "$allowed_count" -ge 8 ]; then
  server_cpus="${SERVER_CPUS-$(cpus_at 0 2)}"
  client_cpus="${CLIENT_CPUS-$(cpus_at 2 2)}"
  peer_cpus="${PEER_CPUS-$(cpus_at 4 4)}"
else
  server_cpus="${SERVER_CPUS:-}"
  client_cpus="${CLIENT_CPUS:-}"
  peer_cpus="${PEER_CPUS:-}"
fi
say_cpus server="$server_cpus" client="$client_cpus" peers="$peer_cpus"

start_web3_bench() {
  local relay_port pin=()
  relay_port="$(free_port)"
  [ -z "$peer_cpus" ] || pin=($(pinned "$peer_cpus"))
  mkfifo "$work/stdin"
  # Started on the chain's cores, so anvil stays there; the front ends' threads start on
  # the server's.
  CAPTURE_URL="http://127.0.0.1:$relay_port" SERVER_CPUS="$server_cpus" "${pin[@]}" "$1/bench/web3_bench" serve \
    "$work/info" <"$work/stdin" &
  serve_pid=$!
  pids+=($!)
  exec 9>"$work/stdin"
  for _ in $(seq 1 1200); do [ -f "$work/info" ] && break; sleep 0.1; done
  [ -f "$work/info" ] || { echo "web3_bench did not start" >&2; exit 1; }
  port="$(awk '$1 == "port" { print $2 }' "$work/info")"
  capture_port="$(awk '$1 == "capture_port" { print $2 }' "$work/info")"
  anvil_url="$(awk '$1 == "anvil" { print $2 }' "$work/info")"
  page="$(awk '$1 == "page" { print $2 }' "$work/info")"
  html="$(awk '$1 == "html" { print $2 }' "$work/info")"
  cert_dir="$(awk '$1 == "cert_dir" { print $2 }' "$work/info")"
  "${pin[@]}" "$python_bin" bench/lib/record_relay.py "$relay_port" "$anvil_url" "$work/calls.log" &
  pids+=($!)
  wait_for_port "$relay_port"
}
