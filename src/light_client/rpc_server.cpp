/*
 * Answers Ethereum JSON-RPC requests through an execution node, checking account reads and reads
 * of the head or finalized block against headers the light client has verified. A POST body passes
 * through handle_body, which splits batches, then handle_request, which settles malformed, locally
 * answered and timed-out entries, then dispatch, which picks how a method is served. Calls and gas
 * estimates go to the executor, while many other methods are forwarded, some with their block tag
 * pinned to a verified number. Failures travel as ready-made JSON-RPC error objects until reply
 * wraps them.
 */
#include "light_client/rpc_server.hpp"

#include "crypto/keccak.hpp"
#include "eth/bytes.hpp"
#include "eth/json_rpc.hpp"
#include "eth/u256.hpp"
#include "light_client/execution_proof.hpp"
#include "light_client/verified_call.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/server.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace tarvion::light_client {

namespace {

using ojson = nlohmann::ordered_json;
namespace bhttp = boost::beast::http;

constexpr std::string_view kRpcTarget = "tarvion::light_client::rpc";

using eth::kInvalidRequest;
using eth::kParseError;
constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kServerError = -32000;

/// A JSON-RPC error object, as it goes into the reply.
struct RpcError {
  // Kept as a whole object, so an error from the upstream reaches the caller with whatever members
  // it came with.
  ojson object;
};
template <class T>
using RpcResult = tl::expected<T, RpcError>;

tl::unexpected<RpcError> rpc_error(std::int64_t code, std::string message) {
  ojson object;
  object["code"] = code;
  object["message"] = std::move(message);
  return tl::unexpected<RpcError>(RpcError{std::move(object)});
}
// The report's text, and its failure kind in "data" when it has one (a head not synced,
// an upstream that cannot be reached), for the reading side's classifier.
tl::unexpected<RpcError> server_error(const Report& report) {
  auto e = rpc_error(kServerError, report.alternate());
  if (auto kind = eth::chain_read_failure_of(report)) e.value().object["data"] = eth::chain_read_failure_data(*kind);
  return e;
}
// The prefix tells an answer that failed its check apart from an upstream that could not be
// reached, which goes through server_error under the same code.
tl::unexpected<RpcError> verification_error(const Report& report) {
  return rpc_error(kServerError, "verification failed: " + report.alternate());
}
tl::unexpected<RpcError> invalid_params(std::string message) {
  return rpc_error(kInvalidParams, "invalid params: " + std::move(message));
}

/// The method name as it may appear in a log line: a caller picks it, so anything but a
/// short identifier is shown only by its length.
std::string loggable_method(std::string_view method) {
  // Spaces, line breaks and control characters all fail this test, so a caller cannot shape the
  // log. "eth_call" is shown as it is; a name of 70 letters becomes "<method of 70 bytes>".
  const bool plain = !method.empty() && method.size() <= 64 && std::all_of(method.begin(), method.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  return plain ? std::string(method) : fmt::format("<method of {} bytes>", method.size());
}

// Writes either "result" or "error", never both. The ordered JSON type keeps the members in the
// order they are set here.
ojson reply(const ojson& id, RpcResult<ojson> outcome) {
  ojson out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  if (outcome) {
    out["result"] = std::move(*outcome);
  } else {
    out["error"] = std::move(outcome.error().object);
  }
  return out;
}

// The match is exact and case-sensitive: "Latest" is no tag, and pick_block goes on to parse it as
// a number.
bool is_tag(const ojson& v, std::initializer_list<std::string_view> tags) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (auto t : tags) {
    if (s == t) return true;
  }
  return false;
}

// A missing parameter and an explicit null look the same to callers. The shared null is static, so
// the returned reference stays valid in that case; otherwise it lives as long as `params`.
const ojson& param(const ojson& params, std::size_t i) {
  static const ojson kNull;
  return params.is_array() && i < params.size() ? params[i] : kNull;
}

RpcResult<eth::Address> address_param(const ojson& v) {
  if (!v.is_string()) return invalid_params("address must be a hex string");
  auto a = eth::parse_address(v.get<std::string>());
  if (!a) return invalid_params(a.error().alternate());
  return *a;
}

RpcResult<eth::Hash32> word_param(const ojson& v) {
  if (!v.is_string()) return invalid_params("storage slot must be a hex string");
  auto q = eth::parse_quantity(v.get<std::string>());
  if (!q) return invalid_params(q.error().alternate());
  // Widening to a full 32-byte word puts short forms such as 0x1 into the form in which
  // verified_account compares keys.
  return eth::to_word(*q);
}

// Only `head` and `finalized` have a verified header behind them. `beyond_head` is a number above
// the head; `other` is whatever else was named, including a hash that matches neither header.
enum class Pick { head, finalized, other, beyond_head };

struct Picked {
  Pick pick = Pick::other;
  std::uint64_t number = 0;
};

// Which verified block a block parameter names. Absent means latest.
RpcResult<Picked> pick_block(const VerifiedHeads& heads, const ojson& tag) {
  // With the head at 100 and the finalized block at 36, 100 gives head, 36 finalized, 101
  // beyond_head and 50 other. The head is tested first, so it wins when both headers have the same
  // number.
  const auto by_number = [&](std::uint64_t n) -> Picked {
    if (n == heads.head.block_number) return {Pick::head, n};
    if (n == heads.finalized.block_number) return {Pick::finalized, n};
    if (n > heads.head.block_number) return {Pick::beyond_head, n};
    return {Pick::other, n};
  };
  if (tag.is_null() || is_tag(tag, {"latest", "pending"})) return Picked{Pick::head, heads.head.block_number};
  if (is_tag(tag, {"safe", "finalized"})) return Picked{Pick::finalized, heads.finalized.block_number};
  if (is_tag(tag, {"earliest"})) return Picked{Pick::other, 0};
  if (tag.is_string()) {
    auto n = eth::parse_quantity_u64(tag.get<std::string>());
    if (!n) return invalid_params(fmt::format("invalid block parameter {}: {}", tag.dump(), n.error().alternate()));
    return by_number(*n);
  }
  if (tag.is_object()) {
    if (tag.contains("blockHash") && tag["blockHash"].is_string()) {
      auto h = eth::decode_hex_fixed<32>(tag["blockHash"].get<std::string>());
      if (!h) return invalid_params("invalid blockHash: " + h.error().alternate());
      if (*h == heads.head.block_hash) return Picked{Pick::head, heads.head.block_number};
      if (*h == heads.finalized.block_hash) return Picked{Pick::finalized, heads.finalized.block_number};
      // The number 0 is only a filler, as the block behind an unmatched hash is unknown. Callers
      // have to decide on `pick` before they use `number`.
      return Picked{Pick::other, 0};
    }
    // The member is read by the same rules as a plain parameter, so null inside the object means
    // latest. Objects nested here recurse once per level, which the parser's nesting cap bounds
    // for request bodies.
    if (tag.contains("blockNumber")) return pick_block(heads, tag["blockNumber"]);
  }
  return invalid_params(fmt::format("invalid block parameter {}", tag.dump()));
}

// Every pick except finalized yields the head, so callers must first rule out `other` and
// `beyond_head`. The reference points into `heads` and must not outlive it.
const ExecutionPayloadHeader& header_of(const VerifiedHeads& heads, Pick pick) {
  return pick == Pick::finalized ? heads.finalized : heads.head;
}

// The verified header a state read is answered at.
RpcResult<ExecutionPayloadHeader> verified_header(const VerifiedHeads& heads, const ojson& tag) {
  auto picked = pick_block(heads, tag);
  if (!picked) return tl::unexpected(picked.error());
  // Without a verified header there is no state root to check against, so the remaining picks are
  // refused rather than forwarded.
  if (picked->pick == Pick::head || picked->pick == Pick::finalized) return header_of(heads, picked->pick);
  return rpc_error(kServerError,
                   fmt::format("block {} is not verified by the light client: state is read at the latest block "
                               "({}) or the finalized block ({})",
                               tag.dump(), heads.head.block_number, heads.finalized.block_number));
}

// A tag replaced by the number of the verified block it stands for.
ojson pinned(const VerifiedHeads& heads, const ojson& tag) {
  // The upstream's own idea of "latest" may differ from the verified head; a number fixes the
  // block. Explicit numbers, hashes and "earliest" are returned unchanged.
  if (tag.is_null() || is_tag(tag, {"latest", "pending"})) return eth::format_quantity(heads.head.block_number);
  if (is_tag(tag, {"safe", "finalized"})) return eth::format_quantity(heads.finalized.block_number);
  return tag;
}

// Missing positions are filled with null, which pinned() reads as latest. With the head at 100 and
// index 1, [tx] becomes [tx, null] and then [tx, "0x64"].
ojson with_pinned_param(const VerifiedHeads& heads, ojson params, std::size_t index) {
  if (!params.is_array()) return params;
  while (params.size() <= index) params.push_back(nullptr);
  params[index] = pinned(heads, params[index]);
  return params;
}

tl::unexpected<RpcError> call_error(const CallFailure& f) {
  auto e = rpc_error(f.code, f.message);
  if (f.data) e.value().object["data"] = *f.data;
  // Written after the plain data, so a failure kind takes its place when both are present.
  if (f.kind) e.value().object["data"] = eth::chain_read_failure_data(*f.kind);
  return e;
}

/// Whether a request carries the daemon's own mark (once, with the token).
bool is_own_call(const web::RequestHeader& header) {
  const auto marks = header.equal_range(kOwnCallHeader);
  // Exactly one mark is accepted; a request that repeats the header counts as an outside caller,
  // even if one of the values is right.
  if (std::distance(marks.first, marks.second) != 1) return false;
  const auto value = marks.first->value();
  const std::string& token = own_call_token();
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a guess was right. It needs equal lengths, which the first test ensures.
  return value.size() == token.size() && CRYPTO_memcmp(value.data(), token.data(), token.size()) == 0;
}

struct VerifiedAccount {
  AccountProof proof;
  // Lets eth_getProof return the answer in the upstream's own form instead of rebuilding it from
  // the parsed proof.
  ojson raw;  // the upstream's eth_getProof result
};

}  // namespace

