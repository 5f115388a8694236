#pragma once
// The rule sets the interpreter knows and the mainnet fork table that picks one by a
// block's timestamp.

#include "eth/u256.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvion::evm {

enum class Revision : std::uint8_t { cancun, prague, osaka };

/// Blob gas parameters of a rule set (EIP-4844, EIP-7691).
struct BlobSchedule {
  std::uint64_t max_blobs_per_block = 6;
  std::uint64_t base_fee_update_fraction = 3338477;
  /// EIP-7594: a transaction's own limit, when the rules set one.
  std::optional<std::uint64_t> max_blobs_per_tx;
};

BlobSchedule blob_schedule(Revision revision);

/// The rules in force on mainnet at `timestamp`; nullopt before Cancun.
std::optional<Revision> mainnet_revision(std::uint64_t timestamp);

/// "Cancun", "Prague", "Osaka".
std::optional<Revision> revision_from_name(std::string_view name);

/// The blob base fee for an excess of blob gas (EIP-4844 fake_exponential).
eth::U256 blob_base_fee(std::uint64_t excess_blob_gas, std::uint64_t update_fraction);

}  // namespace tarvion::evm
