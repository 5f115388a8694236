#pragma once
// Calls to the IPFS node's HTTP RPC API, and the node marker: a fixed identity-hashed
// raw block that is stored, pinned and announced once per start so that this node
// can be found as a provider of its CID.
//
// Every node call is a POST to the API base (NodeApi::api_url) followed by
// "/api/v0/<command>", each `arg` query value passed through encode_arg(); a status
// from 200 to 299 is success. Calls carry no time limit, extra header or login.

#include "config/constants.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/report.hpp"
#include "platform/task.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::ipfs {

// ============================================================================
// Node call convention
// ============================================================================

/// The application/x-www-form-urlencoded form of one query value (url::form_urlencode):
/// ASCII letters, digits and "*-._" stay, a space becomes "+", every other byte becomes
/// "%XX" (upper-case hex). Pure; "" gives "".
std::string encode_arg(std::string_view value);

/// One query member of a node call; the value goes through encode_arg().
struct NodeArg {
  std::string_view key;
  std::string_view value;
};

/// The node the calls go to: the shared client and the API base. Copies share the client.
struct NodeApi {
  std::shared_ptr<http::Client> http_client;
  std::string api_url = std::string(kIpfsApiUrl);
};

/// "<base>/api/v0/<command>", then "?k=v&k=v..." for the arguments in order.
std::string node_url(std::string_view base, std::string_view command, std::initializer_list<NodeArg> args = {});

/// The API base without its trailing '/' characters, then `path_and_query` (which starts
/// with '/'): the node URL of a request passed on to the API as it came.
std::string api_path_url(std::string_view base, std::string_view path_and_query);

/// "http://<host>:<port><path_and_query>": a URL on the node's gateway. `host` must pass
/// is_url_name_text (the caller checks it: it names what the gateway serves).
std::string gateway_url(std::string_view host, std::uint16_t port, std::string_view path_and_query);

/// Whether `text` can stand unchanged as a gateway host or an /ipns/ name of a node URL:
/// not empty, ASCII letters, digits, '.' and '-' only.
bool is_url_name_text(std::string_view text);

/// Whether a node reply counts as success (200..299).

/// The body of a node reply as text (invalid UTF-8 replaced).
std::string reply_text(const http::Response& response);

/// "`what` (status 500 Internal Server Error): <body text>".
std::string status_failure_message(std::string_view what, const http::Response& response);

/// The body of a node reply read as a general JSON value; the reader's error when it
/// is not JSON.
Result<nlohmann::json> parse_reply_json(const http::Response& response);

/// The text member `key` of a JSON object; null when `value` is not an object or the
/// member is missing or not a string.
const std::string* string_member(const nlohmann::json& value, std::string_view key);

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
                                               std::vector<http::MultipartPart> parts, std::string send_context,
                                               std::string status_context);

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
Task<Result<std::string>> ensure_node_marker_block(const NodeApi& node);

/// Announces the node as a provider of `cid`. Errors: "Failed to announce provider
/// record" (not sent / no reply), "Provider announce failed (status {}): {}". The body
/// of a 2xx reply is not read.
Task<Status> announce_provider(const NodeApi& node, std::string cid);

/// Stores and announces the marker once; a failure of either step is logged as
/// WARN (target "tarvion") "Tarvion node marker announce failed: <outermost message>",
/// never returned. A failed store skips the announcement.
Task<void> announce_node_provider(NodeApi node);

// ============================================================================
// Node program installation
// ============================================================================
//
// A managed node runs the pinned Kubo release installed under the data directory:
// data/ipfs/bin/ipfs, its repository data/ipfs/repo, and data/ipfs/downloads holding
// the last verified archive and its unpacked tree. Log target "tarvion::ipfs".

/// Where the node program's files live under the data directory.
struct KuboPaths {
  std::filesystem::path bin_dir;        // data/ipfs/bin
  std::filesystem::path repo_dir;       // data/ipfs/repo (IPFS_PATH of the daemon)
  std::filesystem::path downloads_dir;  // data/ipfs/downloads
};

