/*
 * Runs a scripted HTTP peer on loopback and produces signed answers for an off-chain resolver.
 * Each request is copied into a GatewayHit, recorded, and handed to the test's handler, whose
 * reply is sent back after an optional delay. The server coroutine and the test's thread share one
 * State, where a mutex guards the recorded hits. Signing is independent of the server: it hashes
 * the request and result into a digest, signs that, and ABI-encodes the answer, while
 * address_of_key gives the address a verifier should recover.
 */
#include "support/ccip_gateway.hpp"

#include "crypto/keccak.hpp"
#include "eth/abi.hpp"
#include "platform/runtime.hpp"
#include "platform/server.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <stdexcept>

namespace tarvion::test {

// Members are destroyed in reverse order, so the listener goes before the runtime whose executor
// it was bound with.
struct CcipGateway::State {
  Handler handler;
  rt::Runtime runtime{2};
  std::shared_ptr<web::Listener> listener;
  mutable std::mutex mutex;
  std::vector<GatewayHit> hits;
};

CcipGateway::CcipGateway(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  // The handlers hold a plain pointer, which stays valid because the destructor joins the runtime
  // before state_ is released.
  State* state = state_.get();
  web::Service service = [state](const web::RequestHeader&) {
    web::Endpoint endpoint;
    endpoint.handle = [state](web::Request request) -> Task<web::Response> {
      GatewayHit hit{std::string(request.method_string()), std::string(request.target()), request.body(),
                     std::string(request[boost::beast::http::field::content_type])};
      {
        // The lock ends before the handler runs, so a handler may call hits() without deadlock and
        // no lock is held across the co_await. The hit is recorded first, so it shows up even
        // while a delayed reply is pending.
        std::lock_guard lock(state->mutex);
        state->hits.push_back(hit);
      }
      GatewayReply reply = state->handler(hit);
      if (reply.delay.count() > 0) co_await rt::sleep_for(reply.delay);
      web::Response response = web::make_response(static_cast<boost::beast::http::status>(reply.status), reply.body);
      response.set(boost::beast::http::field::content_type, reply.content_type);
      co_return response;
    };
    return endpoint;
  };
  // Port 0 lets the system pick a free port; binding here rather than in the coroutine makes
  // port() usable once the constructor returns.
  auto listener = web::Listener::bind(state_->runtime.executor(),
                                      web::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), service);
  if (!listener) throw std::runtime_error("gateway bind failed: " + listener.error().message());
  state_->listener = *listener;
  state_->runtime.start();
  boost::asio::co_spawn(
      state_->runtime.executor(), [l = state_->listener]() -> Task<void> { (void)co_await l->serve(); },
      boost::asio::detached);
}

// Stop accepting, stop the runtime, then wait for its threads; only after the join can no handler
// touch the state.
CcipGateway::~CcipGateway() {
  (void)state_->listener->stop();
  state_->runtime.stop();
  state_->runtime.join();
}

std::uint16_t CcipGateway::port() const { return state_->listener->port(); }

std::string CcipGateway::url(std::string_view path_and_template) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path_and_template);
}

std::vector<GatewayHit> CcipGateway::hits() const {
  std::lock_guard lock(state_->mutex);
  return state_->hits;
}

namespace {

secp256k1_context* signing_context() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

}  // namespace

eth::Bytes sign_offchain_answer(const eth::Address& resolver, eth::ByteView request, eth::ByteView result,
                                std::uint64_t expires, const eth::Hash32& key) {
  // The signed message is 2 + 20 + 8 + 32 + 32 = 94 bytes, packed without ABI padding.
  eth::Bytes message = {0x19, 0x00};
  message.insert(message.end(), resolver.begin(), resolver.end());
  // Big-endian, highest byte first: expires 0x0102 gives six zero bytes, then 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(expires >> shift));
  const eth::Hash32 request_hash = crypto::keccak256(request);
  const eth::Hash32 result_hash = crypto::keccak256(result);
  message.insert(message.end(), request_hash.begin(), request_hash.end());
  message.insert(message.end(), result_hash.begin(), result_hash.end());
  const eth::Hash32 digest = crypto::keccak256(message);

  secp256k1_ecdsa_recoverable_signature signature;
  if (secp256k1_ecdsa_sign_recoverable(signing_context(), &signature, digest.data(), key.data(), nullptr, nullptr) !=
      1) {
    throw std::runtime_error("signing failed");
  }
  eth::Bytes rsv(65);
  int recovery_id = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(signing_context(), rsv.data(), &recovery_id, &signature);
  // The compact form fills bytes 0 to 63 with r and s; the last byte is v, so recovery id 0
  // becomes 27 and 1 becomes 28.
  rsv[64] = static_cast<std::uint8_t>(27 + recovery_id);

  namespace abi = eth::abi;
  const std::vector<abi::Type> types = {abi::Type::bytes(), abi::Type::uint(64), abi::Type::bytes()};
  const std::vector<abi::Value> values = {abi::Value(eth::Bytes(result.begin(), result.end())), abi::Value(expires),
                                          abi::Value(std::move(rsv))};
  return *abi::encode_params(types, values);
}

eth::Address address_of_key(const eth::Hash32& key) {
  secp256k1_pubkey pubkey;
  if (secp256k1_ec_pubkey_create(signing_context(), &pubkey, key.data()) != 1) throw std::runtime_error("bad key");
  std::uint8_t serialized[65];
  std::size_t length = sizeof serialized;
  secp256k1_ec_pubkey_serialize(signing_context(), serialized, &length, &pubkey, SECP256K1_EC_UNCOMPRESSED);
  // The uncompressed key starts with a format byte that is not hashed; the address is the last 20
  // of the hash's 32 bytes.
  const eth::Hash32 hash = crypto::keccak256(eth::ByteView(serialized + 1, 64));
  eth::Address out{};
  std::copy(hash.begin() + 12, hash.end(), out.begin());
  return out;
}

}  // namespace tarvion::test
