/*
 * Keeps a verified beacon chain head up to date and serves it to readers of the execution chain.
 * build checks the options, loads any saved store and starts one detached task, run, which takes a
 * store from disk or by bootstrap, advances it a round at a time with follow, and saves and
 * publishes it once it is trusted. The store and the walked checkpoints belong to that task alone;
 * other callers see only what publish copies under mutex_. shutdown sets stop_, wakes the task
 * from its waits and returns once run_guarded has marked it finished.
 */
#include "light_client/client.hpp"

#include "eth/bytes.hpp"
#include "eth/json_rpc.hpp"
#include "light_client/beacon_json.hpp"
#include "light_client/heads.hpp"
#include "light_client/store_file.hpp"
#include "light_client/sync.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace tarvion::light_client {

namespace {

using namespace std::chrono_literals;

// The first candidate of a fresh install while it is recent; scripts/pick-checkpoint
// writes a fresh one for each release.
// Picked for an earlier release.
constexpr std::string_view kBuiltInCheckpoint = "0x9b41a80f58c52068a00e8535b8d6704769c7577a5fd506af5e0c018687991d55";
constexpr std::string_view kStoreDirName = "light_client";
constexpr std::string_view kStoreFileName = "store.json";
/// A checkpoint older than this is not trusted to start from (weak subjectivity).
constexpr std::uint64_t kWeakSubjectivitySeconds = 14 * 24 * 3600;
/// A head older than this makes state reads fail as out of sync.
constexpr std::uint64_t kMaxHeadLagSeconds = 60;
/// Synced: the head is at most this many slots behind the clock.
constexpr std::uint64_t kSyncedWithinSlots = 2;
/// Clock skew allowed: a header may be this many slots ahead of the clock.
constexpr std::uint64_t kSkewSlots = 1;
// Equal to beacon_json::kMaxUpdatesPerReply, so no request asks for more updates than that limit
// allows in one reply.
constexpr std::uint64_t kMaxUpdatesPerRequest = 128;
// Set on the one HTTP client, which served_client also hands out, so it is not a limit for
// consensus requests alone.
constexpr std::chrono::milliseconds kRequestTimeout = 60s;
// Retries wait 1, 2, 4, 8, 16 and then 30 seconds; a round that succeeds sets the wait back to 1.
constexpr std::uint64_t kMaxBackoffSeconds = 30;
/// Finalized checkpoints a walk remembers to compare with the sources' agreement.
constexpr std::size_t kMaxWalkedCheckpoints = 64;

std::string client_root_hex(const Root& root) { return eth::to_hex_data(root); }

Result<Root> parse_root(std::string_view text) { return eth::decode_hex_fixed<32>(text); }

// Reads the saved store; nullopt (with a warning when it is there but unusable) otherwise.
std::optional<SavedStore> load_store(const std::filesystem::path& file, const NetworkConfig& network) {
  std::error_code ec;
  // With an error_code this does not throw: a path that cannot be examined counts as absent,
  // without a warning.
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  auto text = fs::read_file(file);
  if (!text) {
    log::warn(kLogTarget, "Ignoring the stored light client store in {}: {:#}", file.string(), text.error());
    return std::nullopt;
  }
  auto saved = parse_store(*text, network);
  if (!saved) {
    log::warn(kLogTarget, "Ignoring the stored light client store in {}: {:#}", file.string(), saved.error());
    return std::nullopt;
  }
  return std::move(*saved);
}

// Runs on the blocking pool.
Status write_store(const std::filesystem::path& file, const std::string& text) {
  // Mode 0600 lets only the owner read or write the store.
  return fs::write_file_atomic(file, text, 0600);
}

/// A store that trust has been given to, and by what.
struct Anchored {
  LightClientStore store;
  std::string anchor;
};

// The sync task holds a shared pointer to this object until it ends, so dropping the outside
// pointers does not stop it; shutdown() does. Methods called from outside touch only fixed
// members, atomics, notifiers and what mutex_ guards.
class ClientImpl final : public Client, public HeadSource, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(Options options, NetworkConfig network, Root trusted, bool trusted_is_built_in,
             std::filesystem::path store_file, std::optional<SavedStore> saved, std::shared_ptr<http::Client> http,
             std::unique_ptr<CheckpointAsker> asker)
      : options_(std::move(options)),
        network_(std::move(network)),
        trusted_(trusted),
        trusted_is_built_in_(trusted_is_built_in),
        store_file_(std::move(store_file)),
        saved_(std::move(saved)),
        http_(std::move(http)),
        asker_(std::move(asker)),
        consensus_base_(options_.consensus_url) {
    while (!consensus_base_.empty() && consensus_base_.back() == '/') consensus_base_.pop_back();
    // The chain id is known for mainnet only, recognized by its genesis validators root; for
    // another network it stays unset. It does not change later, so chain_id() needs no lock.
    if (network_.genesis_validators_root == NetworkConfig::mainnet().genesis_validators_root) chain_id_ = 1;
  }

