#include "ipfs/following.hpp"

#include "config/config.hpp"
#include "ipfs/cache.hpp"
#include "names/ens.hpp"
#include "platform/log.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <variant>

namespace tarvion::ipfs {

namespace {

constexpr std::uint64_t kSecsPerMin = 60;

/// The longest single timer wait; longer sleeps are made of several (a steady_clock
/// duration holds only about 292 years of nanoseconds).
constexpr std::uint64_t kLongestTimerSecs = std::uint64_t{365} * 24 * 3600;

/// interval x 60, saturating where the product does not fit in 64 bits.
std::uint64_t sleep_secs_for_interval(std::uint64_t interval_mins) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return interval_mins > kMax / kSecsPerMin ? kMax : interval_mins * kSecsPerMin;
}

Task<void> sleep_secs(std::uint64_t secs) {
  while (secs > 0) {
    const std::uint64_t step = secs < kLongestTimerSecs ? secs : kLongestTimerSecs;
    co_await rt::sleep_for(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(step)));
    secs -= step;
  }
}

/// Copies the interval under the read lock, released before anything else happens.
Task<std::uint64_t> read_interval(const FollowingState& state) {
  const auto guard = co_await state.config->read();
  co_return guard->following_check_interval_mins;
}

/// One followed site: lookup, metadata record, snapshot, and a pin for a new snapshot.
/// Every failure is logged and ends only this site's work.
Task<void> follow_site(const FollowingState& state, const FollowingHooks& hooks, const std::string& site) {
  log::info(kLogTarget, "Following: checking {}", site);

  auto lookup = co_await hooks.resolve(state.names, site);
  if (!lookup) {
    log::warn(kLogTarget, "Following: failed to resolve contenthash for {}: {}", site, lookup.error());
    co_return;
  }
  const auto* found = lookup->found();
  if (!found) {
    log::warn(kLogTarget, "Following: could not resolve contenthash for {}", site);
    co_return;
  }
  const names::ResolvedContenthash target = found->contenthash;

  const names::ResolvedContenthashMetadata record{target, found->resolution};
  auto written = co_await ipfs::write_contenthash_metadata(state.node, site, record);
  if (!written) {
    log::warn(kLogTarget, "Following: failed to write contenthash metadata for {}: {}", site, written.error());
  }

  auto updated = co_await ipfs::update_mfs_cache(state.node, site, target, /*touch=*/false);
  if (!updated) {
    log::warn(kLogTarget, "Following: failed to update MFS cache for {}: {}", site, updated.error());
    co_return;
  }
  if (!*updated) {
    log::info(kLogTarget, "Following: {} is already up to date", site);
    co_return;
  }
  log::info(kLogTarget, "Following: updating {} to {}", site, target.target);

  auto pinned = co_await ipfs::pin_content(state.node, target);
  if (!pinned) {
    log::warn(kLogTarget, "Following: failed to pin new content for {}: {}", site, pinned.error());
  }
}

/// The listing and the followed sites in list order; a failed listing ends the pass.
Task<void> run_pass(const FollowingState& state, const FollowingHooks& hooks) {
  log::info(kLogTarget, "Following: checking for updates on followed domains");
  auto domains = co_await ipfs::list_cached_domains(state.node);
  if (!domains) {
    log::warn(kLogTarget, "Following: failed to list domains: {}", domains.error());
    co_return;
  }
  for (const auto& domain : *domains) {
    if (domain.auto_seeding) co_await follow_site(state, hooks, domain.domain);
  }
}

}  // namespace

FollowingHooks shipped_hooks() {
  FollowingHooks hooks;
  hooks.resolve = [](const names::ResolutionState& names, std::string name) {
    return names::resolve_contenthash_record(names, std::move(name));
  };
  hooks.sleep = [](std::uint64_t secs) { return sleep_secs(secs); };
  return hooks;
}

Task<void> run_following_loop(FollowingState state, StartSignal signal) {
  return run_following_loop(std::move(state), std::move(signal), shipped_hooks());
}

Task<void> run_following_loop(FollowingState state, StartSignal signal, FollowingHooks hooks) {
  log::info(kLogTarget, "Following: waiting for Helios to finish syncing...");
  if (!co_await signal.receive()) {
    log::warn(kLogTarget, "Following: Helios sync channel closed prematurely");
    co_return;
  }
  log::info(kLogTarget, "Following: Helios synced, starting background loop");

  while (true) {
    const std::uint64_t interval = co_await read_interval(state);
    if (interval == 0) {
      co_await hooks.sleep(kPausedRecheckSecs);
      continue;
    }

    co_await run_pass(state, hooks);
    co_await hooks.sleep(sleep_secs_for_interval(interval));
  }
}

}  // namespace tarvion::ipfs
