#pragma once
// ENS namehash (EIP-137).

#include "eth/bytes.hpp"

#include <string_view>

namespace tarvion::eth {

/// EIP-137 namehash. An empty name gives 32 zero bytes. Otherwise every U+FE0F
/// (variation selector 16) is removed, the name is split at each "." and, from 32
/// zero bytes, node := keccak256(node ‖ keccak256(label)) for each label from the
/// last to the first. Labels are hashed as given: no case folding or other
/// normalisation, and an empty label hashes as the empty byte string.
Hash32 namehash(std::string_view name);

/// keccak256(node ‖ keccak256(label)): one step of the namehash.
Hash32 namehash_step(const Hash32& node, std::string_view label);

}  // namespace tarvion::eth
