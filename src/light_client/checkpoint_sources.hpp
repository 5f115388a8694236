#pragma once
// The finalized checkpoint by agreement: when the light client has nothing trusted to
// start from, it asks several independent sources (the user's consensus endpoints and
// public checkpoint-sync providers) for the finalized checkpoint
// (`/eth/v1/beacon/states/head/finality_checkpoints`) and takes a block root only when
// at least three distinct sources name it for the same epoch and no source that
// answered names another root for that epoch. No single source can choose it.

#include "light_client/containers.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvion::http {
class Client;
}

namespace tarvion::light_client {

/// Sources that must name the same root for the same epoch.
inline constexpr std::size_t kMinAgreeingSources = 3;

struct FinalizedCheckpoint {
  Epoch epoch = 0;
  Root root{};
  bool operator==(const FinalizedCheckpoint&) const = default;
};

/// One source's answer: the checkpoint it names, or why it gave none.
struct SourceAnswer {
  std::string source;
  Result<FinalizedCheckpoint> checkpoint;
};

/// An accepted checkpoint and who named it.
struct Agreement {
  FinalizedCheckpoint checkpoint;
  std::vector<std::string> sources;  ///< those that named it
  std::size_t asked = 0;
  bool trusted_alone = false;  ///< a source the configuration trusts on its word
  /// "agreement of 3 of 6 sources (a, b, c) on epoch N"; "the trusted source X alone".
  std::string describe() const;
};

/// The rule, on one round's answers: the epoch is the highest that at least
/// `min_agreeing` answers name; every answer for it must name the same root. Errors:
/// "no trusted checkpoint: K of N sources answered" (with why when K is enough) and
/// "sources disagree on the finalized checkpoint of epoch E: ROOT (a, b); ROOT (c)".
Result<Agreement> decide_agreement(const std::vector<SourceAnswer>& answers,
                                   std::size_t min_agreeing = kMinAgreeingSources);

/// Reads a finality_checkpoints reply: data.finalized's epoch and root.
Result<FinalizedCheckpoint> parse_finality_checkpoints(std::string_view body);

/// Limits of the requests to the sources. The shipped policy lets the providers reach
/// globally reachable addresses only (checked on every address connected, redirects
/// included); the user's own endpoints may be local.
struct CheckpointSourcePolicy {
  /// Admit loopback, private and link-local provider addresses (tests only).
  bool allow_local_providers = false;
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_body_bytes = 64 * 1024;
  unsigned max_redirects = 3;
};

/// A source to ask: its name in logs and messages, and its beacon-API base URL.
struct CheckpointSource {
  std::string name;
  std::string base_url;
  bool provider = false;  ///< a checkpoint-sync provider (public addresses only)
};

/// The sources of one light client: its consensus endpoints (any http(s) URL) and the
/// providers (https only; others are left out with a warning), without repeats. With a
/// `trusted` source the list is that source alone.
std::vector<CheckpointSource> checkpoint_sources(const std::vector<std::string>& endpoints,
                                                 const std::vector<std::string>& providers, const std::string& trusted);

/// Asks the sources; one client each for the providers and the endpoints.
class CheckpointAsker {
 public:
  /// `min_agreeing` is kMinAgreeingSources, or 1 for a source the user trusts alone.
  CheckpointAsker(rt::Executor executor, std::vector<CheckpointSource> sources, CheckpointSourcePolicy policy,
                  std::function<Epoch()> current_epoch, std::chrono::milliseconds reask_delay,
                  std::size_t min_agreeing = kMinAgreeingSources);

  const std::vector<CheckpointSource>& sources() const { return sources_; }

  /// One round: every source at once; sources behind the newest epoch named are asked
  /// once more after the re-ask delay; an epoch ahead of the clock is refused. Each
  /// answer is logged; then the rule decides.
  Task<Result<Agreement>> agree() const;

 private:
  static Task<Result<FinalizedCheckpoint>> ask(CheckpointSource source, std::shared_ptr<http::Client> client,
                                               std::size_t max_body_bytes, std::function<Epoch()> current_epoch);
  Task<std::vector<SourceAnswer>> ask_all(const std::vector<std::size_t>& which) const;

  std::vector<CheckpointSource> sources_;
  std::shared_ptr<http::Client> provider_http_;
  std::shared_ptr<http::Client> endpoint_http_;
  CheckpointSourcePolicy policy_;
  std::function<Epoch()> current_epoch_;
  std::chrono::milliseconds reask_delay_;
  std::size_t min_agreeing_;
};

}  // namespace tarvion::light_client
