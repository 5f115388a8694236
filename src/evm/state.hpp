#pragma once
// The state of one transaction's run: the accounts and slots read from the source,
// the changes made on top of them, and a journal that takes changes back when a call
// frame fails. Also the per-transaction sets of EIP-2929 (warm accounts and slots),
// EIP-1153 transient storage, logs and the gas refund counter.

#include "evm/host.hpp"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace tarvion::evm {

struct AddressHash {
  std::size_t operator()(const Address& a) const noexcept {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, a.data() + 12, 8);
    return static_cast<std::size_t>(x ^ (y * 0x9E3779B97F4A7C15ULL));
  }
};
struct WordHash {
  std::size_t operator()(const Hash32& w) const noexcept {
    std::uint64_t p[4];
    std::memcpy(p, w.data(), 32);
    return static_cast<std::size_t>(p[0] ^ (p[1] * 0x9E3779B97F4A7C15ULL) ^ (p[2] * 0xC2B2AE3D27D4EB4FULL) ^
                                    (p[3] * 0x165667B19E3779F9ULL));
  }
};
struct SlotKey {
  Address address{};
  Hash32 key{};
  bool operator==(const SlotKey&) const = default;
};
struct SlotKeyHash {
  std::size_t operator()(const SlotKey& k) const noexcept {
    return AddressHash{}(k.address) ^ (WordHash{}(k.key) * 31);
  }
};

struct Slot {
  U256 original = 0;  // at the start of the transaction
  U256 current = 0;
};

struct Account {
  bool exists = false;
  U256 balance = 0;
  std::uint64_t nonce = 0;
  Hash32 code_hash = kEmptyCodeHash;
  std::shared_ptr<const Bytes> code;  // loaded on first use
  bool source_storage_empty = true;
  bool created = false;     // created in this transaction (EIP-6780)
  bool destructed = false;  // self-destructed in this transaction
  bool touched = false;     // EIP-161
  std::unordered_map<Hash32, Slot, WordHash> storage;

  bool is_empty() const { return nonce == 0 && balance == 0 && code_hash == kEmptyCodeHash; }
};

struct Log {
  Address address{};
  std::vector<Hash32> topics;
  Bytes data;
};

class State {
 public:
  explicit State(StateSource& source) : source_(source) {}

  /// The account, read from the source on first use; nullptr when the source lacks
  /// it (the key is then recorded as missing).
  Account* find(const Address& address);
  /// The account's code (empty when it has none); nullptr when it is missing.
  const Bytes* code(const Address& address);
  /// The slot, read on first use; nullptr when missing.
  Slot* slot(const Address& address, const Hash32& key);
  /// The hash of an earlier block; nullopt when missing.
  std::optional<Hash32> block_hash(std::uint64_t number);

  const MissingState& missing() const { return missing_; }

  // Changes (all journaled). The account must have been found first.
  void set_balance(const Address& address, const U256& value);
  void add_balance(const Address& address, const U256& value);
  void set_nonce(const Address& address, std::uint64_t nonce);
  void set_code(const Address& address, Bytes code);
  void set_storage(const Address& address, const Hash32& key, const U256& value);
  void touch(const Address& address);
  /// Makes the account exist as a new one (keeping its balance), for CREATE.
  void create_account(const Address& address);
  /// Makes an absent account exist (empty), for a value transfer to it.
  void ensure_exists(const Address& address);
  void mark_destructed(const Address& address);

  U256 transient(const Address& address, const Hash32& key) const;
  void set_transient(const Address& address, const Hash32& key, const U256& value);

  /// EIP-2929: makes the account warm; true when it was cold.
  bool access_account(const Address& address);
  /// Makes the slot warm; true when it was cold.
  bool access_slot(const Address& address, const Hash32& key);

  void add_log(Log log);
  const std::vector<Log>& logs() const { return logs_; }

  void add_refund(std::int64_t delta) { refund_ += delta; }
  std::int64_t refund() const { return refund_; }

  struct Snapshot {
    std::size_t journal = 0;
    std::size_t logs = 0;
    std::int64_t refund = 0;
  };
  Snapshot snapshot() const { return {journal_.size(), logs_.size(), refund_}; }
  void revert(const Snapshot& to);

  /// Ends the transaction: removes self-destructed accounts and touched empty ones
  /// (EIP-161), and makes the current slot values the original ones.
  void finish_transaction();

  /// Every account read or changed, by address (the changes on top of the source).
  const std::unordered_map<Address, Account, AddressHash>& accounts() const { return accounts_; }
  /// Addresses removed by finish_transaction.
  const std::vector<Address>& removed() const { return removed_; }

 private:
  enum class Change : std::uint8_t {
    balance,
    nonce,
    code,
    storage,
    transient,
    touched,
    created,
    destructed,
    exists,
    warm_account,
    warm_slot
  };
  struct Entry {
    Change change;
    Address address{};
    Hash32 key{};
    U256 value = 0;
    std::uint64_t number = 0;
    bool flag = false;
    std::shared_ptr<const Bytes> code{};
    Hash32 code_hash{};
  };

  Account& account(const Address& address) { return accounts_.find(address)->second; }

  StateSource& source_;
  std::unordered_map<Address, Account, AddressHash> accounts_;
  std::unordered_map<SlotKey, U256, SlotKeyHash> transient_;
  std::unordered_set<Address, AddressHash> warm_accounts_;
  std::unordered_set<SlotKey, SlotKeyHash> warm_slots_;
  std::unordered_map<std::uint64_t, Hash32> block_hashes_;
  std::vector<Entry> journal_;
  std::vector<Log> logs_;
  std::int64_t refund_ = 0;
  MissingState missing_;
  std::vector<Address> removed_;
};

}  // namespace tarvion::evm
