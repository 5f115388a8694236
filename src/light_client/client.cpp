#include "light_client/client.hpp"

#include "eth/bytes.hpp"
#include "eth/json_rpc.hpp"
#include "light_client/beacon_json.hpp"
#include "light_client/heads.hpp"
#include "light_client/sync.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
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
#include <mutex>

namespace tarvion::light_client {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBuiltInCheckpoint = "0x9b41a80f58c52068a00e8535b8d6704769c7577a5fd506af5e0c018687991d55";
constexpr std::string_view kStoreDirName = "light_client";
constexpr std::string_view kStoreFileName = "checkpoints.json";
constexpr std::size_t kMaxStoredCheckpoints = 16;
/// A checkpoint older than this is not trusted to start from (weak subjectivity).
constexpr std::uint64_t kWeakSubjectivitySeconds = 14 * 24 * 3600;
/// A head older than this makes state reads fail as out of sync.
constexpr std::uint64_t kMaxHeadLagSeconds = 60;
/// Synced: the head is at most this many slots behind the clock.
constexpr std::uint64_t kSyncedWithinSlots = 2;
constexpr std::uint64_t kMaxUpdatesPerRequest = 128;
constexpr std::chrono::milliseconds kRequestTimeout = 60s;
constexpr std::uint64_t kMaxBackoffSeconds = 30;

std::string root_hex(const Root& root) { return eth::to_hex_data(root); }

Result<Root> parse_root(std::string_view text) { return eth::decode_hex_fixed<32>(text); }

std::vector<Root> load_stored_checkpoints(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  auto text = fs::read_file(file);
  if (!text) {
    log::warn(kLogTarget, "Failed to read the stored checkpoints: {:#}", text.error());
    return {};
  }
  auto read = json_record::parse_tree(*text);
  if (!read && json_record::exceeds_nesting(read.error())) {
    log::warn(kLogTarget, "Ignoring the stored checkpoints in {}: {}", file.string(), read.error().message());
    return {};
  }
  const nlohmann::json parsed = read ? std::move(*read) : nlohmann::json();
  std::vector<Root> out;
  if (!parsed.is_object() || !parsed.contains("checkpoints") || !parsed["checkpoints"].is_array()) {
    log::warn(kLogTarget, "Ignoring the stored checkpoints in {}: not a checkpoint list", file.string());
    return {};
  }
  for (const auto& entry : parsed["checkpoints"]) {
    auto root = entry.is_string() ? parse_root(entry.get<std::string>()) : Result<Root>(fail("not a string"));
    if (!root) {
      log::warn(kLogTarget, "Ignoring a malformed stored checkpoint in {}", file.string());
      continue;
    }
    if (std::find(out.begin(), out.end(), *root) == out.end()) out.push_back(*root);
    if (out.size() == kMaxStoredCheckpoints) break;
  }
  return out;
}

// Runs on the blocking pool.
Task<Status> write_store(std::filesystem::path file, std::string text) {
  co_return fs::write_file_atomic(file, text, 0600);
}

std::string serialize_checkpoints(const std::vector<Root>& roots) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : roots) list.push_back(root_hex(r));
  return nlohmann::json{{"checkpoints", list}}.dump();
}

