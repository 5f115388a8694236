#pragma once
// The light client's verified store on disk (store.json in its data directory): the
// finalized and optimistic headers, the current and next sync committees, and where the
// trust in them came from. Headers and committees take the beacon API's JSON shapes.
// A restart walks forward from it with signed updates and needs no bootstrap.

#include "light_client/network.hpp"
#include "light_client/sync.hpp"
#include "platform/report.hpp"

#include <string>
#include <string_view>

namespace tarvion::light_client {

struct SavedStore {
  LightClientStore store;
  /// Where trust came from ("agreement of 3 of 6 sources (...) on epoch N", ...).
  std::string anchor;
};

/// The file text of a store and its anchor.
std::string serialize_store(const LightClientStore& store, std::string_view anchor);

/// Reads a store file written by serialize_store for `network`; fails on another
/// network's store, a malformed file or headers whose execution proofs do not hold.
Result<SavedStore> parse_store(std::string_view text, const NetworkConfig& network);

}  // namespace tarvion::light_client
