#pragma once
// An EIP-3668 (CCIP-read) gateway as a test peer: a loopback HTTP server on its own
// runtime whose answers a test scripts per request, with a record of every request,
// and the signing the real off-chain resolver checks (SignatureVerifier of
// @ensdomains/offchain-resolver-contracts).

#include "eth/bytes.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::test {

struct GatewayHit {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::string content_type;
};

struct GatewayReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  /// Hold the request this long before answering (a gateway that never answers).
  std::chrono::milliseconds delay{0};
};

class CcipGateway {
 public:
  using Handler = std::function<GatewayReply(const GatewayHit&)>;

  /// Starts listening on 127.0.0.1 at a free port. Throws std::runtime_error.
  explicit CcipGateway(Handler handler);
  ~CcipGateway();
  CcipGateway(const CcipGateway&) = delete;
  CcipGateway& operator=(const CcipGateway&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT" followed by `path_and_template`.
  std::string url(std::string_view path_and_template) const;
  std::vector<GatewayHit> hits() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// The response the real off-chain resolver's resolveWithProof accepts: the ABI
/// encoding of (bytes result, uint64 expires, bytes signature), signed with `key` over
/// keccak256(0x1900 ‖ resolver ‖ expires ‖ keccak256(request) ‖ keccak256(result)).
eth::Bytes sign_offchain_answer(const eth::Address& resolver, eth::ByteView request, eth::ByteView result,
                                std::uint64_t expires, const eth::Hash32& key);

/// The eth address of a secp256k1 private key.
eth::Address address_of_key(const eth::Hash32& key);

}  // namespace tarvion::test
