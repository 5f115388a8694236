/*
 * Hashes a dotted name into a node by cleaning it once and then folding its labels from right to
 * left through namehash_step.
 */
#include "eth/namehash.hpp"

#include "crypto/keccak.hpp"

#include <string>

namespace tarvion::eth {

Hash32 namehash_step(const Hash32& node, std::string_view label) {
  const Hash32 label_hash = crypto::keccak256(label);
  return crypto::Keccak256().update(node).update(label_hash).finish();
}

Hash32 namehash(std::string_view name) {
  Hash32 node{};
  if (name.empty()) return node;

  static constexpr std::string_view kVariationSelector16 = "\xEF\xB8\x8F";  // U+FE0F
  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, 3) == kVariationSelector16) {
      i += 3;
    } else {
      cleaned += name[i++];
    }
  }

  std::string_view rest = cleaned;
  while (true) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) {
      // The leftmost label ends the loop: "foo.eth" hashes "eth", then "foo". A name of variation
      // selectors alone lands here with an empty label, so its hash is not the zero node.
      return namehash_step(node, rest);
    }
    node = namehash_step(node, rest.substr(dot + 1));
    rest = rest.substr(0, dot);
  }
}

}  // namespace tarvion::eth