/// Joins the three paths; creates nothing.
KuboPaths kubo_paths(const std::filesystem::path& data_dir);

/// Where the pinned release is fetched from and the digests it must match. The program
/// always uses the defaults (kKuboDistBaseUrl and kKuboChecksums); tests point them at
/// a local release server and the digests of the archives they build.
struct KuboRelease {
  std::string base_url = std::string(kKuboDistBaseUrl);
  std::vector<KuboChecksum> checksums{kKuboChecksums.begin(), kKuboChecksums.end()};
};

/// Operating-system and architecture words of a release archive.
struct KuboTarget {
  std::string_view os;    // "linux", "darwin"
  std::string_view arch;  // "amd64", "arm64"
};

/// The words of the running platform; ("linux", "amd64") on Linux x86-64.
Result<KuboTarget> kubo_platform_target();

/// `version` without surrounding Unicode white space, then without every leading "v".
std::string_view normalized_kubo_version(std::string_view version);

/// The published SHA-512 (128 lower-case hex digits) of the kKuboVersion archive for
/// the target. Error "No hardcoded Kubo checksum for version v0.41.0 target {os}-{arch}"
/// for a target without a known digest.
Result<std::string> kubo_expected_sha512(std::string_view os, std::string_view arch,
                                         std::span<const KuboChecksum> checksums = kKuboChecksums);

/// Runs `<exe> version --number` and gives its trimmed output; absent when it exits
/// unsuccessfully (logged as WARN) or prints only white space. Blocking. Error "Failed
/// to run cached kubo version check" when it cannot be started.
Result<std::optional<std::string>> installed_kubo_version(const std::filesystem::path& exe);

/// Depth-first search under `dir` (listing order, symbolic links followed) for the first
/// non-directory entry named "ipfs". Error "IPFS binary not found after extraction" when
/// there is none. Blocking.
Result<std::filesystem::path> find_ipfs_binary(const std::filesystem::path& dir);

/// Unpacks a gzip-compressed tar stream into `dir`. Entries are written below `dir`
/// only: names and hard-link targets must be relative without "..", and symbolic-link
/// targets too, so no link can lead out of the tree. Modification times are kept,
/// ownership is not restored. Blocking.
Status extract_tar_gz(std::string_view data, const std::filesystem::path& dir);

/// Sets the executable's permission bits to 0755. Blocking.
Status set_ipfs_permissions(const std::filesystem::path& exe);

/// Makes sure bin_dir/ipfs is the pinned release: an installed copy reporting the
/// pinned version is reused as it is; otherwise the old copy is removed, the archive
/// downloaded with one GET and checked against its SHA-512 before anything is written,
/// kept in downloads_dir, unpacked there (entries with "..", absolute paths and links
/// leaving the tree are refused) and its `ipfs` installed with mode 0755 by a
/// temporary file renamed into place. Gives bin_dir/ipfs. `client` must outlive the call.
Task<Result<std::filesystem::path>> download_kubo(const http::Client& client, std::filesystem::path bin_dir,
                                                  std::filesystem::path downloads_dir, KuboRelease release = {});

// ============================================================================
// Node supervision
// ============================================================================

/// A child's output as text for a log line or an error: invalid UTF-8 replaced, white
/// space around trimmed.
std::string trimmed_output(std::string_view bytes);

/// API port on 127.0.0.1 that is probed, read and waited for.
inline constexpr std::uint16_t kIpfsApiPort = 5001;
/// Gateway port written into the managed node's configuration.
inline constexpr std::uint16_t kManagedGatewayPort = 58080;
/// Gateway port assumed for an adopted node whose gateway setting cannot be read.
inline constexpr std::uint16_t kDefaultGatewayPort = 8080;

