/*
 * Turns configured URLs into a list of beacon nodes, asks them for their finalized checkpoint and
 * boils the answers down to one block root. CheckpointAsker::agree sends a round through ask_all,
 * which starts one detached ask per source and waits for the last to end; it repeats the round for
 * sources that lag and hands the merged answers to decide_agreement. A failed request stays in its
 * slot as an error, so it counts as asked but never as a vote. The requests and the waiter share
 * one round's answers under a mutex, in a block that can outlive the asker.
 */
#include "light_client/checkpoint_sources.hpp"

#include "eth/bytes.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/net_address.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace tarvion::light_client {

namespace {

constexpr std::string_view kCheckpointSourcesLog = "tarvion::light_client";
constexpr std::string_view kFinalityPath = "/eth/v1/beacon/states/head/finality_checkpoints";

std::string strip_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The same source under another spelling: scheme and host in lower case, no trailing '/'.
std::string source_key(const std::string& url) {
  auto parsed = url::parse(url);
  // Text that does not parse is folded to lower case as a whole, path included, so here paths that
  // differ only in case count as one source.
  if (!parsed) return text::ascii_lower(strip_slashes(url));
  return strip_slashes(parsed->href());
}

// A provider is named by its URL without user part or query; an endpoint of the user's
// own by its scheme, host and port (its path may hold a key).
std::string source_name(const std::string& url, bool provider) {
  const std::string origin = http::redact_url(url);
  if (!provider) return origin;
  auto parsed = url::parse(url);
  if (!parsed || parsed->path == "/" || parsed->path.empty()) return origin;
  // The path keeps two providers on one host apart in messages: a path of /eth/ adds /eth to the
  // name.
  return origin + strip_slashes(std::string(parsed->path));
}

std::string root_hex(const Root& root) { return eth::to_hex_data(root); }

}  // namespace

std::string Agreement::describe() const {
  // front() needs a non-empty list; decide_agreement ensures it, since a root enters its map only
  // together with a source's name.
  if (trusted_alone) return fmt::format("the trusted source {} alone", sources.front());
  return fmt::format("agreement of {} of {} sources ({}) on epoch {}", sources.size(), asked, fmt::join(sources, ", "),
                     checkpoint.epoch);
}

Result<Agreement> decide_agreement(const std::vector<SourceAnswer>& answers, std::size_t min_agreeing) {
  // epoch -> root -> sources naming it
  std::map<Epoch, std::map<Root, std::vector<std::string>>> named;
  // Counts the answers for an epoch whatever root they name, so a split vote still selects its
  // epoch and is then reported as a disagreement.
  std::map<Epoch, std::size_t> per_epoch;
  std::size_t answered = 0;
  for (const auto& a : answers) {
    if (!a.checkpoint) continue;
    ++answered;
    named[a.checkpoint->epoch][a.checkpoint->root].push_back(a.source);
    ++per_epoch[a.checkpoint->epoch];
  }
  std::optional<Epoch> epoch;
  // Goes from the newest epoch down. With a minimum of 3 and answers for epochs 11, 10, 10 and 10,
  // epoch 11 has one vote and is passed over, and 10 is taken.
  for (auto it = per_epoch.rbegin(); it != per_epoch.rend(); ++it) {
    if (it->second >= min_agreeing) {
      epoch = it->first;
      break;
    }
  }
  if (!epoch) {
    std::string why;
    // Enough sources answered but they are spread over epochs, as with 10, 10 and 11 for a minimum
    // of 3; the message then says so.
    if (answered >= min_agreeing) {
      why = fmt::format(", and no {} of them name the same epoch", min_agreeing);
    }
    return fail(fmt::format("no trusted checkpoint: {} of {} sources answered{}", answered, answers.size(), why));
  }
  const auto& roots = named[*epoch];
  // One dissenting root is enough to refuse: three votes for one root and one for another fail,
  // and no older epoch is tried instead.
  if (roots.size() > 1) {
    std::vector<std::string> parts;
    for (const auto& [root, sources] : roots) {
      parts.push_back(fmt::format("{} ({})", root_hex(root), fmt::join(sources, ", ")));
    }
    return fail(
        fmt::format("sources disagree on the finalized checkpoint of epoch {}: {}", *epoch, fmt::join(parts, "; ")));
  }
  Agreement out;
  out.checkpoint = FinalizedCheckpoint{*epoch, roots.begin()->first};
  out.sources = roots.begin()->second;
  // Counts failed answers too, so the description shows how many sources stayed out.
  out.asked = answers.size();
  return out;
}