  void start(rt::Executor executor) {
    // The lambda captures nothing and takes the pointer as a parameter, which is kept in the
    // coroutine's frame; a capture would die with the temporary lambda while the task still runs.
    rt::spawn_detached(std::move(executor), [](std::shared_ptr<ClientImpl> self) -> Task<void> {
      co_await self->run_guarded();
    }(shared_from_this()));
  }

  Task<Status> wait_synced() override {
    while (true) {
      // Read before the state is checked, so a change between the check and the wait ends the wait
      // at once. The same order is kept in every wait here.
      const auto seen = state_changed_.epoch();
      {
        std::lock_guard lock(mutex_);
        // synced_ is never taken back: once reached, later calls return at once even if the head
        // has gone stale, which verified_heads judges by the clock.
        if (synced_) co_return Status{};
        // finished_ also covers a sync task that ended by an exception, so a waiter does not hang
        // on it.
        if (finished_ || stop_) co_return fail("the light client was shut down before it synced");
      }
      co_await state_changed_.wait_past(seen);
    }
  }

  Task<void> shutdown() override {
    // Must come before the notifications: a waiter that wakes, or that is just about to wait, then
    // finds the flag set.
    stop_ = true;
    wake_.notify_waiters();
    state_changed_.notify_waiters();
    while (true) {
      const auto seen = state_changed_.epoch();
      {
        std::lock_guard lock(mutex_);
        // A store write under way is not cut short: run awaits it and this awaits run, so no write
        // follows once this returns.
        if (finished_) co_return;
      }
      co_await state_changed_.wait_past(seen);
    }
  }

  Result<VerifiedHeads> verified_heads() const override {
    std::lock_guard lock(mutex_);
    using eth::ChainReadFailure;
    using eth::ChainReadFailureDetail;
    // heads_ is not cleared once set, so after the first publish only the clock checks below can
    // make this fail, and refusal_ is no longer read.
    if (!heads_) {
      // No head verified yet, or no checkpoint that may be trusted (the sources do not
      // agree): chain reads are unavailable, as when the client is behind.
      return fail(
          Report(refusal_.empty() ? std::string("out of sync: the light client has not verified a head yet") : refusal_,
                 std::make_shared<const ChainReadFailureDetail>(ChainReadFailure::not_synced)));
    }
    const std::uint64_t now = now_unix();
    const std::uint64_t head_time = network_.time_at_slot(head_slot_);
    // A head one slot ahead is tolerated: with 12-second slots it may lie up to 12 seconds in the
    // future, and 13 fails.
    if (head_time > now + kSkewSlots * network_.seconds_per_slot) {
      return fail(fmt::format("out of sync: the verified head lies {} seconds ahead of the clock", head_time - now));
    }
    // The times are unsigned, so a head slightly in the future must give 0 here rather than wrap
    // to a huge lag. A lag of exactly 60 seconds still passes.
    const std::uint64_t lag = now > head_time ? now - head_time : 0;
    if (lag > kMaxHeadLagSeconds)
      return fail(Report(fmt::format("out of sync: {} seconds behind", lag),
                         std::make_shared<const ChainReadFailureDetail>(ChainReadFailure::not_synced, lag)));
    return *heads_;
  }

  std::optional<std::uint64_t> chain_id() const override { return chain_id_; }

  const std::string& execution_url() const { return options_.execution_url; }
  const CallLookahead& lookahead() const { return options_.lookahead; }
  std::shared_ptr<const http::Client> http() const { return http_; }

 private:
  std::uint64_t now_unix() const {
    const std::int64_t now =
        options_.now_unix
            ? options_.now_unix()
            : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock before 1970 counts as 0; converted as it is, a negative time would become an
    // enormous unsigned one.
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
  }

  Slot current_slot() const { return network_.slot_at_time(now_unix()); }

