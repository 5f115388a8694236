#pragma once
// Root hash of a Merkle-Patricia trie built from its key/value pairs (Yellow Paper,
// appendix D): the state and storage roots a run of transactions leaves.

#include "eth/bytes.hpp"

#include <utility>
#include <vector>

namespace tarvion::eth {

/// The root of the trie holding these pairs (keys distinct; any order). The empty
/// trie's root is keccak256(rlp("")).
Hash32 trie_root(std::vector<std::pair<Bytes, Bytes>> entries);

}  // namespace tarvion::eth
