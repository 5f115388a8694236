/*
 * Builds node URLs, sends them as POST requests and turns the replies into values or errors. The
 * URL builders and reply readers are plain functions, and both marker steps go through
 * post_node_checked, which layers the status check over post_node. For the marker, the CID that
 * the block/put reply reports becomes the argument of routing/provide, so the store has to succeed
 * first. Failures travel up as results until announce_node_provider, which logs them. No state is
 * kept between calls.
 */
#include "ipfs/ipfs.hpp"

#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tarvion::ipfs {

std::string encode_arg(std::string_view value) { return url::form_urlencode(value); }

std::string node_url(std::string_view base, std::string_view command, std::initializer_list<NodeArg> args) {
  std::string url = fmt::format("{}/api/v0/{}", base, command);
  char separator = '?';
  for (const NodeArg& arg : args) {
    url += separator;
    // Keys go in as they are, so they must already be URL-safe; encoding the value keeps a '&' or
    // '=' inside it from starting another member.
    url += arg.key;
    url += '=';
    url += encode_arg(arg.value);
    separator = '&';
  }
  return url;
}

std::string api_path_url(std::string_view base, std::string_view path_and_query) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}{}", base, path_and_query);
}

std::string gateway_url(std::string_view host, std::uint16_t port, std::string_view path_and_query) {
  return fmt::format("http://{}:{}{}", host, port, path_and_query);
}

bool is_url_name_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Refusing ':', '/', '?', '@' and '%' keeps the text from adding a port, path, query or user
    // part to the URL. Bytes above 127 fail too.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string trimmed_output(std::string_view bytes) { return std::string(text::trim(text::to_utf8_lossy(bytes))); }

std::string reply_text(const http::Response& response) { return text::to_utf8_lossy(response.body); }

std::string status_failure_message(std::string_view what, const http::Response& response) {
  return fmt::format("{} (status {}): {}", what, text::status_text(response.status), reply_text(response));
}

Result<nlohmann::json> parse_reply_json(const http::Response& response) {
  return json_record::parse_tree(response.body);
}

// The pointer refers into `value`, so it holds only while that JSON value lives and the member is
// unchanged. {"Key": 5} gives null for "Key".
const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto member = value.find(key);
  return member != value.end() && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

http::MultipartPart data_part(std::string content) {
  return http::MultipartPart{"data", std::nullopt, std::nullopt, std::move(content)};
}

// `url` and `parts` are taken by value and live in the coroutine frame, but `client` is a
// reference and must outlive the task.
Task<Result<http::Response>> post_node(const http::Client& client, std::string url,
                                       std::vector<http::MultipartPart> parts) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.multipart = std::move(parts);
  co_return co_await client.send(std::move(request));
}

Task<Result<http::Response>> post_node_checked(const http::Client& client, std::string url,
                                               std::vector<http::MultipartPart> parts, std::string send_context,
                                               std::string status_context) {
  auto reply = co_await post_node(client, std::move(url), std::move(parts));
  if (!reply) co_return fail(std::move(reply).error().context(std::move(send_context)));
  // The reply body goes into the error text, so the node's own explanation reaches the log or
  // caller.
  if (!text::is_success_status(reply->status)) co_return fail(status_failure_message(status_context, *reply));
  co_return reply;
}

Result<BlockPutResponse> parse_block_put_response(std::string_view body) {
  TRY(auto object, json_record::parse_object(body, "struct BlockPutResponse", {"Key"}));
  TRY(auto key, json_record::required_string(object, "Key"));
  return BlockPutResponse{std::move(key)};
}

Result<IpfsVersionResponse> parse_version_response(std::string_view body) {
  TRY(auto object, json_record::parse_object(body, "struct IpfsVersionResponse", {"Version"}));
  TRY(auto version, json_record::required_string(object, "Version"));
  return IpfsVersionResponse{std::move(version)};
}

namespace {

// Node URLs are built outside coroutine bodies: GCC 12 cannot keep an initializer
// list's array in a coroutine frame.
std::string marker_put_url(std::string_view base) {
  // An identity hash carries the bytes themselves, so the CID depends only on the content and
  // codec, and storing the marker again yields the same block.
  return node_url(base, "block/put", {{"cid-codec", "raw"}, {"mhtype", "identity"}, {"pin", "true"}});
}

std::string provide_url(std::string_view base, std::string_view cid) {
  return node_url(base, "routing/provide", {{"arg", cid}});
}

}  // namespace

Task<Result<std::string>> ensure_node_marker_block(const NodeApi& node) {
  std::vector<http::MultipartPart> parts;
  parts.push_back(
      http::MultipartPart{"data", std::string(kNodeMarkerText), std::nullopt, std::string(kNodeMarkerText)});
  CO_TRY(auto reply, co_await post_node_checked(*node.http_client, marker_put_url(node.api_url), std::move(parts),
                                                "Failed to write Tarvion node marker block",
                                                "Tarvion node marker block put failed"));
  auto parsed = parse_block_put_response(reply.body);
  if (!parsed) co_return fail(std::move(parsed).error().context("Failed to decode Tarvion node marker response"));
  co_return std::move(parsed->key);
}

Task<Status> announce_provider(const NodeApi& node, std::string cid) {
  CO_TRY_VOID(co_await post_node_checked(*node.http_client, provide_url(node.api_url, cid), {},
                                         "Failed to announce provider record", "Provider announce failed"));
  co_return Status{};
}

// Takes `node` by value so that the coroutine frame keeps its own share of the client across both
// awaits.
Task<void> announce_node_provider(NodeApi node) {
  auto cid = co_await ensure_node_marker_block(node);
  if (!cid) {
    log::warn("tarvion", "Tarvion node marker announce failed: {}", cid.error());
    co_return;
  }
  auto announced = co_await announce_provider(node, std::move(*cid));
  if (!announced) log::warn("tarvion", "Tarvion node marker announce failed: {}", announced.error());
}

}  // namespace tarvion::ipfs