  // The epoch whose checkpoint a finalized block at `slot` is.
  Epoch checkpoint_epoch(Slot slot) const {
    // Rounds up, because a checkpoint is the last block at or before its epoch's first slot. With
    // 32 slots per epoch, slot 320 gives epoch 10, and so does 319 when slot 320 is empty, while
    // 321 gives 11. The max guards the division against a zero.
    return (slot + network_.slots_per_epoch - 1) / std::max<std::uint64_t>(network_.slots_per_epoch, 1);
  }

  // Days since a slot, for messages.
  std::uint64_t age_seconds(Slot slot) const {
    // The result is in seconds, and 0 for a slot in the future; callers divide by 86400 where a
    // message speaks of days.
    const std::uint64_t now = now_unix();
    const std::uint64_t at = network_.time_at_slot(slot);
    return now > at ? now - at : 0;
  }

  // Waits for `task` unless shutdown() comes first (nullopt then).
  template <class T>
  Task<std::optional<T>> unless_stopped(Task<T> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The wake epoch is taken before stop_ is read. A shutdown before the read is seen in the
    // flag, and one after it has the notification still to come, which ends the wait.
    const auto seen = wake_.epoch();
    if (stop_) co_return std::nullopt;
    // The first to finish wins and the other is cancelled, so a shutdown does not have to sit out
    // a request's timeout.
    auto winner = co_await rt::serialized(std::move(task) || wake_.wait_past(seen));
    if (winner.index() == 0) co_return std::optional<T>(std::get<0>(std::move(winner)));
    co_return std::nullopt;
  }

