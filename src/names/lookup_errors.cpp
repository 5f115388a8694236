#include "names/lookup_errors.hpp"

#include "eth/json_rpc.hpp"
#include "platform/text.hpp"

namespace tarvion::ens {

// ============================================================================
// Lookup failure classification, retries and the restart trigger
// ============================================================================

namespace {

constexpr std::string_view kLagMarker = "seconds behind";

bool matches_lower(std::string_view lower, std::span<const std::string_view> patterns) {
  for (std::string_view pattern : patterns) {
    if (lower.find(pattern) != std::string_view::npos) return true;
  }
  return false;
}

// A layer of the node's error reply that reports how the contract's code ended: a
// revert (its text is the contract's), or a run stopped at the node's time budget
// for calls (a contract that loops).
bool is_contract_outcome_layer(const Report::Layer& layer) {
  const auto* rpc = dynamic_cast<const eth::RpcErrorDetail*>(layer.detail.get());
  if (rpc == nullptr) return false;
  const std::string lower = text::ascii_lower(rpc->message);
  return rpc->code == 3 || lower.find("revert") != std::string::npos || rpc->revert_data().has_value() ||
         matches_lower(lower, kCallTimeBudgetErrorPatterns);
}

// The messages the classifiers read, outermost first: everything above the first
// contract outcome layer or off-chain lookup failure.
std::vector<std::string_view> classified_messages(const Report& error) {
  std::vector<std::string_view> out;
  for (const Report::Layer& layer : error.layers()) {
    if (dynamic_cast<const OffchainLookupFailureDetail*>(layer.detail.get()) != nullptr) break;
    if (is_contract_outcome_layer(layer)) break;
    out.push_back(layer.message);
  }
  return out;
}

}  // namespace

bool message_matches_patterns(std::string_view message, std::span<const std::string_view> patterns) {
  return matches_lower(text::ascii_lower(message), patterns);
}

std::optional<std::uint64_t> helios_sync_lag_seconds(std::string_view message) {
  const std::string lower = text::ascii_lower(message);
  const std::size_t marker = lower.find(kLagMarker);
  if (marker == std::string::npos) return std::nullopt;
  std::size_t end = marker;
  while (end > 0 && !(lower[end - 1] >= '0' && lower[end - 1] <= '9')) --end;
  if (end == 0) return std::nullopt;
  std::size_t begin = end;
  while (begin > 0 && lower[begin - 1] >= '0' && lower[begin - 1] <= '9') --begin;
  return text::parse_u64(std::string_view(lower).substr(begin, end - begin));
}

std::optional<std::uint64_t> lookup_error_helios_sync_lag_seconds(const Report& error) {
  for (std::string_view message : classified_messages(error)) {
    if (auto lag = helios_sync_lag_seconds(message)) return lag;
  }
  return std::nullopt;
}

bool is_offline_lookup_error(const Report& error) {
  for (std::string_view message : classified_messages(error)) {
    if (message_matches_patterns(message, kOfflineLookupErrorPatterns)) return true;
  }
  return false;
}

bool is_retryable_lookup_error(const Report& error) {
  for (std::string_view message : classified_messages(error)) {
    const std::string lower = text::ascii_lower(message);
    if (matches_lower(lower, kOfflineLookupErrorPatterns)) return true;
    if (auto lag = helios_sync_lag_seconds(lower)) {
      if (*lag <= kMaxRetryableHeliosLagSecs) return true;
      continue;
    }
    if (matches_lower(lower, kHeliosSyncErrorPatterns)) return true;
  }
  return false;
}

bool is_cached_contenthash_fallback_lookup_error(const Report& error) {
  if (is_offline_lookup_error(error)) return true;
  for (std::string_view message : classified_messages(error)) {
    if (message_matches_patterns(message, kHeliosSyncErrorPatterns)) return true;
  }
  return false;
}

std::optional<std::uint64_t> helios_restart_lag_for_error(bool first_sync_done, const Report& error) {
  if (!first_sync_done) return std::nullopt;
  const std::optional<std::uint64_t> lag = lookup_error_helios_sync_lag_seconds(error);
  if (lag && *lag >= kHeliosRestartLagSecs) return *lag;
  if (is_offline_lookup_error(error)) return lag.value_or(0);
  return std::nullopt;
}

}  // namespace tarvion::ens
