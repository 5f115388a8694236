#pragma once
// The tray: its icon, menu and event loop on the main thread (GTK, target tarvion_tray),
// reading the hand-over state of desktop/tray_state.hpp.

#include "desktop/tray_state.hpp"
#include "platform/report.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvion::desktop {

struct TrayOptions {
  /// The status-notifier libraries tried in order; the first that loads is used.
  std::vector<std::string> indicator_libraries = {"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                                  "libayatana-appindicator3.so", "libappindicator3.so"};
  /// Ends the process after Quit; start-up hands in its `exit_process`. When it returns
  /// (or when none is given), the event loop ends and run_tray returns success.
  std::function<void(int)> exit_process{};
  /// Period of the tick work (display flag, gas text, networking item and icon).
  std::chrono::milliseconds tick{250};
};

/// Runs the tray icon, its menu and the desktop event loop on the calling (main)
/// thread, reading `state` and the newest text of `gas_texts` at every tick. Returns
/// only an error when the tray cannot be set up ("Failed to initialize gtk backend!",
/// the icon files, "Failed to add tray menu", "Failed to create tray icon"); Quit ends
/// the process.
Status run_tray(std::shared_ptr<desktop::GasTextQueue> gas_texts, std::shared_ptr<TrayState> state,
                TrayOptions options = {});

}  // namespace tarvion::desktop
