/*
 * Sends JSON-RPC requests over HTTP and turns the answers into typed values. The chain queries go
 * through request, which sends a body built from JSON parameters and decodes the reply; contract
 * calls go through call, which writes its body as text. Both paths meet in post_body and draw
 * their ids from one shared counter. The typed queries then pass the result through readers that
 * check its type and report a mismatch as an error naming the method.
 */
#include "eth_client/provider.hpp"

#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"

#include <fmt/format.h>

namespace tarvion::eth {
namespace {

Result<std::uint64_t> read_u64_quantity(const nlohmann::json& result, std::string_view method) {
  // get_ref throws on a value of another type, so this check turns a malformed answer into an
  // error report instead.
  if (!result.is_string()) return fail(fmt::format("invalid {} result: expected a quantity string", method));
  auto v = parse_quantity_u64(result.get_ref<const std::string&>());
  if (!v) return fail(std::move(v).error().context(fmt::format("invalid {} result", method)));
  return *v;
}

// One bad element fails the whole list, so a returned list has as many entries as the node sent.
Result<std::vector<U256>> read_quantities(const nlohmann::json& list, std::string_view what) {
  if (!list.is_array()) return fail(fmt::format("invalid eth_feeHistory result: {} is not an array", what));
  std::vector<U256> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_string()) return fail(fmt::format("invalid eth_feeHistory result: {} holds a non-string", what));
    auto v = parse_quantity(item.get_ref<const std::string&>());
    if (!v) return fail(std::move(v).error().context(fmt::format("invalid eth_feeHistory result: {}", what)));
    out.push_back(*v);
  }
  return out;
}

}  // namespace

nlohmann::json BlockTag::to_json() const {
  switch (kind) {
    case Kind::latest: return "latest";
    case Kind::pending: return "pending";
    case Kind::safe: return "safe";
    case Kind::finalized: return "finalized";
    case Kind::earliest: return "earliest";
    case Kind::number: return format_quantity(number);
  }
  // Reached only if kind holds a value outside the enumeration.
  return "latest";
}

nlohmann::json call_params(const CallRequest& call, const BlockTag& block) {
  nlohmann::json tx = {{"to", to_hex_address(call.to)}, {"data", to_hex_data(call.data)}};
  if (call.from) tx["from"] = to_hex_address(*call.from);
  return nlohmann::json::array({std::move(tx), block.to_json()});
}

std::string eth_call_request_body(std::uint64_t id, const CallRequest& call, const BlockTag& block) {
  // call_params' keys in their (sorted) order; every value is ASCII of our making.
  std::string params;
  // An estimate that saves regrowth: two digits per data byte, and for a sender 52 more, ten
  // characters of key and quotes and 42 of address.
  params.reserve(64 + 2 * call.data.size() + (call.from ? 52 : 0));
  params += R"([{"data":")";
  params += to_hex_data(call.data);
  if (call.from) {
    // This piece begins with the quote that closes the data value, as the "to" piece does for the
    // value before it, so the text is valid JSON with or without a sender.
    params += R"(","from":")";
    params += to_hex_address(*call.from);
  }
  params += R"(","to":")";
  params += to_hex_address(call.to);
  params += R"("},)";
  params += block.to_json().dump();
  params += ']';
  return rpc_request_body_around("eth_call", params, id);
}

Result<FeeHistory> decode_fee_history(const nlohmann::json& result) {
  if (!result.is_object()) return fail("invalid eth_feeHistory result: not an object");
  FeeHistory out;
  auto oldest = result.find("oldestBlock");
  if (oldest == result.end()) return fail("invalid eth_feeHistory result: no oldestBlock");
  TRY(out.oldest_block, read_u64_quantity(*oldest, "eth_feeHistory oldestBlock"));
  auto base = result.find("baseFeePerGas");
  if (base == result.end()) return fail("invalid eth_feeHistory result: no baseFeePerGas");
  TRY(out.base_fee_per_gas, read_quantities(*base, "baseFeePerGas"));
  // Ratios and rewards are optional: absent, null or anything but an array, they stay empty.
  // Inside an array a wrong element is still an error.
  if (auto ratio = result.find("gasUsedRatio"); ratio != result.end() && ratio->is_array()) {
    for (const auto& r : *ratio) {
      if (!r.is_number()) return fail("invalid eth_feeHistory result: gasUsedRatio holds a non-number");
      out.gas_used_ratio.push_back(r.get<double>());
    }
  }
  if (auto reward = result.find("reward"); reward != result.end() && reward->is_array()) {
    for (const auto& block : *reward) {
      TRY(auto rewards, read_quantities(block, "reward"));
      out.reward.push_back(std::move(rewards));
    }
  }
  return out;
}

