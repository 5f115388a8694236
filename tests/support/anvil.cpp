#include "support/anvil.hpp"

#include "crypto/keccak.hpp"
#include "eth/bytes.hpp"
#include "platform/process.hpp"
#include "support/paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvion::test {

std::unique_ptr<Anvil> Anvil::start(const std::vector<std::string>& extra_args) {
  // The native binary when it is where npm put it (so waitpid reaps the chain itself),
  // else the npm launcher.
  std::string program = test::peers_dir() + "/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
  if (access(program.c_str(), X_OK) != 0) program = test::peers_dir() + "/node_modules/.bin/anvil";
  std::vector<std::string> args = {program, "--host", "127.0.0.1", "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Its own process group: the npm launcher runs the real binary as a child, and both
  // must go when the test ends.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::unique_ptr<Anvil> node(new Anvil());
  const int rc = posix_spawn(&node->pid_, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    node->pid_ = -1;
    throw std::runtime_error("cannot start anvil: " + std::string(strerror(rc)));
  }
  node->out_fd_ = fds[0];

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string seen;
  static constexpr std::string_view kMarker = "Listening on 127.0.0.1:";
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("anvil did not start: " + seen);
    pollfd p{node->out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(node->out_fd_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("anvil exited before listening: " + seen);
    seen.append(buf, static_cast<std::size_t>(n));
    const auto at = seen.find(kMarker);
    if (at != std::string::npos) {
      std::size_t end = at + kMarker.size();
      unsigned port = 0;
      while (end < seen.size() && std::isdigit(static_cast<unsigned char>(seen[end]))) {
        port = port * 10 + static_cast<unsigned>(seen[end++] - '0');
      }
      if (end < seen.size()) {
        node->port_ = static_cast<std::uint16_t>(port);
        break;
      }
    }
  }
  const int fd = node->out_fd_;
  // anvil logs a line per request. Read its log in large pieces every few milliseconds
  // rather than once a line: a wake-up per request would cost the process that runs
  // the chain's client (a benchmark, say) a share of its CPU. The pipe is enlarged so
  // anvil does not wait on it meanwhile.
  (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  node->drain_ = std::thread([fd] {
    std::vector<char> buf(1 << 16);
    while (true) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      if (static_cast<std::size_t>(n) < buf.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  return node;
}

Anvil::~Anvil() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (drain_.joinable()) drain_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

std::string Anvil::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json compile_test_contract(const std::string& file) {
  const std::string source_path = test::peers_dir() + "/contracts/" + file;
  std::ifstream source_in(source_path, std::ios::binary);
  if (!source_in) throw std::runtime_error("cannot read " + source_path);
  const std::string source((std::istreambuf_iterator<char>(source_in)), std::istreambuf_iterator<char>());

  // Compiled output is kept beside the test binaries, keyed by the source's hash, so the
  // test programs of one build compile each contract once.
  const auto cache_dir = std::filesystem::path(test::tarvion_binary()).parent_path() / "test-contracts";
  const auto cache = cache_dir / (file + "." + eth::to_hex(crypto::keccak256(source)).substr(0, 16) + ".json");
  if (std::ifstream cached(cache); cached) {
    auto json = nlohmann::json::parse(cached, nullptr, false);
    if (!json.is_discarded()) return json;
  }

  process::Command cmd;
  cmd.program = "node";
  cmd.args = {test::peers_dir() + "/compile_sol.mjs", source_path};
  auto out = process::run(cmd);
  if (!out) throw std::runtime_error("cannot run node: " + out.error().message());
  if (!out->status.success()) throw std::runtime_error("solc failed: " + out->stderr_text);
  auto json = nlohmann::json::parse(out->stdout_text);

  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  const auto temp = cache.string() + ".tmp" + std::to_string(getpid());
  if (std::ofstream(temp) << out->stdout_text) std::filesystem::rename(temp, cache, ec);
  return json;
}

}  // namespace tarvion::test
