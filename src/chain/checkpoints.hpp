#pragma once
// The light client's recent checkpoints, captured from its log events and kept in
// checkpoints.json under the cache directory.

#include "platform/log.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::chain {

/// Checkpoint roots ("0x" + hex), newest first.
using CheckpointList = std::deque<std::string>;
using CheckpointHistory = rt::RwLock<CheckpointList>;

inline constexpr std::size_t kMaxEntries = 5;
/// The light client's log target; checkpoint events are accepted only from it, exactly.
inline constexpr std::string_view kLightClientTarget = "tarvion::light_client";
inline constexpr std::string_view kCheckpointMarker = "saved checkpoint to DB:";

/// The checkpoint named by a log message: only the store's own text, the marker, one
/// space, "0x" and exactly 64 lower-case hex digits, with nothing before or after.
std::optional<std::string> checkpoint_from_message(std::string_view message);
/// The checkpoint an event carries: the store's info event under the light client's own
/// target (not a sub-target) with the store's exact text; nullopt for anything else.
std::optional<std::string> checkpoint_from_event(const log::Event& event);

/// Reads the history file; a missing or unreadable file gives an empty list silently,
/// one that is not a JSON array of strings gives an empty list and a warning.
CheckpointList load_checkpoint_history(const std::filesystem::path& path, std::size_t max_entries);

/// Writes the list as one compact JSON array, replacing the file atomically.
Status persist_checkpoints(const std::filesystem::path& path, const CheckpointList& checkpoints);

/// Log layer that turns the light client's checkpoint events into history updates.
class CheckpointLayer {
 public:
  CheckpointLayer(std::shared_ptr<CheckpointHistory> history, std::filesystem::path path, std::size_t max_entries);

  /// The per-event hook; never waits and never takes the history lock.
  void on_event(const log::Event& event) const;
  /// Runs update tasks on this executor (the async runtime, once it exists). The
  /// executor's context must outlive the layer: destroy the layer (and remove it from the
  /// logger) before the runtime it is attached to.
  void attach(rt::Executor executor) const;

  /// Applies one checkpoint: insert at the front unless equal to the newest entry,
  /// trim to the bound, persist. Used by the update task; exposed for tests.
  static Task<void> apply_update(std::shared_ptr<CheckpointHistory> history, std::filesystem::path path,
                                 std::size_t max_entries, std::string checkpoint);

  const std::shared_ptr<CheckpointHistory>& history() const { return history_; }
  const std::filesystem::path& path() const { return path_; }
  std::size_t max_entries() const { return max_entries_; }

 private:
  struct Dispatch;
  std::shared_ptr<CheckpointHistory> history_;
  std::filesystem::path path_;
  std::size_t max_entries_;
  std::shared_ptr<Dispatch> dispatch_;
};

}  // namespace tarvion::chain
