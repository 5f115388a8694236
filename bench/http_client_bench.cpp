// Per-request cost of the outbound HTTP client against nginx on loopback (small
// body, keep-alive), beside libcurl's own easy interface, the curl program and wrk
// on the same server in the same run.
//
//   http_client_bench [requests=20000] [concurrency=8] [only=client|easy]

#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/thread_stop.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace http = tarvion::http;
namespace rt = tarvion::rt;
namespace process = tarvion::process;
using tarvion::Task;
using Clock = std::chrono::steady_clock;

namespace {

// nginx is configured to return these 17 bytes and the client workers compare each answer with
// them, so one constant serves both sides.
constexpr std::string_view kBody = "hello from nginx\n";

// Binding with port 0 lets the kernel choose a free port, and getsockname reads the choice back.
// The socket is closed before returning so that nginx can bind the number itself.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A completed TCP handshake is the readiness test; no request is sent, and the probe connection
// closes at once.
bool can_connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

process::Command command(std::string program, std::vector<std::string> args) {
  process::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both figures come from wall time: 20000 requests in 2 s print as 100.0 us/request and 10000
// requests/s. With concurrent workers the first figure is elapsed time shared over the requests,
// not the latency of one.
void print_row(const std::string& what, int requests, double seconds) {
  fmt::print("{:<44} {:>9.1f} us/request {:>10.0f} requests/s\n", what, seconds * 1e6 / requests, requests / seconds);
}

// Our client: `concurrency` coroutines sharing one client, `requests` in all.
double run_client(rt::Runtime& runtime, const std::shared_ptr<http::Client>& client, const std::string& url,
                  int requests, int concurrency) {
  // A coroutine lambda reads its captures from the closure object, so `worker` must outlive the
  // coroutines it starts. Collecting the futures before the function returns keeps it alive long
  // enough.
  auto worker = [client, url](int count) -> Task<int> {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
      auto r = co_await client->get(url);
      // A transport error, a status other than 200 and a wrong body each count as one failure. The
      // loop carries on, so failed requests stay in the measured time.
      if (!r || r->status != 200 || r->body != kBody) ++failures;
    }
    co_return failures;
  };
  const auto start = Clock::now();
  std::vector<std::future<int>> tasks;
  for (int c = 0; c < concurrency; ++c) {
    tasks.push_back(boost::asio::co_spawn(runtime.executor(), worker(requests / concurrency), boost::asio::use_future));
  }
  int failures = 0;
  // get() blocks the calling thread until that worker is done, so the runtime must already be
  // started and this function must run outside its threads.
  for (auto& t : tasks) failures += t.get();
  const double took = seconds_since(start);
  if (failures != 0) fmt::print("  ({} requests failed)\n", failures);
  return took;
}

// Returning the full size tells libcurl the data was consumed; a smaller number would abort the
// transfer. Without a callback libcurl would write the bodies to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// libcurl's easy interface on one handle: the floor of the library itself.
double run_easy(const std::string& url, int requests) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  const auto start = Clock::now();
  // Reusing one handle lets libcurl keep the connection open between requests. The handle is new
  // in each call, so the first request here pays for a connect.
  for (int i = 0; i < requests; ++i) curl_easy_perform(easy);
  const double took = seconds_since(start);
  curl_easy_cleanup(easy);
  return took;
}

