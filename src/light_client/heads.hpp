#pragma once
// The execution heads the light client has verified, as its JSON-RPC server reads them:
// the client keeps them, the server answers from them.

#include "light_client/containers.hpp"
#include "platform/report.hpp"

#include <cstdint>
#include <optional>

namespace tarvion::light_client {

/// The execution blocks the light client has verified.
struct VerifiedHeads {
  ExecutionPayloadHeader head;       ///< of the optimistic (latest) header
  ExecutionPayloadHeader finalized;  ///< of the finalized header
};

/// Where the server gets its trusted heads from; called concurrently.
class HeadSource {
 public:
  virtual ~HeadSource() = default;
  /// The verified heads, or an error when the head lags the clock ("out of sync: N
  /// seconds behind") or nothing has been verified yet.
  virtual Result<VerifiedHeads> verified_heads() const = 0;
  /// The execution chain id of the network followed, when it is known.
  virtual std::optional<std::uint64_t> chain_id() const = 0;
};

}  // namespace tarvion::light_client
