#pragma once
// eth_call and eth_estimateGas run here, by our interpreter, over state proven against a
// verified execution header: every account, slot and code the run reads comes from an
// eth_getProof answer checked against the header's state root (code against the proven
// code hash), and older block hashes from headers checked back along the parent links.
// eth_createAccessList and eth_call of the execution endpoint only say which keys to
// fetch next; their answers are never used. The interpreter runs on threads of its own
// (one per core), never on the caller's: the caller waits suspended while a run goes on,
// and the proofs are fetched on its executor in between.

#include "eth/json_rpc.hpp"
#include "light_client/containers.hpp"
#include "platform/task.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::http {
class Client;
}

namespace tarvion::light_client {

/// A JSON-RPC error object of a failed call.
struct CallFailure {
  std::int64_t code = -32000;
  std::string message;
  std::optional<std::string> data;  // hex, for reverts
  /// The failure's kind, written as the error's data instead (the call's time budget
  /// spent, an upstream that cannot be reached).
  std::optional<eth::ChainReadFailureDetail> kind;
};

template <class T>
using CallResult = tl::expected<T, CallFailure>;

/// The gas a call gets when it names none (the cap execution clients put on calls).
inline constexpr std::uint64_t kDefaultCallGas = 50'000'000;

/// The calls a program is likely to make next after `call` answered `output` (the
/// upstream's unproven answer): a lookup's next step on the contract that answer names.
/// The executor asks the upstream for their access lists with the call's next fetch and
/// proves what those name before the call returns, so the next calls find their state
/// proven. A hint only: nothing is served from it, and a wrong one costs an exchange.
using CallLookahead = std::function<std::vector<nlohmann::ordered_json>(const nlohmann::ordered_json& call,
                                                                        std::span<const std::uint8_t> output)>;

/// The bounds of each call an executor runs, and its lookahead.
struct CallLimits {
  /// The most gas a call runs with (at most 2^63-1): a larger gas is lowered to it, and a
  /// call that names none gets it.
  std::uint64_t gas_cap = kDefaultCallGas;
  /// Wall-clock time of one call from its start: the wait for an interpreter thread, the
  /// proof fetches and every run (an estimate's whole search) included. Past it the call
  /// fails with -32000 "execution timed out after {budget}".
  std::chrono::milliseconds budget = std::chrono::seconds(5);
  /// The likely next calls after a call (none when empty).
  CallLookahead lookahead;
  /// Wall-clock time of one batch's entries together, from the batch's start: an entry
  /// that would start past it fails with -32000 "batch timed out after {batch_budget}",
  /// and a call in it gets what is left at most (then failing with that text, too).
  std::chrono::milliseconds batch_budget = std::chrono::seconds(10);
};

/// Who asks for a call. The daemon's own lookups (name resolution, the site proxy, the
/// web3 gateway) carry kOwnCallHeader with own_call_token() to the local server; every
/// other caller there (a local program, a web page through /rpc) is from outside.
enum class Caller { own, outside };

/// The header that marks the daemon's own requests to the local server.
inline constexpr std::string_view kOwnCallHeader = "x-tarvion-own-call";
/// The value of kOwnCallHeader: random, made once per process, kept in memory only.
const std::string& own_call_token();

/// What a call runs within besides its own limits.
struct CallContext {
  Caller caller = Caller::outside;
  /// The end of the batch the call is an entry of, and the batch's whole budget (for the
  /// message of a call it ends).
  std::optional<std::chrono::steady_clock::time_point> batch_deadline;
  std::chrono::milliseconds batch_budget{0};
};

/// A budget as the timeout messages say it: "10 s", or "250 ms" when not whole seconds.
std::string duration_text(std::chrono::milliseconds length);

/// The interpreter's threads, shared by every executor of the process: one per core.
unsigned call_slots();
/// How many of them calls from outside may hold at once, running or waiting for one:
/// half, at least one. The rest are always there for the daemon's own calls. (A
/// connection sends one request at a time and a batch's entries run one after another,
/// so one connection holds one of them at most.)
unsigned outside_call_slots();
/// How many of them run a call right now.
std::size_t calls_running();

/// Shared by the server's sessions (any thread): the proven-state cache is guarded
/// by a mutex and kept for the two blocks asked about last.
class VerifiedExecutor {
 public:
  VerifiedExecutor(std::shared_ptr<const http::Client> client, std::string execution_url, CallLimits limits = {});
  ~VerifiedExecutor();

  /// The return data of the call object `call` at the verified block `header`, as hex.
  /// A caller that is cancelled (its peer gone) ends the call: a run waiting for an
  /// interpreter thread is dropped, a run going on stops at its next check.
  Task<CallResult<nlohmann::ordered_json>> call(const ExecutionPayloadHeader& header, nlohmann::ordered_json call,
                                                std::uint64_t chain_id, CallContext context = {}) const;
  /// The gas the call needs (the binary search execution clients use), as a quantity.
  Task<CallResult<nlohmann::ordered_json>> estimate_gas(const ExecutionPayloadHeader& header,
                                                        nlohmann::ordered_json call, std::uint64_t chain_id,
                                                        CallContext context = {}) const;

  const CallLimits& limits() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvion::light_client
