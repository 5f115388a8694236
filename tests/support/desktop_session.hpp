#pragma once
// A private desktop for tray tests: an Xvfb display, a session bus listening at
// <runtime dir>/bus (where a binary with file capabilities looks for it), and on request
// Debian's status-notifier watcher (ayatana-indicator-application-service).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarvion::testutil {

class DesktopSession {
 public:
  /// Starts Xvfb on a free display and the bus. Throws std::runtime_error on failure.
  explicit DesktopSession(std::filesystem::path runtime_dir);
  ~DesktopSession();  // ends what it started
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  /// Starts the watcher and waits until it owns its bus name.
  void start_watcher();

  /// DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR for a client.
  std::map<std::string, std::string> env() const;
  /// `gdbus call --session` with these arguments; the standard output, or "" on failure.
  std::string gdbus_call(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path runtime_dir_;
  std::string display_;
  std::string bus_address_;
  std::vector<pid_t> children_;
};

}  // namespace tarvion::testutil