struct RpcHandler::Impl {
  std::shared_ptr<const HeadSource> heads;
  std::shared_ptr<const http::Client> client;
  std::string url;
  std::shared_ptr<const VerifiedExecutor> executor;
  // Atomic and mutable because the const request methods, which may overlap, all draw their
  // upstream request ids from it.
  mutable std::atomic<std::uint64_t> next_id{1};

  RpcResult<VerifiedHeads> current_heads() const {
    auto h = heads->verified_heads();
    if (!h) return server_error(h.error());
    return *h;
  }

  // One call to the execution upstream: its result, or its error object unchanged.
  Task<RpcResult<ojson>> upstream(std::string_view method, ojson params) const {
    auto request = eth::rpc_request_body(method, params, next_id.fetch_add(1));
    if (!request) co_return server_error(request.error());
    http::Request out;
    out.method = "POST";
    out.url = url;
    out.headers = {{"Content-Type", "application/json"}};
    out.body = std::move(*request);
    out.max_body_bytes = http::kMaxJsonReplyBytes;
    auto sent = co_await client->send(std::move(out));
    if (!sent) co_return server_error(sent.error());
    const auto& response = *sent;
    auto read = json_record::parse_ordered_tree(response.body);
    if (!read && json_record::exceeds_nesting(read.error())) {
      co_return rpc_error(kServerError, "the execution upstream's reply is nested deeper than 128 levels");
    }
    // A reply that does not parse becomes null. It then fails both object tests below and ends in
    // one of the two generic errors, chosen by HTTP status.
    ojson body = read ? std::move(*read) : ojson();
    const bool ok_status = text::is_success_status(response.status);
    // Looked at before the HTTP status, so a JSON-RPC error sent with a failing status still
    // reaches the caller as the upstream worded it.
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
      co_return tl::unexpected(RpcError{body["error"]});
    }
    // A null result counts as an answer; verified_block relies on this to recognise a block the
    // upstream does not have.
    if (body.is_object() && body.contains("result")) co_return std::move(body["result"]);
    if (!ok_status) {
      co_return rpc_error(kServerError, fmt::format("HTTP error {} with body: {}", response.status, response.body));
    }
    co_return rpc_error(kServerError, "failed to decode JSON-RPC response of the execution upstream");
  }

  // Returns the upstream's answer without checking it. Code that goes on to check an answer calls
  // upstream() directly.
  Task<RpcResult<ojson>> pass_through(std::string_view method, ojson params) const {
    co_return co_await upstream(method, std::move(params));
  }

  // eth_getProof at a verified block, checked against its state root.
  Task<RpcResult<VerifiedAccount>> verified_account(const VerifiedHeads& verified, const ojson& address,
                                                    std::vector<eth::Hash32> keys, const ojson& tag) const {
    // The address and the block are settled before anything is sent, so bad parameters cost no
    // upstream call.
    auto addr = address_param(address);
    if (!addr) co_return tl::unexpected(addr.error());
    auto header = verified_header(verified, tag);
    if (!header) co_return tl::unexpected(header.error());
    ojson key_list = ojson::array();
    for (const auto& k : keys) key_list.push_back(eth::to_hex_data(k));
    ojson params = ojson::array();
    params.push_back(eth::to_hex_address(*addr));
    params.push_back(std::move(key_list));
    // Asks by number, not by tag, so the answer is meant for the block whose state root is used
    // below. If the upstream holds a different block at that height, the proof check fails.
    params.push_back(eth::format_quantity(header->block_number));
    auto result = co_await upstream("eth_getProof", std::move(params));
    if (!result) co_return tl::unexpected(result.error());
    auto proof = parse_account_proof(nlohmann::json(*result));
    if (!proof) co_return verification_error(proof.error().context("invalid eth_getProof answer"));
    // A proof for another account can be perfectly valid under the same state root, so the proof
    // check alone would not notice the swap.
    if (proof->address != *addr) {
      co_return verification_error(Report("eth_getProof answered for another account"));
    }
    if (proof->storage.size() != keys.size()) {
      co_return verification_error(Report("eth_getProof answered for other storage slots"));
    }
    // Keys must come back in the order asked. Callers pick values by position, and a swapped pair
    // would still pass its own proofs.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (proof->storage[i].key != keys[i])
        co_return verification_error(Report("eth_getProof answered for other storage slots"));
    }
    auto checked = verify_account_proof(*proof, header->state_root);
    if (!checked) {
      co_return verification_error(checked.error().context(
          fmt::format("eth_getProof answer does not match the state root of block {}", header->block_number)));
    }
    // Moved out only now, after every check has passed; earlier exits hand back an error and no
    // account data.
    VerifiedAccount out;
    out.proof = std::move(*proof);
    out.raw = std::move(*result);
    co_return out;
  }

  Task<RpcResult<ojson>> verified_block(const ExecutionPayloadHeader& header, std::string_view method, ojson first,
                                        const ojson& full) const {
    ojson params = ojson::array();
    params.push_back(std::move(first));
    // Anything but a boolean, a missing parameter included, asks for transaction hashes only.
    params.push_back(full.is_boolean() ? full : ojson(false));
    auto result = co_await upstream(method, std::move(params));
    if (!result) co_return result;
    // The block is known to exist because its header is verified, so null means the upstream lacks
    // it. Passing null on would tell the caller that there is no such block.
    if (result->is_null()) {
      co_return rpc_error(
          kServerError, fmt::format("the execution upstream does not have the verified block {}", header.block_number));
    }
    auto checked = verify_block(nlohmann::json(*result), header);
    if (!checked) co_return verification_error(checked.error());
    co_return result;
  }

  Task<RpcResult<ojson>> dispatch(const std::string& method, const ojson& params, const CallContext& context) const {
    if (method == "eth_chainId" || method == "net_version") {
      if (auto id = heads->chain_id()) {
        // The two methods differ in format: chain id 10 is "0xa" for eth_chainId and "10" for
        // net_version.
        co_return method == "eth_chainId" ? ojson(eth::format_quantity(*id)) : ojson(std::to_string(*id));
      }
      co_return co_await pass_through(method, params);
    }
    // eth_call and eth_estimateGas are taken by an earlier branch, so the pinning branch below
    // sees only the other two.
    static const std::initializer_list<std::string_view> kPinnedAt1 = {"eth_call", "eth_estimateGas",
                                                                       "eth_createAccessList", "eth_feeHistory"};
    // Being in either list means that the method needs the verified heads. eth_getLogs is here so
    // that its range can be pinned; its entries are returned as the upstream gave them.
    static const std::initializer_list<std::string_view> kVerified = {
        "eth_blockNumber",  "eth_getBlockByNumber",    "eth_getBlockByHash", "eth_getBalance", "eth_getCode",
        "eth_getStorageAt", "eth_getTransactionCount", "eth_getProof",       "eth_getLogs"};
    const auto in = [&](const std::initializer_list<std::string_view>& list) {
      return std::find(list.begin(), list.end(), method) != list.end();
    };
    // Forwarded before the heads are read, so these methods keep working while the client is out
    // of sync.
    if (!in(kPinnedAt1) && !in(kVerified)) co_return co_await pass_through(method, params);
    if (!params.is_null() && !params.is_array()) co_return invalid_params("params must be an array");
    // Read once and used to the end of the request. Reading again after a suspension could mix two
    // heads, for example a proof checked at one block and code fetched at the next.
    auto heads_now = current_heads();
    if (!heads_now) co_return tl::unexpected(heads_now.error());
    const VerifiedHeads& h = *heads_now;

    ojson given = params.is_null() ? ojson::array() : params;
    if (method == "eth_call" || method == "eth_estimateGas") {
      // Executed here over proven state, at the latest or finalized verified block.
      auto header = verified_header(h, param(given, 1));
      if (!header) co_return tl::unexpected(header.error());
      // Falls back to chain id 1, Ethereum mainnet, when the source does not know its chain.
      const std::uint64_t chain = heads->chain_id().value_or(1);
      CallResult<ojson> out;
      if (method == "eth_call") {
        out = co_await executor->call(*header, param(given, 0), chain, context);
      } else {
        out = co_await executor->estimate_gas(*header, param(given, 0), chain, context);
      }
      if (!out) co_return call_error(out.error());
      co_return std::move(*out);
    }
    if (in(kPinnedAt1)) {
      ojson pinned_params = with_pinned_param(h, std::move(given), 1);
      co_return co_await pass_through(method, std::move(pinned_params));
    }
    if (method == "eth_getLogs") {
      ojson p = std::move(given);
      // A filter with blockHash already names its block, and the block hash form excludes a range.
      // Otherwise a missing end means the head: with the head at 100, {"fromBlock":"0x1"} gains
      // "toBlock":"0x64".
      if (!p.empty() && p[0].is_object() && !p[0].contains("blockHash")) {
        p[0]["fromBlock"] = pinned(h, p[0].value("fromBlock", ojson()));
        p[0]["toBlock"] = pinned(h, p[0].value("toBlock", ojson()));
      }
      co_return co_await pass_through(method, std::move(p));
    }
    if (method == "eth_blockNumber") co_return ojson(eth::format_quantity(h.head.block_number));

    if (method == "eth_getBlockByNumber") {
      auto picked = pick_block(h, param(params, 0));
      if (!picked) co_return tl::unexpected(picked.error());
      // Answers null, as for a block that does not exist yet, even if the upstream is already
      // ahead of the verified head.
      if (picked->pick == Pick::beyond_head) co_return ojson();
      if (picked->pick == Pick::other) co_return co_await pass_through(method, params);
      const auto& header = header_of(h, picked->pick);
      // Replaces a tag such as "latest" by the number, so that the upstream is asked for the block
      // that verify_block will compare.
      ojson number = eth::format_quantity(header.block_number);
      co_return co_await verified_block(header, method, std::move(number), param(params, 1));
    }
    if (method == "eth_getBlockByHash") {
      const ojson& hash = param(params, 0);
      if (!hash.is_string()) co_return invalid_params("block hash must be a hex string");
      auto bytes = eth::decode_hex_fixed<32>(hash.get<std::string>());
      if (!bytes) co_return invalid_params("invalid block hash: " + bytes.error().alternate());
      const ExecutionPayloadHeader* header = *bytes == h.head.block_hash        ? &h.head
                                             : *bytes == h.finalized.block_hash ? &h.finalized
                                                                                : nullptr;
      // Neither hash matches, so there is no verified header to compare with and the request is
      // forwarded as it came.
      if (!header) co_return co_await pass_through(method, params);
      co_return co_await verified_block(*header, method, hash, param(params, 1));
    }

    if (method == "eth_getBalance" || method == "eth_getTransactionCount" || method == "eth_getCode") {
      // Balance, nonce and code hash all sit in the account's own trie entry, so no storage keys
      // are requested.
      std::vector<eth::Hash32> no_keys;
      auto account = co_await verified_account(h, param(params, 0), std::move(no_keys), param(params, 1));
      if (!account) co_return tl::unexpected(account.error());
      const AccountProof& proof = account->proof;
      if (method == "eth_getBalance") co_return ojson(eth::format_quantity(proof.balance));
      if (method == "eth_getTransactionCount") co_return ojson(eth::format_quantity(proof.nonce));
      // Without code there is nothing to fetch, and the answer is given without a second upstream
      // call.
      if (proof.code_hash == kEmptyCodeHash || eth::is_zero(proof.code_hash)) co_return ojson("0x");
      // Not tested for failure: verified_account has already resolved the same parameter against
      // the same heads.
      auto header = verified_header(h, param(params, 1));
      ojson code_params = ojson::array();
      code_params.push_back(eth::to_hex_address(proof.address));
      code_params.push_back(eth::format_quantity(header->block_number));
      auto code = co_await upstream("eth_getCode", std::move(code_params));
      if (!code) co_return code;
      auto bytes =
          code->is_string() ? eth::decode_hex(code->get<std::string>()) : Result<eth::Bytes>(fail("not a string"));
      if (!bytes) co_return verification_error(bytes.error().context("invalid eth_getCode answer"));
      // The account proof covers only the hash of the code, so the bytes fetched separately are
      // tied to it by hashing them.
      if (crypto::keccak256(eth::ByteView(*bytes)) != proof.code_hash) {
        co_return verification_error(Report(
            fmt::format("code of {} does not match its verified code hash", eth::to_hex_address(proof.address))));
      }
      co_return code;
    }
    if (method == "eth_getStorageAt") {
      auto slot = word_param(param(params, 1));
      if (!slot) co_return tl::unexpected(slot.error());
      std::vector<eth::Hash32> keys(1, *slot);
      auto account = co_await verified_account(h, param(params, 0), std::move(keys), param(params, 2));
      if (!account) co_return tl::unexpected(account.error());
      // at(0) exists because verified_account accepts only as many slots as were asked for, here
      // one. The value goes out as a full 32-byte word: 5 becomes 63 zero digits and a 5.
      co_return ojson(eth::to_hex_data(eth::to_word(account->proof.storage.at(0).value)));
    }
    // eth_getProof
    const ojson& key_list = param(params, 1);
    // A missing list is refused too, since param() yields null for it. Each key is parsed before
    // the upstream is called.
    if (!key_list.is_array()) co_return invalid_params("storage keys must be an array");
    std::vector<eth::Hash32> keys;
    for (const auto& k : key_list) {
      auto w = word_param(k);
      if (!w) co_return tl::unexpected(w.error());
      keys.push_back(*w);
    }
    auto account = co_await verified_account(h, param(params, 0), std::move(keys), param(params, 2));
    if (!account) co_return tl::unexpected(account.error());
    co_return std::move(account->raw);
  }
};

