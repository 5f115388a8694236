/*
 * Executes EVM messages against a shared State. Vm::execute sends a message to call or create;
 * both pass through enter_frame, take a snapshot, move the value and hand the code to run, which
 * looks up each byte in a table chosen by revision. A frame that fails goes back to its snapshot,
 * except for the statuses ends_run accepts, which are passed up with the state as it stands.
 * Stacks and shallow memory buffers belong to the thread and are picked by depth, so a nested
 * message must carry another depth than the frames still running above it.
 */
#include "evm/interpreter.hpp"

#include "crypto/keccak.hpp"
#include "eth/rlp.hpp"
#include "evm/instructions.hpp"
#include "evm/precompiles.hpp"
#include "evm/word.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace tarvion::evm {

namespace {

using namespace instructions;

// Gas for each byte of code a creation stores: 1,000 bytes cost 200,000 gas.
constexpr std::int64_t kCodeDeposit = 200;
// The check is "greater than", so depth 1024 still runs and 1025 fails.
constexpr int kMaxDepth = 1024;

/// An opcode's function, its base gas and the stack items it takes and leaves.
struct OpEntry {
  Handler handler = op_undefined;
  std::int16_t gas = 0;
  std::uint8_t in = 0;
  std::uint8_t out = 0;
};

using OpTable = std::array<OpEntry, 256>;

// The casts narrow silently: a base gas above 32767 would be stored as another number.
constexpr void set(OpTable& t, int op, Handler handler, std::int64_t gas, int in, int out) {
  t[static_cast<std::size_t>(op)] = {handler, static_cast<std::int16_t>(gas), static_cast<std::uint8_t>(in),
                                     static_cast<std::uint8_t>(out)};
}

// The families: one instance of the family's template per opcode.
template <std::size_t... I>
constexpr void set_pushes(OpTable& t, std::index_sequence<I...>) {
  (set(t, 0x60 + static_cast<int>(I), op_push<I + 1>, 3, 0, 1), ...);
}
// Counts include the items an opcode only reaches past. 0x82 copies the third item, so it needs 3
// and leaves 4; 0x90 swaps the top two, so it needs 2 and leaves 2. run uses the counts for its
// bounds checks only; the handler moves sp itself.
template <std::size_t... I>
constexpr void set_dups_and_swaps(OpTable& t, std::index_sequence<I...>) {
  (set(t, 0x80 + static_cast<int>(I), op_dup<I + 1>, 3, static_cast<int>(I) + 1, static_cast<int>(I) + 2), ...);
  (set(t, 0x90 + static_cast<int>(I), op_swap<I + 1>, 3, static_cast<int>(I) + 2, static_cast<int>(I) + 2), ...);
}
// Each topic adds 375 gas and one stack item to the base of 375 gas and two items: 0xa2 costs 1125
// and takes 4.
template <std::size_t... I>
constexpr void set_logs(OpTable& t, std::index_sequence<I...>) {
  (set(t, 0xa0 + static_cast<int>(I), op_log<I>, 375 * (static_cast<int>(I) + 1), static_cast<int>(I) + 2, 0), ...);
}

// The opcodes of a rule set; a byte the set does not define runs op_undefined, which
// takes nothing and costs nothing.
constexpr OpTable make_table(Revision rev) {
  OpTable t{};
  set(t, 0x00, op_stop, 0, 0, 0);
  set(t, 0x01, op_add, 3, 2, 1);
  set(t, 0x02, op_mul, 5, 2, 1);
  set(t, 0x03, op_sub, 3, 2, 1);
  set(t, 0x04, op_div, 5, 2, 1);
  set(t, 0x05, op_sdiv, 5, 2, 1);
  set(t, 0x06, op_mod, 5, 2, 1);
  set(t, 0x07, op_smod, 5, 2, 1);
  set(t, 0x08, op_addmod, 8, 3, 1);
  set(t, 0x09, op_mulmod, 8, 3, 1);
  set(t, 0x0a, op_exp, 10, 2, 1);
  set(t, 0x0b, op_signextend, 5, 2, 1);
  set(t, 0x10, op_lt, 3, 2, 1);
  set(t, 0x11, op_gt, 3, 2, 1);
  set(t, 0x12, op_signed_compare<0x12>, 3, 2, 1);
  set(t, 0x13, op_signed_compare<0x13>, 3, 2, 1);
  set(t, 0x14, op_eq, 3, 2, 1);
  set(t, 0x15, op_iszero, 3, 1, 1);
  set(t, 0x16, op_and, 3, 2, 1);
  set(t, 0x17, op_or, 3, 2, 1);
  set(t, 0x18, op_xor, 3, 2, 1);
  set(t, 0x19, op_not, 3, 1, 1);
  set(t, 0x1a, op_byte, 3, 2, 1);
  set(t, 0x1b, op_shl, 3, 2, 1);
  set(t, 0x1c, op_shr, 3, 2, 1);
  set(t, 0x1d, op_sar, 3, 2, 1);
  // The one entry that depends on the revision; the rest of the table is the same for all three.
  if (rev >= Revision::osaka) set(t, 0x1e, op_clz, 5, 1, 1);
  set(t, 0x20, op_keccak256, 30, 2, 1);
  set(t, 0x30, op_address, 2, 0, 1);
  set(t, 0x31, op_balance, kWarmAccess, 1, 1);
  set(t, 0x32, op_origin, 2, 0, 1);
  set(t, 0x33, op_caller, 2, 0, 1);
  set(t, 0x34, op_callvalue, 2, 0, 1);
  set(t, 0x35, op_calldataload, 3, 1, 1);
  set(t, 0x36, op_calldatasize, 2, 0, 1);
  set(t, 0x37, op_copy<0x37>, 3, 3, 0);
  set(t, 0x38, op_codesize, 2, 0, 1);
  set(t, 0x39, op_copy<0x39>, 3, 3, 0);
  set(t, 0x3a, op_gasprice, 2, 0, 1);
  set(t, 0x3b, op_extcode<0x3b>, kWarmAccess, 1, 1);
  set(t, 0x3c, op_extcodecopy, kWarmAccess, 4, 0);
  set(t, 0x3d, op_returndatasize, 2, 0, 1);
  set(t, 0x3e, op_copy<0x3e>, 3, 3, 0);
  set(t, 0x3f, op_extcode<0x3f>, kWarmAccess, 1, 1);
  set(t, 0x40, op_blockhash, 20, 1, 1);
  set(t, 0x41, op_coinbase, 2, 0, 1);
  set(t, 0x42, op_timestamp, 2, 0, 1);
  set(t, 0x43, op_number, 2, 0, 1);
  set(t, 0x44, op_prevrandao, 2, 0, 1);
  set(t, 0x45, op_gaslimit, 2, 0, 1);
  set(t, 0x46, op_chainid, 2, 0, 1);
  set(t, 0x47, op_selfbalance, 5, 0, 1);
  set(t, 0x48, op_basefee, 2, 0, 1);
  set(t, 0x49, op_blobhash, 3, 1, 1);
  set(t, 0x4a, op_blobbasefee, 2, 0, 1);
  set(t, 0x50, op_pop, 2, 1, 0);
  set(t, 0x51, op_mload, 3, 1, 1);
  set(t, 0x52, op_mstore, 3, 2, 0);
  set(t, 0x53, op_mstore8, 3, 2, 0);
  set(t, 0x54, op_sload, 0, 1, 1);
  set(t, 0x55, op_sstore, 0, 2, 0);
  set(t, 0x56, op_jump, 8, 1, 0);
  set(t, 0x57, op_jumpi, 10, 2, 0);
  set(t, 0x58, op_pc, 2, 0, 1);
  set(t, 0x59, op_msize, 2, 0, 1);
  set(t, 0x5a, op_gas, 2, 0, 1);
  set(t, 0x5b, op_jumpdest, 1, 0, 0);
  set(t, 0x5c, op_tload, 100, 1, 1);
  set(t, 0x5d, op_tstore, 100, 2, 0);
  set(t, 0x5e, op_mcopy, 3, 3, 0);
  set(t, 0x5f, op_push0, 2, 0, 1);
  // Fills 0x60 to 0x7f, for 1 to 32 bytes of data. 0x5f has its own line above because it has no
  // data and costs 2, not 3.
  set_pushes(t, std::make_index_sequence<32>{});
  set_dups_and_swaps(t, std::make_index_sequence<16>{});
  set_logs(t, std::make_index_sequence<5>{});
  set(t, 0xf0, op_create<0xf0>, kCreate, 3, 1);
  set(t, 0xf1, op_call<0xf1>, kWarmAccess, 7, 1);
  set(t, 0xf2, op_call<0xf2>, kWarmAccess, 7, 1);
  set(t, 0xf3, op_return<0xf3>, 0, 2, 0);
  set(t, 0xf4, op_call<0xf4>, kWarmAccess, 6, 1);
  set(t, 0xf5, op_create<0xf5>, kCreate, 4, 1);
  set(t, 0xfa, op_call<0xfa>, kWarmAccess, 6, 1);
  set(t, 0xfd, op_return<0xfd>, 0, 2, 0);
  set(t, 0xff, op_selfdestruct, kSelfdestruct, 1, 0);
  return t;
}

// Built at compile time, so the tables need no set-up or locking at run time and the static_assert
// below can inspect them.
constexpr OpTable kCancunOps = make_table(Revision::cancun);
constexpr OpTable kPragueOps = make_table(Revision::prague);
constexpr OpTable kOsakaOps = make_table(Revision::osaka);
// CLZ came with Osaka (EIP-7939); before it the byte is undefined.
static_assert(kPragueOps[0x1e].handler == op_undefined && kOsakaOps[0x1e].handler == op_clz);

constexpr const OpTable& table_for(Revision rev) {
  switch (rev) {
    case Revision::cancun: return kCancunOps;
    case Revision::prague: return kPragueOps;
    case Revision::osaka: return kOsakaOps;
  }
  // Reached only by a value outside the cases above. A new revision needs its own table and case,
  // or it runs with the Osaka one.
  return kOsakaOps;
}

}  // namespace

