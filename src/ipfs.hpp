#pragma once
// Calls to the IPFS node's HTTP RPC API, and the node marker: a fixed identity-hashed
// raw block that is stored, pinned and announced once per start so that this node
// can be found as a provider of its CID.
//
// Every node call is a POST to the API base (AppState::ipfs_api_url) followed by
// "/api/v0/<command>", each `arg` query value passed through encode_arg(); a status
// from 200 to 299 is success. Calls carry no time limit, extra header or login.

#include "platform/http_client.hpp"
#include "platform/report.hpp"
#include "platform/task.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarvion::state {
struct AppState;
}

namespace tarvion::ipfs {

// ============================================================================
// Node call convention
// ============================================================================

/// The application/x-www-form-urlencoded form of one query value: ASCII letters,
/// digits and "*-._" stay, a space becomes "+", every other byte becomes "%XX"
/// (upper-case hex). Pure; "" gives "".
std::string encode_arg(std::string_view value);

/// Whether a node reply counts as success (200..299).
bool is_success_status(unsigned status);

/// The body of a node reply as text (invalid UTF-8 replaced).
std::string reply_text(const http::Response& response);

/// "`what` (status 500 Internal Server Error): <body text>".
std::string status_failure_message(std::string_view what, const http::Response& response);

/// One multipart part named "data" holding `content`, without file name or content type.
http::MultipartPart data_part(std::string content);

/// Sends one node call: POST `url` with no body, or with a multipart body of `parts`.
/// The client's transport error is returned unchanged; any status is a reply.
Task<Result<http::Response>> post_node(const http::Client& client, std::string url,
                                       std::vector<http::MultipartPart> parts = {});

/// A node call whose reply must be 2xx: a transport failure becomes `send_context`
/// over the client's error, any other status the error
/// "`status_context` (status <code> <reason>): <body text>".
Task<Result<http::Response>> post_node_checked(const http::Client& client, std::string url,
                                               std::vector<http::MultipartPart> parts,
                                               std::string send_context, std::string status_context);

// ============================================================================
// Reply records
// ============================================================================

/// Reply of block/put: the CID of the stored block ("Key"); other keys are ignored.
struct BlockPutResponse {
  std::string key;
};

/// Reply of version: the node's version text ("Version"); other keys are ignored.
struct IpfsVersionResponse {
  std::string version;
};

/// Reads a block/put reply body; errors name the expected value "struct BlockPutResponse".
Result<BlockPutResponse> parse_block_put_response(std::string_view body);
/// Reads a version reply body; errors name the expected value "struct IpfsVersionResponse".
Result<IpfsVersionResponse> parse_version_response(std::string_view body);

// ============================================================================
// Node marker
// ============================================================================

/// The marker block's content: 12 ASCII bytes, no terminator.
inline constexpr std::string_view kNodeMarkerText = "tarvion-node";

/// Stores the marker as a pinned raw block with an identity hash and returns the CID
/// the node reports, unchanged. Errors: "Failed to write Tarvion node marker block"
/// (not sent / no reply), "Tarvion node marker block put failed (status {}): {}",
/// "Failed to decode Tarvion node marker response".
Task<Result<std::string>> ensure_node_marker_block(const state::AppState& state);

/// Announces the node as a provider of `cid`. Errors: "Failed to announce provider
/// record" (not sent / no reply), "Provider announce failed (status {}): {}". The body
/// of a 2xx reply is not read.
Task<Status> announce_provider(const state::AppState& state, std::string cid);

/// Stores and announces the marker once; a failure of either step is logged as
/// WARN (target "tarvion") "Tarvion node marker announce failed: <outermost message>",
/// never returned. A failed store skips the announcement.
Task<void> announce_node_provider(state::AppState state);

}  // namespace tarvion::ipfs