RpcHandler::RpcHandler(std::shared_ptr<const HeadSource> heads, std::shared_ptr<const http::Client> client,
                       std::string execution_url, CallLimits limits) {
  auto impl = std::make_shared<Impl>();
  impl->heads = std::move(heads);
  impl->client = std::move(client);
  impl->url = std::move(execution_url);
  // Takes the client and URL from `impl`, so both have to be set before this line. The executor
  // thus uses the same upstream as the forwarded calls.
  impl->executor = std::make_shared<VerifiedExecutor>(impl->client, impl->url, limits);
  impl_ = std::move(impl);
}

Task<ojson> RpcHandler::handle_request(const ojson& request, CallContext context) const {
  static const ojson kNullId;
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    const ojson& id = request.is_object() && request.contains("id") ? request["id"] : kNullId;
    co_return reply(id, rpc_error(kInvalidRequest, "invalid request"));
  }
  const ojson& id = request.contains("id") ? request["id"] : kNullId;
  const ojson& params = request.contains("params") ? request["params"] : kNullId;
  const std::string method = request["method"].get<std::string>();
  // Methods that manage, debug or sign on the node never reach the upstream.
  if (auto local = eth::local_answer(method)) {
    // A refusal carries a complete error object, any other local answer a result; both skip the
    // deadline test below.
    if (local->refused) co_return reply(id, tl::unexpected<RpcError>(RpcError{std::move(local->value)}));
    co_return reply(id, std::move(local->value));
  }
  // Tested before an entry is dispatched. With a budget of 60 seconds, if the first entries take
  // 61, each later one that needs dispatch gets this error under its own id.
  if (context.batch_deadline && std::chrono::steady_clock::now() >= *context.batch_deadline) {
    co_return reply(
        id, rpc_error(kServerError, fmt::format("batch timed out after {}", duration_text(context.batch_budget))));
  }
  auto outcome = co_await impl_->dispatch(method, params, context);
  if (!outcome) log::debug(kRpcTarget, "{} failed: {}", loggable_method(method), outcome.error().object.dump());
  co_return reply(id, std::move(outcome));
}

