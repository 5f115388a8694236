/*
 * Serves contract calls that answer with an OffchainLookup revert instead of data. The call loop
 * decodes the revert from the node's error, asks the listed gateways in order, wraps the first
 * usable answer in callback call data and sends that to the same contract, until a call returns
 * normally or the exchange limit is hit. A gateway body passes through one decoder that accepts
 * JSON, hex text or raw bytes. No state is kept between calls; what one round hands to the next is
 * the call data alone.
 */
#include "names/ccip_read.hpp"

#include "eth/json_rpc.hpp"
#include "eth_client/provider.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/net_address.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tarvion::names {

namespace abi = eth::abi;

// ============================================================================
// Off-chain lookups
// ============================================================================

namespace {

// Matched exactly, case included. It marks both where the hex starts and where a repeated message
// is cut off.
constexpr std::string_view kRevertMarker = "execution reverted:";

// Attached to failures of the lookup exchange itself: a wrong sender, too many exchanges, no URLs,
// or every URL failing. A call that fails for another reason is reported without it.
std::shared_ptr<const ReportDetail> offchain_failure() { return std::make_shared<OffchainLookupFailureDetail>(); }

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches at every position and
// the loop would not end; the callers pass fixed placeholders.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// A URL that does not parse counts as having no usable scheme.
bool has_http_scheme(std::string_view url) {
  const auto parsed = url::parse(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

// The OffchainLookup hidden in a node's message: "execution reverted: 0x556f1830...".
std::optional<OffchainLookup> offchain_lookup_from_message(std::string_view message) {
  const std::size_t at = message.find(kRevertMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kRevertMarker.size());
  // Some messages carry the marker twice. For "execution reverted: 0xab execution reverted: 0xab"
  // only " 0xab " is kept, which trims to "0xab"; without the cut the rest would not decode as
  // hex.
  if (const std::size_t again = rest.find(kRevertMarker); again != std::string_view::npos) rest = rest.substr(0, again);
  rest = text::trim(rest);
  if (rest.starts_with("0x")) rest.remove_prefix(2);
  // A bare revert with nothing after the marker is not a lookup.
  if (rest.empty()) return std::nullopt;
  auto bytes = text::decode_hex(rest);
  if (!bytes) return std::nullopt;
  auto lookup = abi::decode_offchain_lookup(*bytes);
  if (!lookup) return std::nullopt;
  return std::move(*lookup);
}

}  // namespace

// Every field is copied, so the request stays valid after the decoded lookup is gone.
GatewayRequest GatewayRequest::from(const OffchainLookup& lookup) {
  return GatewayRequest{lookup.sender, lookup.urls, lookup.call_data, lookup.callback_function, lookup.extra_data};
}

std::string GatewayRequest::sender_text() const { return eth::to_hex_address(sender); }
std::string GatewayRequest::data_text() const { return eth::to_hex_data(call_data); }

bool is_public_gateway_destination(const boost::asio::ip::address& address) {
  return net::is_globally_reachable(address);
}

// The redirect limit here counts HTTP redirects within one gateway request, and is separate from
// kMaxOffchainLookupRedirects, which counts exchanges within one contract call. The destination
// check is installed unless the policy admits local destinations.
std::shared_ptr<http::Client> make_offchain_gateway_client(rt::Executor executor, const OffchainGatewayPolicy& policy) {
  http::ClientOptions options;
  options.max_redirects = policy.max_redirects;
  options.timeout = policy.timeout;
  options.max_body_bytes = policy.max_body_bytes;
  if (!policy.allow_local_destinations) options.allow_destination = &is_public_gateway_destination;
  return std::make_shared<http::Client>(std::move(executor), std::move(options));
}

// The pointer is borrowed from the shared pointer in reads, so it is valid only while reads keeps
// its provider.
Result<const eth::Provider*> chain_provider(const ChainReads& reads) {
  if (!reads.provider) return fail("no Ethereum provider is configured");
  return reads.provider.get();
}

Task<Result<OffchainCallResult>> call_with_offchain_lookup(const ChainReads& reads, eth::Address contract,
                                                           eth::Bytes data) {
  CO_TRY(const eth::Provider* provider, chain_provider(reads));
  std::shared_ptr<const http::Client> gateway = reads.offchain_http_client;
  // The fallback client runs on the executor of the current coroutine, uses the default policy and
  // lives for this one call.
  if (!gateway) gateway = make_offchain_gateway_client(co_await boost::asio::this_coro::executor);
  co_return co_await call_with_offchain_lookup(*provider, std::move(gateway), contract, std::move(data));
}

// The provider is held by reference and must outlive the awaited task, while the gateway client is
// shared and kept alive by the parameter.
Task<Result<OffchainCallResult>> call_with_offchain_lookup(const eth::Provider& provider,
                                                           std::shared_ptr<const http::Client> gateway_client,
                                                           eth::Address contract, eth::Bytes data) {
  OffchainCallResult out;
  out.data = std::move(data);
  // The counter is the number of gateway exchanges already finished. With a limit of 4, rounds 0
  // to 3 may each use a gateway; the fifth contract call may still succeed, but another lookup
  // from it is an error.
  for (unsigned redirects = 0;; ++redirects) {
    eth::CallRequest request;
    request.to = contract;
    request.data = out.data;
    auto returned = co_await provider.call(std::move(request));
    if (returned) {
      out.data = std::move(*returned);
      co_return out;
    }
    std::optional<OffchainLookup> lookup = decode_offchain_lookup(returned.error());
    if (!lookup) co_return fail(std::move(returned).error().context("Resolver call failed"));
    // The callback goes to the called contract, so a lookup raised by some other contract further
    // down the call must not be served: its callback selector and extra data belong to that other
    // contract.
    if (lookup->sender != contract) {
      co_return fail(Report(fmt::format("Offchain lookup sender {} does not match the called resolver {}",
                                        eth::to_hex_address(lookup->sender), eth::to_hex_address(contract)),
                            offchain_failure()));
    }
    // Tested before the gateway is asked, so a lookup over the limit causes no further request.
    if (redirects == kMaxOffchainLookupRedirects) {
      co_return fail(Report(fmt::format("Resolver offchain lookup exceeded {} redirects", kMaxOffchainLookupRedirects),
                            offchain_failure()));
    }
    const GatewayRequest gateway_request = GatewayRequest::from(*lookup);
    CO_TRY(eth::Bytes answer, co_await fetch_offchain_lookup_response(*gateway_client, gateway_request));
    // Here out.data changes role: it becomes the input of the next round's call, and holds return
    // data only once a call succeeds.
    out.data = build_callback_call_data(answer, gateway_request.callback_function, gateway_request.extra_data);
    out.used_offchain = true;
  }
}

// Structured revert data is preferred. When it is absent or is not an OffchainLookup, the message
// text is tried, since some nodes give the revert only there.
std::optional<OffchainLookup> decode_offchain_lookup(const Report& error) {
  const auto* rpc = error.find<eth::RpcErrorDetail>();
  if (rpc == nullptr) return std::nullopt;
  if (auto revert = rpc->revert_data()) {
    if (auto lookup = abi::decode_offchain_lookup(*revert)) return std::move(*lookup);
  }
  return offchain_lookup_from_message(rpc->message);
}

Task<Result<eth::Bytes>> fetch_offchain_lookup_response(const http::Client& client, const GatewayRequest& request) {
  if (request.urls.empty()) co_return fail(Report("Offchain lookup returned no gateway URLs", offchain_failure()));
  // Holds the latest failure. The check for an empty list above guarantees at least one pass, so
  // it is set whenever the loop ends without an answer.
  std::optional<Report> last;
  for (const std::string& url : request.urls) {
    auto answer = co_await fetch_offchain_lookup_url(client, request, url);
    if (answer) co_return std::move(*answer);
    last = std::move(answer).error();
  }
  co_return fail(std::move(*last).context("All CCIP-read gateway URLs failed", offchain_failure()));
}

// The URL is taken by value because the placeholders are filled in place. The choice between GET
// and POST is made before that, while the placeholders can still be seen.
Task<Result<eth::Bytes>> fetch_offchain_lookup_url(const http::Client& client, const GatewayRequest& request,
                                                   std::string url) {
  const bool templated = url.find("{sender}") != std::string::npos || url.find("{data}") != std::string::npos;
  const char* const send_failure =
      templated ? "Failed to fetch CCIP-read gateway URL" : "Failed to post CCIP-read gateway request";
  http::Request http_request;
  if (templated) {
    replace_all(url, "{sender}", request.sender_text());
    replace_all(url, "{data}", request.data_text());
    http_request.method = "GET";
  } else {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["data"] = request.data_text();
    body["sender"] = request.sender_text();
    http_request.method = "POST";
    http_request.body = body.dump();
    http_request.headers.emplace_back("Content-Type", "application/json");
  }
  // Checked after substitution, so the text that is tested is the text that is sent. The error
  // shows only the redacted URL.
  if (!has_http_scheme(url)) {
    co_return fail(
        Report(fmt::format("gateway URL {} is not an http or https URL", http::redact_url(url))).context(send_failure));
  }
  http_request.url = std::move(url);

  auto response = co_await client.send(std::move(http_request));
  if (!response) {
    // A transport error after the response began is reported as a read failure; any other error
    // gets the message for sending.
    const auto* transport = response.error().find<http::TransportErrorDetail>();
    const bool reading = transport != nullptr && transport->response_started;
    co_return fail(
        std::move(response).error().context(reading ? "Failed to read CCIP-read gateway response" : send_failure));
  }
  if (response->status < 200 || response->status > 299) {
    co_return fail(fmt::format("CCIP-read gateway returned status {}: {}", text::status_text(response->status),
                               text::trim(text::to_utf8_lossy(response->body))));
  }
  co_return decode_gateway_response_body(response->body);
}

Result<eth::Bytes> decode_gateway_response_body(std::string_view body) {
  if (body.empty()) return fail("CCIP-read gateway returned empty response body");
  auto read = json_record::parse_tree(body);
  // Other parse errors fall through to the text forms below, but JSON nested too deeply must stop
  // here, or its text would be handed on as raw bytes.
  if (!read && json_record::exceeds_nesting(read.error())) {
    return fail(std::move(read).error().context("Failed to decode CCIP-read gateway response"));
  }
  if (read) {
    const nlohmann::json& document = *read;
    if (document.is_object()) {
      if (auto data = document.find("data"); data != document.end() && data->is_string()) {
        // The "0x" is optional inside JSON, so {"data":"1234"} gives two bytes. Plain text needs
        // the prefix to be read as hex at all.
        auto bytes = eth::decode_hex(data->get_ref<const std::string&>(), eth::HexPrefix::optional);
        if (!bytes)
          return fail(std::move(bytes).error().context("CCIP-read gateway JSON response contained invalid hex data"));
        return std::move(*bytes);
      }
    } else if (document.is_string()) {
      auto bytes = eth::decode_hex(document.get_ref<const std::string&>(), eth::HexPrefix::optional);
      if (!bytes)
        return fail(std::move(bytes).error().context("CCIP-read gateway JSON string contained invalid hex data"));
      return std::move(*bytes);
    }
  }
  const std::string lossy = text::to_utf8_lossy(body);
  const std::string_view trimmed = text::trim(lossy);
  // Reached by text that is not JSON, and by JSON without a usable string. Once the prefix is
  // seen, bad hex is an error and does not fall back to raw bytes.
  if (trimmed.size() >= 2 && trimmed.starts_with("0x")) {
    auto bytes = eth::decode_hex(trimmed);
    if (!bytes) return fail("CCIP-read gateway response contained invalid hex data");
    return std::move(*bytes);
  }
  // Returns the body as received, without the trimming used for the hex test.
  return eth::to_bytes(body);
}

// With a 3-byte answer and empty extra data the result is 164 bytes: the 4-byte selector, two
// offset words (64 and 128), the answer's length word and one padded word, then a zero length
// word.
eth::Bytes build_callback_call_data(eth::ByteView answer, const eth::Selector& callback_function,
                                    eth::ByteView extra_data) {
  static const std::vector<abi::Type> kTypes = {abi::Type::bytes(), abi::Type::bytes()};
  const std::vector<abi::Value> args = {abi::Value(eth::Bytes(answer.begin(), answer.end())),
                                        abi::Value(eth::Bytes(extra_data.begin(), extra_data.end()))};
  // Two byte strings always fit their types.
  return *abi::encode_call(callback_function, kTypes, args);
}

}  // namespace tarvion::names
