#include "support/desktop_session.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace tarvion::testutil {

namespace {

using namespace std::chrono_literals;

// Starts argv with `fd_out` as descriptor 3 of the child (when >= 0); stdout and stderr
// go to the null device.
pid_t start_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int fd_out) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (fd_out >= 0) ::dup2(fd_out, 3);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The first line written on the pipe's read end, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out.substr(0, out.find('\n'));
}

}  // namespace

DesktopSession::DesktopSession(std::filesystem::path runtime_dir) : runtime_dir_(std::move(runtime_dir)) {
  std::filesystem::create_directories(runtime_dir_);
  std::filesystem::permissions(runtime_dir_, std::filesystem::perms::owner_all);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // dup2 clears close-on-exec on descriptor 3 only.
  children_.push_back(start_child({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, {},
                                  fds[1]));
  ::close(fds[1]);
  const std::string number = read_line(fds[0], 10s);
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;

  const auto socket = runtime_dir_ / "bus";
  bus_address_ = "unix:path=" + socket.string();
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  children_.push_back(start_child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address_,
                                   "--print-address=3"},
                                  {}, fds[1]));
  ::close(fds[1]);
  const std::string address = read_line(fds[0], 10s);
  ::close(fds[0]);
  if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
}

DesktopSession::~DesktopSession() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    ::kill(-*it, SIGTERM);
    ::kill(*it, SIGTERM);
  }
  for (const pid_t pid : children_) {
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
}

std::map<std::string, std::string> DesktopSession::env() const {
  return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"XDG_RUNTIME_DIR", runtime_dir_.string()}};
}

std::string DesktopSession::gdbus_call(const std::vector<std::string>& args) const {
  process::Command command;
  command.program = "gdbus";
  command.args = {"call", "--session"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env_set = env();
  auto out = process::run(command);
  if (!out || !out->status.success()) return {};
  return out->stdout_text;
}

void DesktopSession::start_watcher() {
  auto environment = env();
  environment["GDK_BACKEND"] = "x11";
  children_.push_back(start_child({"/usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service"},
                                  environment, -1));
  for (int i = 0; i < 200; ++i) {
    const auto owned = gdbus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                   "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"});
    if (owned.find("true") != std::string::npos) return;
    std::this_thread::sleep_for(25ms);
  }
  throw std::runtime_error("the status-notifier watcher did not appear");
}

}  // namespace tarvion::testutil
