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
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::ens {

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
// The classifiers read the messages of a failed lookup's report, outermost first,
// each on its own, ASCII-lower-cased, as substrings. Only messages that come from the
// chain read's transport and the chain backend count: a layer of the node's error
// reply that is a revert (code 3, "revert" in its message, or revert data) or a call
// stopped at its time budget (kCallTimeBudgetErrorPatterns), and every layer at or
// beneath an OffchainLookupFailureDetail are not read, so a name owner cannot make a
// lookup look offline or lagging with a revert string, a looping contract or a gateway.
// ============================================================================

/// The light client's answer to a call that ran out of its wall-clock budget.
inline constexpr std::array<std::string_view, 1> kCallTimeBudgetErrorPatterns = {"execution timed out"};

inline constexpr std::array<std::string_view, 13> kOfflineLookupErrorPatterns = {"dns error",
                                                                                 "error sending request",
                                                                                 "failed to lookup address information",
                                                                                 "network is unreachable",
                                                                                 "no route to host",
                                                                                 "temporarily unavailable",
                                                                                 "connection refused",
                                                                                 "connection reset",
                                                                                 "host is down",
                                                                                 "host unreachable",
                                                                                 "network unreachable",
                                                                                 "timed out",
                                                                                 "timeout"};
inline constexpr std::array<std::string_view, 2> kHeliosSyncErrorPatterns = {"out of sync", "seconds behind"};
/// A lag up to and including this is transient.
inline constexpr std::uint64_t kMaxRetryableHeliosLagSecs = 300;
/// A lag of this or more calls for a light-client restart.
inline constexpr std::uint64_t kHeliosRestartLagSecs = 3600;

/// Whether the ASCII-lower-cased message contains any of the patterns.
bool message_matches_patterns(std::string_view message, std::span<const std::string_view> patterns);
/// The last run of ASCII digits before the first "seconds behind" (any case), as a
/// 64-bit number; none without the marker, without digits, or on overflow.
std::optional<std::uint64_t> helios_sync_lag_seconds(std::string_view message);

/// The lag of the first message of the chain that has one.
std::optional<std::uint64_t> lookup_error_helios_sync_lag_seconds(const Report& error);
/// Any message matches kOfflineLookupErrorPatterns.
bool is_offline_lookup_error(const Report& error);
/// Transient: per message in order, an offline pattern decides; a lag decides when at
/// most kMaxRetryableHeliosLagSecs and is passed over when larger; a message
/// without a lag decides by kHeliosSyncErrorPatterns.
bool is_retryable_lookup_error(const Report& error);
/// Offline, or any message matches kHeliosSyncErrorPatterns (any lag).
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

}  // namespace tarvion::ens