Provider::Provider(std::shared_ptr<const http::Client> client, std::string url,
                   std::shared_ptr<const http::PooledClient> plain_http,
                   std::vector<std::pair<std::string, std::string>> extra_headers)
    : client_(std::move(client)),
      plain_http_(std::move(plain_http)),
      url_(std::move(url)),
      extra_headers_(std::move(extra_headers)) {}

// method is only a view, so the caller must keep its text alive until this task has run; request
// does so by owning the string.
Task<Result<http::Response>> Provider::post(std::string_view method, nlohmann::json params, std::uint64_t id) const {
  CO_TRY(std::string body, rpc_request_body(method, params, id));
  co_return co_await post_body(std::move(body));
}

Task<Result<http::Response>> Provider::post_body(std::string body) const {
  http::Request upstream;
  upstream.method = "POST";
  upstream.url = url_;
  upstream.headers = {{"Content-Type", "application/json"}};
  upstream.headers.insert(upstream.headers.end(), extra_headers_.begin(), extra_headers_.end());
  upstream.body = std::move(body);
  upstream.max_body_bytes = http::kMaxJsonReplyBytes;
  // A null plain_http_ is passed on as a null pointer. The request lives in this coroutine's frame
  // and so lasts until the awaited send ends.
  co_return co_await http::send_plain_or_shared(plain_http_.get(), *client_, upstream, true);
}

Task<Result<nlohmann::json>> Provider::request(std::string method, nlohmann::json params) const {
  // Relaxed order is enough, as concurrent requests need only distinct ids and nothing else is
  // published through the counter.
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  auto response = co_await post(method, std::move(params), id);
  if (!response) co_return fail(std::move(response).error());
  // An error status is not rejected here: the decoder gets the status and body along with the id
  // that was sent.
  co_return decode_rpc_response(response->status, response->body, id);
}

Task<Result<Bytes>> Provider::call(CallRequest call, BlockTag block) const {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  auto response = co_await post_body(eth_call_request_body(id, call, block));
  if (!response) co_return fail(std::move(response).error());
  co_return decode_data_reply(response->status, response->body, id);
}

Task<Result<std::vector<abi::Value>>> Provider::call_decoded(CallRequest call, std::vector<abi::Type> outputs,
                                                             BlockTag block) const {
  // The parameter call hides the method of that name, hence this->. outputs is held by value, so
  // the types are still there once the awaited call returns.
  CO_TRY(Bytes data, co_await this->call(std::move(call), block));
  co_return abi::decode_return(outputs, data);
}

Task<Result<std::uint64_t>> Provider::chain_id() const {
  CO_TRY(auto result, co_await request("eth_chainId", nlohmann::json::array()));
  co_return read_u64_quantity(result, "eth_chainId");
}

Task<Result<std::uint64_t>> Provider::block_number() const {
  CO_TRY(auto result, co_await request("eth_blockNumber", nlohmann::json::array()));
  co_return read_u64_quantity(result, "eth_blockNumber");
}

Task<Result<U256>> Provider::gas_price() const {
  CO_TRY(auto result, co_await request("eth_gasPrice", nlohmann::json::array()));
  // Read at the full 256 bits, unlike the chain id and block number, so a price above 64 bits is
  // not refused.
  if (!result.is_string()) co_return fail("invalid eth_gasPrice result: expected a quantity string");
  auto v = parse_quantity(result.get_ref<const std::string&>());
  if (!v) co_return fail(std::move(v).error().context("invalid eth_gasPrice result"));
  co_return *v;
}

Task<Result<FeeHistory>> Provider::fee_history(std::uint64_t block_count, BlockTag newest,
                                               std::vector<double> reward_percentiles) const {
  nlohmann::json params = nlohmann::json::array();
  // The parameters are positional: block count, newest block, percentiles. The vector becomes one
  // nested array, even when it is empty.
  params.push_back(format_quantity(block_count));
  params.push_back(newest.to_json());
  params.push_back(std::move(reward_percentiles));
  CO_TRY(auto result, co_await request("eth_feeHistory", std::move(params)));
  co_return decode_fee_history(result);
}

}  // namespace tarvion::eth
