#pragma once
// How a failed name lookup is read: whether it is transient (retried), offline or
// lagging (the cached content may be served), and whether it calls for a restart of
// the light client; and the retry loop itself. Pure apart from the loop's log line
// and pauses.

#include "platform/log.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::names {

/// The lookup kinds named in log lines.
inline constexpr std::string_view kLookupKindContenthash = "contenthash";
inline constexpr std::string_view kLookupKindAddress = "address";
inline constexpr std::string_view kLookupKindWeb3Content = "web3 content";

/// The pauses before the second and the third attempt of a lookup.
inline constexpr std::array<std::chrono::milliseconds, 2> kLookupRetryDelaysMs = {std::chrono::milliseconds(300),
                                                                                  std::chrono::milliseconds(1000)};

/// Marks the report layers made by the off-chain lookup loop itself (sender
/// mismatch, too many redirects, no or failing gateways). The lookup classifiers
/// read nothing at or beneath such a layer: a name owner picks the gateways.
struct OffchainLookupFailureDetail final : ReportDetail {};

// ============================================================================
// Lookup failure classification, retries and the light-client restart trigger.
//
// The classifiers read the kinds of a failed lookup's report, outermost layer first,
// never its texts: a transport failure of the chain read (http::TransportErrorDetail)
// is offline; the chain backend's own kinds (eth::ChainReadFailureDetail, in process or
// in the "data" of its JSON-RPC error reply) say offline, not synced (with its lag) or
// a call stopped at its time budget. A contract's outcome (a revert, a call stopped at
// its time budget) ends the reading: nothing at or beneath it counts, and neither does
// anything at or beneath an OffchainLookupFailureDetail (a name owner picks the
// gateways), so a name owner cannot make a lookup look offline or lagging.
// ============================================================================

/// A lookup failure's kind, as the classifiers see it.
enum class LookupFailureKind {
  offline,           // the chain read could not reach its backend
  not_synced,        // the backend is not synced (LookupFailure::lag_seconds: how far, when known)
  contract_revert,   // the contract's code reverted
  contract_timeout,  // the contract's run was stopped at the call's time budget
  offchain_lookup,   // the off-chain lookup failed (sender, redirects, gateways)
  other,             // none of these (a broken name, a bad record, ...)
};

/// The kind of one failure: of one layer of a report, or of a whole report.
struct LookupFailure {
  LookupFailureKind kind = LookupFailureKind::other;
  std::optional<std::uint64_t> lag_seconds;
};

/// The kinds the classifiers read, outermost first: one per layer that carries a kind,
/// ending with the contract outcome or off-chain lookup failure that ends the reading.
std::vector<LookupFailure> lookup_failure_kinds(const Report& error);
/// The kind of a failed lookup: the first of lookup_failure_kinds that is offline or not
/// synced, else the first of them, else other.
LookupFailure lookup_failure_kind(const Report& error);

/// A lag up to and including this is transient.
inline constexpr std::uint64_t kMaxRetryableHeliosLagSecs = 300;
/// A lag of this or more calls for a light-client restart.
inline constexpr std::uint64_t kHeliosRestartLagSecs = 3600;

/// The lag of the first not-synced kind of the chain that has one.
std::optional<std::uint64_t> lookup_error_helios_sync_lag_seconds(const Report& error);
/// Any kind is offline.
bool is_offline_lookup_error(const Report& error);
/// Transient: per kind in order, offline decides; a known lag decides when at most
/// kMaxRetryableHeliosLagSecs and is passed over when larger; not synced without a
/// known lag decides.
bool is_retryable_lookup_error(const Report& error);
/// Offline, or any kind is not synced (any lag).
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
/// nothing before the first sync; otherwise a lag of kHeliosRestartLagSecs or more,
/// or an offline error (with the chain's lag, or 0).
std::optional<std::uint64_t> helios_restart_lag_for_error(bool first_sync_done, const Report& error);

}  // namespace tarvion::names
