#pragma once
// Name resolution for .eth and .wei names, and the records it produces.

#include "eth/abi.hpp"
#include "eth/bytes.hpp"
#include "platform/log.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvion::state {
struct AppState;
}
namespace tarvion::eth {
class Provider;
}
namespace tarvion::http {
class Client;
struct ClientOptions;
}

namespace tarvion::ens {

// ============================================================================
// Name records: what a contenthash record points at, how it was obtained, and
// their JSON forms (a stored file format: files of earlier runs stay readable).
// ============================================================================

/// What a contenthash record points at: immutable IPFS content (codec ipfs-ns 0xe3)
/// or an IPNS name (codec ipns-ns 0xe5), each with the CID's standard text.
struct ResolvedContenthash {
  enum class Protocol { ipfs, ipns };

  Protocol protocol = Protocol::ipfs;
  std::string target;

  static ResolvedContenthash ipfs(std::string cid_text) { return {Protocol::ipfs, std::move(cid_text)}; }
  static ResolvedContenthash ipns(std::string cid_text) { return {Protocol::ipns, std::move(cid_text)}; }

  friend bool operator==(const ResolvedContenthash&, const ResolvedContenthash&) = default;
};

/// How the record was obtained: a plain contract call, or an ENSIP-10 resolve() call
/// that needed at least one EIP-3668 off-chain lookup.
enum class ContenthashResolution { onchain, ccip_read };

/// The content of a site's metadata file.
struct ResolvedContenthashMetadata {
  ResolvedContenthash contenthash;
  ContenthashResolution resolution = ContenthashResolution::onchain;

  friend bool operator==(const ResolvedContenthashMetadata&, const ResolvedContenthashMetadata&) = default;
};

/// The outcome of one successful contenthash lookup (a failed lookup is an error report).
struct ContenthashLookup {
  /// No resolver for the name, or an empty record.
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  /// An ipfs-ns or ipns-ns record holding a valid binary CID.
  struct Found {
    ResolvedContenthash contenthash;
    ContenthashResolution resolution = ContenthashResolution::onchain;
    friend bool operator==(const Found&, const Found&) = default;
  };
  /// A record of any other codec.
  struct Unsupported {
    std::uint64_t codec = 0;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  /// A record that cannot be decoded: "could not decode contenthash prefix" or
  /// "payload is not valid CID data".
  struct Malformed {
    std::string message;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };

  std::variant<NotFound, Found, Unsupported, Malformed> value;

  ContenthashLookup(NotFound v = {}) : value(v) {}
  ContenthashLookup(Found v) : value(std::move(v)) {}
  ContenthashLookup(Unsupported v) : value(v) {}
  ContenthashLookup(Malformed v) : value(std::move(v)) {}