  Task<void> pause(std::uint64_t seconds) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto seen = wake_.epoch();
    // Returns early on shutdown without saying so; callers go back to the loop in run, which
    // checks stop_.
    if (stop_) co_return;
    co_await rt::serialized(rt::sleep_for(std::chrono::seconds(seconds)) || wake_.wait_past(seen));
  }

  Task<Result<http::Response>> get(std::string path) {
    http::Request request;
    request.url = consensus_base_ + path;
    request.max_body_bytes = beacon_json::kMaxReplyBytes;
    // Two layers of failure: an empty optional means shutdown, while a failed request travels on
    // inside the Result.
    auto response = co_await unless_stopped(http_->send(std::move(request)));
    if (!response) co_return fail("the light client was shut down");
    co_return std::move(*response);
  }

  // The verified store of a bootstrap of `root`, or nullopt when the endpoint does not
  // serve it (any status outside 2xx). A bootstrap that is served but does not parse,
  // does not verify or lies ahead of the clock fails.
  Task<Result<std::optional<LightClientStore>>> bootstrap_of(const Root& root) {
    // An unreachable endpoint is an error, unlike one that answers without the bootstrap.
    // bootstrap() relies on the difference: only the latter lets it go on to the sources.
    CO_TRY(auto response, co_await get("/eth/v1/beacon/light_client/bootstrap/" + client_root_hex(root)));
    if (!text::is_success_status(response.status)) {
      log::info(kLogTarget, "Checkpoint {} is not served by the consensus endpoint (HTTP {})", client_root_hex(root),
                response.status);
      co_return std::optional<LightClientStore>();
    }
    auto bootstrap = beacon_json::parse_bootstrap(response.body, network_.sync_committee_size);
    if (!bootstrap) {
      co_return fail(std::move(bootstrap).error().context(
          fmt::format("the consensus endpoint served an unusable bootstrap for checkpoint {}", client_root_hex(root))));
    }
    // Ties the reply to `root`: the endpoint may serve what it likes, but only a bootstrap that
    // verifies against the root asked for yields a store.
    auto store = LightClientStore::initialize(network_, root, *bootstrap);
    if (!store) {
      co_return fail(std::move(store).error().context(fmt::format(
          "the consensus endpoint served a bootstrap for checkpoint {} that does not verify", client_root_hex(root))));
    }
    const Slot slot = bootstrap->header.beacon.slot;
    const Slot now = current_slot();
    if (slot > now + kSkewSlots) {
      co_return fail(fmt::format("the bootstrap of checkpoint {} is at slot {}, ahead of the clock (slot {})",
                                 client_root_hex(root), slot, now));
    }
    co_return std::optional<LightClientStore>(std::move(*store));
  }

  // A store from the built-in (or given) checkpoint while it is recent and served, else
  // from the checkpoint the sources agree on. Nothing rests on the consensus endpoint's
  // word: it only serves the bootstrap, which must hash to the root.
  Task<Result<Anchored>> bootstrap() {
    const std::string which = trusted_is_built_in_ ? "built-in" : "configured";
    // An error here ends the attempt and run retries it. The sources are asked only when this
    // checkpoint is not served or is too old.
    CO_TRY(auto first, co_await bootstrap_of(trusted_));
    if (first) {
      const Slot slot = first->finalized_header().beacon.slot;
      const std::uint64_t age = age_seconds(slot);
      // The limit itself is included: 14 days, or 1,209,600 seconds, is still accepted.
      if (age <= kWeakSubjectivitySeconds) {
        co_return Anchored{std::move(*first), fmt::format("the {} checkpoint {}", which, client_root_hex(trusted_))};
      }
      log::info(kLogTarget, "The {} checkpoint {} at slot {} is {} days old, beyond the weak subjectivity window",
                which, client_root_hex(trusted_), slot, age / 86400);
    }

    // This opening of the message matters: run passes refusals that begin so to readers unchanged.
    if (asker_->sources().empty()) co_return fail("no trusted checkpoint: 0 of 0 sources answered");
    auto agreed = co_await unless_stopped(asker_->agree());
    if (!agreed) co_return fail("the light client was shut down");
    CO_TRY(Agreement agreement, std::move(*agreed));
    const Root root = agreement.checkpoint.root;
    log::info(kLogTarget, "Finalized checkpoint of epoch {} by {}: {}", agreement.checkpoint.epoch,
              agreement.describe(), client_root_hex(root));
    CO_TRY(auto made, co_await bootstrap_of(root));
    if (!made)
      co_return fail(fmt::format("the consensus endpoint does not serve the bootstrap of the agreed checkpoint {}",
                                 client_root_hex(root)));
    const Slot slot = made->finalized_header().beacon.slot;
    // The checkpoint block may lie before its epoch's first slot when that slot is empty, but not
    // after it. For epoch 10 with 32 slots each, slots 319 and 320 pass and 321 is refused.
    if (slot > agreement.checkpoint.epoch * network_.slots_per_epoch) {
      co_return fail(fmt::format("the bootstrap of checkpoint {} is at slot {}, after the start of epoch {}",
                                 client_root_hex(root), slot, agreement.checkpoint.epoch));
    }
    // Agreement does not replace the age limit: sources that all name an old checkpoint are
    // refused too.
    if (age_seconds(slot) > kWeakSubjectivitySeconds) {
      co_return fail(fmt::format("no trusted checkpoint: the sources agree on checkpoint {}, {} days old",
                                 client_root_hex(root), age_seconds(slot) / 86400));
    }
    co_return Anchored{std::move(*made), agreement.describe()};
  }

  // Fetches a reply that must come with a 2xx status.
  Task<Result<std::string>> get_ok(std::string path, std::string what) {
    CO_TRY(auto response, co_await get(std::move(path)));
    if (!text::is_success_status(response.status)) {
      co_return fail(fmt::format("consensus endpoint answered HTTP {} for {}", response.status, what));
    }
    co_return std::move(response.body);
  }

  // One round: sync-committee updates up to the current period, then the latest
  // finality and optimistic updates. A failed updates request still leaves the round's
  // finality and optimistic steps; the round then reports that failure. Every update is
  // checked against the clock: one signed ahead of it is refused.
  Task<Status> follow(LightClientStore& store) {
    // Read once, so all updates of the round are judged against the same moment.
    const Slot slot = current_slot();
    const std::uint64_t current_period = network_.sync_committee_period_at_slot(slot);
    Status updates_fetched;
    // The cap ends a round even if every reply keeps moving the store a little; the next round
    // goes on from there.
    for (int round = 0; round < 64; ++round) {
      const std::uint64_t start = store.finalized_period();
      const bool known = store.is_next_sync_committee_known();
      // Reaching the current period is not enough: the next committee must be known too, or the
      // store could not follow into the period after.
      if (known && start >= current_period) break;
      // Covers both ends: from period 1000 to 1003 it asks for 4. At the current period with the
      // next committee unknown it asks for 1, and a long gap is cut to 128 and continued in the
      // next pass.
      const std::uint64_t count =
          std::min(current_period > start ? current_period - start + 1 : 1, kMaxUpdatesPerRequest);
      auto updates = co_await fetch_updates(start, count);
      if (!updates) {
        updates_fetched = fail(std::move(updates).error());
        break;
      }
      for (const auto& update : *updates) {
        // A refused update does not stop the ones after it, since each is checked against the
        // store as it stands by then.
        auto applied = store.process_update(update, slot);
        if (!applied) {
          log::debug(kLogTarget, "Update at slot {} not applied: {:#}", update.attested_header.beacon.slot,
                     applied.error());
        }
        // Done after each update, not once at the end, so the checkpoints passed on the way are
        // there for confirm to compare.
        remember_walked(store);
      }
      // Neither the period nor the committee moved, so the same request would only bring the same
      // reply again.
      if (store.finalized_period() == start && store.is_next_sync_committee_known() == known) break;
    }

    // A request or parse that fails from here on ends the round and skips the steps after it; what
    // was already applied stays in the store.
    CO_TRY(auto finality_body, co_await get_ok("/eth/v1/beacon/light_client/finality_update", "the finality update"));
    CO_TRY(auto finality, beacon_json::parse_finality_update(finality_body, network_.sync_committee_size));
    // An update that does not apply is no failure of the round: run does not back off for it.
    if (auto applied = store.process_finality_update(finality, slot); !applied) {
      log::info(kLogTarget, "Finality update not applied: {:#}", applied.error());
    }
    remember_walked(store);
    CO_TRY(auto optimistic_body,
           co_await get_ok("/eth/v1/beacon/light_client/optimistic_update", "the optimistic update"));
    CO_TRY(auto optimistic, beacon_json::parse_optimistic_update(optimistic_body, network_.sync_committee_size));
    if (auto applied = store.process_optimistic_update(optimistic, slot); !applied) {
      log::debug(kLogTarget, "Optimistic update not applied: {:#}", applied.error());
    }
    // Comes after both updates, so a regular finality step in this round is taken first.
    if (store.process_force_update(slot)) {
      log::info(kLogTarget, "Forced a finality step to slot {}", store.finalized_header().beacon.slot);
    }
    remember_walked(store);
    co_return updates_fetched;
  }

  Task<Result<std::vector<LightClientUpdate>>> fetch_updates(std::uint64_t start, std::uint64_t count) {
    CO_TRY(auto body,
           co_await get_ok(fmt::format("/eth/v1/beacon/light_client/updates?start_period={}&count={}", start, count),
                           "light-client updates"));
    co_return beacon_json::parse_updates(body, network_.sync_committee_size);
  }

  // The finalized checkpoints a store walked through in this run, by epoch.
  void remember_walked(const LightClientStore& store) {
    // A later block for the same epoch replaces the earlier one. The map is ordered by epoch, so
    // the loop below drops the oldest epochs first.
    walked_[checkpoint_epoch(store.finalized_header().beacon.slot)] = store.finalized_block_root();
    while (walked_.size() > kMaxWalkedCheckpoints) walked_.erase(walked_.begin());
  }

  void set_refusal(std::string why) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(why);
  }

  void publish(const LightClientStore& store) {
    bool newly_synced = false;
    const Slot slot = current_slot();
    {
      std::lock_guard lock(mutex_);
      // Both heads change under one lock, so a reader does not get an optimistic head from one
      // round with a finalized one from another.
      heads_ = VerifiedHeads{store.optimistic_header().execution, store.finalized_header().execution};
      head_slot_ = store.optimistic_header().beacon.slot;
      refusal_.clear();
      // At clock slot 100, heads from 98 to 101 count as synced. Adding to the head instead of
      // subtracting from the clock avoids unsigned wrap near slot 0.
      if (!synced_ && head_slot_ <= slot + kSkewSlots && head_slot_ + kSyncedWithinSlots >= slot) {
        newly_synced = synced_ = true;
      }
    }
    if (newly_synced) {
      log::info(kLogTarget, "Light client synced: head at slot {}, execution block {}",
                store.optimistic_header().beacon.slot, store.optimistic_header().execution.block_number);
      state_changed_.notify_waiters();
    }
  }

  // Writes the store when it moved (or its anchor changed) and logs each new finalized
  // root as the newest checkpoint.
  Task<void> save(const LightClientStore& store, const std::string& anchor) {
    const Root root = store.finalized_block_root();
    const bool next_known = store.is_next_sync_committee_known();
    // An optimistic head that moves alone causes no write. Before anything was saved or loaded
    // saved_root_ is empty, so the first call always writes.
    if (saved_root_ == root && saved_next_known_ == next_known && saved_anchor_ == anchor) co_return;
    const std::string text = serialize_store(store, anchor);
    // The lambda borrows `text`, which is sound because this coroutine stays suspended, with its
    // locals alive, until the write has ended.
    auto written = co_await rt::run_blocking([&] { return write_store(store_file_, text); });
    if (!written) {
      log::warn(kLogTarget, "Failed to store the light client store at checkpoint {}: {:#}", client_root_hex(root),
                written.error());
      // The saved_ fields keep their old values, so the next round finds a difference and tries
      // the write again.
      co_return;
    }
    const bool new_root = saved_root_ != root;
    saved_root_ = root;
    saved_next_known_ = next_known;
    saved_anchor_ = anchor;
    if (new_root) log::info(kLogTarget, "saved checkpoint to DB: {}", client_root_hex(root));
  }

  std::uint64_t until_next_slot() const {
    const std::uint64_t now = now_unix();
    // Aims 4 seconds into the next slot. With 12-second slots and one that began at 1000, a clock
    // at 1003 gives 1016 and a wait of 13 seconds.
    const std::uint64_t next = network_.time_at_slot(network_.slot_at_time(now) + 1) + 4;
    const std::uint64_t wait = next > now ? next - now : 1;
    // With 12-second slots the wait stays between 1 and 16 seconds, even if the clock is far
    // before the computed time.
    return std::clamp<std::uint64_t>(wait, 1, network_.seconds_per_slot + 4);
  }

  // Whether the sources agree with the head a stale store walked to: success, an error
  // that says why not yet (retried), or `conflict` set when they name another chain.
  Task<Result<Agreement>> confirm(const LightClientStore& store, bool& conflict) {
    auto agreed = co_await unless_stopped(asker_->agree());
    if (!agreed) co_return fail("the light client was shut down");
    CO_TRY(Agreement agreement, std::move(*agreed));
    const Epoch epoch = agreement.checkpoint.epoch;
    // walked_ holds the loaded store's own checkpoint and those follow passed since, so the
    // sources can confirm any of them, not just the newest.
    const auto walked = walked_.find(epoch);
    if (walked != walked_.end()) {
      if (walked->second == agreement.checkpoint.root) co_return agreement;
      // Set only here, where both sides name the same epoch with different roots. Sources that
      // fail or disagree among themselves leave it unset, and the store is kept.
      conflict = true;
      co_return fail(fmt::format(
          "sources disagree with the stored store: {} names root {} for epoch {}, the store reached root {}",
          agreement.describe(), client_root_hex(agreement.checkpoint.root), epoch, client_root_hex(walked->second)));
    }
    // No verdict is possible: the store never stopped at that epoch, is still behind it, or has
    // dropped it from walked_. The caller keeps the store and asks again later.
    co_return fail(fmt::format(
        "no trusted checkpoint: the stored store reached epoch {}, the sources agree on epoch {}; not yet confirmed",
        checkpoint_epoch(store.finalized_header().beacon.slot), epoch));
  }

  void log_anchor(const LightClientStore& store, const std::string& anchor) {
    log::info(kLogTarget, "Light client anchored at slot {} by {}", store.finalized_header().beacon.slot, anchor);
  }

  // A round that throws (an allocation that fails, say) fails like any other round.
  template <class T>
  static Task<Result<T>> failed_on_throw(Task<Result<T>> task) {
    try {
      // Awaited inside the try, so what the task throws becomes an error that run retries, instead
      // of ending the sync task.
      co_return co_await std::move(task);
    } catch (const std::exception& e) {
      co_return fail(std::string(e.what()));
    }
  }

  // The loop has three states: no store, a store not yet confirmed, and a confirmed one. Only the
  // last is saved and published; a confirmed store stays so for the rest of the run.
  Task<void> run() {
    std::uint64_t backoff = 1;
    std::optional<LightClientStore> store;
    std::string anchor;
    bool confirmed = false;
    if (saved_) {
      const Slot slot = saved_->store.finalized_header().beacon.slot;
      if (slot > current_slot() + kSkewSlots) {
        log::warn(kLogTarget, "Ignoring the stored light client store: its slot {} lies ahead of the clock (slot {})",
                  slot, current_slot());
      } else {
        store.emplace(std::move(saved_->store));
        // What was just read is what lies on disk, so the saved_ fields start from it and an
        // unchanged store is not written again.
        saved_root_ = store->finalized_block_root();
        saved_next_known_ = store->is_next_sync_committee_known();
        saved_anchor_ = saved_->anchor;
        // Lets the sources confirm the store at its starting point too, even if it does not move.
        remember_walked(*store);
        const std::uint64_t age = age_seconds(slot);
        if (age <= kWeakSubjectivitySeconds) {
          anchor = saved_->anchor;
          // A store still inside the window is trusted without asking the sources, but readers get
          // its head only after the first follow.
          confirmed = true;
          log_anchor(*store, fmt::format("its stored store (first anchored by {})", anchor));
        } else {
          log::info(kLogTarget,
                    "The stored store at slot {} is {} days old: walking it forward, then the sources must confirm "
                    "its head",
                    slot, age / 86400);
          // Readers see this reason until the store is confirmed or replaced.
          set_refusal(
              fmt::format("no trusted checkpoint: the stored store is {} days old and not yet confirmed", age / 86400));
        }
      }
      saved_.reset();
    }
    while (!stop_) {
      if (!store) {
        auto made = co_await failed_on_throw(bootstrap());
        if (!made) {
          if (stop_) break;
          const std::string why = made.error().message();
          // Messages with these two openings are shown to readers as they are, others are wrapped
          // as out of sync. They come from bootstrap and decide_agreement, so rewording them there
          // changes the outcome here.
          set_refusal(why.starts_with("no trusted checkpoint") || why.starts_with("sources disagree")
                          ? why
                          : fmt::format("out of sync: the light client has not verified a head yet ({})", why));
          log::warn(kLogTarget, "Light client bootstrap failed: {:#}; retrying in {}s", made.error(), backoff);
          co_await pause(backoff);
          backoff = std::min(backoff * 2, kMaxBackoffSeconds);
          continue;
        }
        store.emplace(std::move(made->store));
        anchor = std::move(made->anchor);
        confirmed = true;
        // The checkpoints may come from a store that was set aside for being on another chain, so
        // none of them may be compared with the new one.
        walked_.clear();
        remember_walked(*store);
        log_anchor(*store, anchor);
        co_await save(*store, anchor);
        // Readers get the bootstrap's head already here, before the first round of updates.
        publish(*store);
        backoff = 1;
      }
      // The outcome is looked at only further down: a round that failed halfway may still have
      // moved the store, and that progress is confirmed, saved and published first.
      auto stepped = co_await failed_on_throw(follow(*store));
      if (!confirmed && !stop_) {
        bool conflict = false;
        auto agreement = co_await confirm(*store, conflict);
        if (agreement) {
          confirmed = true;
          // The changed anchor makes save write the store even if its root did not move.
          anchor = fmt::format("its stored store, confirmed by {}", agreement->describe());
          log_anchor(*store, anchor);
        } else if (!stop_) {
          set_refusal(agreement.error().message());
          if (conflict) {
            log::warn(kLogTarget, "The stored store is set aside: {}", agreement.error().message());
            // Goes straight to a bootstrap without a pause. Nothing from this store was published
            // or saved, so there is nothing to take back.
            store.reset();
            continue;
          }
          log::warn(kLogTarget, "Light client head not confirmed: {:#}; retrying in {}s", agreement.error(), backoff);
          co_await pause(backoff);
          backoff = std::min(backoff * 2, kMaxBackoffSeconds);
          // Also leaves out the check of `stepped`, so one pass waits and doubles the backoff only
          // once.
          continue;
        }
      }
      // An unconfirmed store is kept off the disk too: after a restart the old file is loaded
      // again and must be confirmed again.
      if (confirmed) {
        co_await save(*store, anchor);
        publish(*store);
      }
      if (!stepped) {
        if (stop_) break;
        log::warn(kLogTarget, "Light client sync failed: {:#}; retrying in {}s", stepped.error(), backoff);
        co_await pause(backoff);
        backoff = std::min(backoff * 2, kMaxBackoffSeconds);
        continue;
      }
      backoff = 1;
      co_await pause(until_next_slot());
    }
  }

  Task<void> run_guarded() {
    try {
      co_await run();
    } catch (const std::exception& e) {
      log::error(kLogTarget, "Light client sync stopped: {}", e.what());
    }
    {
      std::lock_guard lock(mutex_);
      // Reached after a normal end and after a caught exception; otherwise shutdown() and
      // wait_synced() could wait forever.
      finished_ = true;
    }
    state_changed_.notify_waiters();
  }

  Options options_;
  NetworkConfig network_;
  Root trusted_;
  bool trusted_is_built_in_;
  std::filesystem::path store_file_;
  std::optional<SavedStore> saved_;  // read at build, taken by the sync task
  std::shared_ptr<http::Client> http_;
  std::unique_ptr<CheckpointAsker> asker_;
  std::string consensus_base_;
  std::optional<std::uint64_t> chain_id_;
  // Touched by the sync task only.
  std::optional<Root> saved_root_;
  // With saved_root_ and saved_anchor_ this describes the store as last written or loaded; save
  // compares against it.
  bool saved_next_known_ = false;
  std::string saved_anchor_;
  std::map<Epoch, Root> walked_;

  // Guards the fields from heads_ to finished_, which the sync task writes and callers on other
  // threads read.
  mutable std::mutex mutex_;
  std::optional<VerifiedHeads> heads_;
  Slot head_slot_ = 0;
  std::string refusal_;  // why nothing is served yet
  bool synced_ = false;
  bool finished_ = false;
  // Atomic because it is read without mutex_, in the loops and around the waits.
  std::atomic<bool> stop_{false};
  rt::Notify wake_;           // shutdown() wakes the sync task
  rt::Notify state_changed_;  // synced, stopped or finished
};

