/*
 * Spawns a child with its stdin and stdout on pipes, reads the port from its first output line and
 * holds the parent's pipe ends until stop() kills and reaps it. A constructed object therefore has
 * its port. stop() resets each handle it releases, so a repeated call does nothing.
 */
#include "support/peer_process.hpp"
#include "support/paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace tarvion::test {

PeerProcess::PeerProcess(std::vector<std::string> argv, std::chrono::milliseconds wait) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec leaves the child only the copies made by dup2. If it inherited the write end of
  // its own stdin, it would not see end of file when the parent closes its end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The child's ends are closed in this process by now, so a peer that exits early closes its
  // output and ends the wait in read_port.
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }

  try {
    port_ = read_port(wait, argv[0]);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the child must be ended here.
    stop();
    throw;
  }
}

unsigned short PeerProcess::read_port(std::chrono::milliseconds wait, const std::string& name) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (line.find('\n') == std::string::npos) {
    // The line may arrive in pieces; the time left is worked out before each poll, so one deadline
    // covers them all.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // Takes the last space before the first newline: "port 43121\n" has it at 4, and stoul reads
  // 43121 and stops at the newline.
  const auto space = line.rfind(' ', line.find('\n'));
  if (line.find('\n') == std::string::npos || space == std::string::npos) {
    throw std::runtime_error(name + " did not announce its port: " + line);
  }
  return static_cast<unsigned short>(std::stoul(line.substr(space + 1)));
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() {
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // A signal can interrupt the wait, which is repeated so that no zombie remains.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
}

std::string PeerProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

PeerProcess start_python_peer(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv{"python3", test::peers_dir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  // The class can be neither copied nor moved; returning the temporary directly builds it in the
  // caller's object.
  return PeerProcess(std::move(argv));
}

}  // namespace tarvion::test
