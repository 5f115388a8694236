// The real daemon binary in a sandbox: a private network namespace (so 5001, 8545 and
// 53535 are its own), HOME, the XDG directories and the data directory in a temporary
// directory, the Kubo-wire test node adopted on 5001.

#include "support/anvil.hpp"
#include "support/chain_fixture_peers.hpp"
#include "support/desktop_session.hpp"
#include "support/kubo_test_node.hpp"
#include "support/net_namespace.hpp"
#include "support/system_overlay.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include "certs/certs.hpp"
#include "desktop/app_setup.hpp"
#include "dns/dns.hpp"

#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvion::test::KuboTestNode;
using tarvion::test::KuboTestNodeOptions;
namespace test = tarvion::test;

namespace {

// Before any thread exists: every thread and child of this test inherits the namespace.
const std::string kNamespaceError = test::enter_private_network();
// The daemon's start-up set-up reads (and the seeding below writes) /etc and /usr/local:
// this test sees private copies.
const std::string kOverlayError = test::enter_private_system_overlay({"/etc", "/usr/local"});

struct LogLine {
  std::string level;
  std::string target;
  std::string message;
};

// "2026-12-15T21:00:00.000000Z  INFO tarvion: Init: ..." split into its parts.
std::optional<LogLine> parse_log_line(const std::string& line) {
  const auto first = line.find(' ');
  if (first == std::string::npos || line.find('T') != 10) return std::nullopt;
  auto rest = line.substr(first + 1);
  rest.erase(0, rest.find_first_not_of(' '));
  const auto level_end = rest.find(' ');
  const auto colon = rest.find(": ", level_end);
  if (level_end == std::string::npos || colon == std::string::npos) return std::nullopt;
  return LogLine{rest.substr(0, level_end), rest.substr(level_end + 1, colon - level_end - 1), rest.substr(colon + 2)};
}

// The daemon as a child process whose standard output and error are collected.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      eof_ = true;
      changed_.notify_all();
    });
  }

  ~Daemon() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  /// Waits until a log message (the text after "target: ") contains `text`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos || eof_; }) &&
           output_.find(text) != std::string::npos;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  /// Waits until every process holding the output (the daemon, a copy it started) has
  /// ended; false after `limit`.
  bool wait_output_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return eof_; });
  }

  /// Exit status (or 128 + signal), waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) {
      if (auto parsed = parse_log_line(line)) out.push_back(std::move(*parsed));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
  std::optional<int> status_;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kNamespaceError, "") << "cannot make a private network namespace";
    ASSERT_EQ(kOverlayError, "") << "cannot overlay the system directories";
    for (const char* d : {"home", "config", "cache", "data"}) fs::create_directories(tmp_.path() / d);
    seed_system_setup();
    // The tray needs a display and a session bus; no panel is needed.
    desktop_.emplace(tmp_.path() / "run");
  }

  // What the approved set-up leaves behind, so that start-up asks for nothing (the test
  // runs as root: the port capability counts as present): the DNS routing and the
  // trusted root of the data directory's certificate set.
  void seed_system_setup() const {
    ASSERT_TRUE(tarvion::desktop::ensure_local_cert_files(data_dir()));
    fs::create_directories(tmp_.path() / "bin");
    test::write_script(tmp_.path() / "bin" / "update-ca-certificates", "exit 0");
    test::ScopedEnv path;
    path.set("PATH", (tmp_.path() / "bin").string() + ":/usr/bin:/bin");
    ASSERT_TRUE(tarvion::certs::install_root_linux(tarvion::certs::CertManager(data_dir()).root_cert_path));
    const tarvion::dns::Places system;
    fs::create_directories(system.dropin_dir());
    std::ofstream(system.dropin_path()) << tarvion::dns::resolved_dropin_content(53535);
  }

  fs::path config_file() const { return tmp_.path() / "home" / ".config" / "tarvion" / "config.json"; }
  fs::path data_dir() const { return tmp_.path() / "data"; }

  void write_config(const std::string& text) const {
    fs::create_directories(config_file().parent_path());
    std::ofstream(config_file(), std::ios::binary) << text;
  }

  std::map<std::string, std::string> env() const {
    auto desktop = desktop_->env();
    desktop.insert({{"PATH", "/usr/bin:/bin"},
                    {"HOME", (tmp_.path() / "home").string()},
                    {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                    {"XDG_CACHE_HOME", (tmp_.path() / "cache").string()},
                    {"XDG_DATA_HOME", (tmp_.path() / "home" / ".local" / "share").string()},
                    {"TARVION_DATA_DIR", data_dir().string()},
                    {"TARVION_LOG", "info"}});
    return desktop;
  }

  std::unique_ptr<Daemon> start(std::vector<std::string> prefix = {},
                                std::map<std::string, std::string> extra_env = {}) const {
    prefix.push_back(test::tarvion_binary());
    auto environment = env();
    for (auto& [k, v] : extra_env) environment[k] = v;
    return std::make_unique<Daemon>(prefix, environment);
  }

  test::TempDir tmp_;
  std::optional<test::DesktopSession> desktop_;
};

// The messages of target "tarvion" from "Starting Tarvion..." on, up to and including `last`.
std::vector<std::string> start_up_messages(const std::vector<LogLine>& lines, const std::string& last) {
  std::vector<std::string> out;
  bool started = false;
  for (const auto& line : lines) {
    if (line.target != "tarvion") continue;
    if (line.message == "Starting Tarvion...") started = true;
    if (!started) continue;
    out.push_back(line.message);
    if (line.message == last) break;
  }
  return out;
}

std::string dig(const std::string& name) {
  tarvion::process::Command c;
  c.program = "dig";
  c.args = {"@127.0.0.1", "-p", "53535", "+short", "+tries=1", "+time=5", name, "A"};
  auto out = tarvion::process::run(c);
  return out ? out->stdout_text : "dig failed: " + out.error().message();
}

