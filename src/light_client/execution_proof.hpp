#pragma once
// Checks of execution-layer data against a verified execution payload header: the
// block header fields an execution node returns (hashed back to the block hash), and
// eth_getProof answers (Merkle-Patricia proofs from the state root down to an account
// and its storage slots).

#include "eth/bytes.hpp"
#include "eth/u256.hpp"
#include "light_client/containers.hpp"
#include "platform/report.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <vector>

namespace tarvion::light_client {

/// Root of the empty trie: keccak256(rlp("")).
extern const eth::Hash32 kEmptyTrieRoot;
/// keccak256 of no bytes: the code hash of an account without code.
extern const eth::Hash32 kEmptyCodeHash;

/// The value stored under `key` in the Merkle-Patricia trie with root `root`, proven by
/// `proof` (the trie nodes from the root down, as eth_getProof lists them). nullopt when
/// the proof shows that the key is absent. Fails when a node does not hash to the
/// reference its parent holds, a node is malformed, the proof stops short of the key,
/// or holds nodes past it.
Result<std::optional<eth::Bytes>> verify_trie_proof(const eth::Hash32& root, eth::ByteView key,
                                                    std::span<const eth::Bytes> proof);

struct StorageProof {
  eth::Hash32 key{};  // the slot as a 32-byte word
  eth::U256 value = 0;
  std::vector<eth::Bytes> proof;
};

/// An eth_getProof result.
struct AccountProof {
  eth::Address address{};
  eth::U256 balance = 0;
  std::uint64_t nonce = 0;
  eth::Hash32 code_hash{};
  eth::Hash32 storage_hash{};
  std::vector<eth::Bytes> account_proof;
  std::vector<StorageProof> storage;
};

Result<AccountProof> parse_account_proof(const nlohmann::json& result);

/// Checks the account's fields against the state trie under `state_root`, and each
/// storage value against the account's storage trie. An absent account must be
/// reported empty (zero balance and nonce, no code, empty storage).
Status verify_account_proof(const AccountProof& proof, const eth::Hash32& state_root);

/// keccak256 of the RLP block header built from the fields of an eth_getBlockBy* result
/// (the fields of later forks are taken while present, in their order).
Result<eth::Hash32> block_hash_from_fields(const nlohmann::json& block);

/// The execution payload header fields that an eth_getBlockBy* result carries (the SSZ
/// transaction and withdrawal roots stay zero), with `block_hash` the hash of its
/// header fields.
Result<ExecutionPayloadHeader> execution_header_from_block(const nlohmann::json& block);

/// Checks that an eth_getBlockBy* result is the block of the verified header: its
/// header fields hash to the verified block hash and its "hash" member names it.
Status verify_block(const nlohmann::json& block, const ExecutionPayloadHeader& verified);

}  // namespace tarvion::light_client