class ClientImpl final : public Client, public HeadSource, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(Options options, NetworkConfig network, Root trusted, std::filesystem::path store_file,
             std::vector<Root> stored, std::shared_ptr<http::Client> http)
      : options_(std::move(options)),
        network_(std::move(network)),
        trusted_(trusted),
        store_file_(std::move(store_file)),
        stored_(std::move(stored)),
        http_(std::move(http)),
        consensus_base_(options_.consensus_url) {
    while (!consensus_base_.empty() && consensus_base_.back() == '/') consensus_base_.pop_back();
    if (network_.genesis_validators_root == NetworkConfig::mainnet().genesis_validators_root) chain_id_ = 1;
  }

  void start(rt::Executor executor) {
    rt::spawn_detached(std::move(executor), [](std::shared_ptr<ClientImpl> self) -> Task<void> {
      co_await self->run_guarded();
    }(shared_from_this()));
  }

  Task<Status> wait_synced() override {
    while (true) {
      const auto seen = state_changed_.epoch();
      {
        std::lock_guard lock(mutex_);
        if (synced_) co_return Status{};
        if (finished_ || stop_) co_return fail("the light client was shut down before it synced");
      }
      co_await state_changed_.wait_past(seen);
    }
  }

  Task<void> shutdown() override {
    stop_ = true;
    wake_.notify_waiters();
    state_changed_.notify_waiters();
    while (true) {
      const auto seen = state_changed_.epoch();
      {
        std::lock_guard lock(mutex_);
        if (finished_) co_return;
      }
      co_await state_changed_.wait_past(seen);
    }
  }

  Result<VerifiedHeads> verified_heads() const override {
    std::lock_guard lock(mutex_);
    using eth::ChainReadFailure;
    using eth::ChainReadFailureDetail;
    if (!heads_)
      return fail(Report("out of sync: the light client has not verified a head yet",
                         std::make_shared<const ChainReadFailureDetail>(ChainReadFailure::not_synced)));
    const std::uint64_t now = now_unix();
    const std::uint64_t head_time = network_.time_at_slot(head_slot_);
    const std::uint64_t lag = now > head_time ? now - head_time : 0;
    if (lag > kMaxHeadLagSeconds)
      return fail(Report(fmt::format("out of sync: {} seconds behind", lag),
                         std::make_shared<const ChainReadFailureDetail>(ChainReadFailure::not_synced, lag)));
    return *heads_;
  }

  std::optional<std::uint64_t> chain_id() const override { return chain_id_; }

  const std::string& execution_url() const { return options_.execution_url; }
  std::shared_ptr<const http::Client> http() const { return http_; }

 private:
  std::uint64_t now_unix() const {
    const std::int64_t now =
        options_.now_unix
            ? options_.now_unix()
            : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
  }

  // Waits for `task` unless shutdown() comes first (nullopt then).
  template <class T>
  Task<std::optional<T>> unless_stopped(Task<T> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto seen = wake_.epoch();
    if (stop_) co_return std::nullopt;
    auto winner = co_await (std::move(task) || wake_.wait_past(seen));
    if (winner.index() == 0) co_return std::optional<T>(std::get<0>(std::move(winner)));
    co_return std::nullopt;
  }

  Task<void> pause(std::uint64_t seconds) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto seen = wake_.epoch();
    if (stop_) co_return;
    co_await (rt::sleep_for(std::chrono::seconds(seconds)) || wake_.wait_past(seen));
  }

  Task<Result<http::Response>> get(std::string path) {
    http::Request request;
    request.url = consensus_base_ + path;
    request.max_body_bytes = http::kMaxJsonReplyBytes;
    auto response = co_await unless_stopped(http_->send(std::move(request)));
    if (!response) co_return fail("the light client was shut down");
    co_return std::move(*response);
  }

  // The finalized block root the consensus endpoint reports.
  Task<Result<Root>> endpoint_finalized_root() {
    CO_TRY(auto response, co_await get("/eth/v1/beacon/headers/finalized"));
    if (!text::is_success_status(response.status)) {
      co_return fail(
          fmt::format("consensus endpoint answered HTTP {} for its finalized block header", response.status));
    }
    auto read = json_record::parse_tree(response.body);
    if (!read && json_record::exceeds_nesting(read.error())) {
      co_return fail(std::move(read).error().context("Failed to read the consensus endpoint's finalized block header"));
    }
    const nlohmann::json reply = read ? std::move(*read) : nlohmann::json();
    const auto* root = reply.is_object() && reply.contains("data") && reply["data"].is_object() &&
                               reply["data"].contains("root") && reply["data"]["root"].is_string()
                           ? &reply["data"]["root"]
                           : nullptr;
    if (!root) co_return fail("consensus endpoint's finalized block header has no root");
    co_return with_context(parse_root(root->get<std::string>()), "invalid finalized block root");
  }

  // A store from the newest usable trusted checkpoint. The endpoint's own finalized root is
  // taken only when every trusted checkpoint is too old or not served: a bootstrap that is
  // served but does not parse or verify fails the attempt, and the caller tries again.
  Task<Result<LightClientStore>> bootstrap() {
    std::vector<Root> candidates = stored_;
    if (std::find(candidates.begin(), candidates.end(), trusted_) == candidates.end()) candidates.push_back(trusted_);
    std::vector<std::string> passed_over;  // each candidate with the reason it cannot be used
    for (const Root& root : candidates) {
      CO_TRY(auto response, co_await get("/eth/v1/beacon/light_client/bootstrap/" + root_hex(root)));
      if (!text::is_success_status(response.status)) {
        // Either the endpoint is down, or it no longer serves this checkpoint.
        CO_TRY_VOID(co_await endpoint_finalized_root());
        log::info(kLogTarget, "Checkpoint {} is not served by the consensus endpoint (HTTP {})", root_hex(root),
                  response.status);
        passed_over.push_back(fmt::format("{} not served (HTTP {})", root_hex(root), response.status));
        continue;
      }
      auto bootstrap = beacon_json::parse_bootstrap(response.body, network_.sync_committee_size);
      if (!bootstrap) {
        co_return fail(std::move(bootstrap).error().context(
            fmt::format("the consensus endpoint served an unusable bootstrap for checkpoint {}", root_hex(root))));
      }
      auto store = LightClientStore::initialize(network_, root, *bootstrap);
      if (!store) {
        co_return fail(std::move(store).error().context(fmt::format(
            "the consensus endpoint served a bootstrap for checkpoint {} that does not verify", root_hex(root))));
      }
      const std::uint64_t now = now_unix();
      const std::uint64_t at = network_.time_at_slot(bootstrap->header.beacon.slot);
      if (now > at && now - at > kWeakSubjectivitySeconds) {
        log::info(kLogTarget, "Checkpoint {} at slot {} is {} days old, beyond the weak subjectivity window",
                  root_hex(root), bootstrap->header.beacon.slot, (now - at) / 86400);
        passed_over.push_back(fmt::format("{} too old ({} days)", root_hex(root), (now - at) / 86400));
        continue;
      }
      log::info(kLogTarget, "Bootstrapped from checkpoint {} at slot {}", root_hex(root),
                bootstrap->header.beacon.slot);
      co_return std::move(*store);
    }

    CO_TRY(Root root, co_await endpoint_finalized_root());
    log::warn(kLogTarget,
              "No trusted checkpoint can be used (too old or no longer served): {}; bootstrapping from the finalized "
              "block root {} that the consensus endpoint reports: trust now rests on that endpoint",
              fmt::join(passed_over, ", "), root_hex(root));
    CO_TRY(auto response, co_await get("/eth/v1/beacon/light_client/bootstrap/" + root_hex(root)));
    if (!text::is_success_status(response.status)) {
      co_return fail(fmt::format("consensus endpoint answered HTTP {} for the bootstrap of its finalized root {}",
                                 response.status, root_hex(root)));
    }
    CO_TRY(auto bootstrap, beacon_json::parse_bootstrap(response.body, network_.sync_committee_size));
    CO_TRY(auto store, LightClientStore::initialize(network_, root, bootstrap));
    log::info(kLogTarget, "Bootstrapped from the endpoint's finalized root {} at slot {}", root_hex(root),
              bootstrap.header.beacon.slot);
    co_return std::move(store);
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
  // finality and optimistic steps; the round then reports that failure.
  Task<Status> follow(LightClientStore& store) {
    const Slot slot = network_.slot_at_time(now_unix());
    const std::uint64_t current_period = network_.sync_committee_period_at_slot(slot);
    Status updates_fetched;
    for (int round = 0; round < 64; ++round) {
      const std::uint64_t start = store.finalized_period();
      const bool known = store.is_next_sync_committee_known();
      if (known && start >= current_period) break;
      const std::uint64_t count =
          std::min(current_period > start ? current_period - start + 1 : 1, kMaxUpdatesPerRequest);
      auto updates = co_await fetch_updates(start, count);
      if (!updates) {
        updates_fetched = fail(std::move(updates).error());
        break;
      }
      for (const auto& update : *updates) {
        auto applied = store.process_update(update, slot);
        if (!applied) {
          log::debug(kLogTarget, "Update at slot {} not applied: {:#}", update.attested_header.beacon.slot,
                     applied.error());
        }
      }
      if (store.finalized_period() == start && store.is_next_sync_committee_known() == known) break;
    }

    CO_TRY(auto finality_body, co_await get_ok("/eth/v1/beacon/light_client/finality_update", "the finality update"));
    CO_TRY(auto finality, beacon_json::parse_finality_update(finality_body, network_.sync_committee_size));
    if (auto applied = store.process_finality_update(finality, slot); !applied) {
      log::debug(kLogTarget, "Finality update not applied: {:#}", applied.error());
    }
    CO_TRY(auto optimistic_body,
           co_await get_ok("/eth/v1/beacon/light_client/optimistic_update", "the optimistic update"));
    CO_TRY(auto optimistic, beacon_json::parse_optimistic_update(optimistic_body, network_.sync_committee_size));
    if (auto applied = store.process_optimistic_update(optimistic, slot); !applied) {
      log::debug(kLogTarget, "Optimistic update not applied: {:#}", applied.error());
    }
    if (store.process_force_update(slot)) {
      log::info(kLogTarget, "Forced a finality step to slot {}", store.finalized_header().beacon.slot);
    }
    co_return updates_fetched;
  }

  Task<Result<std::vector<LightClientUpdate>>> fetch_updates(std::uint64_t start, std::uint64_t count) {
    CO_TRY(auto body,
           co_await get_ok(fmt::format("/eth/v1/beacon/light_client/updates?start_period={}&count={}", start, count),
                           "light-client updates"));
    co_return beacon_json::parse_updates(body, network_.sync_committee_size);
  }

  void publish(const LightClientStore& store) {
    bool newly_synced = false;
    const Slot slot = network_.slot_at_time(now_unix());
    {
      std::lock_guard lock(mutex_);
      heads_ = VerifiedHeads{store.optimistic_header().execution, store.finalized_header().execution};
      head_slot_ = store.optimistic_header().beacon.slot;
      if (!synced_ && head_slot_ + kSyncedWithinSlots >= slot) newly_synced = synced_ = true;
    }
    if (newly_synced) {
      log::info(kLogTarget, "Light client synced: head at slot {}, execution block {}",
                store.optimistic_header().beacon.slot, store.optimistic_header().execution.block_number);
      state_changed_.notify_waiters();
    }
  }

  // Keeps a finalized root as the newest stored checkpoint.
  Task<void> remember(const Root& root) {
    if (!stored_.empty() && stored_.front() == root) co_return;
    std::vector<Root> next = stored_;
    next.erase(std::remove(next.begin(), next.end(), root), next.end());
    next.insert(next.begin(), root);
    if (next.size() > kMaxStoredCheckpoints) next.resize(kMaxStoredCheckpoints);
    auto written = co_await boost::asio::co_spawn(rt::detail::blocking_pool().get_executor(),
                                                  write_store(store_file_, serialize_checkpoints(next)),
                                                  boost::asio::use_awaitable);
    if (!written) {
      log::warn(kLogTarget, "Failed to store checkpoint {}: {:#}", root_hex(root), written.error());
      co_return;
    }
    stored_ = std::move(next);
    log::info(kLogTarget, "saved checkpoint to DB: {}", root_hex(root));
  }

  std::uint64_t until_next_slot() const {
    const std::uint64_t now = now_unix();
    const std::uint64_t next = network_.time_at_slot(network_.slot_at_time(now) + 1) + 4;
    const std::uint64_t wait = next > now ? next - now : 1;
    return std::clamp<std::uint64_t>(wait, 1, network_.seconds_per_slot + 4);
  }

  Task<void> run() {
    std::uint64_t backoff = 1;
    std::optional<LightClientStore> store;
    while (!stop_) {
      auto made = co_await bootstrap();
      if (made) {
        store.emplace(std::move(*made));
        break;
      }
      if (stop_) break;
      log::warn(kLogTarget, "Light client bootstrap failed: {:#}; retrying in {}s", made.error(), backoff);
      co_await pause(backoff);
      backoff = std::min(backoff * 2, kMaxBackoffSeconds);
    }
    if (!store) co_return;
    co_await remember(store->finalized_block_root());
    publish(*store);
    backoff = 1;
    while (!stop_) {
      auto stepped = co_await follow(*store);
      co_await remember(store->finalized_block_root());
      publish(*store);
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
      finished_ = true;
    }
    state_changed_.notify_waiters();
  }

  Options options_;
  NetworkConfig network_;
  Root trusted_;
  std::filesystem::path store_file_;
  std::vector<Root> stored_;  // newest first; touched by the sync task only
  std::shared_ptr<http::Client> http_;
  std::string consensus_base_;
  std::optional<std::uint64_t> chain_id_;

  mutable std::mutex mutex_;
  std::optional<VerifiedHeads> heads_;
  Slot head_slot_ = 0;
  bool synced_ = false;
  bool finished_ = false;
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
  TRY(Root trusted, with_context(parse_root(options.checkpoint.value_or(std::string(kBuiltInCheckpoint))),
                                 "invalid trusted checkpoint"));
  const auto dir = options.data_dir / kStoreDirName;
  TRY_VOID(
      with_context(fs::create_dir_all(dir), fmt::format("Failed to create the light client store {}", dir.string())));
  const auto file = dir / kStoreFileName;
  auto stored = load_stored_checkpoints(file);
  http::ClientOptions http_options;
  http_options.timeout = kRequestTimeout;
  auto http = std::make_shared<http::Client>(executor, http_options);
  auto client = std::make_shared<ClientImpl>(std::move(options), std::move(network), trusted, file, std::move(stored),
                                             std::move(http));
  client->start(std::move(executor));
  return std::shared_ptr<Client>(std::move(client));
}

std::optional<ServedClient> served_client(const std::shared_ptr<Client>& client) {
  auto impl = std::dynamic_pointer_cast<ClientImpl>(client);
  if (!impl) return std::nullopt;
  auto http = impl->http();
  std::string url = impl->execution_url();
  return ServedClient{std::move(impl), std::move(http), std::move(url)};
}

}  // namespace tarvion::light_client