TEST_F(DaemonTest, StartsInOrderAnswersDnsAndStopsOnCtrlC) {
  KuboTestNode node(KuboTestNodeOptions{.api_port = 5001});
  tarvion::rt::Runtime runtime(1);
  runtime.start();
  test::ExecutionFixturePeer execution(runtime.executor());
  const std::string rpc = execution.url();
  // Endpoint URLs carry keys in their user part, path and query; the log shows only the origin.
  const std::string keyed_rpc = "http://user:SECRET1@" + rpc.substr(7) + "/v2/SECRET2?key=SECRET3";
  write_config(R"({"helios_enabled": false, "consensus_rpcs": ["https://beacon.invalid:8443/SECRET4"], )"
               R"("execution_rpcs": [")" +
               keyed_rpc + R"("]})");

  // A save killed half-way left its temporary file; start-up removes it.
  const auto stale = config_file().parent_path() / ".config.json.tmp-0badc0de";
  test::write_text(stale, "{");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("Init: background services running")) << daemon->output();
  ASSERT_TRUE(daemon->wait_for("Following: Helios synced, starting background loop")) << daemon->output();
  EXPECT_FALSE(std::filesystem::exists(stale));

  const std::vector<std::string> expected = {
      "Starting Tarvion...",
      "Init: loading configuration",
      "Config path: " + config_file().string(),
      "Init: resolving data directory",
      "Data dir: " + data_dir().string(),
      "Helios enabled: false",
      "Consensus RPCs: [\"https://beacon.invalid:8443\"]",
      "Execution RPCs: [\"" + rpc + "\"]",
      "Init: creating async runtime",
      "Init: initializing IPFS",
      "Init: Helios disabled; ENS resolves directly against execution RPC",
      "Init: starting DNS server on 127.0.0.1:53535",
      "Init: starting HTTPS server",
      "Init: starting gas polling",
      "Init: announcing Tarvion node marker",
      "Init: Helios disabled; following loop will start immediately",
      "Init: installing Ctrl+C handler",
      "Init: starting following background task",
      "Init: background services running",
  };
  EXPECT_EQ(start_up_messages(daemon->lines(), expected.back()), expected) << daemon->output();
  EXPECT_EQ(daemon->output().find("SECRET"), std::string::npos) << daemon->output();

  EXPECT_EQ(dig("vitalik.eth"), "127.0.0.1\n");
  EXPECT_EQ(dig("app.site.wei"), "127.0.0.1\n");

  // The dashboard over HTTPS on 443, with the certificate authority's own chain.
  ASSERT_TRUE(daemon->wait_for("HTTPS server listening on [::]:443")) << daemon->output();
  const auto curl = [this](std::vector<std::string> args) {
    tarvion::process::Command c;
    c.program = "curl";
    c.args = {"-sS",
              "--max-time",
              "10",
              "--resolve",
              "tarvion.localhost:443:127.0.0.1",
              "--cacert",
              (data_dir() / "certs" / "root-ca-cert.pem").string(),
              "-w",
              " %{http_code}"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    auto out = tarvion::process::run(c);
    return out ? out->stdout_text + out->stderr_text : out.error().message();
  };
  EXPECT_EQ(curl({"https://tarvion.localhost/health"}), " 200");
  EXPECT_EQ(curl({"https://tarvion.localhost/api/helios/checkpoints"}), R"({"checkpoints":[]} 200)");
  EXPECT_NE(curl({"https://tarvion.localhost/settings"}).find("<!doctype html>"), std::string::npos);
  EXPECT_EQ(curl({"-X", "POST", "https://tarvion.localhost/api/toggle-auto-seed?domain=a.eth"}), "Forbidden 403");
  EXPECT_EQ(
      curl({"-X", "POST", "-H", "Origin: https://shop.eth", "https://tarvion.localhost/api/clear-cache?domain=a.eth"}),
      "Forbidden 403");
  EXPECT_EQ(curl({"-X", "POST", "-H", "Referer: https://tarvion.localhost/seeding",
                  "https://tarvion.localhost/api/clear-cache?domain=a.eth"}),
            R"({"success":true} 200)");
  EXPECT_EQ(
      curl({"-X", "POST", "-H", "Origin: https://tarvion.localhost", "-H", "Content-Type: application/json", "--data",
            R"({"following_check_interval_mins":9,"helios_enabled":false,"execution_rpcs":[")" + rpc + R"("]})",
            "https://tarvion.localhost/api/config"}),
      R"({"success":true,"error":null} 200)");
  EXPECT_NE(curl({"https://tarvion.localhost/api/config"}).find(R"("following_check_interval_mins":9)"),
            std::string::npos);

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
  EXPECT_NE(daemon->output().find("tarvion: Stopping services (kubo, dns, eth.localhost)"), std::string::npos)
      << daemon->output();
  // The adopted node is not the daemon's to stop.
  EXPECT_EQ(tarvion::test::http_request(node.base_url() + "/api/v0/version").status, 200);
}

TEST_F(DaemonTest, RunsOnWithoutHttpsWhenPort443IsTaken) {
  KuboTestNode node(KuboTestNodeOptions{.api_port = 5001});
  tarvion::rt::Runtime runtime(1);
  runtime.start();
  test::ExecutionFixturePeer execution(runtime.executor());
  write_config(R"({"helios_enabled": false, "consensus_rpcs": [], "execution_rpcs": [")" + execution.url() + R"("]})");
  // Another program holds port 443 on both families.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v6::any(), 443});

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("Init: background services running")) << daemon->output();
  ASSERT_TRUE(daemon->wait_for("HTTP server error: ")) << daemon->output();
  const auto lines = daemon->lines();
  std::vector<std::string> https;
  for (const auto& line : lines) {
    if (line.message.find("HTTPS") != std::string::npos || line.message.find("HTTP server") != std::string::npos) {
      https.push_back(line.level + " " + line.target + ": " + line.message);
    }
  }
  const std::vector<std::string> expected{
      "INFO tarvion: Init: starting HTTPS server",
      "INFO tarvion::http_server: Starting local-only HTTPS server for eth.localhost, tarvion.localhost, "
      "ipfs.localhost, and *.ipfs.localhost",
      "WARN tarvion::http_server: Failed to bind HTTPS listener on [::]:443: Address already in use (os error 98)",
      "WARN tarvion::http_server: Failed to bind HTTPS listener on 0.0.0.0:443: Address already in use (os error 98)",
      "ERROR tarvion: HTTP server error: Failed to bind any HTTPS listener on port 443. Tarvion requires port 443 for "
      "local HTTPS. Make sure no other service is already using the port.",
  };
  EXPECT_EQ(https, expected) << daemon->output();
  EXPECT_EQ(dig("vitalik.eth"), "127.0.0.1\n");
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
}