// Only invalid_opcode reads r.opcode, padded to two digits: byte 0x0c gives "0x0c".
std::string describe(const ExecResult& r) {
  switch (r.status) {
    case ExecStatus::success: return "success";
    case ExecStatus::revert: return "execution reverted";
    case ExecStatus::out_of_gas: return "out of gas";
    case ExecStatus::invalid_opcode: return fmt::format("invalid opcode: 0x{:02x}", r.opcode);
    case ExecStatus::stack_underflow: return "stack underflow";
    case ExecStatus::stack_overflow: return "stack overflow";
    case ExecStatus::bad_jump_destination: return "invalid jump destination";
    case ExecStatus::static_violation: return "write protection";
    case ExecStatus::return_data_out_of_bounds: return "return data out of bounds";
    case ExecStatus::precompile_failure: return "precompile failed";
    case ExecStatus::invalid_code_prefix: return "invalid code: must not begin with 0xef";
    case ExecStatus::code_size_exceeded: return "max code size exceeded";
    case ExecStatus::initcode_size_exceeded: return "max initcode size exceeded";
    case ExecStatus::call_depth_exceeded: return "max call depth exceeded";
    case ExecStatus::insufficient_balance: return "insufficient balance for transfer";
    case ExecStatus::nonce_overflow: return "nonce uint64 overflow";
    case ExecStatus::address_collision: return "contract address collision";
    case ExecStatus::missing_state: return "state not available";
    case ExecStatus::timed_out: return "execution timed out";
  }
  return "unknown failure";
}

