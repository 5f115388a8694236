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
#include <memory>
#include <optional>
#include <string>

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

/// The bounds of each call an executor runs.
struct CallLimits {
  /// The most gas a call runs with (at most 2^63-1): a larger gas is lowered to it, and a
  /// call that names none gets it.
  std::uint64_t gas_cap = kDefaultCallGas;
  /// Wall-clock time of one call from its start: the wait for an interpreter thread, the
  /// proof fetches and every run (an estimate's whole search) included. Past it the call
  /// fails with -32000 "execution timed out after {budget}".
  std::chrono::milliseconds budget = std::chrono::seconds(5);
};

/// The interpreter's threads, shared by every executor of the process: one per core.
unsigned call_slots();
/// How many of them run a call right now.
std::size_t calls_running();

/// Shared by the server's sessions (any thread): the proven-state cache is guarded
/// by a mutex and kept for the two blocks asked about last.
class VerifiedExecutor {
 public:
  VerifiedExecutor(std::shared_ptr<const http::Client> client, std::string execution_url, CallLimits limits = {});
  ~VerifiedExecutor();

  /// The return data of the call object `call` at the verified block `header`, as hex.
  Task<CallResult<nlohmann::ordered_json>> call(const ExecutionPayloadHeader& header, nlohmann::ordered_json call,
                                                std::uint64_t chain_id) const;
  /// The gas the call needs (the binary search execution clients use), as a quantity.
  Task<CallResult<nlohmann::ordered_json>> estimate_gas(const ExecutionPayloadHeader& header,
                                                        nlohmann::ordered_json call, std::uint64_t chain_id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvion::light_client