TEST_F(DaemonTest, CtrlCStopsTheManagedNode) {
  // No node on 5001: the daemon runs its own, from the installed program (the test
  // node's launcher, reporting the pinned version, so nothing is downloaded).
  const auto exe = data_dir() / "ipfs" / "bin" / "ipfs";
  fs::create_directories(exe.parent_path());
  fs::copy_file(tarvion::test::fake_ipfs_program(), exe);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string rpc = "http://127.0.0.1:" + std::to_string(tarvion::test::closed_port());
  write_config(R"({"helios_enabled": false, "execution_rpcs": [")" + rpc + R"("]})");

  auto daemon = start({}, {{"FAKE_IPFS_NODE", tarvion::test::kubo_node_script()}});
  ASSERT_TRUE(daemon->wait_for("Init: background services running")) << daemon->output();
  EXPECT_EQ(tarvion::test::http_request("http://127.0.0.1:5001/api/v0/version").status, 200) << daemon->output();

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
  EXPECT_EQ(tarvion::test::http_request("http://127.0.0.1:5001/api/v0/version").status, 0)
      << "the managed node still answers";
}

// Opens TLS connections to 127.0.0.1:443 one after another (handshake, GET /health,
// close) until `stop` is set; counts the handshakes that completed.
void keep_opening_tls(const std::atomic<bool>& stop, std::atomic<int>& handshakes) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  const asio::ip::tcp::endpoint front_end(asio::ip::make_address("127.0.0.1"), 443);
  while (!stop.load()) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
    boost::system::error_code ec;
    stream.next_layer().connect(front_end, ec);
    if (ec) {
      std::this_thread::sleep_for(5ms);  // between two runs of the daemon
      continue;
    }
    char server_name[] = "tarvion.localhost";
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name);
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) continue;
    handshakes.fetch_add(1);
    const std::string request = "GET /health HTTP/1.1\r\nhost: tarvion.localhost\r\nconnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(request), ec);
    std::string answer;
    asio::read(stream, asio::dynamic_buffer(answer), ec);
  }
}

// Ctrl+C while a client keeps the front end busy with new TLS connections: every run
// ends with status 0 and its stop line, its services stopped within the shutdown's wait.
// TARVION_CTRL_C_EXITS sets the number of runs (3 by default; scripts/stress-exits asks
// for 100).
TEST_F(DaemonTest, CtrlCDuringTlsConnectionsEndsWithStatusZero) {
  KuboTestNode node(KuboTestNodeOptions{.api_port = 5001});
  const std::string rpc = "http://127.0.0.1:" + std::to_string(tarvion::test::closed_port());
  write_config(R"({"helios_enabled": false, "execution_rpcs": [")" + rpc + R"("]})");
  const char* runs_text = std::getenv("TARVION_CTRL_C_EXITS");
  const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 3;

  std::atomic<bool> stop{false};
  std::atomic<int> handshakes{0};
  std::thread client([&] { keep_opening_tls(stop, handshakes); });
  int clean_exits = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("HTTPS server listening on [::]:443", 120s)) << daemon->output();
    // Some connections of this run got through before the signal.
    const int seen = handshakes.load();
    for (int i = 0; i < 2000 && handshakes.load() < seen + 3; ++i) std::this_thread::sleep_for(5ms);
    daemon->signal(SIGINT);
    const auto status = daemon->wait_exit(120s);
    EXPECT_EQ(status, 0) << daemon->output();
    EXPECT_NE(daemon->output().find("tarvion: Stopping services (kubo, dns, eth.localhost)"), std::string::npos)
        << daemon->output();
    // Every service's task ended within the shutdown's wait.
    EXPECT_EQ(daemon->output().find("Services still running at exit"), std::string::npos) << daemon->output();
    if (status == 0) ++clean_exits;
  }
  stop.store(true);
  client.join();
  EXPECT_EQ(clean_exits, runs);
  EXPECT_GE(handshakes.load(), 3 * runs);
}

// An execution endpoint that takes every connection and never answers: the calls made
// on it stay in flight until their callers go away. Holds the connections until destroyed.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) != 1) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          held_.push_back(connection);
          accepted_.fetch_add(1);
        }
      }
    });
  }
  ~SilentEndpoint() {
    stop_.store(true);
    acceptor_.join();
    for (const int connection : held_) ::close(connection);
    ::close(listener_);
  }
  SilentEndpoint(const SilentEndpoint&) = delete;
  SilentEndpoint& operator=(const SilentEndpoint&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // touched by the acceptor thread only, until it is joined
  std::thread acceptor_;
};

// A TLS client of the front end on 127.0.0.1:443 that checks no certificate.
class FrontEndClient {
 public:
  FrontEndClient() { tls_.set_verify_mode(boost::asio::ssl::verify_none); }

  // Connects; with a host, also names it (SNI) and completes the handshake.
  bool open(const std::optional<std::string>& host) {
    boost::system::error_code ec;
    stream_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), 443}, ec);
    if (ec || !host) return !ec;
    std::string server_name = *host;
    SSL_ctrl(stream_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name.data());
    stream_.handshake(boost::asio::ssl::stream_base::client, ec);
    return !ec;
  }
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream() { return stream_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_{io_, tls_};
};

// One TLS request to the front end for `host`, given up `wait` after it was sent: the
// connection is reset (or closed, when `reset` is false) with no answer read. With
// `after_handshake` false it is dropped during the handshake instead.
void give_up_request(const std::string& host, const std::string& request, std::chrono::milliseconds wait, bool reset,
                     bool after_handshake) {
  namespace asio = boost::asio;
  FrontEndClient client;
  boost::system::error_code ec;
  if (after_handshake) {
    if (client.open(host)) asio::write(client.stream(), asio::buffer(request), ec);
  } else if (client.open(std::nullopt)) {
    // A ClientHello's first bytes, then nothing.
    static constexpr unsigned char kPartialHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03};
    asio::write(client.stream().next_layer(), asio::buffer(kPartialHello), ec);
  }
  std::this_thread::sleep_for(wait);
  if (reset) {
    linger abort_on_close{1, 0};
    ::setsockopt(client.stream().next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                 sizeof abort_on_close);
  }
}

// GET `path` on tarvion.localhost over TLS with "connection: close": the whole answer.
std::string dashboard_get(const std::string& path) {
  namespace asio = boost::asio;
  FrontEndClient client;
  if (!client.open("tarvion.localhost")) return {};
  const std::string request = "GET " + path + " HTTP/1.1\r\nhost: tarvion.localhost\r\nconnection: close\r\n\r\n";
  boost::system::error_code ec;
  asio::write(client.stream(), asio::buffer(request), ec);
  std::string answer;
  asio::read(client.stream(), asio::dynamic_buffer(answer), ec);
  return answer;
}

