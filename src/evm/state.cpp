/*
 * Keeps accounts, slots and block hashes in maps filled from the source on first use, and lays a
 * transaction's changes on top. A lookup the source cannot answer is noted once in missing_ and
 * gives an empty result, so the caller can stop. The setters push the old value to journal_ before
 * overwriting it; revert pops entries back to a snapshot's length. Changes reach accounts through
 * account(), which does not check for absence, so find must have succeeded for that address first.
 * finish_transaction settles the changes and clears the per-transaction sets.
 */
#include "evm/state.hpp"

#include "crypto/keccak.hpp"

#include <algorithm>

namespace tarvion::evm {

// Marks an account without code; comparing with it lets code() answer without asking the source.
const Hash32 kEmptyCodeHash = crypto::keccak256(ByteView{});

namespace {
// Keeps the keys in the order they were first missed, and lists a key once however often it is
// retried.
template <class T>
void add_once(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}
}  // namespace

// The pointer stays valid while other accounts are loaded, since unordered_map does not move its
// elements when it grows. A miss is not cached, so a later call asks the source again.
Account* State::find(const Address& address) {
  if (auto it = accounts_.find(address); it != accounts_.end()) return &it->second;
  const std::optional<AccountInfo> info = source_.read_account(address);
  if (!info) {
    add_once(missing_.accounts, address);
    return nullptr;
  }
  Account a;
  a.exists = info->exists;
  a.balance = info->balance;
  a.nonce = info->nonce;
  a.code_hash = info->code_hash;
  a.source_storage_empty = info->storage_empty;
  return &accounts_.emplace(address, std::move(a)).first->second;
}

// Null means missing, while an account without code gives a shared empty buffer, so the caller can
// tell the two apart.
const Bytes* State::code(const Address& address) {
  static const Bytes kNoCode;
  Account* a = find(address);
  if (a == nullptr) return nullptr;
  if (a->code) return a->code.get();
  if (a->code_hash == kEmptyCodeHash) return &kNoCode;
  a->code = source_.read_code(address, a->code_hash);
  if (!a->code) {
    add_once(missing_.code, address);
    return nullptr;
  }
  return a->code.get();
}

Slot* State::slot(const Address& address, const Hash32& key) {
  Account* a = find(address);
  if (a == nullptr) return nullptr;
  if (auto it = a->storage.find(key); it != a->storage.end()) return &it->second;
  U256 value = 0;
  // An account created in this transaction starts with empty storage, whatever the source holds
  // under its address, so zero is given without a read.
  if (!a->created && !a->source_storage_empty) {
    const std::optional<U256> v = source_.read_storage(address, key);
    if (!v) {
      add_once(missing_.slots, std::pair{address, key});
      return nullptr;
    }
    value = *v;
  }
  return &a->storage.emplace(key, Slot{value, value}).first->second;
}

std::optional<Hash32> State::block_hash(std::uint64_t number) {
  if (auto it = block_hashes_.find(number); it != block_hashes_.end()) return it->second;
  const std::optional<Hash32> h = source_.read_block_hash(number);
  if (!h) {
    add_once(missing_.block_hashes, number);
    return std::nullopt;
  }
  block_hashes_.emplace(number, *h);
  return h;
}

void State::set_balance(const Address& address, const U256& value) {
  Account& a = account(address);
  journal_.push_back({.change = Change::balance, .address = address, .value = a.balance});
  a.balance = value;
  touch(address);
}

void State::add_balance(const Address& address, const U256& value) {
  Account& a = account(address);
  // Adding zero still touches the account, so an existing empty one gets removed at the end, but
  // an absent one is not made to exist.
  if (value == 0) {
    touch(address);
    return;
  }
  if (!a.exists) ensure_exists(address);
  set_balance(address, a.balance + value);
}

void State::set_nonce(const Address& address, std::uint64_t nonce) {
  Account& a = account(address);
  journal_.push_back({.change = Change::nonce, .address = address, .number = a.nonce});
  a.nonce = nonce;
}

// The journal entry shares the old buffer, so revert restores it without loading or hashing again.
void State::set_code(const Address& address, Bytes code) {
  Account& a = account(address);
  journal_.push_back({.change = Change::code, .address = address, .code = a.code, .code_hash = a.code_hash});
  a.code_hash = code.empty() ? kEmptyCodeHash : crypto::keccak256(code);
  a.code = std::make_shared<const Bytes>(std::move(code));
}

// Uses the slot without a check: slot() must have returned it before, which also fixed its
// original value.
void State::set_storage(const Address& address, const Hash32& key, const U256& value) {
  Slot& s = account(address).storage.find(key)->second;
  journal_.push_back({.change = Change::storage, .address = address, .key = key, .value = s.current});
  s.current = value;
}

void State::touch(const Address& address) {
  Account& a = account(address);
  // A second entry would let revert clear a touch made before the snapshot, as undoing sets the
  // flag to false.
  if (a.touched) return;
  journal_.push_back({.change = Change::touched, .address = address});
  a.touched = true;
}

void State::create_account(const Address& address) {
  Account& a = account(address);
  // The old flag is saved because it may already be true, as on accounts that finish_transaction
  // removed.
  journal_.push_back({.change = Change::created, .address = address, .flag = a.created});
  a.created = true;
  ensure_exists(address);
  touch(address);
}

void State::ensure_exists(const Address& address) {
  Account& a = account(address);
  if (a.exists) return;
  journal_.push_back({.change = Change::exists, .address = address});
  a.exists = true;
}

void State::mark_destructed(const Address& address) {
  Account& a = account(address);
  if (a.destructed) return;
  journal_.push_back({.change = Change::destructed, .address = address});
  a.destructed = true;
}

U256 State::transient(const Address& address, const Hash32& key) const {
  auto it = transient_.find(SlotKey{address, key});
  return it == transient_.end() ? U256(0) : it->second;
}

void State::set_transient(const Address& address, const Hash32& key, const U256& value) {
  // A new key starts at zero here, and a revert writes that zero back instead of erasing the key;
  // transient() reads both the same.
  U256& v = transient_[SlotKey{address, key}];
  journal_.push_back({.change = Change::transient, .address = address, .key = key, .value = v});
  v = value;
}

bool State::access_account(const Address& address) {
  if (!warm_accounts_.insert(address).second) return false;
  journal_.push_back({.change = Change::warm_account, .address = address});
  return true;
}

bool State::access_slot(const Address& address, const Hash32& key) {
  if (!warm_slots_.insert(SlotKey{address, key}).second) return false;
  journal_.push_back({.change = Change::warm_slot, .address = address, .key = key});
  return true;
}

void State::add_log(Log log) { logs_.push_back(std::move(log)); }

// Undoes the newest change first, so repeated changes end at the oldest value. A balance going 5,
// 7, 9 leaves entries with 5 and 7; popping them restores 7, then 5. Fields are set directly,
// since the setters would add new entries.
void State::revert(const Snapshot& to) {
  while (journal_.size() > to.journal) {
    Entry& e = journal_.back();
    switch (e.change) {
      case Change::balance: account(e.address).balance = e.value; break;
      case Change::nonce: account(e.address).nonce = e.number; break;
      case Change::code: {
        Account& a = account(e.address);
        a.code = std::move(e.code);
        a.code_hash = e.code_hash;
        break;
      }
      case Change::storage: account(e.address).storage.find(e.key)->second.current = e.value; break;
      case Change::transient: transient_[SlotKey{e.address, e.key}] = e.value; break;
      case Change::touched: account(e.address).touched = false; break;
      case Change::created: account(e.address).created = e.flag; break;
      case Change::destructed: account(e.address).destructed = false; break;
      case Change::exists: account(e.address).exists = false; break;
      case Change::warm_account: warm_accounts_.erase(e.address); break;
      case Change::warm_slot: warm_slots_.erase(SlotKey{e.address, e.key}); break;
    }
    journal_.pop_back();
  }
  logs_.resize(to.logs);
  refund_ = to.refund;
}

void State::finish_transaction() {
  for (auto& [address, a] : accounts_) {
    // An absent account that was merely touched is not counted as removed.
    if (a.destructed || (a.touched && a.exists && a.is_empty())) {
      removed_.push_back(address);
      // Reset, not erased: without the entry, find would read the old account from the source
      // again.
      a = Account{};
      a.source_storage_empty = true;
      a.created = true;  // storage of the removed account is gone
      continue;
    }
    a.touched = false;
    a.destructed = false;
    a.created = false;
    for (auto& [key, s] : a.storage) s.original = s.current;
  }
  // Snapshots taken before this point are useless afterwards, as their journal lengths no longer
  // match.
  journal_.clear();
  transient_.clear();
  warm_accounts_.clear();
  warm_slots_.clear();
  refund_ = 0;
}

}  // namespace tarvion::evm