Task<std::string> RpcHandler::handle_body(std::string body, Caller caller) const {
  // A text nested past the cap is refused before it is parsed: copying or writing out
  // such a value recurses once per level.
  auto read = json_record::parse_ordered_tree(body);
  if (!read) {
    const bool deep = json_record::exceeds_nesting(read.error());
    co_return reply(nullptr,
                    rpc_error(kParseError, deep ? "parse error: nested deeper than 128 levels" : "parse error"))
        .dump();
  }
  // Held in this coroutine's frame until the end, because handle_request keeps references to it
  // across its suspensions.
  const ojson parsed = std::move(*read);
  if (!parsed.is_array()) {
    ojson answer = co_await handle_request(parsed, CallContext{caller, std::nullopt, {}});
    // A single request without an id gets an empty body when it succeeds; an error is still
    // reported, with a null id.
    if (parsed.is_object() && !parsed.contains("id") && answer.contains("result")) co_return std::string();
    co_return answer.dump();
  }
  // An empty or oversized batch is refused as a whole, with one error object instead of an array.
  if (parsed.empty()) co_return reply(nullptr, rpc_error(kInvalidRequest, "empty batch")).dump();
  if (parsed.size() > eth::kMaxBatchEntries)
    co_return reply(nullptr, rpc_error(kInvalidRequest, eth::batch_too_large_message())).dump();
  // One budget for all the entries: a batch of long calls holds a connection and an
  // interpreter thread no longer than it.
  const auto budget = impl_->executor->limits().batch_budget;
  const CallContext context{caller, std::chrono::steady_clock::now() + budget, budget};
  ojson answers = ojson::array();
  // Entries run one after another, so answers come in request order and each entry uses up time
  // from the shared budget.
  for (const auto& request : parsed) {
    ojson answer = co_await handle_request(request, context);
    // A notification is still carried out; only its answer is dropped. An entry without a method
    // is not one, and keeps its error.
    if (request.is_object() && request.contains("method") && !request.contains("id")) continue;  // notification
    answers.push_back(std::move(answer));
  }
  // When the batch held only notifications, the body is empty rather than an empty array.
  if (answers.empty()) co_return std::string();
  co_return answers.dump();
}

