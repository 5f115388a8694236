/*
 * Builds JSON-RPC request bodies, decodes replies into results or structured errors, and screens
 * request bodies on their way to a node. A reply to a data call is first tried in place by
 * read_plain_reply; whatever that declines goes through decode_rpc_response and
 * decode_data_result, which produce the error texts. On the screening side, screen_request_body
 * splits a body into what is forwarded and what is answered here, and answer_body later joins
 * those answers with the node's. The ScreenedBody from the first step must therefore be kept until
 * the node has replied.
 */
#include "eth/json_rpc.hpp"

#include "platform/http_message.hpp"
#include "platform/json_record.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarvion::eth {
namespace {

// Longest excerpt of a body or data member put into an error message.
constexpr std::size_t kMaxExcerpt = 1024;

std::string excerpt(std::string_view text) {
  // The cut comes first, so a huge body costs no more than 1024 bytes of work. It may split a
  // UTF-8 character, which is why the conversion runs after it.
  std::string out = tarvion::text::to_utf8_lossy(tarvion::text::trim(text.substr(0, kMaxExcerpt)));
  if (text.size() > kMaxExcerpt) out += "…";
  return out;
}

bool is_hex_data(const std::string& s) {
  // The prefix is two characters long, so the whole length is even exactly when the digit count
  // is. "0x" alone passes, as there is no digit to fail the test.
  if (!s.starts_with("0x") || s.size() % 2 != 0) return false;
  return std::all_of(s.begin() + 2, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Walks the objects depth first in member order and returns a pointer into `v`, valid while `v`
// lives unchanged. Arrays are not entered. The string test precedes the depth test, so a string
// inside an object at depth 16 is still considered, while an object at depth 17 is not opened.
const std::string* find_hex_string(const nlohmann::ordered_json& v, int depth) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return is_hex_data(s) ? &s : nullptr;
  }
  if (!v.is_object() || depth > 16) return nullptr;
  for (const auto& [key, member] : v.items()) {
    if (const auto* found = find_hex_string(member, depth + 1)) return found;
  }
  return nullptr;
}

// Accepts an error member of any shape: a missing or non-integer code stays 0, and a message that
// is no string, or an error that is no object, is kept as its JSON text. The detail holds the full
// values; the excerpts shorten just the report text.
Report rpc_error(const nlohmann::ordered_json& error) {
  auto detail = std::make_shared<RpcErrorDetail>();
  if (error.is_object()) {
    if (auto it = error.find("code"); it != error.end() && it->is_number_integer()) {
      detail->code = it->get<std::int64_t>();
    }
    if (auto it = error.find("message"); it != error.end()) {
      detail->message = it->is_string() ? it->get<std::string>() : it->dump();
    }
    // A null "data" counts as absent, so the report text gets no ", data: null" and the readers of
    // the detail find nothing to search.
    if (auto it = error.find("data"); it != error.end() && !it->is_null()) detail->data = *it;
  } else {
    detail->message = error.is_string() ? error.get<std::string>() : error.dump();
  }
  std::string text =
      fmt::format("server returned an error response: error code {}: {}", detail->code, excerpt(detail->message));
  if (detail->data) {
    // The replace handler substitutes invalid UTF-8; with the default one, dump would throw while
    // the error is being reported.
    text += ", data: " + excerpt(detail->data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return Report(std::move(text), std::move(detail));
}

// A reply without an id, or with a null one, is accepted. For request 7 both 7 and "7" match,
// whereas 7.0 does not, since a floating-point id reaches the final return.
bool id_matches(const nlohmann::json& reply, std::uint64_t id) {
  auto it = reply.find("id");
  if (it == reply.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer())
    return it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) == id;
  if (it->is_string()) return it->get<std::string>() == std::to_string(id);
  return false;
}

// The members of the usual reply, read in place; nullopt for anything else: another
// member or one twice, an escape or a byte outside printable ASCII in another string,
// an id that is not a plain unsigned number, a string or null, or bytes after the
// object. The result is the text up to its closing quote, for the caller to check.
struct PlainReply {
  // Both views point into the body given to read_plain_reply and must not outlive it.
  std::string_view result;
  std::optional<std::string_view> id;  // its text as written (a number's or a string's); none when absent or null
};

std::optional<PlainReply> read_plain_reply(std::string_view body) {
  std::size_t at = 0;
  const auto skip_space = [&] {
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r')) ++at;
  };
  // Skips white space before comparing, and leaves `at` on the mismatching character when it
  // fails, so another character can be tried from there.
  const auto take = [&](char c) {
    skip_space();
    if (at >= body.size() || body[at] != c) return false;
    ++at;
    return true;
  };
  // A string of printable ASCII without escapes; `at` is past its opening quote.
  const auto read_string = [&]() -> std::optional<std::string_view> {
    const std::size_t start = at;
    while (at < body.size() && body[at] != '"') {
      const auto c = static_cast<unsigned char>(body[at]);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
      ++at;
    }
    if (at >= body.size()) return std::nullopt;
    // The length is computed from the old `at`, leaving the closing quote out, and the increment
    // then steps past that quote.
    return body.substr(start, at++ - start);
  };
  PlainReply reply;
  bool seen_jsonrpc = false, seen_id = false, seen_result = false;
  if (!take('{')) return std::nullopt;
  do {
    if (!take('"')) return std::nullopt;
    const auto key = read_string();
    if (!key || !take(':')) return std::nullopt;
    skip_space();
    if (*key == "result" && !seen_result) {
      seen_result = true;
      if (!take('"')) return std::nullopt;
      // Up to the next quote, unchecked: the caller takes it only as hex digits, which
      // holds no escape (so that quote ends the string) and nothing a string may not.
      const std::size_t end = body.find('"', at);
      if (end == std::string_view::npos) return std::nullopt;
      reply.result = body.substr(at, end - at);
      at = end + 1;
    } else if (*key == "jsonrpc" && !seen_jsonrpc) {
      seen_jsonrpc = true;
      if (!take('"') || !read_string()) return std::nullopt;
    } else if (*key == "id" && !seen_id) {
      seen_id = true;
      if (body.substr(at).starts_with("null")) {
        at += 4;
      } else if (at < body.size() && body[at] == '"') {
        ++at;
        reply.id = read_string();
        if (!reply.id) return std::nullopt;
      } else {
        const std::size_t start = at;
        while (at < body.size() && body[at] >= '0' && body[at] <= '9') ++at;
        const auto digits = body.substr(start, at - start);
        // Nineteen digits stay below 2^64, which has twenty, so no accepted number overflows a
        // 64-bit id. A leading zero, as in 07, is not JSON, and a minus sign leaves `digits`
        // empty; all of these go to the full parser.
        if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        if (at < body.size() && (body[at] == '.' || body[at] == 'e' || body[at] == 'E')) return std::nullopt;
        reply.id = digits;
      }
    } else {
      return std::nullopt;
    }
  } while (take(','));
  // A "result" is required here but "jsonrpc" and "id" are not. An error reply never gets this
  // far, because its "error" key is refused in the loop.
  if (!take('}') || !seen_result) return std::nullopt;
  skip_space();
  if (at != body.size()) return std::nullopt;
  return reply;
}

}  // namespace

namespace {

// Used for writing the kind and for recognising it again, which keeps both directions in step. A
// new enumerator needs a case here and a place in the list that RpcErrorDetail::chain_read_failure
// goes through.
constexpr std::string_view kind_name(ChainReadFailure kind) {
  switch (kind) {
    case ChainReadFailure::offline: return "offline";
    case ChainReadFailure::not_synced: return "not_synced";
    case ChainReadFailure::call_time_budget: return "call_time_budget";
  }
  return "offline";
}

}  // namespace

std::optional<ChainReadFailureDetail> chain_read_failure_of(const Report& report) {
  // The attached detail is looked for before the transport error, so a report holding both keeps
  // the more specific kind and its lag.
  if (const auto* kind = report.find<ChainReadFailureDetail>()) return *kind;
  if (report.find<http::TransportErrorDetail>() != nullptr) return ChainReadFailureDetail(ChainReadFailure::offline);
  return std::nullopt;
}

nlohmann::ordered_json chain_read_failure_data(const ChainReadFailureDetail& failure) {
  nlohmann::ordered_json data;
  data["kind"] = kind_name(failure.kind);
  if (failure.lag_seconds) data["lag_seconds"] = *failure.lag_seconds;
  return data;
}

std::optional<ChainReadFailureDetail> RpcErrorDetail::chain_read_failure() const {
  if (!data || !data->is_object()) return std::nullopt;
  const auto kind = data->find("kind");
  if (kind == data->end() || !kind->is_string()) return std::nullopt;
  for (auto k : {ChainReadFailure::offline, ChainReadFailure::not_synced, ChainReadFailure::call_time_budget}) {
    if (kind->get_ref<const std::string&>() != kind_name(k)) continue;
    ChainReadFailureDetail failure(k);
    const auto lag = data->find("lag_seconds");
    // A lag such as -5 or 1.5 is skipped without giving up the kind, which is useful on its own.
    if (lag != data->end() && lag->is_number_unsigned()) failure.lag_seconds = lag->get<std::uint64_t>();
    return failure;
  }
  return std::nullopt;
}

std::optional<Bytes> RpcErrorDetail::revert_data() const {
  // The search is case-sensitive: "execution reverted" qualifies, "Reverted" does not. Without
  // this test, a hex string in the data of an unrelated error would be taken for revert data.
  if (!data || message.find("revert") == std::string::npos) return std::nullopt;
  const std::string* hex = find_hex_string(*data, 0);
  if (!hex) return std::nullopt;
  auto bytes = decode_hex(*hex);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {

// The members in nlohmann::json's (sorted) order, as nodes have always been sent them.
std::string request_text(std::string_view quoted_method, std::string_view params_text, std::uint64_t id) {
  std::string body;
  // The fixed pieces take 43 characters, which leaves 5 for the id: up to 99999 the body fits
  // without growing. A longer id merely may cost a reallocation.
  body.reserve(48 + quoted_method.size() + params_text.size());
  body += R"({"id":)";
  body += std::to_string(id);
  body += R"(,"jsonrpc":"2.0","method":)";
  body += quoted_method;
  body += R"(,"params":)";
  body += params_text;
  body += '}';
  return body;
}

template <class Json>
Result<std::string> request_body(std::string_view method, const Json& params, std::uint64_t id) {
  try {
    // Dumping the method as a JSON value adds its quotes and escapes. Both dumps throw on invalid
    // UTF-8, and the handler below turns that into a failed Result.
    return request_text(nlohmann::json(method).dump(), params.dump(), id);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("invalid JSON body: {}", json_record::parser_message(e)));
  }
}

}  // namespace

Result<std::string> rpc_request_body(std::string_view method, const nlohmann::json& params, std::uint64_t id) {
  return request_body(method, params, id);
}
Result<std::string> rpc_request_body(std::string_view method, const nlohmann::ordered_json& params, std::uint64_t id) {
  return request_body(method, params, id);
}

// No JSON value is built or checked, so nothing here reports bad input: a quote or backslash in
// `method`, or malformed `params_text`, would go into the body as it is.
std::string rpc_request_body_around(std::string_view method, std::string_view params_text, std::uint64_t id) {
  std::string quoted;
  quoted.reserve(method.size() + 2);
  quoted += '"';
  quoted += method;
  quoted += '"';
  return request_text(quoted, params_text, id);
}

// The HTTP status alone never fails a reply: a 500 whose body holds a proper result or error is
// read like a 200. The status decides just how an unusable body is reported. The moved-out result
// belongs to the caller.
Result<nlohmann::json> decode_rpc_response(unsigned http_status, std::string_view body, std::uint64_t id) {
  const bool success_status = text::is_success_status(http_status);
  auto not_a_reply = [&](std::string reason) -> tl::unexpected<Report> {
    if (!success_status) {
      return fail(fmt::format("HTTP error {} with body: {}", tarvion::text::status_text(http_status), excerpt(body)));
    }
    return fail(Report(std::move(reason)).context("failed to decode JSON-RPC response"));
  };

  // Refused before parsing: copying or writing out a value recurses once per level.
  auto parsed = json_record::parse_tree(body);
  if (!parsed) {
    if (json_record::exceeds_nesting(parsed.error())) return not_a_reply("reply is nested deeper than 128 levels");
    return not_a_reply(fmt::format("body is not JSON: {}", excerpt(body)));
  }
  nlohmann::json& reply = *parsed;
  if (!reply.is_object()) return not_a_reply("reply is not a JSON object");
  // Tested before the id, so a node's error is reported even when its id does not match. A null
  // "error" beside a "result" is treated as no error.
  if (auto it = reply.find("error"); it != reply.end() && !it->is_null()) {
    // Read again keeping member order: the revert data is the first hex string found.
    auto ordered = json_record::parse_ordered_tree(body);
    return fail(rpc_error(ordered ? (*ordered)["error"] : nlohmann::ordered_json(*it)));
  }
  auto result = reply.find("result");
  if (result == reply.end()) return not_a_reply("reply has neither result nor error");
  if (!id_matches(reply, id)) {
    // Indexing "id" is fine here because id_matches accepts a reply that lacks one; reaching this
    // line means the member exists.
    return not_a_reply(fmt::format("reply id {} does not match request id {}", reply["id"].dump(), id));
  }
  return std::move(*result);
}

Result<Bytes> decode_data_reply(unsigned http_status, std::string_view body, std::uint64_t id) {
  if (text::is_success_status(http_status)) {
    // Ids are compared as text: for request 7, both 7 and "7" were read as the text 7. A mismatch
    // is not reported here but falls through, so decode_rpc_response words the error.
    if (auto reply = read_plain_reply(body); reply && (!reply->id || *reply->id == std::to_string(id))) {
      // A result that is not "0x" and hex digits is told the long way: it may hold an
      // escape, or bytes that make the body no JSON.
      if (auto bytes = decode_hex(reply->result)) return bytes;
    }
  }
  auto result = decode_rpc_response(http_status, body, id);
  if (!result) return tl::unexpected(std::move(result).error());
  return decode_data_result(*result);
}

Result<Bytes> decode_data_result(const nlohmann::json& result) {
  if (!result.is_string())
    return fail(fmt::format("invalid data result: expected a hex string, got {}", result.type_name()));
  auto bytes = decode_hex(result.get_ref<const std::string&>());
  if (!bytes) return fail(std::move(bytes).error().context("invalid data result"));
  return bytes;
}

std::string batch_too_large_message() { return fmt::format("batch too large: more than {} entries", kMaxBatchEntries); }

// eth_accounts is absent because local_answer deals with it before searching this list. Adding a
// name here is all it takes to let a method through to the node.
const std::vector<std::string_view> kPassedMethods = {
    // Blocks, transactions and receipts.
    "eth_blockNumber", "eth_getBlockByHash", "eth_getBlockByNumber", "eth_getBlockReceipts",
    "eth_getBlockTransactionCountByHash", "eth_getBlockTransactionCountByNumber", "eth_getUncleCountByBlockHash",
    "eth_getUncleCountByBlockNumber", "eth_getTransactionByHash", "eth_getTransactionByBlockHashAndIndex",
    "eth_getTransactionByBlockNumberAndIndex", "eth_getTransactionReceipt",
    // State.
    "eth_getBalance", "eth_getStorageAt", "eth_getTransactionCount", "eth_getCode", "eth_getProof",
    // Execution.
    "eth_call", "eth_estimateGas", "eth_createAccessList",
    // Fees.
    "eth_gasPrice", "eth_blobBaseFee", "eth_maxPriorityFeePerGas", "eth_feeHistory",
    // Logs and filters.
    "eth_getLogs", "eth_newFilter", "eth_newBlockFilter", "eth_newPendingTransactionFilter", "eth_uninstallFilter",
    "eth_getFilterChanges", "eth_getFilterLogs",
    // The client and its network.
    "eth_chainId", "eth_syncing", "eth_coinbase", "eth_protocolVersion", "net_version", "net_listening",
    "net_peerCount", "web3_clientVersion", "web3_sha3",
    // The one write: a transaction the page signed itself.
    "eth_sendRawTransaction"};

std::optional<LocalAnswer> local_answer(std::string_view method) {
  if (method == "eth_accounts") return LocalAnswer{false, nlohmann::ordered_json::array()};
  if (std::find(kPassedMethods.begin(), kPassedMethods.end(), method) != kPassedMethods.end()) return std::nullopt;
  nlohmann::ordered_json error;
  error["code"] = kMethodNotFound;
  error["message"] = fmt::format("the method {} does not exist/is not available", method);
  return LocalAnswer{true, std::move(error)};
}

nlohmann::ordered_json error_reply(const nlohmann::ordered_json& id, std::int64_t code, std::string message) {
  nlohmann::ordered_json reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"]["code"] = code;
  reply["error"]["message"] = std::move(message);
  return reply;
}

namespace {

using ojson = nlohmann::ordered_json;

/// How one request of a body fares: answered here, or the entry that goes on.
struct Screened {
  std::optional<ojson> answer;  // a notification's is dropped by the caller
  // screen_entry sets exactly one of `answer` and `forward`, and its callers dereference `answer`
  // whenever `forward` is empty.
  std::optional<ojson> forward;
  bool notification = false;
};

Screened screen_entry(const ojson& entry) {
  // An entry that is no object is passed on for the node to reject. The same goes for an object
  // whose "method" is missing or no string, which skips the local answer and is rebuilt below.
  if (!entry.is_object()) return {std::nullopt, entry};
  Screened out;
  // A missing "id" makes a notification; an "id" of null does not, and such a request is answered
  // with a null id.
  out.notification = !entry.contains("id");
  const auto method = entry.find("method");
  if (method != entry.end() && method->is_string()) {
    if (auto local = local_answer(method->get_ref<const std::string&>())) {
      ojson reply;
      reply["jsonrpc"] = "2.0";
      reply["id"] = out.notification ? ojson() : entry.at("id");
      reply[local->refused ? "error" : "result"] = std::move(local->value);
      out.answer = std::move(reply);
      return out;
    }
  }
  ojson rebuilt = ojson::object();
  for (const char* member : {"jsonrpc", "id", "method", "params"}) {
    if (auto it = entry.find(member); it != entry.end()) rebuilt[member] = *it;
  }
  out.forward = std::move(rebuilt);
  return out;
}

}  // namespace

ScreenedBody screen_request_body(std::string_view body) {
  ScreenedBody out;
  auto read = json_record::parse_ordered_tree(body);
  if (!read) {
    out.answers.push_back(error_reply(
        nullptr, kParseError,
        json_record::exceeds_nesting(read.error()) ? "parse error: nested deeper than 128 levels" : "parse error"));
    return out;
  }
  const ojson parsed = std::move(*read);
  if (!parsed.is_array()) {
    Screened one = screen_entry(parsed);
    if (one.forward) {
      out.forward = one.forward->dump();
    } else if (!one.notification || (*one.answer).contains("error")) {
      out.answers.push_back(std::move(*one.answer));
    }
    return out;
  }
  out.batch = true;
  if (parsed.size() > kMaxBatchEntries) {
    // Cleared again so that answer_body writes this single error as an object and not as an array
    // of one.
    out.batch = false;
    out.answers.push_back(error_reply(nullptr, kInvalidRequest, batch_too_large_message()));
    return out;
  }
  // Take a batch of eth_chainId with id 1, eth_accounts with id 2 and an unlisted method without
  // an id: the first goes into `forward`, the second into `answers`, and the third vanishes. If
  // nothing is left to forward, `out.forward` stays unset and the node need not be asked.
  ojson forward = ojson::array();
  for (const auto& entry : parsed) {
    Screened one = screen_entry(entry);
    if (one.forward) {
      forward.push_back(std::move(*one.forward));
    } else if (!one.notification) {
      out.answers.push_back(std::move(*one.answer));
    }
  }
  // An empty batch is the node's to answer.
  if (!forward.empty() || parsed.empty()) out.forward = forward.dump();
  return out;
}

// When `forward` and `answers` are both present the body was a batch, since a single request fills
// at most one of them. This is why the merging below deals with arrays alone.
std::string answer_body(const ScreenedBody& screened, std::string node_answer) {
  const auto answers_text = [&] {
    // A batch of notifications answered here gives an empty body, not "[]".
    if (screened.answers.empty()) return std::string();
    if (!screened.batch) return screened.answers.front().dump();
    ojson all = ojson::array();
    for (const auto& answer : screened.answers) all.push_back(answer);
    return all.dump();
  };
  if (!screened.forward) return answers_text();
  if (screened.answers.empty()) return node_answer;
  if (text::trim(node_answer).empty()) return answers_text();
  auto read = json_record::parse_ordered_tree(node_answer);
  // If the node failed the batch as a whole, say with one error object, its text is returned
  // unchanged and the local answers are left out.
  if (!read || !read->is_array()) return node_answer;
  ojson& answer = *read;
  // Local answers follow the node's whatever their place in the request, so with ids 1 and 3
  // forwarded and 2 answered here the reply runs 1, 3, 2. Clients match batch answers by id.
  for (const auto& own : screened.answers) answer.push_back(own);
  return answer.dump();
}

}  // namespace tarvion::eth
