#pragma once
// A private desktop for tray tests: an Xvfb display, a session bus listening at
// <runtime dir>/bus (where a binary with file capabilities looks for it), and on request
// Debian's status-notifier watcher (ayatana-indicator-application-service).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvion::test {

class DesktopSession {
 public:
  /// Starts Xvfb on a free display and the bus, and waits until the bus answers. Throws
  /// std::runtime_error on failure.
  explicit DesktopSession(std::filesystem::path runtime_dir);
  ~DesktopSession();  // ends what it started
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  /// Starts the watcher and waits until it answers on the bus with its host registered.
  void start_watcher();

  /// DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR for a client.
  std::map<std::string, std::string> env() const;
  /// `gdbus call --session` with these arguments; the standard output, or "" on failure.
  std::string gdbus_call(const std::vector<std::string>& args) const;

 private:
  /// Polls `gdbus_call(call)` until its reply contains `expected`; false after 30 s.
  bool wait_for_reply(const std::vector<std::string>& call, const std::string& expected) const;

  std::filesystem::path runtime_dir_;
  std::string display_;
  std::string bus_address_;
  std::vector<pid_t> children_;
};

/// Polls `done` every 20 ms until it holds (true) or `limit` passes (false). The default
/// is generous: on a loaded machine a panel has taken more than 5 s to see a menu change.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

/// The one status-notifier item on the session's bus and its menu, read the way a panel
/// reads them: the watcher's item list, the item's properties, the dbusmenu layout
/// (through dbusmenu-dumper) and clicks by Event(id, "clicked").
class PanelView {
 public:
  explicit PanelView(const DesktopSession& desktop) : desktop_(desktop) {}

  /// Waits up to `limit` until the watcher lists an item; true when one is there.
  bool find_item(std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// A property of org.kde.StatusNotifierItem as text ("" when it cannot be read).
  std::string property(const std::string& name) const;

  struct Entry {
    int id = 0;
    std::string label;  // "-" for a separator
    bool enabled = true;
  };
  /// The visible top-level entries, in order.
  std::vector<Entry> menu() const;
  std::vector<std::string> labels() const;
  std::optional<Entry> entry(const std::string& label) const;
  /// Sends a click on the entry with this label; false when there is none.
  bool click(const std::string& label) const;

 private:
  const DesktopSession& desktop_;
  std::string bus_name_, item_path_, menu_path_;
};

}  // namespace tarvion::test
