#pragma once
// The following loop: keeps the sites the user follows (auto-seeding) current in the
// site cache and pinned in the IPFS node.
//
// After the start-following signal, each pass reads following_check_interval_mins
// (0: look again in 60 s), lists the cached sites, and for every followed one in list
// order resolves its contenthash record, rewrites its metadata file, snapshots the
// content when the newest snapshot does not hold it (touch off: following never
// records an access), and pins what it has just snapshotted. Then it sleeps
// interval x 60 s. Only versions the loop snapshots itself are pinned: a version that
// site serving snapshotted first is reported up to date and left as it is.

#include "config/live_config.hpp"
#include "ipfs/ipfs.hpp"
#include "names/ens.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvion::ipfs {

inline constexpr std::string_view kLogTarget = "tarvion::following";

/// How long the loop waits before reading a paused (0) interval again.
inline constexpr std::uint64_t kPausedRecheckSecs = 60;

/// The receiving end of the start-following signal (capacity 1). The value a message
/// carries means nothing; only its arrival, or the channel closing first, counts.
using StartSignal = rt::Receiver<int>;

/// What the loop reads: the interval from the live configuration, name resolution and
/// the node of the site cache. Copies share every handle.
struct FollowingState {
  std::shared_ptr<config::ConfigLock> config;
  names::ResolutionState names;
  ipfs::NodeApi node;
};

/// What the loop does outside the site cache: the contenthash lookup and its pauses.
/// Tests replace them; the shipped loop uses shipped_hooks().
struct FollowingHooks {
  /// A name's contenthash record, with the lookup's own retries and restart trigger.
  std::function<Task<Result<names::ContenthashLookup>>(const names::ResolutionState&, std::string)> resolve;
  /// Waits the given number of seconds (never shortened or interrupted).
  std::function<Task<void>(std::uint64_t)> sleep;
};

/// names::resolve_contenthash_record with its shipped retry pauses, and runtime timers.
FollowingHooks shipped_hooks();

/// Waits for the start-following signal, then runs passes for the life of the process.
/// Completes only when the signal's channel closes before a message arrives.
Task<void> run_following_loop(FollowingState state, StartSignal signal);
Task<void> run_following_loop(FollowingState state, StartSignal signal, FollowingHooks hooks);

}  // namespace tarvion::ipfs
