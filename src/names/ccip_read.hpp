#pragma once
// Off-chain lookups (EIP-3668, CCIP-read) for name resolution, and where their
// gateway requests may go.

#include "eth/abi.hpp"
#include "eth/bytes.hpp"
#include "names/lookup_errors.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::eth {
class Provider;
}
namespace tarvion::http {
class Client;
struct ClientOptions;
}  // namespace tarvion::http

namespace tarvion::names {

// ============================================================================
// Off-chain lookups (EIP-3668, CCIP-read): the contract reverts with
// OffchainLookup, a gateway answers, the contract's callback takes the answer.
// ============================================================================

/// The EIP-3668 revert OffchainLookup(address,string[],bytes,bytes4,bytes).
using OffchainLookup = eth::abi::OffchainLookup;

/// One pending gateway request, made from a decoded OffchainLookup.
struct GatewayRequest {
  eth::Address sender{};
  std::vector<std::string> urls;
  eth::Bytes call_data;
  eth::Selector callback_function{};
  eth::Bytes extra_data;

  static GatewayRequest from(const OffchainLookup& lookup);
  /// "0x" and 40 lower-case hex digits.
  std::string sender_text() const;
  /// "0x" and lower-case hex digits ("0x" for no data).
  std::string data_text() const;
};

/// The contract's final return data and whether any gateway exchange took place.
struct OffchainCallResult {
  eth::Bytes data;
  bool used_offchain = false;
};

/// Gateway exchanges allowed in one call.
inline constexpr unsigned kMaxOffchainLookupRedirects = 4;

/// Where gateway requests may go. The shipped policy refuses every destination that is
/// not globally reachable (is_public_gateway_destination, on every address actually
/// connected, redirects included), caps the answer's body and sets a time-out; gateway
/// URLs must be http or https.
struct OffchainGatewayPolicy {
  /// Admit loopback, private, link-local and unspecified destinations (tests only).
  bool allow_local_destinations = false;
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_body_bytes = 1u << 20;
  unsigned max_redirects = 10;
};

/// Whether an address is globally reachable (net::is_globally_reachable).
bool is_public_gateway_destination(const boost::asio::ip::address& address);
/// The client for gateway requests under a policy.
std::shared_ptr<http::Client> make_offchain_gateway_client(rt::Executor executor,
                                                           const OffchainGatewayPolicy& policy = {});

/// The chain reads of name resolution. Copies share the provider and the client.
struct ChainReads {
  std::shared_ptr<eth::Provider> provider;
  /// Client for EIP-3668 gateway requests (make_offchain_gateway_client: no local
  /// destinations, capped bodies, a time-out); when unset, a lookup makes one.
  std::shared_ptr<http::Client> offchain_http_client;
};

/// The provider; error "no Ethereum provider is configured" when unset.
Result<const eth::Provider*> chain_provider(const ChainReads& reads);

/// The EIP-3668 client loop: calls the contract and serves each OffchainLookup revert
/// through its gateways and callback, at most kMaxOffchainLookupRedirects exchanges.
/// The contract calls go through `reads.provider`; gateway requests through
/// `reads.offchain_http_client` (a client with the shipped policy when that is unset).
/// Errors: "Resolver call failed" over the call's error, the sender mismatch, "Resolver
/// offchain lookup exceeded 4 redirects", and those of fetch_offchain_lookup_response.
Task<Result<OffchainCallResult>> call_with_offchain_lookup(const ChainReads& reads, eth::Address contract,
                                                           eth::Bytes data);
Task<Result<OffchainCallResult>> call_with_offchain_lookup(const eth::Provider& provider,
                                                           std::shared_ptr<const http::Client> gateway_client,
                                                           eth::Address contract, eth::Bytes data);

/// The OffchainLookup of a failed call: the revert data of the node's error reply, or
/// else the hex text after "execution reverted:" in its message. None for a transport
/// failure, another revert, or anything that does not decode.
std::optional<OffchainLookup> decode_offchain_lookup(const Report& error);

/// Tries the request's URLs in order; the first answer wins. Errors: "Offchain lookup
/// returned no gateway URLs", "All CCIP-read gateway URLs failed" over the last URL's
/// failure.
Task<Result<eth::Bytes>> fetch_offchain_lookup_response(const http::Client& client, const GatewayRequest& request);
/// One URL: a GET with {sender} and {data} filled in when the URL holds either, else a
/// POST of {"data":...,"sender":...}; a 2xx answer's body through
/// decode_gateway_response_body.
Task<Result<eth::Bytes>> fetch_offchain_lookup_url(const http::Client& client, const GatewayRequest& request,
                                                   std::string url);
/// A gateway's body: JSON {"data":"0x..."}, a JSON string "0x...", text starting with
/// "0x" (trimmed), or else the raw bytes.
Result<eth::Bytes> decode_gateway_response_body(std::string_view body);
/// The callback's call data: `callback_function`, then the ABI encoding of
/// (bytes answer, bytes extra_data).
eth::Bytes build_callback_call_data(eth::ByteView answer, const eth::Selector& callback_function,
                                    eth::ByteView extra_data);

}  // namespace tarvion::names
