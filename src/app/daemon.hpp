#pragma once
// The daemon: start-up on the main thread, the service thread's start-up of every
// service, and the ways the process ends.

#include "chain/checkpoints.hpp"
#include "desktop/tray_state.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvion::app {

/// The tray's entry, which main hands in (desktop::run_tray; only the executable links the
/// tray): runs on the main thread with the gas texts and the hand-over state until the
/// process ends, `exit_process` ending it after Quit. Returns only an error when the
/// tray cannot be set up.
using TrayEntry =
    std::function<Status(std::shared_ptr<desktop::GasTextQueue> gas_texts, std::shared_ptr<desktop::TrayState> state,
                         std::function<void(int)> exit_process)>;

/// Starts the daemon (no command-line arguments) and gives the main thread to
/// `run_tray`. Returns only on a main-thread start-up failure; otherwise the process
/// ends from one of its services.
Status run_daemon(const TrayEntry& run_tray);

/// The service thread's body: brings every service up in order, each long-running task
/// in one group, then waits until Quit, Ctrl+C or a fatal service error asks for the end:
/// it cancels the group, waits for it (5 s at most), stops the node after Ctrl+C and
/// ends the process with that request's status. Returns only with the error that ended
/// start-up.
Report init_services(std::shared_ptr<desktop::TrayState> tray, std::shared_ptr<desktop::GasTextQueue> gas_texts,
                     std::shared_ptr<chain::CheckpointHistory> checkpoint_history,
                     std::shared_ptr<const chain::CheckpointLayer> checkpoint_layer);

/// Ends the process at once with `status`: the log is flushed, and no static
/// destructor runs while other threads may still use those objects.
[[noreturn]] void exit_process(int status);

/// Debug form of a list of texts: ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace tarvion::app
