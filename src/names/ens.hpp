#pragma once
// Name resolution for .eth and .wei names: contract reads through the chain provider,
// with retries of transient failures and the light-client restart request after a
// final one. The records are in ens_records, the off-chain lookups in ccip_read, the
// failure reading in lookup_errors.

#include "eth/abi.hpp"
#include "eth/bytes.hpp"
#include "names/ccip_read.hpp"
#include "names/ens_records.hpp"
#include "names/lookup_errors.hpp"
#include "platform/report.hpp"
#include "platform/task.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarvion::eth {
class Provider;
}

namespace tarvion::names {

// ============================================================================
// Name resolution: .eth names through the ENS registry and their resolvers
// (ENSIP-10 wildcard resolution, EIP-3668 off-chain lookups), .wei names through
// the .wei registry contract. Every contract read is an eth_call at the latest
// block through ResolutionState::provider; nothing is cached.
// ============================================================================

/// What name resolution reads: the chain (provider, gateway client), the light client's
/// first-sync flag and its restart request. Copies share every handle.
struct ResolutionState : ChainReads {
  /// Set once, when the light client first syncs; null or false before.
  std::shared_ptr<std::atomic<bool>> helios_synced = std::make_shared<std::atomic<bool>>(false);
  /// Asks the light-client runtime for an in-process restart after a lookup finally
  /// failed: the name, the lookup kind and the lag in seconds (0: the backend was
  /// unreachable). Set by start-up exactly when the light client is on.
  std::function<void(std::string_view name, std::string_view kind, std::uint64_t lag_seconds)>
      request_light_client_restart;
};

/// The ENS registry, 0x00000000000C2E074eC69A0dFb2997BA6C7d2e1e.
inline constexpr eth::Address kEnsRegistryAddress = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x2E, 0x07, 0x4e, 0xC6,
                                                     0x9A, 0x0d, 0xFb, 0x29, 0x97, 0xBA, 0x6C, 0x7d, 0x2e, 0x1e};
/// The .wei registry contract, 0x0000000000696760E15f265e828DB644A0c242EB.
inline constexpr eth::Address kWeiRegistryAddress = {0x00, 0x00, 0x00, 0x00, 0x00, 0x69, 0x67, 0x60, 0xE1, 0x5f,
                                                     0x26, 0x5e, 0x82, 0x8D, 0xB6, 0x44, 0xA0, 0xc2, 0x42, 0xEB};
/// namehash("wei").
inline constexpr eth::Hash32 kWeiRootNode = {0xa8, 0x28, 0x20, 0x05, 0x9d, 0x5d, 0xf7, 0x98, 0x54, 0x6b, 0xcc,
                                             0x29, 0x85, 0x15, 0x7a, 0x77, 0xc3, 0xee, 0xf2, 0x5e, 0xba, 0x9b,
                                             0xa0, 0x18, 0x99, 0x92, 0x73, 0x33, 0xef, 0xac, 0xbd, 0x6f};
/// The ENSIP-10 interface identifier: the selector of resolve(bytes,bytes).
inline constexpr eth::Selector kEnsip10InterfaceId = {0x90, 0x61, 0xb9, 0x23};

/// The node of a .wei name: a final ".wei" is removed (nothing left: kWeiRootNode);
/// from kWeiRootNode, node := keccak256(node ‖ keccak256(label)) for each label from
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

/// A site's contenthash record, with retries of transient failures; after the final
/// failure the light-client restart trigger runs with the kind "contenthash" and the
/// error is returned unchanged. Names whose last four bytes are ".wei" are read from
/// the .wei registry, all others from ENS. `retry_delays` is kLookupRetryDelaysMs
/// except in tests.
Task<Result<ContenthashLookup>> resolve_contenthash_record(
    const ResolutionState& state, std::string name,
    std::span<const std::chrono::milliseconds> retry_delays = kLookupRetryDelaysMs);
/// One ENS attempt: registry, ENSIP-10 probe, then resolve() or contenthash().
Task<Result<ContenthashLookup>> resolve_ens_contenthash_record_once(const ResolutionState& state, std::string name);
/// One .wei attempt: contenthash() on the .wei registry contract.
Task<Result<ContenthashLookup>> resolve_wei_contenthash_record_once(const ResolutionState& state, std::string name);

/// A name's address record (none: no resolver, or the zero address), built like
/// resolve_contenthash_record with the kind "address".
Task<Result<std::optional<eth::Address>>> resolve_address(
    const ResolutionState& state, std::string name,
    std::span<const std::chrono::milliseconds> retry_delays = kLookupRetryDelaysMs);
Task<Result<std::optional<eth::Address>>> resolve_ens_address_once(const ResolutionState& state, std::string name);
Task<Result<std::optional<eth::Address>>> resolve_wei_address_once(const ResolutionState& state, std::string name);

/// supportsInterface(kEnsip10InterfaceId) on a resolver. An empty answer (no code,
/// or nothing returned) is false; any other failure is "ENSIP-10 support probe failed"
/// over the call's error.
/// The calls a lookup makes next after `call` answered `output` (unproven): after the
/// ENS registry's resolver(node), that resolver's contenthash(node) and addr(node). The
/// light client proves their state ahead (a hint: every answer is still proven).
std::vector<nlohmann::ordered_json> lookup_calls_after(const nlohmann::ordered_json& call,
                                                       std::span<const std::uint8_t> output);

Task<Result<bool>> resolver_supports_ensip10(const eth::Provider& provider, eth::Address resolver);

/// resolve(dns-encoded name, inner call data) on an ENSIP-10 resolver, through
/// call_with_offchain_lookup, decoded as the inner function's return. Errors: those of
/// dns_encode_name and call_with_offchain_lookup unchanged, "Failed to decode ENSIP-10
/// resolve() response", "Failed to decode ENSIP-10 inner response".
Task<Result<Ensip10Answer>> resolve_ensip10_call(const ResolutionState& state, std::string name, eth::Address resolver,
                                                 InnerCall inner);

/// After a lookup has finally failed: asks for an in-process light-client restart
/// (ResolutionState::request_light_client_restart, set by start-up when the light client is on)
/// when helios_restart_lag_for_error calls for one. Never fails.
void maybe_schedule_helios_restart_for_error(const ResolutionState& state, std::string_view name, std::string_view kind,
                                             const Report& error);

}  // namespace tarvion::names
