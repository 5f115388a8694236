/*
 * Hashes values into SSZ Merkle roots, checks Merkle branches against a root, and reads serialized
 * fields from a byte span. Roots are built upwards from 32-byte chunks, with cached roots of zero
 * subtrees standing in for padding; branch checks climb the same kind of tree from one leaf, the
 * index bits choosing the side. Reader shares one cursor among its reads, so fields must be read
 * in serialized order. Offsets read that way go to split_variable_parts.
 */
#include "light_client/ssz.hpp"

#include "crypto/hashes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarvion::light_client::ssz {

Bytes32 hash_pair(const Bytes32& a, const Bytes32& b) {
  std::array<std::uint8_t, 64> buf;
  std::memcpy(buf.data(), a.data(), 32);
  std::memcpy(buf.data() + 32, b.data(), 32);
  return crypto::sha256(buf);
}

namespace {

constexpr std::size_t kMaxZeroDepth = 64;

// Entry i is the root over 2^i zero chunks: each entry hashes the one before it with itself,
// starting from the zero chunk.
std::array<Bytes32, kMaxZeroDepth + 1> build_zero_hashes() {
  std::array<Bytes32, kMaxZeroDepth + 1> z{};
  for (std::size_t i = 1; i <= kMaxZeroDepth; ++i) z[i] = hash_pair(z[i - 1], z[i - 1]);
  return z;
}

// Smallest depth whose 2^depth leaves are enough: 5 leaves give 3, while 0 or 1 give 0.
std::size_t depth_for(std::size_t leaves) {
  std::size_t depth = 0;
  while ((std::size_t{1} << depth) < leaves) ++depth;
  return depth;
}

}  // namespace

// The table is built once, on first use; a depth above kMaxZeroDepth makes at() throw.
const Bytes32& zero_hash(std::size_t depth) {
  static const auto table = build_zero_hashes();
  return table.at(depth);
}

Root merkleize(std::span<const Bytes32> chunks, std::size_t limit) {
  const std::size_t depth = depth_for(std::max<std::size_t>({limit, chunks.size(), 1}));
  if (chunks.empty()) return zero_hash(depth);
  std::vector<Bytes32> level(chunks.begin(), chunks.end());
  for (std::size_t d = 0; d < depth; ++d) {
    // Padding one node per odd level spares hashing the full zero tail. With 3 chunks and limit 8,
    // the levels go 3 to 2 to 1, and the last node is then paired with zero_hash(2).
    if (level.size() % 2 == 1) level.push_back(zero_hash(d));
    // Hashing in place works because slot i is written only after slots 2i and 2i + 1 are read.
    for (std::size_t i = 0; i < level.size() / 2; ++i) level[i] = hash_pair(level[2 * i], level[2 * i + 1]);
    level.resize(level.size() / 2);
  }
  return level.front();
}

Root merkleize_bytes(std::span<const std::uint8_t> bytes, std::size_t limit_chunks) {
  // Rounds up, so 33 bytes take two chunks and none take zero; the zeroed chunks supply the
  // padding.
  std::vector<Bytes32> chunks((bytes.size() + kBytesPerChunk - 1) / kBytesPerChunk);
  for (std::size_t i = 0; i < bytes.size(); ++i) chunks[i / kBytesPerChunk][i % kBytesPerChunk] = bytes[i];
  return merkleize(chunks, limit_chunks);
}

Bytes32 chunk_u64(std::uint64_t value) {
  Bytes32 out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

Root mix_in_length(const Root& root, std::uint64_t length) { return hash_pair(root, chunk_u64(length)); }

std::size_t floorlog2(std::uint64_t x) { return static_cast<std::size_t>(std::bit_width(x) - 1); }

// Drops the leading one bit: 105 has depth 6, so its position is 105 - 64 = 41. The index must be
// at least 1.
std::uint64_t get_subtree_index(std::uint64_t generalized_index) {
  return generalized_index % (std::uint64_t{1} << floorlog2(generalized_index));
}

bool is_valid_merkle_branch(const Bytes32& leaf, std::span<const Bytes32> branch, std::size_t depth,
                            std::uint64_t index, const Root& root) {
  // The depth bound keeps the shift of `index` within its 64 bits.
  if (branch.size() != depth || depth >= 64) return false;
  Bytes32 value = leaf;
  for (std::size_t i = 0; i < depth; ++i) {
    // A set bit i means the node is a right child, so its sibling is hashed first. Index 5 (binary
    // 101) goes right, left, right.
    value = ((index >> i) & 1) != 0 ? hash_pair(branch[i], value) : hash_pair(value, branch[i]);
  }
  return value == root;
}

bool is_valid_normalized_merkle_branch(const Bytes32& leaf, std::span<const Bytes32> branch,
                                       std::uint64_t generalized_index, const Root& root) {
  // Zero has no leading bit, so floorlog2 cannot take it.
  if (generalized_index == 0) return false;
  const std::size_t depth = floorlog2(generalized_index);
  if (branch.size() < depth) return false;
  const std::size_t extra = branch.size() - depth;
  if (!is_zero_branch(branch.first(extra))) return false;
  return is_valid_merkle_branch(leaf, branch.subspan(extra), depth, get_subtree_index(generalized_index), root);
}

bool is_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_zero_branch(std::span<const Bytes32> branch) {
  return std::all_of(branch.begin(), branch.end(), [](const Bytes32& n) { return is_zero(n); });
}

// Compares n with what is left instead of adding it to pos_, so a huge n cannot wrap past the
// check.
Status Reader::need(std::size_t n, std::string_view field) const {
  if (remaining() < n) {
    return fail(
        fmt::format("truncated SSZ input: {} needs {} bytes at offset {}, {} left", field, n, pos_, remaining()));
  }
  return {};
}

Result<std::uint64_t> Reader::u64(std::string_view field) {
  TRY_VOID(need(8, field));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{data_[pos_ + i]} << (8 * i);
  pos_ += 8;
  return v;
}

Result<std::uint32_t> Reader::u32(std::string_view field) {
  TRY_VOID(need(4, field));
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{data_[pos_ + i]} << (8 * i);
  pos_ += 4;
  return v;
}

Status Reader::bytes(std::span<std::uint8_t> out, std::string_view field) {
  TRY_VOID(need(out.size(), field));
  std::memcpy(out.data(), data_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

Result<std::vector<Bytes32>> Reader::nodes(std::size_t count, std::string_view field) {
  TRY_VOID(need(count * 32, field));
  std::vector<Bytes32> out(count);
  for (auto& node : out) TRY_VOID(bytes(node, field));
  return out;
}

// Each part ends where the next begins, and the last ends at `total`: offsets 20 and 50 with
// fixed_size 20 and total 80 give [20, 50) and [50, 80). Equal neighbours give an empty part.
Result<std::vector<std::pair<std::size_t, std::size_t>>> split_variable_parts(std::span<const std::uint32_t> offsets,
                                                                              std::size_t fixed_size,
                                                                              std::size_t total) {
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  parts.reserve(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::size_t begin = offsets[i];
    const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : total;
    if (i == 0 && begin != fixed_size) {
      return fail(
          fmt::format("bad SSZ offset: first offset {} does not end the fixed part of {} bytes", begin, fixed_size));
    }
    if (begin > end || end > total) {
      return fail(fmt::format("bad SSZ offset: {} to {} lies outside the {} bytes of input", begin, end, total));
    }
    parts.emplace_back(begin, end);
  }
  return parts;
}

}  // namespace tarvion::light_client::ssz
