#pragma once
// What the interpreter reads from outside itself: the state it starts from and the
// block and transaction it runs in. The state source may not know every key; a read
// it cannot answer stops the run with the keys it lacks, so a caller can fetch and
// check them and run again.

#include "eth/bytes.hpp"
#include "eth/u256.hpp"
#include "evm/revision.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tarvion::evm {

using eth::Address;
using eth::Bytes;
using eth::ByteView;
using eth::Hash32;
using eth::U256;

/// keccak256 of no bytes: the code hash of an account without code.
extern const Hash32 kEmptyCodeHash;

/// An account as the state holds it before the run. `exists` is false for an account
/// the state does not hold (proven absent).
struct AccountInfo {
  bool exists = false;
  U256 balance = 0;
  std::uint64_t nonce = 0;
  Hash32 code_hash = kEmptyCodeHash;
  /// False when the account's storage trie holds any slot.
  bool storage_empty = true;
};

/// The state the run starts from. Each read returns nullopt when the source does not
/// know the answer (not when the answer is "absent" or zero).
class StateSource {
 public:
  virtual ~StateSource() = default;
  virtual std::optional<AccountInfo> read_account(const Address& address) = 0;
  virtual std::optional<U256> read_storage(const Address& address, const Hash32& key) = 0;
  /// The code of `address`, whose hash is `code_hash` (never called for the empty hash).
  virtual std::shared_ptr<const Bytes> read_code(const Address& address, const Hash32& code_hash) = 0;
  /// The hash of block `number`, one of the 256 before the current block.
  virtual std::optional<Hash32> read_block_hash(std::uint64_t number) = 0;
};

/// The keys a run needed and the source did not know.
struct MissingState {
  std::vector<Address> accounts;
  std::vector<std::pair<Address, Hash32>> slots;
  std::vector<Address> code;
  std::vector<std::uint64_t> block_hashes;

  bool empty() const { return accounts.empty() && slots.empty() && code.empty() && block_hashes.empty(); }
};

struct BlockContext {
  std::uint64_t number = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t gas_limit = 0;
  Address coinbase{};
  Hash32 prev_randao{};
  U256 base_fee = 0;
  U256 blob_base_fee = 1;
  U256 chain_id = 1;
};

struct TxContext {
  Address origin{};
  U256 gas_price = 0;
  std::vector<Hash32> blob_hashes;
};

}  // namespace tarvion::evm