Result<FinalizedCheckpoint> parse_finality_checkpoints(std::string_view body) {
  auto read = json_record::parse_tree(body);
  if (!read) return fail("the reply is not JSON");
  const nlohmann::json& reply = *read;
  const nlohmann::json* finalized = nullptr;
  // Each level is checked before it is indexed: on a const JSON object, operator[] with a missing
  // key is undefined, and get<std::string>() throws on another type.
  if (reply.is_object() && reply.contains("data") && reply["data"].is_object() && reply["data"].contains("finalized") &&
      reply["data"]["finalized"].is_object()) {
    finalized = &reply["data"]["finalized"];
  }
  if (!finalized || !finalized->contains("epoch") || !(*finalized)["epoch"].is_string() ||
      !finalized->contains("root") || !(*finalized)["root"].is_string()) {
    return fail("the reply names no finalized epoch and root");
  }
  const auto epoch = text::parse_u64((*finalized)["epoch"].get<std::string>());
  if (!epoch) return fail("the finalized epoch is not a decimal number");
  auto root = eth::decode_hex_fixed<32>((*finalized)["root"].get<std::string>());
  if (!root) return fail("the finalized root is not 32 bytes of hex");
  // Refused here so that sources without finality cannot agree with each other on a zero root.
  if (*root == Root{}) return fail("the source has no finalized checkpoint yet");
  return FinalizedCheckpoint{*epoch, *root};
}

std::vector<CheckpointSource> checkpoint_sources(const std::vector<std::string>& endpoints,
                                                 const std::vector<std::string>& providers,
                                                 const std::string& trusted) {
  std::vector<CheckpointSource> out;
  std::vector<std::string> keys;
  const auto add = [&](const std::string& url, bool provider) {
    const std::string key = source_key(url);
    // The first spelling wins and a repeat gets no second vote. Endpoints are added before
    // providers, so a URL in both lists stays an endpoint.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(key);
    out.push_back(CheckpointSource{source_name(url, provider), strip_slashes(url), provider});
  };
  if (!trusted.empty()) {
    // Added as an endpoint, so it may be plain http and is asked through the client without the
    // provider address check.
    add(trusted, false);
    return out;
  }
  for (const auto& url : endpoints) {
    if (url.starts_with("http://") || url.starts_with("https://")) add(url, false);
  }
  for (const auto& url : providers) {
    if (!url.starts_with("https://")) {
      log::warn(kCheckpointSourcesLog, "Checkpoint provider {} is left out: only https URLs are asked",
                http::redact_url(url));
      continue;
    }
    add(url, true);
  }
  // Endpoints on one host are told apart by their place in the list.
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Three sources named X become X, X #2 and X #3 in the first pass; the renamed ones no longer
    // match each other, so later passes leave them alone.
    std::size_t same = 1;
    for (std::size_t j = i + 1; j < out.size(); ++j) {
      if (out[j].name == out[i].name) out[j].name += fmt::format(" #{}", ++same);
    }
  }
  return out;
}

CheckpointAsker::CheckpointAsker(rt::Executor executor, std::vector<CheckpointSource> sources,
                                 CheckpointSourcePolicy policy, std::function<Epoch()> current_epoch,
                                 std::chrono::milliseconds reask_delay, std::size_t min_agreeing)
    : sources_(std::move(sources)),
      policy_(policy),
      current_epoch_(std::move(current_epoch)),
      reask_delay_(reask_delay),
      min_agreeing_(min_agreeing) {
  http::ClientOptions options;
  options.timeout = policy.timeout;
  options.max_body_bytes = policy.max_body_bytes;
  options.max_redirects = policy.max_redirects;
  endpoint_http_ = std::make_shared<http::Client>(executor, options);
  // Set only after the endpoint client has been made from the same options, so the address check
  // binds the providers alone.
  if (!policy.allow_local_providers) options.allow_destination = &net::is_globally_reachable;
  provider_http_ = std::make_shared<http::Client>(executor, options);
}

// Static, with its parameters taken by value: they live in the coroutine's own frame, so a request
// still under way does not touch a destroyed asker.
Task<Result<FinalizedCheckpoint>> CheckpointAsker::ask(CheckpointSource source, std::shared_ptr<http::Client> client,
                                                       std::size_t max_body_bytes,
                                                       std::function<Epoch()> current_epoch) {
  http::Request request;
  request.url = source.base_url + std::string(kFinalityPath);
  request.headers = {{"Accept", "application/json"}};
  request.max_body_bytes = max_body_bytes;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(response.error().message());
  if (!text::is_success_status(response->status)) co_return fail(fmt::format("HTTP {}", response->status));
  CO_TRY(auto checkpoint, parse_finality_checkpoints(response->body));
  // The clock is read after the reply has come, so an epoch that began while waiting is not held
  // against the source. The current epoch itself passes.
  const Epoch now = current_epoch();
  if (checkpoint.epoch > now) {
    co_return fail(fmt::format("epoch {} lies ahead of the clock (epoch {})", checkpoint.epoch, now));
  }
  co_return checkpoint;
}