// The curl program, all requests in one run (one connection).
std::optional<double> run_curl_cli(const fs::path& dir, const std::string& url, int requests) {
  const fs::path config = dir / "curl.config";
  {
    // Each URL gets its own output entry, which keeps the bodies off stdout. The inner scope
    // closes the stream, so the whole file is on disk before curl reads it.
    std::ofstream out(config);
    for (int i = 0; i < requests; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  // The time covers starting the process and reading the config file as well as the transfers.
  const auto start = Clock::now();
  auto r = process::run(command("curl", {"-s", "-K", config.string()}));
  const double took = seconds_since(start);
  if (!r || !r->status.success()) return std::nullopt;
  return took;
}

void run_wrk(const std::string& url, int threads, int connections) {
  auto r = process::run(command("wrk", {fmt::format("-t{}", threads), fmt::format("-c{}", connections), "-d3s", url}));
  if (!r || !r->status.success()) {
    fmt::print("{:<44} (wrk did not run)\n", fmt::format("wrk -t{} -c{}", threads, connections));
    return;
  }
  std::smatch m;
  if (std::regex_search(r->stdout_text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    const double rps = std::stod(m[1]);
    // Here the time is per connection: 8 connections at 40000 requests/s give 200 us/request,
    // where print_row would show 25 for the same rate.
    fmt::print("{:<44} {:>9.1f} us/request {:>10.0f} requests/s\n",
               fmt::format("wrk -t{} -c{} (3 s)", threads, connections), connections * 1e6 / rps, rps);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Every runtime thread stops before the libraries' teardown at exit.
  const tarvion::rt::StopThreadsAtExit stop_threads;
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int concurrency = argc > 2 ? std::atoi(argv[2]) : 8;
  // Naming one side runs that measurement alone: the ratio needs both times, and the curl and wrk
  // rows are skipped.
  const std::string only = argc > 3 ? argv[3] : "";

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char templ[] = "/tmp/tarvion-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const fs::path dir = templ;
  const unsigned short port = free_port();
  {
    std::ofstream conf(dir / "nginx.conf");
    // Doubled braces come out as single ones after formatting. The body's final newline is
    // replaced by a backslash and an n, which nginx turns back into a newline. With daemon and
    // master_process off, the spawned process is the server itself, so killing it ends nginx. The
    // high keepalive_requests keeps nginx from closing a connection partway through a run.
    conf << fmt::format(R"(worker_processes 1;
daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  keepalive_requests 10000000;
  server {{
    listen 127.0.0.1:{1};
    location / {{ default_type text/plain; return 200 "{2}"; }}
  }}
}}
)",
                        dir.string(), port, std::string(kBody.substr(0, kBody.size() - 1)) + "\\n");
  }
  auto nginx = process::spawn(command("/usr/sbin/nginx", {"-p", dir.string(), "-c", (dir / "nginx.conf").string()}));
  if (!nginx) {
    fmt::print(stderr, "cannot start nginx: {:#}\n", nginx.error());
    return 1;
  }
  // Up to 500 probes 10 ms apart give nginx about five seconds to begin listening.
  for (int i = 0; i < 500 && !can_connect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);

  fmt::print("{} requests of a {}-byte body from nginx on 127.0.0.1, keep-alive, {} cores\n\n", requests, kBody.size(),
             std::thread::hardware_concurrency());
  // Target: one request at a time through the client costs at most 1.2x what it costs on
  // a reused libcurl easy handle, the floor of the library underneath.
  constexpr double kLogTarget = 1.2;
  std::optional<double> client_seconds;
  std::optional<double> easy_seconds;
  if (only.empty() || only == "client") {
    rt::Runtime runtime(2);
    runtime.start();
    auto client = std::make_shared<http::Client>(runtime.executor());
    run_client(runtime, client, url, 500, 1);  // warm-up, opens the connection
    client_seconds = run_client(runtime, client, url, requests, 1);
    print_row("http::Client, 1 at a time", requests, *client_seconds);
    run_client(runtime, client, url, 500, concurrency);
    print_row(fmt::format("http::Client, {} concurrent", concurrency), requests,
              run_client(runtime, client, url, requests, concurrency));
  }
  if (only.empty() || only == "easy") {
    run_easy(url, 500);
    easy_seconds = run_easy(url, requests);
    print_row("libcurl easy handle, 1 at a time", requests, *easy_seconds);
  }
  bool missed = false;
  if (client_seconds && easy_seconds) {
    // Exactly 1.2x still meets the target: 1.2 s against 1.0 s passes, 1.3 s does not.
    missed = *client_seconds > kLogTarget * *easy_seconds;
    fmt::print("\nratio {:.2f}x of the libcurl easy handle per request, 1 at a time (target at most {:.1f}x): {}\n\n",
               *client_seconds / *easy_seconds, kLogTarget, missed ? "MISSED" : "met");
  }
  if (!only.empty()) {
    (void)nginx->kill();
    (void)nginx->wait();
    return missed ? 1 : 0;
  }
  // The curl and wrk rows are for comparison only and leave the exit status alone.
  if (auto took = run_curl_cli(dir, url, requests)) {
    print_row("curl program, 1 at a time (one process)", requests, *took);
  }
  run_wrk(url, 1, 1);
  run_wrk(url, 2, concurrency);

  (void)nginx->kill();
  (void)nginx->wait();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing, so cleanup cannot change the
  // result. It comes after the wait, once nginx has stopped using the directory.
  fs::remove_all(dir, ec);
  return missed ? 1 : 0;
}
