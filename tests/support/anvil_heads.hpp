#pragma once
// The light client's trusted heads taken from anvil: a HeadSource that trusts whatever
// block it is given (anvil's latest, read straight from anvil), so the light client's
// JSON-RPC server runs its shipped, verified path against a dev chain that has no
// consensus layer. Safe from any thread.

#include "light_client/execution_proof.hpp"
#include "light_client/rpc_server.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>

namespace tarvion::test {

class AnvilHeads final : public light_client::HeadSource {
 public:
  /// Trusts an eth_getBlockByNumber result as both the head and the finalized block;
  /// throws std::runtime_error when its header fields cannot be read.
  void trust(const nlohmann::json& block) {
    auto header = light_client::execution_header_from_block(block);
    if (!header) throw std::runtime_error("unusable anvil block: " + header.error().alternate());
    std::lock_guard lock(mutex_);
    heads_ = light_client::VerifiedHeads{*header, *header};
  }
  Result<light_client::VerifiedHeads> verified_heads() const override {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::optional<std::uint64_t> chain_id() const override { return 31337; }

 private:
  mutable std::mutex mutex_;
  light_client::VerifiedHeads heads_;
};

}  // namespace tarvion::test
