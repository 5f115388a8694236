# Shared by the web3 and /rpc benchmarks (sourced): starts build/bench/web3_bench serve
# (anvil with the sites, the measured front end on $port, the recording one on
# $capture_port, the relay in front of anvil writing each request body as a line to
# $work/calls.log) and helpers for h2load and the ratio lines.

source bench/lib/common.sh
bench_work_dir
# The serving program ends (and stops its anvil) when its standard input closes.
web3_bench_cleanup() {
  exec 9>&- 2>/dev/null || true
  [ -n "${serve_pid:-}" ] && for _ in $(seq 1 50); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
  bench_cleanup
}
trap web3_bench_cleanup EXIT

start_web3_bench() {
  local relay_port
  relay_port="$(free_port)"
  mkfifo "$work/stdin"
  CAPTURE_URL="http://127.0.0.1:$relay_port" "$1/bench/web3_bench" serve "$work/info" <"$work/stdin" &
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
  cat >"$work/relay.py" <<'PY'
import http.server, sys, urllib.request
port, upstream, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Relay(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        with open(log, "ab") as f:
            f.write(body.replace(b"\n", b"") + b"\n")
        req = urllib.request.Request(upstream, body, {"content-type": "application/json"})
        answer = urllib.request.urlopen(req).read()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Relay).serve_forever()
PY
  python3 "$work/relay.py" "$relay_port" "$anvil_url" "$work/calls.log" &
  pids+=($!)
  wait_for_port "$relay_port"
}

# h2load --h1 with the given arguments (after a short warm-up); prints requests/s, and
# fails when any request did not end in 2xx.
h2load_rate() {
  h2load --h1 -t2 "$@" -n 2000 >/dev/null 2>&1 || true
  h2load --h1 -t2 "$@" >"$work/h2load.out" 2>&1 || true
  local done ok
  done="$(awk '/^requests:/ { print $8 }' "$work/h2load.out")"
  ok="$(awk '/^status codes:/ { print $3 }' "$work/h2load.out")"
  if [ -z "$done" ] || [ "$done" = 0 ] || [ "$ok" != "$done" ]; then
    echo "h2load $*: not every request succeeded:" >&2
    cat "$work/h2load.out" >&2
    echo 0
    return
  fi
  awk '/^finished in/ { gsub(",", "", $4); print $4 }' "$work/h2load.out"
}

# check TEXT OURS ANCHOR TARGET ge|le: prints TEXT with the ratio beside its target;
# fails when the target is missed.
check() {
  local ratio
  ratio="$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  if awk -v r="$ratio" -v t="$4" -v how="$5" 'BEGIN { exit !(how == "ge" ? r >= t : r <= t) }'; then
    echo "$1: ratio ${ratio}x (target $([ "$5" = ge ] && echo '>=' || echo '<=') $4x) met"
  else
    echo "$1: ratio ${ratio}x (target $([ "$5" = ge ] && echo '>=' || echo '<=') $4x) MISSED"
    return 1
  fi
}