// A delegation is exactly 23 bytes: the marker ef 01 00, then a 20-byte address. The size is
// tested first, which keeps the indexing in bounds for short or empty code. create refuses to
// store code that begins with 0xef, so a created contract cannot pass for a delegation.
std::optional<Address> delegation_target(ByteView code) {
  if (code.size() != 23 || code[0] != 0xef || code[1] != 0x01 || code[2] != 0x00) return std::nullopt;
  Address a;
  std::copy(code.begin() + 3, code.end(), a.begin());
  return a;
}

// Keccak of the RLP list of sender and nonce, of which the last 20 of the 32 bytes are the
// address. The nonce is the sender's value before this creation raises it.
Address create_address(const Address& sender, std::uint64_t nonce) {
  const std::array<Bytes, 2> items{eth::rlp::encode_string(sender), eth::rlp::encode_uint(nonce)};
  const Hash32 h = crypto::keccak256(eth::rlp::encode_list(items));
  Address a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

// Hashes 0xff, sender, salt and the hash of the init code, at offsets 0, 1, 21 and 53: 1 + 20 + 32
// + 32 = 85 bytes. No nonce enters, so the same inputs give the same address again and create's
// collision check has to catch a repeat.
Address create2_address(const Address& sender, const Hash32& salt, ByteView init_code) {
  std::array<std::uint8_t, 85> buf{};
  buf[0] = 0xff;
  std::copy(sender.begin(), sender.end(), buf.begin() + 1);
  std::copy(salt.begin(), salt.end(), buf.begin() + 21);
  const Hash32 code_hash = crypto::keccak256(init_code);
  std::copy(code_hash.begin(), code_hash.end(), buf.begin() + 53);
  const Hash32 h = crypto::keccak256(ByteView(buf));
  Address a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

// Gives one flag per code byte, 1 where a jump may land. A 0x5b inside push data must not count,
// so the data is skipped.
std::vector<std::uint8_t> analyze_jumpdests(ByteView code) {
  std::vector<std::uint8_t> map(code.size(), 0);
  for (std::size_t i = 0; i < code.size(); ++i) {
    const std::uint8_t op = code[i];
    if (op == 0x5b) {
      map[i] = 1;
    } else if (op >= 0x60 && op <= 0x7f) {
      // 0x60 skips 1 byte and 0x7f skips 32; the loop's own step passes the opcode. In 60 5b 5b
      // the index goes from 0 to 2, so only the last byte is marked. A push cut off by the end of
      // the code just ends the loop.
      i += static_cast<std::size_t>(op - 0x5f);
    }
  }
  return map;
}

// Equal hashes mean equal code, so an entry never goes stale. run holds the returned reference for
// a whole frame while nested calls may add entries, so the container must keep its elements in
// place on insertion.
const std::vector<std::uint8_t>& Vm::jumpdests_of(const Hash32& code_hash, ByteView code) {
  auto it = jumpdest_cache_.find(code_hash);
  if (it == jumpdest_cache_.end()) it = jumpdest_cache_.emplace(code_hash, analyze_jumpdests(code)).first;
  return it->second;
}

namespace {
// Stands in when the caller gives no stop flag. It has static lifetime because the Vm keeps a
// reference; a flag the caller does give must outlive the Vm.
const std::atomic<bool> kNeverStopped{false};
}  // namespace

Vm::Vm(State& state, const BlockContext& block, const TxContext& tx, Revision revision, const std::atomic<bool>* stop)
    : state_(state), block_(block), tx_(tx), revision_(revision), stop_(stop ? *stop : kNeverStopped) {}

ExecResult Vm::execute(const Message& m) {
  // Relaxed order is enough: the flag guards no other data, and seeing it late only delays the
  // stop.
  if (stop_.load(std::memory_order_relaxed)) {
    ExecResult r;
    r.status = ExecStatus::timed_out;
    return r;
  }
  if (m.kind == CallKind::create || m.kind == CallKind::create2) return create(m);
  return call(m);
}

// The checks every new frame starts with: the depth limit, then a known sender. Sets
// the result's gas and, on failure, its status; gives the sender or null.
Account* Vm::enter_frame(const Message& m, ExecResult& r) {
  // Set before the checks, so a message refused for depth, balance or nonce hands all its gas
  // back.
  r.gas_left = m.gas;
  if (m.depth > kMaxDepth) {
    r.status = ExecStatus::call_depth_exceeded;
    return nullptr;
  }
  Account* sender = state_.find(m.sender);
  if (sender == nullptr) r.status = ExecStatus::missing_state;
  return sender;
}

// Failures found before any code runs leave the gas intact. Once code runs, a revert gives back
// the gas that is left and other failures take it all.
ExecResult Vm::call(const Message& m) {
  ExecResult r;
  Account* sender = enter_frame(m, r);
  if (sender == nullptr) return r;
  const bool transfers = m.kind == CallKind::call || m.kind == CallKind::callcode;
  // callcode must be able to afford the value, but only a plain call moves it below.
  if (transfers && m.value != 0 && sender->balance < m.value) {
    r.status = ExecStatus::insufficient_balance;
    return r;
  }
  // Taken before the recipient is created or paid, so a revert undoes both.
  const State::Snapshot snap = state_.snapshot();
  Account* to = state_.find(m.recipient);
  if (to == nullptr) {
    r.status = ExecStatus::missing_state;
    return r;
  }
  const bool precompile = is_precompile(m.code_address, revision_);
  if (m.kind == CallKind::call) {
    if (!to->exists) {
      // Calling an absent account with no value succeeds at once and does not create it. A
      // precompile address goes on, since it has work to do without an account.
      if (!precompile && m.value == 0) return r;
      state_.ensure_exists(m.recipient);
    }
    if (m.value != 0) {
      // The check above keeps this from going below zero. Debit comes before credit and the
      // balance is read afresh, so a self-transfer evens out: 10 less 3 is 7, then 10 again.
      state_.set_balance(m.sender, state_.find(m.sender)->balance - m.value);
      state_.add_balance(m.recipient, m.value);
    } else {
      state_.touch(m.sender);
      state_.touch(m.recipient);
    }
  } else if (m.kind == CallKind::staticcall) {
    state_.touch(m.recipient);
  }

  // Chosen by code_address, so the other call kinds reach precompiles too. They run without a
  // frame, and a failure or stop takes all the gas and undoes the transfer.
  if (precompile) {
    PrecompileOutput p = run_precompile(m.code_address, m.input, m.gas, revision_, &stop_);
    if (p.stopped) {
      state_.revert(snap);
      r.status = ExecStatus::timed_out;
      r.gas_left = 0;
      return r;
    }
    if (!p.ok) {
      state_.revert(snap);
      r.status = ExecStatus::precompile_failure;
      r.gas_left = 0;
      return r;
    }
    r.gas_left = m.gas - p.gas_used;
    r.output = std::move(p.output);
    return r;
  }

  Address owner = m.code_address;
  const Bytes* code = state_.code(owner);
  if (code == nullptr) {
    r.status = ExecStatus::missing_state;
    return r;
  }
  // Followed for one step only. If the target's code is itself a delegation, it is run as plain
  // code and its first byte, 0xef, is undefined.
  if (revision_ >= Revision::prague) {
    if (auto target = delegation_target(*code)) {
      owner = *target;
      code = state_.code(owner);
      if (code == nullptr) {
        r.status = ExecStatus::missing_state;
        return r;
      }
    }
  }
  // A plain transfer ends here: success, with the value moved and all gas left.
  if (code->empty()) return r;
  // The frame holds the code even if a nested frame replaces the account's code.
  const Account* owner_account = state_.find(owner);
  const std::shared_ptr<const Bytes> keep = owner_account->code;
  const Hash32 code_hash = owner_account->code_hash;
  r = run(m, *keep, jumpdests_of(code_hash, *keep));
  if (r.status != ExecStatus::success) {
    // These statuses leave without a rollback, so the caller must not go on using the state as if
    // this frame had been undone.
    if (ends_run(r.status)) return r;
    state_.revert(snap);
    if (r.status != ExecStatus::revert) r.gas_left = 0;
  }
  return r;
}

// The order matters: what happens before the snapshot, such as the raised nonce, outlasts a failed
// creation, and what happens after it is undone.
ExecResult Vm::create(const Message& m) {
  ExecResult r;
  Account* sender = enter_frame(m, r);
  if (sender == nullptr) return r;
  if (sender->balance < m.value) {
    r.status = ExecStatus::insufficient_balance;
    return r;
  }
  const std::uint64_t nonce = sender->nonce;
  // Raising the nonce further would wrap it to 0 and let old addresses come up again.
  if (nonce == std::numeric_limits<std::uint64_t>::max()) {
    r.status = ExecStatus::nonce_overflow;
    return r;
  }
  const Address address =
      m.kind == CallKind::create ? create_address(m.sender, nonce) : create2_address(m.sender, m.salt, m.input);
  state_.set_nonce(m.sender, nonce + 1);
  state_.access_account(address);
  Account* target = state_.find(address);
  if (target == nullptr) {
    r.status = ExecStatus::missing_state;
    return r;
  }
  // A slot whose current value is zero does not count as used, even if it has an entry.
  bool storage_used = !target->created && !target->source_storage_empty;
  for (const auto& [k, s] : target->storage) {
    if (s.current != 0) storage_used = true;
  }
  // A balance alone is no collision, so an address can be funded before its contract exists. A
  // collision takes all the gas, and the sender's nonce stays raised.
  if (target->nonce != 0 || target->code_hash != kEmptyCodeHash || storage_used) {
    r.status = ExecStatus::address_collision;
    r.gas_left = 0;
    return r;
  }
  const State::Snapshot snap = state_.snapshot();
  state_.create_account(address);
  // Set before the init code runs, so contracts it creates in turn derive their addresses from
  // nonce 1 upwards.
  state_.set_nonce(address, 1);
  if (m.value != 0) {
    state_.set_balance(m.sender, state_.find(m.sender)->balance - m.value);
    state_.add_balance(address, m.value);
  } else {
    state_.touch(m.sender);
  }

  // Init code runs without call data.
  Message frame = m;
  frame.recipient = address;
  frame.code_address = address;
  frame.input = ByteView{};
  // Kept local rather than in jumpdest_cache_, so init code does not add to the cache.
  const std::vector<std::uint8_t> jumpdests = analyze_jumpdests(m.input);
  r = run(frame, m.input, jumpdests);
  if (ends_run(r.status)) return r;
  if (r.status == ExecStatus::success) {
    if (r.output.size() > kMaxCodeSize) {
      r.status = ExecStatus::code_size_exceeded;
    } else if (!r.output.empty() && r.output[0] == 0xef) {
      r.status = ExecStatus::invalid_code_prefix;
    } else {
      // Paid from what the init code left over. If that is too little, the creation fails and is
      // rolled back below, rather than storing code unpaid.
      const std::int64_t deposit = kCodeDeposit * static_cast<std::int64_t>(r.output.size());
      if (r.gas_left < deposit) {
        r.status = ExecStatus::out_of_gas;
      } else {
        r.gas_left -= deposit;
        state_.set_code(address, std::move(r.output));
        // A moved-from buffer has no promised content; clearing it makes a successful creation
        // return no data, only the address.
        r.output.clear();
        r.created = address;
        return r;
      }
    }
  }
  // Reached by failed init code and by refused output alike. Only a revert keeps its remaining gas
  // and its data.
  state_.revert(snap);
  if (r.status != ExecStatus::revert) {
    r.gas_left = 0;
    r.output.clear();
  }
  return r;
}

// The memory a thread keeps for the next frame at each of the first depths.
constexpr std::size_t kKeptMemory = 1 << 20;
// Bounds what a thread keeps between frames to 16 buffers of at most 1 MiB each; deeper frames use
// a buffer of their own.
constexpr std::size_t kKeptMemoryDepths = 16;

// One frame's loop.
ExecResult Vm::run(const Message& m, ByteView code, const std::vector<std::uint8_t>& jumpdests) {
  // One stack per call depth, kept by the thread for the frames that run at that depth
  // (a run never yields, so no two runs share a thread's stacks at once).
  static thread_local std::vector<std::unique_ptr<U256[]>> stacks;
  // Used as an index, so it must not be negative; enter_frame's limit holds the list to 1025
  // stacks.
  const auto depth = static_cast<std::size_t>(m.depth);
  while (stacks.size() <= depth) stacks.push_back(std::make_unique<U256[]>(kStackLimit));
  // A nested frame may grow the vector, but that moves only the owning pointers, not the arrays,
  // so this pointer stays valid. Old values remain in the array, and only items below sp have
  // meaning.
  U256* const stack = stacks[depth].get();
  // Memory likewise for the shallow depths: a frame starts with none, on the buffer of the
  // last frame at its depth, and a buffer grown past kKeptMemory is let go at the frame's end.
  static thread_local std::vector<std::unique_ptr<Bytes>> memories;
  Bytes own_memory;
  Bytes* buffer = &own_memory;
  if (depth < kKeptMemoryDepths) {
    while (memories.size() <= depth) memories.push_back(std::make_unique<Bytes>());
    buffer = memories[depth].get();
    // Drops the content but keeps the capacity, so the next frame can grow without allocating.
    buffer->clear();
  }
  struct ReleaseLarge {
    Bytes& b;
    // A destructor covers every way out, exceptions included. The swap frees the buffer, which
    // clear would not do.
    ~ReleaseLarge() {
      if (b.capacity() > kKeptMemory) Bytes().swap(b);
    }
  } release_large{*buffer};
  Frame f{.vm = *this,
          .state = state_,
          .block = block_,
          .tx = tx_,
          .revision = revision_,
          .stop = stop_,
          .msg = m,
          .code = code,
          .jumpdests = jumpdests,
          .stack = stack,
          .memory = *buffer,
          .gas = m.gas};
  const OpTable& ops = table_for(revision_);
  while (true) {
    // Running off the end reads as 0x00, so code without a final stop ends normally.
    const std::uint8_t op = f.pc < code.size() ? code[f.pc] : 0x00;
    const OpEntry& entry = ops[op];
    // Must come before the next check, which would otherwise subtract more than sp holds.
    if (f.sp < entry.in) [[unlikely]] {
      f.fail(ExecStatus::stack_underflow);
      break;
    }
    // On a full stack 0x80 (1 in, 2 out) goes one over and fails, while 0x90 (2 in, 2 out) passes.
    if (f.sp - entry.in + entry.out > kStackLimit) [[unlikely]] {
      f.fail(ExecStatus::stack_overflow);
      break;
    }
    // Only the fixed cost; the handler charges whatever depends on its operands.
    if (!f.charge(entry.gas)) [[unlikely]] {
      f.fail(ExecStatus::out_of_gas);
      break;
    }
    const Flow flow = entry.handler(f);
    // Steps over the opcode alone, so a push handler has to pass its own data. A flow that is
    // neither next nor stop leaves pc where the handler put it, as a jump needs.
    if (flow == Flow::next) [[likely]] {
      ++f.pc;
    } else if (flow == Flow::stop) {
      break;
    }
  }
  // f.gas is not copied here, so whatever ended the frame must already have put the remaining gas
  // in the result. The explicit move is needed because a member is not moved out by itself.
  return std::move(f.result);
}

}  // namespace tarvion::evm