namespace {

// Shares the listener with the detached task that serves it, so stop() and stopped() act on the
// running server.
class VerifiedRpcServer final : public RpcServer {
 public:
  explicit VerifiedRpcServer(std::shared_ptr<web::Listener> listener) : listener_(std::move(listener)) {}
  Status stop() override { return listener_->stop(); }
  Task<void> stopped() override { co_await listener_->stopped(); }
  boost::asio::ip::tcp::endpoint local_endpoint() const override { return listener_->local_endpoint(); }

 private:
  std::shared_ptr<web::Listener> listener_;
};

}  // namespace

Task<Result<std::shared_ptr<RpcServer>>> start_verified_rpc_server(std::shared_ptr<const HeadSource> heads,
                                                                   std::shared_ptr<const http::Client> client,
                                                                   std::string execution_url,
                                                                   boost::asio::ip::tcp::endpoint endpoint,
                                                                   CallLimits limits, web::ListenerOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  RpcHandler handler(std::move(heads), std::move(client), std::move(execution_url), limits);
  // Handler copies share one Impl, and with it the upstream id counter and the executor.
  web::Service service = web::local_programs_only([handler](const web::RequestHeader& header) -> web::Endpoint {
    // Decided on the header alone; any method but POST gets 405 and an Allow header naming the
    // accepted one.
    if (header.method() != bhttp::verb::post) {
      web::Response refused = web::make_response(bhttp::status::method_not_allowed);
      refused.set(bhttp::field::allow, "POST");
      return web::answer_with(std::move(refused));
    }
    // The coroutine reads `handler` from the lambda's captures, so the endpoint must stay alive
    // until the response is finished.
    return web::Endpoint{{}, [handler](web::Request request) -> Task<web::Response> {
                           const Caller caller = is_own_call(request) ? Caller::own : Caller::outside;
                           std::string answer = co_await handler.handle_body(std::move(request.body()), caller);
                           web::Response response = web::make_response(bhttp::status::ok, std::move(answer));
                           response.set(bhttp::field::content_type, "application/json");
                           co_return response;
                         }};
  });
  // Binding happens before the serving task starts, so a port already in use is returned to the
  // caller. Failures while serving can only be logged.
  auto listener = web::Listener::bind(executor, endpoint, std::move(service), std::move(options));
  if (!listener) co_return fail(std::move(listener).error());
  // The listener is passed as a parameter because parameters are kept in the coroutine frame. A
  // capture would be lost with the temporary lambda at the end of this statement, while the task
  // is still running.
  rt::spawn_detached(executor, [](std::shared_ptr<web::Listener> l) -> Task<void> {
    auto served = co_await l->serve();
    if (!served) log::warn(kRpcTarget, "JSON-RPC server failed: {:#}", served.error());
  }(*listener));
  log::debug(kRpcTarget, "JSON-RPC server listening on {}:{}", (*listener)->local_endpoint().address().to_string(),
             (*listener)->port());
  co_return std::shared_ptr<RpcServer>(std::make_shared<VerifiedRpcServer>(std::move(*listener)));
}

Task<Result<std::shared_ptr<RpcServer>>> start_rpc_server(std::shared_ptr<Client> client,
                                                          boost::asio::ip::tcp::endpoint endpoint) {
  auto served = served_client(client);
  // Only a client that offers its heads, HTTP client and execution URL can be served; otherwise
  // the start fails before anything is bound.
  if (!served) co_return fail("the JSON-RPC server needs a light client made by build()");
  CallLimits limits;
  // The other limits keep their defaults; only the lookahead comes from the client.
  limits.lookahead = std::move(served->lookahead);
  co_return co_await start_verified_rpc_server(std::move(served->heads), std::move(served->http),
                                               std::move(served->execution_url), endpoint, std::move(limits));
}

}  // namespace tarvion::light_client
