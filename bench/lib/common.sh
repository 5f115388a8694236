# Shared set-up of the benchmark scripts; sourced, not run.
#
#   bench_work_dir          a temporary directory in $work (with nginx/logs), the array
#                           $pids of background processes, both cleaned up on exit
#   serving_program_cleanup the exit trap of a script whose $serve_pid ends when fd 9 closes
#   free_port, wait_for_port PORT, $python_bin
#   need_h2load             installs nghttp2-client when h2load is missing
#   need_nginx              sets $nginx_bin, or stops when nginx is missing
#   nginx_conf_head WORKERS [DIR]
#                           the top of an nginx.conf under DIR (default $work/nginx), up to
#                           and inside "http {" (the caller writes its servers and the
#                           closing brace)
#   start_nginx CPUS PORT [DIR]
#                           runs nginx on DIR/nginx.conf pinned to CPUS and waits for PORT
#   h2load_rate ARGS...     requests/s of h2load --h1 (pinned to $client_cpus when set)
#   check TEXT OURS ANCHOR TARGET ge|le
#                           the ratio line beside its target
#   $allowed_cpus           the CPUs this script may run on (its affinity: taskset, a
#                           cgroup's cpuset), in order; $allowed_count of them
#   cpus_at FROM [COUNT]    a taskset list of COUNT (default: all the rest) of those, from
#                           the FROM-th on (0-based); empty when fewer are allowed
#   say_cpus NAME=LIST...   one line naming the allowed CPUs and each side's
#   $(pinned LIST) COMMAND...
#                           COMMAND under taskset -c LIST, or unpinned when LIST is empty
#                           (unquoted on purpose: an empty list leaves no word)

bench_work_dir() {
  work="$(mktemp -d)"
  mkdir -p "$work/nginx/logs"
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# The clean-up of a serving program ($serve_pid) that ends, stopping its own peers (anvil,
# the test node), when its standard input closes: a fifo this shell holds on fd 9. Every
# process started after the fifo was opened (the relay, nginx) holds it too, so those
# are stopped first; then the program gets 5 s to end by itself before bench_cleanup.
serving_program_cleanup() {
  exec 9>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do [ "$pid" = "${serve_pid:-}" ] || kill "$pid" 2>/dev/null || true; done
  [ -n "${serve_pid:-}" ] && for _ in $(seq 1 50); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
  bench_cleanup
}

# Debian's interpreter when present: a version manager's shim on PATH can take seconds to start.
python_bin="$(command -v /usr/bin/python3 || command -v python3)"

free_port() { "$python_bin" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

need_h2load() {
  if ! command -v h2load >/dev/null; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends nghttp2-client >/dev/null
  fi
}

need_nginx() {
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
  [ -x "$nginx_bin" ] || { echo "nginx is not installed (Debian package nginx-light)" >&2; exit 1; }
}

nginx_conf_head() {
  local user_line="" dir="${2:-$work/nginx}"
  [ "$(id -u)" = 0 ] && user_line="user root;"
  mkdir -p "$dir/logs"
  cat <<CONF
$user_line
worker_processes $1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
CONF
}

start_nginx() {
  local dir="${3:-$work/nginx}"
  $(pinned "$1") "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" &
  pids+=($!)
  wait_for_port "$2"
}

# h2load --h1 with the given arguments (after a short warm-up); prints requests/s, and
# fails when any request did not end in 2xx.
h2load_rate() {
  local pin=()
  [ -n "${client_cpus:-}" ] && pin=($(pinned "$client_cpus"))
  "${pin[@]}" h2load --h1 -t2 "$@" -n "${warmup_requests:-2000}" >/dev/null 2>&1 || true
  "${pin[@]}" h2load --h1 -t2 "$@" >"$work/h2load.out" 2>&1 || true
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

# Benches pin their sides to CPUs of the set they were given, never to fixed numbers: under
# `taskset -c 2-7` "the first core" is 2.
mapfile -t allowed_cpus < <(python3 -c 'import os; print("\n".join(str(c) for c in sorted(os.sched_getaffinity(0))))')
allowed_count="${#allowed_cpus[@]}"

cpus_at() {
  local from="$1" count="${2:-$((allowed_count - $1))}"
  if [ "$count" -le 0 ] || [ $((from + count)) -gt "$allowed_count" ]; then return 0; fi
  local IFS=,
  echo "${allowed_cpus[*]:$from:$count}"
}

say_cpus() {
  local IFS=,
  local line="CPUs allowed: ${allowed_cpus[*]}; used:"
  local pair value
  for pair in "$@"; do
    value="${pair#*=}"
    line+=" ${pair%%=*} ${value:-unpinned};"
  done
  echo "$line"
}

pinned() {
  if [ -n "$1" ]; then echo "taskset -c $1"; fi
}
