#pragma once
// A test peer run as a child process (a Python server, a fake tool) that announces
// its port on its first line of output and ends with the test.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvion::test {

class PeerProcess {
 public:
  /// Starts argv[0] (looked up on PATH) with the rest as arguments and waits for its
  /// first output line, which must end in the listening port ("port 43121"). The line or
  /// the peer's end (its output closing) ends the wait; `wait` is only a backstop, far
  /// beyond a Python start on a machine busy four times over. Throws
  /// std::runtime_error when the line does not come.
  explicit PeerProcess(std::vector<std::string> argv, std::chrono::milliseconds wait = std::chrono::seconds(150));
  ~PeerProcess();  // kills and reaps the child
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  unsigned short port() const { return port_; }
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

 private:
  unsigned short read_port(std::chrono::milliseconds wait, const std::string& name);
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it tells a well-behaved peer to exit
  int stdout_fd_ = -1;
  unsigned short port_ = 0;
};

/// The Python test peer tests/peers/<script>, started with python3.
PeerProcess start_python_peer(const std::string& script, std::vector<std::string> args = {});

}  // namespace tarvion::test
