#include "support/desktop_session.hpp"

#include "platform/process.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <thread>

namespace tarvion::test {

namespace {

using namespace std::chrono_literals;

// Starts argv with `fd_out` as descriptor 3 of the child (when >= 0); stdout and stderr
// go to the null device.
pid_t start_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int fd_out) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // Ends with the test program, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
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
  // dup2 clears close-on-exec on descriptor 3 only. -noreset: by default the server resets when
  // its last client leaves and refuses connections meanwhile, so a daemon that relaunches
  // itself (the first copy's tray the only client) would find no display. A user's desktop
  // always has other clients.
  children_.push_back(start_child(
      {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"}, {}, fds[1]));
  ::close(fds[1]);
  const std::string number = read_line(fds[0], 10s);
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;

  const auto socket = runtime_dir_ / "bus";
  bus_address_ = "unix:path=" + socket.string();
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  children_.push_back(start_child(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address_, "--print-address=3"}, {},
      fds[1]));
  ::close(fds[1]);
  const std::string address = read_line(fds[0], 10s);
  ::close(fds[0]);
  if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
  // Ready once it answers a client: a client that connects earlier may find no bus.
  if (!wait_for_reply({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                       "org.freedesktop.DBus.GetId"},
                      "'")) {
    throw std::runtime_error("the session bus does not answer");
  }
}

bool DesktopSession::wait_for_reply(const std::vector<std::string>& call, const std::string& expected) const {
  return eventually([&] { return gdbus_call(call).find(expected) != std::string::npos; }, 30s);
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
  // NO_AT_BRIDGE: GTK clients start no accessibility bus of their own.
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
          {"XDG_RUNTIME_DIR", runtime_dir_.string()},
          {"NO_AT_BRIDGE", "1"}};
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
  // Ready once its object answers and its own host has registered: an indicator that
  // looks earlier finds no watcher or no host and stays unlisted.
  if (!wait_for_reply(
          {"--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher", "--method",
           "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"},
          "true")) {
    throw std::runtime_error("the status-notifier watcher did not become ready");
  }
}

namespace {

// "(<'text'>,)" -> "text"; "(<objectpath '/x'>,)" -> "/x"
std::string quoted_value(const std::string& reply) {
  const auto open = reply.find('\'');
  if (open == std::string::npos) return {};
  const auto close = reply.rfind('\'');
  return close > open ? reply.substr(open + 1, close - open - 1) : std::string();
}

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool PanelView::find_item(std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        const auto out = desktop_.gdbus_call(
            {"--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher", "--method",
             "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
        const auto entry = quoted_value(out);
        const auto slash = entry.find('/');
        if (slash == std::string::npos) return false;
        bus_name_ = entry.substr(0, slash);
        item_path_ = entry.substr(slash);
        menu_path_ = property("Menu");
        return !menu_path_.empty();
      },
      limit);
}

std::string PanelView::property(const std::string& name) const {
  return quoted_value(desktop_.gdbus_call({"--dest", bus_name_, "--object-path", item_path_, "--method",
                                           "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name}));
}

std::vector<PanelView::Entry> PanelView::menu() const {
  process::Command command;
  // The dumper can wait forever on a menu that is being rebuilt; a stuck one is cut off
  // and the caller's next poll asks again.
  command.program = "/usr/bin/timeout";
  command.args = {
      "-k", "1", "5", "/usr/libexec/dbusmenu-dumper", "--dbus-name=" + bus_name_, "--dbus-object=" + menu_path_};
  command.env_set = desktop_.env();
  auto out = process::run(command);
  std::vector<Entry> entries;
  if (!out) return entries;
  // The dumper prints strings in GVariant's single quotes: made JSON here.
  const auto json = nlohmann::json::parse(std::regex_replace(out->stdout_text, std::regex(": '([^']*)'"), ": \"$1\""),
                                          nullptr, false);
  if (!json.is_object() || !json.contains("submenu")) return entries;
  for (const auto& child : json["submenu"]) {
    Entry e;
    e.id = child.value("id", 0);
    e.label = child.value("type", "") == "separator" ? "-" : child.value("label", "");
    e.enabled = child.value("enabled", true);
    if (child.value("visible", true)) entries.push_back(e);
  }
  return entries;
}

std::vector<std::string> PanelView::labels() const {
  std::vector<std::string> out;
  for (const auto& e : menu()) out.push_back(e.label);
  return out;
}

std::optional<PanelView::Entry> PanelView::entry(const std::string& label) const {
  for (const auto& e : menu())
    if (e.label == label) return e;
  return std::nullopt;
}

bool PanelView::click(const std::string& label) const {
  const auto e = entry(label);
  if (!e) return false;
  return !desktop_
              .gdbus_call({"--dest", bus_name_, "--object-path", menu_path_, "--method", "com.canonical.dbusmenu.Event",
                           std::to_string(e->id), "clicked", "<0>", "0"})
              .empty();
}

}  // namespace tarvion::test
