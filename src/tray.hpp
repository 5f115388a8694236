#pragma once
// The hand-over point between the service side and the tray on the main thread.

#include "platform/runtime.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvion {

namespace ipfs {
class KuboManager;
}
namespace light_client {
class Client;
}

namespace tray {

/// An optional value behind its own mutex. Readers get a copy; a write replaces the
/// value and releases the old one. No lock is held beyond one copy or one store.
/// Safe from any thread.
template <class T>
class Slot {
 public:
  void set(T value) {
    std::optional<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

/// Created empty by main before the service thread exists; start-up fills the slots as it
/// reaches each object and the tray reads them at every tick, doing without an empty one.
/// Shared through one std::shared_ptr; safe from any thread.
class TrayState {
 public:
  /// The light-client handle; replaced after every in-process restart of the light client.
  void set_helios_client(std::shared_ptr<light_client::Client> client) { helios_client_.set(std::move(client)); }
  std::optional<std::shared_ptr<light_client::Client>> helios_client() const { return helios_client_.get(); }

  void set_kubo_manager(std::shared_ptr<ipfs::KuboManager> manager) { kubo_manager_.set(std::move(manager)); }
  std::optional<std::shared_ptr<ipfs::KuboManager>> kubo_manager() const { return kubo_manager_.get(); }

  /// The async runtime's executor.
  void set_handle(rt::Executor executor) { handle_.set(std::move(executor)); }
  std::optional<rt::Executor> handle() const { return handle_.get(); }

  /// Whether the tray shows the gas price; plain atomic loads and stores.
  std::atomic<bool> show_tray_gas_price{true};

 private:
  Slot<std::shared_ptr<light_client::Client>> helios_client_;
  Slot<std::shared_ptr<ipfs::KuboManager>> kubo_manager_;
  Slot<rt::Executor> handle_;
};

}  // namespace tray
}  // namespace tarvion
