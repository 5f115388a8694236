# Shared set-up of the benchmark scripts; sourced, not run.
#
#   bench_work_dir          a temporary directory in $work (with nginx/logs), the array
#                           $pids of background processes, both cleaned up on exit
#   free_port, wait_for_port PORT
#   need_h2load             installs nghttp2-client when h2load is missing
#   need_nginx              sets $nginx_bin, or stops when nginx is missing
#   nginx_conf_head WORKERS the top of an nginx.conf under $work/nginx, up to and inside
#                           "http {" (the caller writes its servers and the closing brace)
#   start_nginx CPUS PORT   runs nginx on $work/nginx/nginx.conf pinned to CPUS and waits
#                           for PORT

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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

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
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  cat <<CONF
$user_line
worker_processes $1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
CONF
}

start_nginx() {
  taskset -c "$1" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
  pids+=($!)
  wait_for_port "$2"
}
