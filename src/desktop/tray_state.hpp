#pragma once
// The hand-over point between the service side and the tray on the main thread: what
// start-up, the light-client runtime, the gas poller and the dashboard hand to the tray.
// No GTK here; the tray itself is desktop/tray.hpp.

#include "platform/guarded.hpp"
#include "platform/runtime.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tarvion {

namespace ipfs {
class KuboManager;
}
namespace light_client {
class Client;
}

namespace desktop {

/// Gas-price texts from the gas poller to the tray on the main thread.
using GasTextQueue = rt::MainQueue<std::string>;

/// Created empty by main before the service thread exists; start-up fills the slots as it
/// reaches each object and the tray reads them at every tick, doing without an empty one.
/// Shared through one std::shared_ptr; safe from any thread.
class TrayState {
 public:
  /// The light-client handle; replaced after every in-process restart of the light client.
  void set_helios_client(std::shared_ptr<light_client::Client> client) { helios_client_.set(std::move(client)); }
  std::optional<std::shared_ptr<light_client::Client>> helios_client() const { return helios_client_.copy(); }

  void set_kubo_manager(std::shared_ptr<ipfs::KuboManager> manager) { kubo_manager_.set(std::move(manager)); }
  std::optional<std::shared_ptr<ipfs::KuboManager>> kubo_manager() const { return kubo_manager_.copy(); }

  /// The async runtime's executor.
  void set_executor(rt::Executor executor) { executor_.set(std::move(executor)); }
  std::optional<rt::Executor> executor() const { return executor_.copy(); }

  /// Whether the tray shows the gas price; plain atomic loads and stores.
  std::atomic<bool> show_tray_gas_price{true};

 private:
  guarded::Slot<std::shared_ptr<light_client::Client>> helios_client_;
  guarded::Slot<std::shared_ptr<ipfs::KuboManager>> kubo_manager_;
  guarded::Slot<rt::Executor> executor_;
};

}  // namespace desktop
}  // namespace tarvion
