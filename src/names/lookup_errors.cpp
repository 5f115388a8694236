/*
 * Reads the report of a failed lookup and decides what it means for retries, for serving cached
 * content and for restarting the light client. layer_kind maps one report layer to a kind,
 * lookup_failure_kinds collects those kinds, and the other public functions draw their answers
 * from that list. All of it is computed from the report passed in, without stored state.
 */
#include "names/lookup_errors.hpp"

#include "eth/json_rpc.hpp"
#include "platform/http_message.hpp"

namespace tarvion::names {

// ============================================================================
// Lookup failure classification, retries and the restart trigger
// ============================================================================

namespace {

// The kind of one layer, when it carries one.
std::optional<LookupFailure> layer_kind(const Report::Layer& layer) {
  // May be null for a layer without a detail; dynamic_cast then yields null, every test fails and
  // the layer has no kind.
  const ReportDetail* detail = layer.detail.get();
  if (dynamic_cast<const OffchainLookupFailureDetail*>(detail) != nullptr)
    return LookupFailure{LookupFailureKind::offchain_lookup, std::nullopt};
  if (dynamic_cast<const http::TransportErrorDetail*>(detail) != nullptr)
    return LookupFailure{LookupFailureKind::offline, std::nullopt};
  std::optional<eth::ChainReadFailureDetail> backend;
  if (const auto* kind = dynamic_cast<const eth::ChainReadFailureDetail*>(detail)) backend = *kind;
  const auto* rpc = dynamic_cast<const eth::RpcErrorDetail*>(detail);
  if (rpc != nullptr) backend = rpc->chain_read_failure();
  // Tested before the revert check, so an RPC error that carries both a backend kind and code 3
  // counts as the backend's failure.
  if (backend) {
    switch (backend->kind) {
      case eth::ChainReadFailure::offline: return LookupFailure{LookupFailureKind::offline, std::nullopt};
      case eth::ChainReadFailure::not_synced: return LookupFailure{LookupFailureKind::not_synced, backend->lag_seconds};
      case eth::ChainReadFailure::call_time_budget:
        return LookupFailure{LookupFailureKind::contract_timeout, std::nullopt};
    }
  }
  // The node's error reply of a call whose code reverted (code 3, or revert data).
  if (rpc != nullptr && (rpc->code == 3 || rpc->revert_data().has_value()))
    return LookupFailure{LookupFailureKind::contract_revert, std::nullopt};
  return std::nullopt;
}

// A kind listed here hides all layers beneath it from every classifier.
bool ends_reading(LookupFailureKind kind) {
  return kind == LookupFailureKind::contract_revert || kind == LookupFailureKind::contract_timeout ||
         kind == LookupFailureKind::offchain_lookup;
}

}  // namespace

std::vector<LookupFailure> lookup_failure_kinds(const Report& error) {
  std::vector<LookupFailure> out;
  for (const Report::Layer& layer : error.layers()) {
    auto kind = layer_kind(layer);
    if (!kind) continue;
    // Added before the break, so the kind that ends the reading is itself in the list.
    out.push_back(*kind);
    if (ends_reading(kind->kind)) break;
  }
  return out;
}

LookupFailure lookup_failure_kind(const Report& error) {
  const auto kinds = lookup_failure_kinds(error);
  for (const LookupFailure& k : kinds) {
    if (k.kind == LookupFailureKind::offline || k.kind == LookupFailureKind::not_synced) return k;
  }
  // Kinds other than offline and not_synced end the list, so at this point it holds at most one
  // entry.
  return kinds.empty() ? LookupFailure{} : kinds.front();
}

std::optional<std::uint64_t> lookup_error_helios_sync_lag_seconds(const Report& error) {
  for (const LookupFailure& k : lookup_failure_kinds(error)) {
    if (k.kind == LookupFailureKind::not_synced && k.lag_seconds) return k.lag_seconds;
  }
  return std::nullopt;
}

bool is_offline_lookup_error(const Report& error) {
  for (const LookupFailure& k : lookup_failure_kinds(error)) {
    if (k.kind == LookupFailureKind::offline) return true;
  }
  return false;
}

bool is_retryable_lookup_error(const Report& error) {
  for (const LookupFailure& k : lookup_failure_kinds(error)) {
    if (k.kind == LookupFailureKind::offline) return true;
    if (k.kind != LookupFailureKind::not_synced) continue;
    // A lag of 300 is retried. A lag of 301 only moves on to the next kind, so an offline layer
    // further in can still make the error retryable.
    if (!k.lag_seconds || *k.lag_seconds <= kMaxRetryableHeliosLagSecs) return true;
  }
  return false;
}

bool is_cached_contenthash_fallback_lookup_error(const Report& error) {
  for (const LookupFailure& k : lookup_failure_kinds(error)) {
    if (k.kind == LookupFailureKind::offline || k.kind == LookupFailureKind::not_synced) return true;
  }
  return false;
}

std::optional<std::uint64_t> helios_restart_lag_for_error(bool first_sync_done, const Report& error) {
  // Before the first sync, lagging is part of starting up and must not cause a restart.
  if (!first_sync_done) return std::nullopt;
  const std::optional<std::uint64_t> lag = lookup_error_helios_sync_lag_seconds(error);
  if (lag && *lag >= kHeliosRestartLagSecs) return *lag;
  // Reached with a lag below 3600 or none: offline with a lag of 400 gives 400, offline alone
  // gives 0, and a lag of 400 alone gives no restart.
  if (is_offline_lookup_error(error)) return lag.value_or(0);
  return std::nullopt;
}

}  // namespace tarvion::names