// Requests given up at any moment, on every kind of handler the front end has (a site
// whose lookup waits on the chain, /rpc and the web3 gateway waiting on it, the dashboard's
// API reading the node and a body, the node's web UI host, a gateway host, and handshakes
// left half-way), many at once: the daemon goes on serving, and then stops with status 0.
TEST_F(DaemonTest, RequestsGivenUpOnEveryHandlerLeaveTheDaemonServing) {
  KuboTestNode node(KuboTestNodeOptions{.api_port = 5001});
  SilentEndpoint chain;
  write_config(R"({"helios_enabled": false, "execution_rpcs": [")" + chain.url() + R"("]})");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("Init: background services running", 120s)) << daemon->output();

  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})";
  struct Kind {
    std::string host;
    std::string request;
    bool after_handshake = true;
  };
  const std::string cid_host = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi.ipfs.localhost";
  const std::vector<Kind> kinds = {
      {"site.eth", "GET / HTTP/1.1\r\nHost: site.eth\r\n\r\n"},
      {"site.eth", "GET /page.html HTTP/1.1\r\nHost: site.eth\r\nAccept: text/html\r\n\r\n"},
      {"tarvion.localhost",
       "POST /rpc HTTP/1.1\r\nHost: tarvion.localhost\r\nOrigin: https://site.eth\r\n"
       "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(call.size()) + "\r\n\r\n" + call},
      {"tarvion.localhost", "GET /web3/site.eth/ HTTP/1.1\r\nHost: tarvion.localhost\r\n\r\n"},
      {"tarvion.localhost",
       "GET /api/cached-domains HTTP/1.1\r\nHost: tarvion.localhost\r\n"
       "Origin: https://tarvion.localhost\r\n\r\n"},
      {"tarvion.localhost",
       "POST /api/config HTTP/1.1\r\nHost: tarvion.localhost\r\nOrigin: https://tarvion.localhost\r\n"
       "Content-Type: application/json\r\nContent-Length: 4096\r\n\r\n{\"follow"},
      {"tarvion.localhost", "GET / HTTP/1.1\r\nHost: tarvion.localhost\r\n\r\n"},
      {"ipfs.localhost", "GET /webui HTTP/1.1\r\nHost: ipfs.localhost\r\n\r\n"},
      {"ipfs.localhost",
       "POST /api/v0/version HTTP/1.1\r\nHost: ipfs.localhost\r\nOrigin: https://ipfs.localhost\r\n"
       "Content-Length: 0\r\n\r\n"},
      {cid_host, "GET / HTTP/1.1\r\nHost: " + cid_host + "\r\n\r\n"},
      {"tarvion.localhost", "", false},
  };

  // Four clients, each through every kind several times, given up after 0 to 300 ms.
  std::atomic<int> given_up{0};
  std::vector<std::thread> clients;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    clients.emplace_back([&, seed] {
      unsigned state = seed;
      for (int round = 0; round < 6; ++round) {
        for (const Kind& kind : kinds) {
          state = state * 1103515245u + 12345u;
          const auto wait = std::chrono::milliseconds((state >> 8) % 300);
          give_up_request(kind.host, kind.request, wait, (state >> 4) % 2 == 0, kind.after_handshake);
          given_up.fetch_add(1);
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(given_up.load(), static_cast<int>(4 * 6 * kinds.size()));
  // The lookups and calls were under way on the chain when their callers left.
  EXPECT_GT(chain.accepted(), 0);

  // Still running, and still answering.
  EXPECT_FALSE(daemon->wait_exit(0ms).has_value()) << daemon->output();
  const std::string health = dashboard_get("/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health << daemon->output();
  EXPECT_EQ(daemon->output().find("terminate"), std::string::npos) << daemon->output();

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait_exit(120s), 0) << daemon->output();
}

// Binds UDP 127.0.0.1:port for the life of the object.
struct HeldUdpPort {
  explicit HeldUdpPort(std::uint16_t port) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~HeldUdpPort() { ::close(fd); }
  int fd;
  bool ok = false;
};

TEST_F(DaemonTest, FailedStartUpsEndWithStatusOneAndTheirLine) {
  KuboTestNode node(KuboTestNodeOptions{.api_port = 5001});
  struct Case {
    const char* name;
    std::string config;
    std::string dns_port_file;  // empty: none
    bool hold_dns_port;
    std::string line;
  };
  const std::string rpc = "http://127.0.0.1:" + std::to_string(tarvion::test::closed_port());
  const std::string good = R"({"helios_enabled": false, "execution_rpcs": [")" + rpc + R"("]})";
  const std::vector<Case> cases = {
      {"no execution endpoint", R"({"helios_enabled": false, "execution_rpcs": []})", "", false,
       "ERROR tarvion: Initialization failed: helios_enabled is false but no execution_rpcs configured"},
      {"bad URL", R"({"helios_enabled": false, "execution_rpcs": ["not a url"]})", "", false,
       "ERROR tarvion: Initialization failed: "},
      {"unparsable config", "{\"helios_enabled\": fals", "", false,
       "ERROR tarvion: Initialization failed: Failed to parse config file"},
      {"DNS port file holding 0", good, "0", false, "ERROR tarvion: Initialization failed: "},
      {"held DNS port", good, "", true, "ERROR tarvion: DNS server error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    seed_system_setup();
    write_config(c.config);
    if (!c.dns_port_file.empty()) std::ofstream(data_dir() / "dns-port") << c.dns_port_file;
    std::optional<HeldUdpPort> held;
    if (c.hold_dns_port) {
      held.emplace(53535);
      ASSERT_TRUE(held->ok);
    }
    auto daemon = start();
    EXPECT_EQ(daemon->wait_exit(), 1) << daemon->output();
    const auto output = daemon->output();
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
    if (std::string(c.name) == "bad URL") {
      // The parser's own message, with no sentence of ours over it.
      const auto at = output.find(c.line);
      ASSERT_NE(at, std::string::npos);
      const auto message = output.substr(at + c.line.size(), output.find('\n', at) - at - c.line.size());
      EXPECT_FALSE(message.empty());
      EXPECT_EQ(message.find("Failed"), std::string::npos) << message;
    }
    if (std::string(c.name) == "DNS port file holding 0") {
      EXPECT_EQ(output.find("Init: starting DNS server"), std::string::npos) << output;
    }
    if (std::string(c.name) == "no execution endpoint") {
      // The IPFS step ran before the failure.
      EXPECT_NE(output.find("Init: initializing IPFS"), std::string::npos) << output;
    }
  }
}

// libfaketime's preload library (multi-threaded variant), loaded into the daemon itself so
// that the signal goes to the daemon and not to a wrapper process.
std::string faketime_library() {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/usr/lib", ec)) {
    const auto candidate = dir.path() / "faketime" / "libfaketimeMT.so.1";
    if (fs::exists(candidate)) return candidate.string();
  }
  return {};
}

TEST_F(DaemonTest, LightClientOnSyncsOnTheFixturePeersAndStartsFollowing) {
  KuboTestNode node(KuboTestNodeOptions{.api_port = 5001});
  tarvion::rt::Runtime runtime(1);
  runtime.start();
  test::BeaconFixturePeer beacon(runtime.executor());
  test::ExecutionFixturePeer execution(runtime.executor());

  // A fresh data directory: the built-in checkpoint is not served, so the light client
  // anchors on the checkpoint its sources agree on, here the user's three endpoints.
  const std::vector<std::string> endpoints = {beacon.url() + "/a", beacon.url() + "/b", beacon.url() + "/c"};
  write_config(nlohmann::json{{"helios_enabled", true},
                              {"consensus_rpcs", endpoints},
                              {"execution_rpcs", {execution.url()}},
                              {"checkpoint_providers", nlohmann::json::array()}}
                   .dump());

  // The fixtures' signatures are from their own era: the daemon's wall clock is set there.
  const std::time_t now = test::BeaconFixturePeer::fixture_now();
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char at[32];
  std::strftime(at, sizeof at, "@%Y-%m-%d %H:%M:%S", &tm);
  const auto faketime = faketime_library();
  ASSERT_FALSE(faketime.empty()) << "libfaketime is missing (scripts/setup installs it)";
  std::map<std::string, std::string> env = {
      {"LD_PRELOAD", faketime}, {"FAKETIME", at}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}, {"TZ", "UTC"}};
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer insists on being the first library loaded; a preloaded libfaketime
  // comes before it, which it tolerates when told not to check the order.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
#endif
  auto daemon = start({}, env);
  ASSERT_TRUE(daemon->wait_for("Following: Helios synced, starting background loop", 60s)) << daemon->output();

  // The sync monitor runs beside the rest of start-up, so "Helios synced" may come
  // anywhere after its start line.
  auto messages = start_up_messages(daemon->lines(), "Init: background services running");
  EXPECT_NE(daemon->output().find("INFO tarvion: Helios synced\n"), std::string::npos) << daemon->output();
  std::erase(messages, "Helios synced");
  const std::vector<std::string> tail = {"Init: building Helios client",
                                         "Init: Helios client ready",
                                         "Init: starting DNS server on 127.0.0.1:53535",
                                         "Init: starting HTTPS server",
                                         "Init: starting gas polling",
                                         "Init: announcing Tarvion node marker",
                                         "Init: starting Helios sync monitor",
                                         "Init: installing Ctrl+C handler",
                                         "Init: starting following background task",
                                         "Init: background services running"};
  ASSERT_GE(messages.size(), tail.size()) << daemon->output();
  EXPECT_EQ(std::vector<std::string>(messages.end() - static_cast<long>(tail.size()), messages.end()), tail)
      << daemon->output();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Helios enabled: true"), messages.end());
  EXPECT_NE(daemon->output().find("saved checkpoint to DB: 0x"), std::string::npos) << daemon->output();
  EXPECT_NE(daemon->output().find("Light client anchored at slot 7069376 by agreement of 3 of 3 sources"),
            std::string::npos)
      << daemon->output();
  EXPECT_TRUE(fs::exists(data_dir() / "light_client" / "store.json"));

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
}

// The tray of the running daemon as a panel sees it, with the real xdg-open handing the
// pages to a recorder registered as the https handler.
class DaemonTrayTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    desktop_->start_watcher();
    const auto recorder = tmp_.path() / "recorder";
    test::write_script(recorder, "echo \"$1\" >> '" + urls_file().string() + "'\n");
    const auto applications = tmp_.path() / "home" / ".local" / "share" / "applications";
    fs::create_directories(applications);
    std::ofstream(applications / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string() << " %u\n";
    std::ofstream(tmp_.path() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n";
  }

  std::string watcher_state() const {
    return desktop_->gdbus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                                 "org.freedesktop.DBus.ListNames"}) +
           desktop_->gdbus_call({"--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                                 "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                                 "RegisteredStatusNotifierItems"});
  }
  fs::path urls_file() const { return tmp_.path() / "urls.txt"; }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    std::ifstream in(urls_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(DaemonTrayTest, AdoptedNodeGasPagesAndQuit) {
  KuboTestNode node(KuboTestNodeOptions{.api_port = 5001});
  auto anvil = tarvion::test::Anvil::start({"--block-base-fee-per-gas", "12345678910"});
  write_config(R"({"helios_enabled": false, "execution_rpcs": [")" + anvil->url() + R"("]})");
  auto daemon = start();
  test::PanelView panel(*desktop_);
  ASSERT_TRUE(panel.find_item(20s)) << daemon->output() << watcher_state();

  EXPECT_TRUE(test::eventually([&] { return panel.property("XAyatanaLabel") == "12.3 Gwei"; }, 20s))
      << daemon->output();
  EXPECT_EQ(panel.property("Title"), "Gas price: 12.3 Gwei");
  EXPECT_TRUE(panel.entry("Gas price: 12.3 Gwei"));
  EXPECT_TRUE(test::eventually([&] { return panel.property("IconName") == "tarvion-active-symbolic"; }));
  const auto networking = panel.entry("Using external IPFS instance");
  ASSERT_TRUE(networking) << testing::PrintToString(panel.labels());
  EXPECT_FALSE(networking->enabled);
  EXPECT_TRUE(panel.entry("Explore IPFS")->enabled);

  // Clicks sent back to back each open their page (the openers run side by side, so
  // the recorder may see them in any order).
  EXPECT_TRUE(panel.click("Dashboard"));
  EXPECT_TRUE(panel.click("Settings"));
  EXPECT_TRUE(panel.click("Explore IPFS"));
  const std::vector<std::string> pages = {"https://ipfs.localhost/webui", "https://tarvion.localhost",
                                          "https://tarvion.localhost/settings"};
  EXPECT_TRUE(test::eventually([&] { return urls().size() >= 3; }, 60s)) << testing::PrintToString(urls());
  auto opened = urls();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, pages);

  // The reply may not come: the process ends inside the click.
  panel.click("Quit");
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
  // The adopted node is not the daemon's to stop.
  EXPECT_EQ(tarvion::test::http_request(node.base_url() + "/api/v0/version").status, 200);
}

TEST_F(DaemonTrayTest, ManagedNodeToggleAndQuitStopsIt) {
  const auto exe = data_dir() / "ipfs" / "bin" / "ipfs";
  fs::create_directories(exe.parent_path());
  fs::copy_file(tarvion::test::fake_ipfs_program(), exe);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string rpc = "http://127.0.0.1:" + std::to_string(tarvion::test::closed_port());
  write_config(R"({"helios_enabled": false, "show_tray_gas_price": false, "execution_rpcs": [")" + rpc + R"("]})");

  auto daemon = start({}, {{"FAKE_IPFS_NODE", tarvion::test::kubo_node_script()}});
  test::PanelView panel(*desktop_);
  ASSERT_TRUE(panel.find_item(20s)) << daemon->output() << watcher_state();
  // The tray may show the gas line until its first tick after the configuration is read.
  EXPECT_TRUE(test::eventually([&] { return panel.property("Title") == "Tarvion"; }, 20s)) << panel.property("Title");
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto item = panel.entry("Disable IPFS networking");
        return item && item->enabled;
      },
      20s))
      << daemon->output();
  EXPECT_EQ(panel.property("IconName"), "tarvion-active-symbolic");
  EXPECT_EQ(panel.labels().size(), 10u) << testing::PrintToString(panel.labels());

  EXPECT_TRUE(panel.click("Disable IPFS networking"));
  EXPECT_TRUE(test::eventually([&] { return panel.entry("Enable IPFS networking").has_value(); }, 20s))
      << daemon->output();
  EXPECT_TRUE(test::eventually([&] { return panel.property("IconName") == "tarvion-inactive-symbolic"; }));
  EXPECT_FALSE(panel.entry("Explore IPFS")->enabled);
  // The node was started again, without networking.
  EXPECT_NE(daemon->output().find("Restarting IPFS daemon (offline=true)"), std::string::npos) << daemon->output();

  // The reply may not come: the process ends inside the click.
  panel.click("Quit");
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
  EXPECT_EQ(tarvion::test::http_request("http://127.0.0.1:5001/api/v0/version").status, 0)
      << "the managed node still answers";
  // No gas request was made while the display was off.
  EXPECT_EQ(daemon->output().find("Failed to fetch gas price"), std::string::npos) << daemon->output();
}