  const Found* found() const { return std::get_if<Found>(&value); }
  friend bool operator==(const ContenthashLookup&, const ContenthashLookup&) = default;
};

/// "ipfs" or "ipns".
std::string_view protocol_name(ResolvedContenthash::Protocol protocol);
/// "onchain" or "ccip-read".
std::string_view resolution_name(ContenthashResolution resolution);

/// {"protocol":"ipfs"|"ipns","target":"<cid text>"}, members in this order.
nlohmann::ordered_json to_json(const ResolvedContenthash& contenthash);
/// "onchain" or "ccip-read".
nlohmann::ordered_json to_json(ContenthashResolution resolution);
/// {"contenthash":{...},"resolution":"..."}, members in this order.
nlohmann::ordered_json to_json(const ResolvedContenthashMetadata& metadata);
/// The compact one-line JSON text of the metadata (no spaces, no line breaks); fails
/// only when the JSON writer fails (a target that is not UTF-8).
Result<std::string> encode_metadata_json(const ResolvedContenthashMetadata& metadata);

// Lenient readers. Members may come in any order and unknown members are ignored; a
// variant may be given by its position (0 or 1) instead of its name; an array in field
// order is accepted for each record. The "target" text is taken unchanged (not checked
// to be a CID); the metadata's "resolution" defaults to "onchain". Errors use the
// reader's standard texts: "missing field `protocol`", "duplicate field `target`",
// "unknown variant `IPFS`, expected `ipfs` or `ipns`", "invalid type: ..., expected
// adjacently tagged enum ResolvedContenthash", "invalid length 0, expected struct
// ResolvedContenthashMetadata with 2 elements", ...
//
// The readers of parsed values cannot see duplicate members (the JSON parser has
// already dropped them); the text readers refuse a duplicated member of these records.
Result<ResolvedContenthash> read_resolved_contenthash(const nlohmann::json& value);
Result<ResolvedContenthash> read_resolved_contenthash(const nlohmann::ordered_json& value);
Result<ContenthashResolution> read_contenthash_resolution(const nlohmann::json& value);
Result<ContenthashResolution> read_contenthash_resolution(const nlohmann::ordered_json& value);
Result<ResolvedContenthashMetadata> read_resolved_contenthash_metadata(const nlohmann::json& value);
Result<ResolvedContenthashMetadata> read_resolved_contenthash_metadata(const nlohmann::ordered_json& value);
Result<ResolvedContenthash> parse_resolved_contenthash(std::string_view json_text);
Result<ResolvedContenthashMetadata> parse_resolved_contenthash_metadata(std::string_view json_text);

/// Reads a contenthash record (ENSIP-7): empty is NotFound; the codec is an unsigned
/// LEB128 varint of at most 10 bytes (non-minimal forms accepted); a cut-short or
/// over-long varint, or nothing after it, is Malformed "could not decode contenthash
/// prefix"; codecs other than 0xe3 and 0xe5 are Unsupported; the bytes after 0xe3/0xe5
/// must begin with a binary CID (trailing bytes ignored), else Malformed "payload is not
/// valid CID data". A Found outcome carries the CID's standard text and the default
/// resolution "onchain"; the caller sets how the record was obtained. Never fails.
ContenthashLookup inspect_contenthash(eth::ByteView record);

// ============================================================================
// Site cache directory of a name
// ============================================================================

/// The site's directory in the cache: the cache root, "/", and the name with every '/'
/// replaced by '_'. Nothing else is changed or checked ("" gives the root and "/").
std::string cache_base_path(std::string_view site);

// ============================================================================
// Name resolution: .eth names through the ENS registry and their resolvers
// (ENSIP-10 wildcard resolution, EIP-3668 off-chain lookups), .wei names through
// the .wei registry contract. Every contract read is an eth_call at the latest
// block through AppState.provider; nothing is cached.
// ============================================================================

/// The ENS registry, 0x00000000000C2E074eC69A0dFb2997BA6C7d2e1e.
inline constexpr eth::Address ENS_REGISTRY_ADDRESS = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x2E, 0x07, 0x4e, 0xC6,
                                                      0x9A, 0x0d, 0xFb, 0x29, 0x97, 0xBA, 0x6C, 0x7d, 0x2e, 0x1e};
/// The .wei registry contract, 0x0000000000696760E15f265e828DB644A0c242EB.
inline constexpr eth::Address WEI_REGISTRY_ADDRESS = {0x00, 0x00, 0x00, 0x00, 0x00, 0x69, 0x67, 0x60, 0xE1, 0x5f,
                                                      0x26, 0x5e, 0x82, 0x8D, 0xB6, 0x44, 0xA0, 0xc2, 0x42, 0xEB};
/// namehash("wei").
inline constexpr eth::Hash32 WEI_ROOT_NODE = {0xa8, 0x28, 0x20, 0x05, 0x9d, 0x5d, 0xf7, 0x98, 0x54, 0x6b, 0xcc,
                                              0x29, 0x85, 0x15, 0x7a, 0x77, 0xc3, 0xee, 0xf2, 0x5e, 0xba, 0x9b,
                                              0xa0, 0x18, 0x99, 0x92, 0x73, 0x33, 0xef, 0xac, 0xbd, 0x6f};
/// The ENSIP-10 interface identifier: the selector of resolve(bytes,bytes).
inline constexpr eth::Selector ENSIP10_INTERFACE_ID = {0x90, 0x61, 0xb9, 0x23};

/// The node of a .wei name: a final ".wei" is removed (nothing left: WEI_ROOT_NODE);
/// from WEI_ROOT_NODE, node := keccak256(node ‖ keccak256(label)) for each label from
/// the last to the first, ASCII letters of each label lower-cased. Empty labels hash
/// as the empty byte string. Never fails.
eth::Hash32 wei_namehash(std::string_view name);

/// The DNS wire form of a name (ENSIP-10): each label as a length byte and its bytes
/// (case unchanged), then a zero byte. Errors: "ENS name cannot be empty", "ENS name
/// contains empty label" (leading, trailing or doubled dots), "ENS label too long for
/// DNS encoding" (64 bytes or more).
Result<eth::Bytes> dns_encode_name(std::string_view name);

/// The record functions read through ENSIP-10 resolve(bytes,bytes).
struct InnerCall {
  enum class Function { contenthash, addr };
  Function function = Function::contenthash;
  eth::Hash32 node{};
  /// contenthash(bytes32) or addr(bytes32) with the node: selector and one word.
  eth::Bytes call_data() const;
};

/// The decoded return of an ENSIP-10 inner call (Bytes for contenthash, Address for
/// addr) and whether an off-chain lookup took place.
struct Ensip10Answer {
  std::variant<eth::Bytes, eth::Address> value;
  bool used_offchain = false;
};

/// The lookup kinds named in log lines.
inline constexpr std::string_view LOOKUP_KIND_CONTENTHASH = "contenthash";
inline constexpr std::string_view LOOKUP_KIND_ADDRESS = "address";
inline constexpr std::string_view LOOKUP_KIND_WEB3_CONTENT = "web3 content";

/// The pauses before the second and the third attempt of a lookup.
inline constexpr std::array<std::chrono::milliseconds, 2> LOOKUP_RETRY_DELAYS_MS = {
    std::chrono::milliseconds(300), std::chrono::milliseconds(1000)};

/// A site's contenthash record, with retries of transient failures; after the final
/// failure the light-client restart trigger runs with the kind "contenthash" and the
/// error is returned unchanged. Names whose last four bytes are ".wei" are read from
/// the .wei registry, all others from ENS. `retry_delays` is LOOKUP_RETRY_DELAYS_MS
/// except in tests.
Task<Result<ContenthashLookup>> resolve_contenthash_record(
    const state::AppState& state, std::string name,
    std::span<const std::chrono::milliseconds> retry_delays = LOOKUP_RETRY_DELAYS_MS);
/// One ENS attempt: registry, ENSIP-10 probe, then resolve() or contenthash().
Task<Result<ContenthashLookup>> resolve_ens_contenthash_record_once(const state::AppState& state, std::string name);
/// One .wei attempt: contenthash() on the .wei registry contract.
Task<Result<ContenthashLookup>> resolve_wei_contenthash_record_once(const state::AppState& state, std::string name);

/// A name's address record (none: no resolver, or the zero address), built like
/// resolve_contenthash_record with the kind "address".
Task<Result<std::optional<eth::Address>>> resolve_address(
    const state::AppState& state, std::string name,
    std::span<const std::chrono::milliseconds> retry_delays = LOOKUP_RETRY_DELAYS_MS);
Task<Result<std::optional<eth::Address>>> resolve_ens_address_once(const state::AppState& state, std::string name);
Task<Result<std::optional<eth::Address>>> resolve_wei_address_once(const state::AppState& state, std::string name);

/// supportsInterface(ENSIP10_INTERFACE_ID) on a resolver. An empty answer (no code,
/// or nothing returned) is false; any other failure is "ENSIP-10 support probe failed"
/// over the call's error.
Task<Result<bool>> resolver_supports_ensip10(const eth::Provider& provider, eth::Address resolver);

/// resolve(dns-encoded name, inner call data) on an ENSIP-10 resolver, through
/// call_with_offchain_lookup, decoded as the inner function's return. Errors: those of
/// dns_encode_name and call_with_offchain_lookup unchanged, "Failed to decode ENSIP-10
/// resolve() response", "Failed to decode ENSIP-10 inner response".
Task<Result<Ensip10Answer>> resolve_ensip10_call(const state::AppState& state, std::string name,
                                                eth::Address resolver, InnerCall inner);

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
inline constexpr unsigned MAX_OFFCHAIN_LOOKUP_REDIRECTS = 4;

/// Marks the report layers made by the off-chain lookup loop itself (sender
/// mismatch, too many redirects, no or failing gateways). The lookup classifiers
/// read nothing at or beneath such a layer: a name owner picks the gateways.
struct OffchainLookupFailureDetail final : ReportDetail {};

/// Where gateway requests may go. The shipped policy refuses loopback, private,
/// link-local and unspecified destinations (on every address actually connected,
/// redirects included), caps the answer's body and sets a time-out; gateway URLs must
/// be http or https.
struct OffchainGatewayPolicy {
  /// Admit loopback, private, link-local and unspecified destinations (tests only).
  bool allow_local_destinations = false;
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_body_bytes = 1u << 20;
  unsigned max_redirects = 10;
};

/// Whether an address is none of loopback, private, link-local or unspecified (IPv4,
/// IPv6 and IPv4-mapped IPv6).
bool is_public_gateway_destination(const boost::asio::ip::address& address);
/// The client for gateway requests under a policy.
std::shared_ptr<http::Client> make_offchain_gateway_client(rt::Executor executor,
                                                           const OffchainGatewayPolicy& policy = {});

/// The EIP-3668 client loop: calls the contract and serves each OffchainLookup revert
/// through its gateways and callback, at most MAX_OFFCHAIN_LOOKUP_REDIRECTS exchanges.
/// The contract calls go through AppState.provider; gateway requests through
/// AppState.offchain_http_client (a client with the shipped policy when that is unset).
/// Errors: "Resolver call failed" over the call's error, the sender mismatch, "Resolver
/// offchain lookup exceeded 4 redirects", and those of fetch_offchain_lookup_response.
Task<Result<OffchainCallResult>> call_with_offchain_lookup(const state::AppState& state, eth::Address contract,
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

// ============================================================================
// Lookup failure classification, retries and the light-client restart trigger.
//
// The classifiers read the messages of a failed lookup's report, outermost first,
// each on its own, ASCII-lower-cased, as substrings. Only messages that come from the
// chain read's transport and the chain backend count: a layer of the node's error
// reply that is a revert (code 3, "revert" in its message, or revert data) and every
// layer at or beneath an OffchainLookupFailureDetail are not read, so a name owner
// cannot make a lookup look offline or lagging with a revert string or a gateway.
// ============================================================================

inline constexpr std::array<std::string_view, 13> OFFLINE_LOOKUP_ERROR_PATTERNS = {
    "dns error",          "error sending request", "failed to lookup address information",
    "network is unreachable", "no route to host",  "temporarily unavailable",
    "connection refused", "connection reset",      "host is down",
    "host unreachable",   "network unreachable",   "timed out",
    "timeout"};
inline constexpr std::array<std::string_view, 2> HELIOS_SYNC_ERROR_PATTERNS = {"out of sync", "seconds behind"};
/// A lag up to and including this is transient.
inline constexpr std::uint64_t MAX_RETRYABLE_HELIOS_LAG_SECS = 300;
/// A lag of this or more calls for a light-client restart.
inline constexpr std::uint64_t HELIOS_RESTART_LAG_SECS = 3600;

/// Whether the ASCII-lower-cased message contains any of the patterns.
bool message_matches_patterns(std::string_view message, std::span<const std::string_view> patterns);
/// The last run of ASCII digits before the first "seconds behind" (any case), as a
/// 64-bit number; none without the marker, without digits, or on overflow.
std::optional<std::uint64_t> helios_sync_lag_seconds(std::string_view message);

/// The lag of the first message of the chain that has one.
std::optional<std::uint64_t> lookup_error_helios_sync_lag_seconds(const Report& error);
/// Any message matches OFFLINE_LOOKUP_ERROR_PATTERNS.
bool is_offline_lookup_error(const Report& error);
/// Transient: per message in order, an offline pattern decides; a lag decides when at
/// most MAX_RETRYABLE_HELIOS_LAG_SECS and is passed over when larger; a message
/// without a lag decides by HELIOS_SYNC_ERROR_PATTERNS.
bool is_retryable_lookup_error(const Report& error);
/// Offline, or any message matches HELIOS_SYNC_ERROR_PATTERNS (any lag).
bool is_cached_contenthash_fallback_lookup_error(const Report& error);

/// Runs `lookup` up to delays.size() + 1 times. A retryable failure before the last
/// attempt logs WARN "Transient {kind} lookup failed for {name} on attempt {n} of
/// {attempts}: {error:#}; retrying in {delay}ms" and sleeps; any other failure, or the
/// last one, is returned as it is.
template <class T>
Task<Result<T>> with_lookup_retries_using_delays(std::string kind, std::string name,
                                                 std::vector<std::chrono::milliseconds> delays,
                                                 std::function<Task<Result<T>>()> lookup) {
  const std::size_t attempts = delays.size() + 1;
  for (std::size_t i = 0;; ++i) {
    Result<T> result = co_await lookup();
    if (result) co_return result;
    if (i + 1 >= attempts || !is_retryable_lookup_error(result.error())) co_return result;
    log::warn("tarvion::ens", "Transient {} lookup failed for {} on attempt {} of {}: {:#}; retrying in {}ms", kind,
              name, i + 1, attempts, result.error(), delays[i].count());
    co_await rt::sleep_for(delays[i]);
  }
}

/// The lag to hand to the light-client runtime's restart admission for a lookup's final
/// error (0: the backend was unreachable), or none when no restart is called for:
/// nothing before the first sync; otherwise a lag of HELIOS_RESTART_LAG_SECS or more,
/// or an offline error (with the chain's lag, or 0).
std::optional<std::uint64_t> helios_restart_lag_for_error(bool first_sync_done, const Report& error);

/// After a lookup has finally failed: asks the light-client runtime (when the light
/// client is on) for an in-process restart when helios_restart_lag_for_error calls
/// for one. Never fails; must run inside the async runtime.
void maybe_schedule_helios_restart_for_error(const state::AppState& state, std::string_view name,
                                             std::string_view kind, const Report& error);

// ============================================================================
// Site snapshots and pinning (the site cache in the IPFS node's MFS)
// ============================================================================

/// The newest snapshot of a site directory: (name as listed, CID of that snapshot).
struct MfsEntry {
  std::string name;
  std::string cid;
  friend bool operator==(const MfsEntry&, const MfsEntry&) = default;
};

/// The CID to snapshot for a target: an IPFS target unchanged (no node call), an IPNS
/// target resolved through the node.
Task<Result<std::string>> snapshot_cid(const state::AppState& state, ResolvedContenthash target);
/// The root CID of the path an IPNS name resolves to (recursively).
Task<Result<std::string>> resolve_ipns_cid(const state::AppState& state, std::string name);
/// The entry with the greatest numeric name whose CID could be read; none when the
/// directory cannot be listed (a non-2xx reply).
Task<Result<std::optional<MfsEntry>>> latest_mfs_entry(const state::AppState& state, std::string dir);
/// The CID ("Hash") of an MFS path.
Task<Result<std::string>> mfs_stat_hash(const state::AppState& state, std::string path);
/// The CID of the site's newest snapshot, if it has one.
Task<Result<std::optional<std::string>>> latest_cached_cid(const state::AppState& state, std::string site);
/// Makes a snapshot named by the current Unix second unless the newest one already holds
/// the target's content; true when a snapshot was made. With `touch`, the snapshot served
/// (new or newest) gets an access record.
Task<Result<bool>> update_mfs_cache(const state::AppState& state, std::string site, ResolvedContenthash target,
                                    bool touch);
/// "/ipfs/" followed by the snapshot CID of the target.
Task<Result<std::string>> snapshot_ipfs_path(const state::AppState& state, ResolvedContenthash target);
/// Pins the target's snapshot path (an IPNS target is resolved again).
Task<Status> pin_content(const state::AppState& state, ResolvedContenthash target);
/// Pins "/ipfs/<cid>" with exactly one node call.
Task<Status> pin_cid(const state::AppState& state, std::string cid);

/// The value of a snapshot directory name: an optional single leading '+', then one or
/// more ASCII digits (leading zeros allowed), fitting in 64 bits unsigned. Every other
/// name ("contenthash", "-5", "4.2", "+", ...) is not a snapshot.
std::optional<std::uint64_t> parse_snapshot_name(std::string_view name);

/// The wall clock that names new snapshots and stamps access records.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
/// std::chrono::system_clock::now().
std::chrono::system_clock::time_point system_now();

/// update_mfs_cache reading the time from `clock`, for the snapshot's name and for the
/// access record. A time before the Unix epoch fails with "Failed to get timestamp".
Task<Result<bool>> update_mfs_cache(const state::AppState& state, std::string site, ResolvedContenthash target,
                                    bool touch, WallClock clock);

}  // namespace tarvion::ens