// `which` is held by reference across suspensions, so the caller must keep it alive until this
// ends; agree keeps both of its lists in its own frame. Answers come back in the order of `which`.
Task<std::vector<SourceAnswer>> CheckpointAsker::ask_all(const std::vector<std::size_t>& which) const {
  struct Round {
    std::mutex mutex;
    std::vector<SourceAnswer> answers;
    std::size_t left = 0;
    rt::Notify done;
  };
  auto round = std::make_shared<Round>();
  for (std::size_t i : which) round->answers.push_back(SourceAnswer{sources_[i].name, fail("not asked")});
  // Set in full before the first request starts, since one that ended early would otherwise count
  // down from too low a number.
  round->left = which.size();
  const auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t k = 0; k < which.size(); ++k) {
    // Each request holds what it needs: a round given up on (shutdown) may end after
    // the asker is gone.
    const CheckpointSource& source = sources_[which[k]];
    rt::spawn_detached(
        executor,
        [](Task<Result<FinalizedCheckpoint>> asked, std::shared_ptr<Round> r, std::size_t slot) -> Task<void> {
          auto answer = co_await std::move(asked);
          {
            std::lock_guard lock(r->mutex);
            r->answers[slot].checkpoint = std::move(answer);
            --r->left;
          }
          r->done.notify_waiters();
        }(ask(source, source.provider ? provider_http_ : endpoint_http_, policy_.max_body_bytes, current_epoch_), round,
                                                                                                k));
  }
  while (true) {
    // Taken before the count is checked: a request that ends between the check and the wait has
    // moved the epoch on, so the wait returns at once instead of missing it.
    const auto seen = round->done.epoch();
    {
      std::lock_guard lock(round->mutex);
      if (round->left == 0) break;
    }
    co_await round->done.wait_past(seen);
  }
  // With none left, no request writes to the answers any more, so they can be moved out without
  // the lock.
  co_return std::move(round->answers);
}

Task<Result<Agreement>> CheckpointAsker::agree() const {
  std::vector<std::size_t> all(sources_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto answers = co_await ask_all(all);
  Epoch newest = 0;
  for (const auto& a : answers) {
    if (a.checkpoint) newest = std::max(newest, a.checkpoint->epoch);
  }
  std::vector<std::size_t> behind;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Sources may be asked just as an epoch becomes final. If two name epoch 100 and one names 99,
    // only the third is asked again.
    if (answers[i].checkpoint && answers[i].checkpoint->epoch < newest) behind.push_back(i);
  }
  if (!behind.empty()) {
    co_await rt::sleep_for(reask_delay_);
    auto again = co_await ask_all(behind);
    for (std::size_t k = 0; k < behind.size(); ++k) {
      // A second try that fails leaves the first answer standing, so the source keeps its vote for
      // the older epoch.
      if (again[k].checkpoint) answers[behind[k]] = std::move(again[k]);
    }
  }
  for (const auto& a : answers) {
    if (a.checkpoint) {
      log::info(kCheckpointSourcesLog, "Checkpoint source {}: epoch {}, root {}", a.source, a.checkpoint->epoch,
                root_hex(a.checkpoint->root));
    } else {
      log::info(kCheckpointSourcesLog, "Checkpoint source {}: no answer ({})", a.source,
                a.checkpoint.error().message());
    }
  }
  auto decided = decide_agreement(answers, min_agreeing_);
  // A minimum of 1 is used only for a source trusted alone, so it serves as the mark for that
  // case.
  if (decided) decided->trusted_alone = min_agreeing_ == 1;
  if (decided) {
    for (const auto& a : answers) {
      // Compares epoch and root, so a source that still lags after the second round is warned
      // about as well.
      if (a.checkpoint && !(*a.checkpoint == decided->checkpoint)) {
        log::warn(kCheckpointSourcesLog,
                  "Checkpoint source {} names root {} for epoch {}, not the agreed checkpoint; not counted", a.source,
                  root_hex(a.checkpoint->root), a.checkpoint->epoch);
      }
    }
  }
  co_return decided;
}

}  // namespace tarvion::light_client