TEST_F(DaemonTest, NoDisplayEndsWithTheTrayError) {
  KuboTestNode node(KuboTestNodeOptions{.api_port = 5001});
  write_config(R"({"helios_enabled": false, "execution_rpcs": ["http://127.0.0.1:9"]})");
  auto daemon = start({"/usr/bin/env", "-u", "DISPLAY"});
  EXPECT_EQ(daemon->wait_exit(), 1) << daemon->output();
  EXPECT_NE(daemon->output().find("Error: Failed to initialize gtk backend!"), std::string::npos) << daemon->output();
}

}  // namespace

namespace {

// Pids of running processes whose executable is `exe`.
std::vector<pid_t> processes_of(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) == exe) out.push_back(std::stoi(name));
  }
  return out;
}

tarvion::process::Output run_tool(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  tarvion::process::Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.env_set = std::move(env);
  auto out = tarvion::process::run(c);
  if (!out) throw std::runtime_error(out.error().alternate());
  return *out;
}

}  // namespace

// A first start of a copied daemon on a machine (the private /etc and /usr/local) where
// nothing is set up, as an ordinary user says `id`: one approval, the installer through
// pkexec (real setcap, the real store refresh), the relaunch, and the second start finding
// everything in place. NSS then trusts a site chain through the p11-kit module the Firefox
// policy names; `system uninstall --yes` takes the trust away again.
TEST_F(DaemonTest, FirstStartInstallsTheSystemSetUpAndRelaunches) {
  KuboTestNode node(KuboTestNodeOptions{.api_port = 5001});
  tarvion::rt::Runtime runtime(1);
  runtime.start();
  test::ExecutionFixturePeer execution(runtime.executor());
  write_config(R"({"helios_enabled": false, "consensus_rpcs": [], "execution_rpcs": [")" + execution.url() + R"("]})");

  // Undo the seeding: nothing is set up.
  const tarvion::dns::Places system;
  const tarvion::certs::TrustPlaces trust;
  fs::remove(system.dropin_path());
  fs::remove(trust.policy_path());
  for (const auto& e : fs::directory_iterator(trust.ca_dir())) {
    if (e.path().filename().string().starts_with("tarvion-ca-")) fs::remove(e.path());
  }
  const fs::path module = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";
  ASSERT_TRUE(fs::exists(module)) << "p11-kit-modules is needed";

  const auto bin = tmp_.path() / "bin";
  const auto logs = tmp_.path() / "logs";
  fs::create_directories(logs);
  fs::create_directories(tmp_.path() / "hooks");
  test::write_script(bin / "id", "case \"$1\" in -u) echo \"${FAKE_UID:-1000}\";; -un) echo root;; *) exit 3;; esac");
  test::write_script(bin / "kdialog", "printf '%s\\n' \"$@\" -- >> '" + (logs / "kdialog.log").string() + "'");
  test::write_script(bin / "pkexec",
                     "printf '%s\\n' \"$@\" -- >> '" + (logs / "pkexec.log").string() + "'\nFAKE_UID=0 exec \"$@\"");
  test::write_script(bin / "systemctl", "[ \"$1\" = show ] && echo loaded\nexit 0");
  // The real store refresh, on a short list of distribution certificates (a full rebuild
  // takes tens of seconds on a busy machine) and without the hooks (they reach the host).
  test::write_text(tmp_.path() / "ca-certificates.conf",
                   "mozilla/ISRG_Root_X1.crt\nmozilla/DigiCert_Global_Root_G2.crt\n");
  test::write_script(bin / "update-ca-certificates", "exec /usr/sbin/update-ca-certificates --certsconf '" +
                                                         (tmp_.path() / "ca-certificates.conf").string() +
                                                         "' --hooksdir '" + (tmp_.path() / "hooks").string() +
                                                         "' >/dev/null 2>&1");
  const auto exe = tmp_.path() / "tarvion";
  fs::copy_file(test::tarvion_binary(), exe);
  const std::string path = bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin";

  {
    auto daemon = std::make_unique<Daemon>(std::vector<std::string>{exe.string()}, [&] {
      auto e = env();
      e["PATH"] = path;
      return e;
    }());
    // The line or the output's end (no copy left running) ends the wait; the limit is a
    // backstop far beyond a start with the system set-up on a machine busy four times over.
    ASSERT_TRUE(daemon->wait_for("Init: background services running", 200s)) << daemon->output();
    // The first copy ended after starting the second, which is the one that got this far.
    const auto output = daemon->output();
    const auto first = output.find("Starting Tarvion...");
    EXPECT_NE(output.find("Starting Tarvion...", first + 1), std::string::npos) << output;
    EXPECT_EQ(test::read_text(logs / "kdialog.log"),
              "--title\nTarvion Needs Administrator Approval\n--warningcontinuecancel\nTarvion needs administrator "
              "approval for:\n\n- allow Tarvion to bind local HTTPS on port 443\n- install DNS routing for .eth and "
              ".wei\n- trust Tarvion local HTTPS certificate for the system and Firefox\n\nAfter setup completes, "
              "fully restart your browser so the DNS and certificate changes take effect.\n\nTarvion will ask for "
              "administrator approval next.\n--\n");
    EXPECT_EQ(test::read_text(logs / "pkexec.log"), "/usr/bin/env\nTARVION_DATA_DIR=" + data_dir().string() +
                                                        "\nTARVION_REAL_USER=root\n" + exe.string() +
                                                        "\nsystem\ninstall\n--yes\n--\n")
        << "one approval only";
    EXPECT_NE(run_tool({"/usr/sbin/getcap", exe.string()}).stdout_text.find("cap_net_bind_service"), std::string::npos);
    EXPECT_TRUE(tarvion::dns::systemd_resolver_ok(53535, system));
    EXPECT_TRUE(*tarvion::certs::CertManager(data_dir()).is_root_installed());
    EXPECT_NE(test::read_text(config_file()).find("\"dns_setup_installed\": true"), std::string::npos);

    const auto running = processes_of(exe);
    ASSERT_EQ(running.size(), 1u);
    ::kill(running[0], SIGINT);
    // Its end closes the output; the limit is a backstop.
    EXPECT_TRUE(daemon->wait_output_end(60s)) << daemon->output();
    for (int i = 0; i < 500 && !processes_of(exe).empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(processes_of(exe).empty());
  }

  // NSS, as Firefox loads the policy's security device: the site chain is trusted.
  const tarvion::certs::CertManager certs(data_dir());
  auto chain = certs.get_chain_for_host("shop.eth");
  ASSERT_TRUE(chain);
  const auto leaf = tmp_.path() / "leaf.der", mid = tmp_.path() / "mid.der", db = tmp_.path() / "nssdb";
  std::ofstream(leaf, std::ios::binary)
      .write(reinterpret_cast<const char*>(chain->certificates[0].data()),
             static_cast<std::streamsize>(chain->certificates[0].size()));
  std::ofstream(mid, std::ios::binary)
      .write(reinterpret_cast<const char*>(chain->certificates[1].data()),
             static_cast<std::streamsize>(chain->certificates[1].size()));
  fs::create_directories(db);
  run_tool({"certutil", "-N", "-d", "sql:" + db.string(), "--empty-password"});
  EXPECT_TRUE(run_tool({"modutil", "-force", "-add", "Tarvion System Trust", "-libfile", module.string(), "-dbdir",
                        "sql:" + db.string()})
                  .status.success());
  const std::vector<std::string> vfychain = {"vfychain", "-d",          "sql:" + db.string(), "-u",
                                             "1",        leaf.string(), mid.string()};
  const auto trusted = run_tool(vfychain);
  EXPECT_TRUE(trusted.status.success()) << trusted.stdout_text << trusted.stderr_text;

  // Removal as root takes it away, the certificate set included.
  auto environment = env();
  environment["PATH"] = path;
  environment["FAKE_UID"] = "0";
  const auto removed = run_tool({exe.string(), "system", "uninstall", "--yes"}, environment);
  EXPECT_TRUE(removed.status.success()) << removed.stdout_text << removed.stderr_text;
  EXPECT_FALSE(fs::exists(data_dir() / "certs"));
  EXPECT_FALSE(fs::exists(system.dropin_path()));
  EXPECT_FALSE(fs::exists(trust.policy_path()));
  EXPECT_FALSE(run_tool(vfychain).status.success());
}

namespace {

// One page load by a real browser (tests/browser/open_site.mjs) with a fresh profile: its
// JSON verdict, {"loaded": ..., "error" | "status", "title", "text"}.
nlohmann::json open_in_browser(const std::string& browser, const std::string& url, const fs::path& profile,
                               std::map<std::string, std::string> env) {
  tarvion::process::Command c;
  c.program = "node";
  c.args = {test::source_dir() + "/tests/browser/open_site.mjs", browser, url, profile.string()};
  c.cwd = test::source_dir() + "/tests/browser";
  c.env_set = std::move(env);
  auto out = tarvion::process::run(c);
  if (!out) throw std::runtime_error(out.error().alternate());
  const auto line = out->stdout_text.substr(0, out->stdout_text.find('\n'));
  auto verdict = nlohmann::json::parse(line, nullptr, false);
  if (verdict.is_discarded()) return {{"loaded", false}, {"error", out->stdout_text + out->stderr_text}};
  return verdict;
}

}  // namespace

// What a new user sees, with nothing done by hand to any browser or database: the daemon
// sets itself up (the approval, the installer through pkexec, the real store refresh, the
// Firefox policy, the user's NSS database), the system resolver is dnsmasq with negative
// caching in front of the responder, and a fresh Chromium (its built-in resolver on) and
// a fresh headless Firefox ESR open https://site.eth. After `system uninstall --yes` the
// same site (served under the same, now untrusted, root) is refused by both.
TEST_F(DaemonTest, BrowsersOpenTheSiteAfterTheSetUpAndRefuseItAfterUninstall) {
  KuboTestNode node(KuboTestNodeOptions{.api_port = 5001});
  tarvion::rt::Runtime runtime(1);
  runtime.start();
  test::ExecutionFixturePeer execution(runtime.executor());
  write_config(R"({"helios_enabled": false, "consensus_rpcs": [], "execution_rpcs": [")" + execution.url() + R"("]})");

  // Nothing is set up.
  const tarvion::dns::Places system;
  const tarvion::certs::TrustPlaces trust;
  fs::remove(system.dropin_path());
  fs::remove(trust.policy_path());
  for (const auto& e : fs::directory_iterator(trust.ca_dir())) {
    if (e.path().filename().string().starts_with("tarvion-ca-")) fs::remove(e.path());
  }

  // The machine's resolver: dnsmasq on 127.0.0.1:53 (this namespace's own), sending eth
  // and wei to the responder, caching negative answers for 60 s.
  test::write_text("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  tarvion::process::Command dnsmasq;
  dnsmasq.program = "/usr/sbin/dnsmasq";
  dnsmasq.args = {
      "--keep-in-foreground",          "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
      "--listen-address=127.0.0.1",    "--bind-interfaces",     "--port=53",   "--server=/eth/127.0.0.1#53535",
      "--server=/wei/127.0.0.1#53535", "--neg-ttl=60",          "--pid-file=", "--user=root"};
  auto resolver = tarvion::process::spawn(dnsmasq);
  ASSERT_TRUE(resolver) << resolver.error().alternate();

  // The stand-ins of FirstStartInstallsTheSystemSetUpAndRelaunches: an ordinary user by
  // `id`, an approving dialog and pkexec, resolved's restart, the real store refresh.
  const auto bin = tmp_.path() / "bin";
  fs::create_directories(tmp_.path() / "hooks");
  test::write_script(bin / "id", "case \"$1\" in -u) echo \"${FAKE_UID:-1000}\";; -un) echo root;; *) exit 3;; esac");
  test::write_script(bin / "kdialog", "exit 0");
  test::write_script(bin / "pkexec", "FAKE_UID=0 exec \"$@\"");
  test::write_script(bin / "systemctl", "[ \"$1\" = show ] && echo loaded\nexit 0");
  test::write_text(tmp_.path() / "ca-certificates.conf", "mozilla/ISRG_Root_X1.crt\n");
  test::write_script(bin / "update-ca-certificates", "exec /usr/sbin/update-ca-certificates --certsconf '" +
                                                         (tmp_.path() / "ca-certificates.conf").string() +
                                                         "' --hooksdir '" + (tmp_.path() / "hooks").string() +
                                                         "' >/dev/null 2>&1");
  const auto exe = tmp_.path() / "tarvion";
  fs::copy_file(test::tarvion_binary(), exe);
  auto environment = env();
  environment["PATH"] = bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  auto daemon = std::make_unique<Daemon>(std::vector<std::string>{exe.string()}, environment);
  ASSERT_TRUE(daemon->wait_for("Init: background services running", 200s)) << daemon->output();
  EXPECT_NE(daemon->output().find("Root certificate added to the browser certificate database " +
                                  (tmp_.path() / "home" / ".local" / "share" / "pki" / "nssdb").string()),
            std::string::npos)
      << daemon->output();

  // Through the caching resolver, an AAAA and an HTTPS question first, as browsers ask.
  for (const std::string type : {"AAAA", "TYPE65", "A", "AAAA", "A"}) {
    const auto reply = run_tool({"dig", "+tries=1", "+time=3", "site.eth", type});
    EXPECT_NE(reply.stdout_text.find("status: NOERROR"), std::string::npos) << type << "\n" << reply.stdout_text;
    if (type == "A") {
      EXPECT_NE(reply.stdout_text.find("\tA\t127.0.0.1"), std::string::npos) << reply.stdout_text;
    }
  }

  // The browsers get the user's HOME and nothing else; each run a new profile.
  std::map<std::string, std::string> browser_env = {{"HOME", environment["HOME"]},
                                                    {"XDG_DATA_HOME", environment["XDG_DATA_HOME"]},
                                                    {"XDG_CONFIG_HOME", environment["XDG_CONFIG_HOME"]},
                                                    {"XDG_CACHE_HOME", environment["XDG_CACHE_HOME"]},
                                                    {"PATH", "/usr/bin:/bin"}};
  int profiles = 0;
  const auto open = [&](const std::string& browser) {
    return open_in_browser(browser, "https://site.eth/", tmp_.path() / ("profile-" + std::to_string(profiles++)),
                           browser_env);
  };
  for (const std::string browser : {"chromium", "firefox"}) {
    SCOPED_TRACE(browser);
    const auto verdict = open(browser);
    EXPECT_TRUE(verdict.value("loaded", false)) << verdict.dump();
    // The page is the daemon's own for that name (its lookup fails on the fixture chain).
    EXPECT_NE(verdict.value("text", "").find("site.eth"), std::string::npos) << verdict.dump();
  }

  // Uninstall as the user, then keep the daemon serving the same chains: what changes is
  // only the trust.
  const auto certs_dir = data_dir() / "certs";
  const auto kept = tmp_.path() / "certs-kept";
  fs::copy(certs_dir, kept, fs::copy_options::recursive);
  environment.erase("TARVION_LOG");
  const auto removed = run_tool({exe.string(), "system", "uninstall", "--yes"}, environment);
  ASSERT_TRUE(removed.status.success()) << removed.stdout_text << removed.stderr_text;
  EXPECT_FALSE(fs::exists(trust.policy_path()));
  fs::copy(kept, certs_dir, fs::copy_options::recursive);
  for (const std::string browser : {"chromium", "firefox"}) {
    SCOPED_TRACE(browser);
    const auto verdict = open(browser);
    EXPECT_FALSE(verdict.value("loaded", true)) << verdict.dump();
    const std::string error = verdict.value("error", "");
    EXPECT_TRUE(error.find("ERR_CERT_AUTHORITY_INVALID") != std::string::npos ||
                error.starts_with("insecure certificate"))
        << verdict.dump();
  }
  ASSERT_TRUE(resolver->kill());
  (void)resolver->wait();
  // The relaunched copy is no child of this test: stopped by its pid.
  for (const pid_t pid : processes_of(exe)) ::kill(pid, SIGINT);
  for (int i = 0; i < 500 && !processes_of(exe).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(processes_of(exe).empty());
}
