#pragma once
// SSZ building blocks: SHA-256 Merkleization (hash_tree_root of basic values and
// containers), Merkle branch checks by generalized index, and a bounds-checked reader
// for fixed-size fields and offsets of serialized containers.

#include "platform/report.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvion::light_client {

using Bytes32 = std::array<std::uint8_t, 32>;
using Root = Bytes32;

namespace ssz {

inline constexpr std::size_t kBytesPerChunk = 32;

/// SHA-256 of the 64-byte concatenation a || b.
Bytes32 hash_pair(const Bytes32& a, const Bytes32& b);
/// Root of a subtree of the given depth whose leaves are all zero chunks.
const Bytes32& zero_hash(std::size_t depth);

/// Merkle root of `chunks` padded with zero chunks to the next power of two of
/// max(limit, chunks.size()) leaves (limit 0: just the chunks). Precondition:
/// chunks.size() <= limit when a limit is given.
Root merkleize(std::span<const Bytes32> chunks, std::size_t limit = 0);
/// Packs bytes into 32-byte chunks (last chunk zero-padded) and merkleizes them.
Root merkleize_bytes(std::span<const std::uint8_t> bytes, std::size_t limit_chunks = 0);
/// hash(root || uint256(length)): the root of a list.
Root mix_in_length(const Root& root, std::uint64_t length);

/// The chunk of a uint64 (little-endian, zero-padded).
Bytes32 chunk_u64(std::uint64_t value);

/// floor(log2(x)) for x >= 1.
std::size_t floorlog2(std::uint64_t x);
/// Position of a generalized index within its depth: gindex % 2^floorlog2(gindex).
std::uint64_t get_subtree_index(std::uint64_t generalized_index);

/// Whether `branch` (exactly `depth` sibling nodes, leaf side first) proves `leaf` at
/// `index` under `root`.
bool is_valid_merkle_branch(const Bytes32& leaf, std::span<const Bytes32> branch, std::size_t depth,
                            std::uint64_t index, const Root& root);
/// The same check for a branch that may carry leading zero padding: a branch longer than
/// the generalized index's depth is valid only when its extra leading nodes are zero.
bool is_valid_normalized_merkle_branch(const Bytes32& leaf, std::span<const Bytes32> branch,
                                       std::uint64_t generalized_index, const Root& root);

/// Whether every byte is zero.
bool is_zero(std::span<const std::uint8_t> bytes);
/// Whether every node of a branch is zero (an empty branch counts as zero).
bool is_zero_branch(std::span<const Bytes32> branch);

/// Bounds-checked cursor over a serialized value. Every read fails with a report
/// naming the field when the input is too short.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  Result<std::uint64_t> u64(std::string_view field);
  Result<std::uint32_t> u32(std::string_view field);
  /// Copies exactly out.size() bytes.
  Status bytes(std::span<std::uint8_t> out, std::string_view field);
  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> fixed(std::string_view field) {
    std::array<std::uint8_t, N> out{};
    TRY_VOID(bytes(out, field));
    return out;
  }
  /// Reads `count` 32-byte nodes.
  Result<std::vector<Bytes32>> nodes(std::size_t count, std::string_view field);

 private:
  Status need(std::size_t n, std::string_view field) const;
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

/// Splits the variable part of a container: `offsets` are the offsets read from its fixed
/// part (in field order), `fixed_size` the size of that part, `total` the container's
/// size. Checks the first offset equals fixed_size, offsets never decrease and stay within
/// `total`; returns one [begin, end) pair per offset.
Result<std::vector<std::pair<std::size_t, std::size_t>>> split_variable_parts(std::span<const std::uint32_t> offsets,
                                                                              std::size_t fixed_size,
                                                                              std::size_t total);

}  // namespace ssz
}  // namespace tarvion::light_client