/// The node the program uses: an adopted ("external") node, or its own daemon
/// ("managed", exactly when binary_path is present). Copies share the daemon slot and
/// the offline flag. set_offline and stop may be called from any thread; they block
/// while the old daemon ends.
class KuboManager {
 public:
  /// The running daemon, behind a mutex. `broken` is set when an operation failed
  /// (threw) while holding the mutex; later restarts then refuse to use the slot.
  struct ChildSlot {
    std::mutex mutex;
    bool broken = false;
    std::optional<process::Child> child;
  };

  std::optional<std::filesystem::path> binary_path;
  std::optional<std::filesystem::path> repo_path;
  std::shared_ptr<ChildSlot> child = std::make_shared<ChildSlot>();
  /// The flag the managed daemon was last started with; read without the lock.
  std::shared_ptr<std::atomic<bool>> offline = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t gateway_port = kDefaultGatewayPort;

  bool managed() const { return binary_path.has_value(); }

  /// Restarts the managed daemon with or without networking. False (nothing done or
  /// logged) for an external node or when the flag already has that value; true after
  /// a restart. A failed start leaves the daemon stopped and the flag unchanged.
  /// Errors: "Managed IPFS repo missing", "Failed to lock kubo process", "Failed to
  /// start kubo daemon". Blocking.
  Result<bool> set_offline(bool offline_wanted);

  /// Kills and reaps the managed daemon, if one runs; the flag is kept. Blocking.
  void stop();
};

/// Adopts a node answering on 127.0.0.1:kIpfsApiPort (nothing is installed, written or
/// started), else installs the pinned release (download_kubo), prepares and configures
/// the repository, starts the daemon and waits for its API. Errors of those steps are
/// returned unchanged.
Task<Result<KuboManager>> init_kubo(std::filesystem::path data_dir, std::shared_ptr<http::Client> client,
                                    KuboRelease release = {});

/// Whether POST /api/v0/version on 127.0.0.1:kIpfsApiPort answers 2xx. Never fails.
Task<bool> check_existing_ipfs(const http::Client& client);

/// The adopted node's gateway port, read from its Addresses.Gateway setting
/// (kDefaultGatewayPort when the setting holds no "/tcp/<port>"). Errors: "Failed to
/// call IPFS config", "Failed to decode IPFS config response".
Task<Result<std::uint16_t>> fetch_gateway_port(const http::Client& client);

/// Probes the API up to `probes` times with `pause` after each failed probe; error
/// "Timed out waiting for IPFS API" after the last pause.
Task<Status> wait_for_ipfs(const http::Client& client, unsigned probes = 40,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(500));

/// Runs `<exe> init` with IPFS_PATH=repo unless repo/config exists. Blocking.
/// Errors: "Failed to create IPFS repo dir", "Failed to stat kubo binary", "Failed to
/// set kubo permissions", "Failed to run kubo init", "kubo init failed (status: ...).
/// stdout: ... stderr: ...".
Status ensure_repo_initialized(const std::filesystem::path& exe, const std::filesystem::path& repo);

/// Rewrites repo/config: Addresses.Gateway = "/ip4/127.0.0.1/tcp/<port>" and
/// API.HTTPHeaders = the three CORS members; every other member is kept. Written with
/// sorted keys and two-space indentation, no final line break, by a temporary file
/// renamed into place with mode 0600 (the file holds the node's private key). Blocking.
/// Errors: "Failed to read kubo config", "Failed to parse kubo config" (also for a
/// document, Addresses or API that is neither an object nor null), "Failed to
/// serialize kubo config", "Failed to write kubo config".
Status update_gateway_config(const std::filesystem::path& repo, std::uint16_t gateway_port);

/// Starts `<exe> daemon [--offline]` with IPFS_PATH=repo, standard input inherited and
/// output discarded; does not wait. Error "Failed to start kubo daemon".
Result<process::Child> start_kubo_daemon(const std::filesystem::path& exe, const std::filesystem::path& repo,
                                         bool offline);

}  // namespace tarvion::ipfs
