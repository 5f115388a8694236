#pragma once
// eth_call and eth_estimateGas run here, by our interpreter, over state proven against a
// verified execution header: every account, slot and code the run reads comes from an
// eth_getProof answer checked against the header's state root (code against the proven
// code hash), and older block hashes from headers checked back along the parent links.
// eth_createAccessList and eth_call of the execution endpoint only say which keys to
// fetch next; their answers are never used.

#include "light_client/containers.hpp"
#include "platform/task.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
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
};

template <class T>
using CallResult = tl::expected<T, CallFailure>;

/// Shared by the server's sessions (any thread): the proven-state cache is guarded
/// by a mutex and kept for the two blocks asked about last.
class VerifiedExecutor {
 public:
  VerifiedExecutor(std::shared_ptr<const http::Client> client, std::string execution_url);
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

/// The gas a call gets when it names none (the cap execution clients put on calls).
inline constexpr std::uint64_t kDefaultCallGas = 50'000'000;

}  // namespace tarvion::light_client
