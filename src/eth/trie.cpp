/*
 * Computes the root hash from the whole set of pairs at once, without storing a trie. trie_root
 * sorts the pairs and splits the keys into nibbles; encode_node then recurses over ranges of that
 * sorted array, with depth counting the nibbles already used up, and reference shrinks a child
 * node for its parent.
 */
#include "eth/trie.hpp"

#include "crypto/keccak.hpp"
#include "eth/rlp.hpp"

#include <algorithm>
#include <array>

namespace tarvion::eth {

namespace {

struct Leaf {
  Bytes path;  // nibbles
  // Points into trie_root's own copy of the pairs, which must not change or move once the leaves
  // are built.
  const Bytes* value;
};

/// Hex-prefix encoding of a nibble path.
Bytes hex_prefix(const Bytes& path, std::size_t from, std::size_t to, bool leaf) {
  const std::size_t n = to - from;
  Bytes out;
  out.reserve(n / 2 + 1);
  const std::uint8_t flag = leaf ? 2 : 0;
  std::size_t i = from;
  // The first nibble holds the flag, plus one for an odd count, so that the path fills whole
  // bytes: leaf path 1,2,3 gives 31 23 and leaf path 1,2 gives 20 12.
  if (n % 2 == 1) {
    out.push_back(static_cast<std::uint8_t>(((flag + 1) << 4) | path[i]));
    ++i;
  } else {
    out.push_back(static_cast<std::uint8_t>(flag << 4));
  }
  for (; i < to; i += 2) out.push_back(static_cast<std::uint8_t>((path[i] << 4) | path[i + 1]));
  return out;
}

/// How a node appears inside its parent: the node itself below 32 bytes, else its hash.
Bytes reference(const Bytes& node) {
  if (node.size() < 32) return node;
  return rlp::encode_string(crypto::keccak256(node));
}

Bytes encode_node(const std::vector<Leaf>& leaves, std::size_t begin, std::size_t end, std::size_t depth) {
  if (begin == end) return rlp::encode_string({});
  if (end - begin == 1) {
    const Leaf& l = leaves[begin];
    const std::array<Bytes, 2> items{rlp::encode_string(hex_prefix(l.path, depth, l.path.size(), true)),
                                     rlp::encode_string(*l.value)};
    return rlp::encode_list(items);
  }
  // The longest path prefix every leaf shares from this depth on.
  const Bytes& first = leaves[begin].path;
  const Bytes& last = leaves[end - 1].path;  // sorted: first and last bound the prefix
  std::size_t common = 0;
  while (depth + common < first.size() && depth + common < last.size() &&
         first[depth + common] == last[depth + common]) {
    ++common;
  }
  if (common > 0) {
    const std::array<Bytes, 2> items{rlp::encode_string(hex_prefix(first, depth, depth + common, false)),
                                     reference(encode_node(leaves, begin, end, depth + common))};
    return rlp::encode_list(items);
  }
  std::array<Bytes, 17> items;
  std::size_t i = begin;
  items[16] = rlp::encode_string({});
  // With no common nibble left, distinct keys let at most one path end here, and being the
  // shortest it sorts first. It must be skipped, as the loop below reads path[depth].
  if (leaves[i].path.size() == depth) {
    items[16] = rlp::encode_string(*leaves[i].value);
    ++i;
  }
  for (std::uint8_t nibble = 0; nibble < 16; ++nibble) {
    std::size_t j = i;
    while (j < end && leaves[j].path[depth] == nibble) ++j;
    items[nibble] = j == i ? rlp::encode_string({}) : reference(encode_node(leaves, i, j, depth + 1));
    i = j;
  }
  return rlp::encode_list(items);
}

}  // namespace

Hash32 trie_root(std::vector<std::pair<Bytes, Bytes>> entries) {
  std::sort(entries.begin(), entries.end());
  std::vector<Leaf> leaves;
  leaves.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    Leaf l;
    l.path.reserve(key.size() * 2);
    for (auto b : key) {
      l.path.push_back(static_cast<std::uint8_t>(b >> 4));
      l.path.push_back(static_cast<std::uint8_t>(b & 0x0f));
    }
    l.value = &value;
    leaves.push_back(std::move(l));
  }
  // The root is hashed even when its encoding is shorter than 32 bytes, so it bypasses reference.
  return crypto::keccak256(encode_node(leaves, 0, leaves.size(), 0));
}

}  // namespace tarvion::eth