Status check_url(std::string_view url, std::string_view what) {
  if (url.starts_with("http://") || url.starts_with("https://")) return {};
  return fail(fmt::format("invalid {} URL {}: only http and https are supported", what, http::redact_url(url)));
}

}  // namespace

Result<std::shared_ptr<Client>> build(rt::Executor executor, Options options) {
  TRY_VOID(check_url(options.consensus_url, "consensus"));
  TRY_VOID(check_url(options.execution_url, "execution"));
  NetworkConfig network = options.network.value_or(NetworkConfig::mainnet());
  const bool built_in = !options.checkpoint.has_value();
  TRY(Root trusted, with_context(parse_root(options.checkpoint.value_or(std::string(kBuiltInCheckpoint))),
                                 "invalid trusted checkpoint"));
  const auto dir = options.data_dir / kStoreDirName;
  TRY_VOID(
      with_context(fs::create_dir_all(dir), fmt::format("Failed to create the light client store {}", dir.string())));
  const auto file = dir / kStoreFileName;
  // Read here on the caller's thread, before the task starts; a missing or unusable file only
  // means a bootstrap later.
  auto saved = load_store(file, network);
  http::ClientOptions http_options;
  http_options.timeout = kRequestTimeout;
  auto http = std::make_shared<http::Client>(executor, http_options);
  auto sources = checkpoint_sources(options.consensus_endpoints, options.checkpoint_providers, options.trusted_source);
  // One trusted source must do alone, as the list then holds nothing else and three votes could
  // not be reached.
  const std::size_t min_agreeing = options.trusted_source.empty() ? kMinAgreeingSources : 1;
  auto now = options.now_unix;
  // Works on its own copies of the network and clock, because requests may still call it after the
  // options have been moved and the client is gone.
  auto current_epoch = [network, now]() -> Epoch {
    const std::int64_t t =
        now ? now()
            : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return network.epoch_at_slot(network.slot_at_time(t > 0 ? static_cast<std::uint64_t>(t) : 0));
  };
  // Must come before the next statement, which moves the options away.
  auto asker = std::make_unique<CheckpointAsker>(executor, std::move(sources), options.source_policy,
                                                 std::move(current_epoch), options.reask_delay, min_agreeing);
  auto client = std::make_shared<ClientImpl>(std::move(options), std::move(network), trusted, built_in, file,
                                             std::move(saved), std::move(http), std::move(asker));
  // Separate from the constructor, since shared_from_this() works only once a shared pointer owns
  // the object.
  client->start(std::move(executor));
  return std::shared_ptr<Client>(std::move(client));
}

std::optional<ServedClient> served_client(const std::shared_ptr<Client>& client) {
  auto impl = std::dynamic_pointer_cast<ClientImpl>(client);
  // Empty for a null pointer as well as for another kind of client.
  if (!impl) return std::nullopt;
  auto http = impl->http();
  // The URL and lookahead are copied while `impl` is still set; the return below moves it into the
  // result.
  std::string url = impl->execution_url();
  CallLookahead lookahead = impl->lookahead();
  return ServedClient{std::move(impl), std::move(http), std::move(url), std::move(lookahead)};
}

}  // namespace tarvion::light_client
