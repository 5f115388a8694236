/*
 * Carries out single instructions on a Frame, which holds the operand stack, memory, remaining gas
 * and result. A handler takes its operands from the stack, pays for what they cost, writes its
 * answer back and returns a Flow; failures go through Frame::fail, which leaves no gas. Creations
 * and calls build a Message and recurse through Vm::execute, then take back the unspent gas and
 * the return data. A child status that ends the run is passed up unchanged, frame by frame.
 */
#pragma once
// The opcodes of the interpreter, one function each (one template per family: PUSH, DUP,
// SWAP, LOG and the opcodes that share a body), over the registers of one frame. The
// table that maps each byte to its function, base gas and stack sizes is interpreter.cpp's,
// the only file that includes this one. The loop has checked the stack sizes and charged
// the base gas before a function runs; the function charges what depends on its operands.

#include "crypto/keccak.hpp"
#include "evm/interpreter.hpp"
#include "evm/word.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace tarvion::evm::instructions {

// Gas of the access sets (EIP-2929) and storage (EIP-2200, EIP-3529).
inline constexpr std::int64_t kWarmAccess = 100;
// charge_account adds only 2600 - 100 = 2500 for a cold account, so the warm 100 has to be part of
// the opcode's base gas.
inline constexpr std::int64_t kColdAccount = 2600;
inline constexpr std::int64_t kColdSload = 2100;
inline constexpr std::int64_t kSstoreSet = 20000;
inline constexpr std::int64_t kSstoreReset = 5000 - kColdSload;
inline constexpr std::int64_t kSstoreClearRefund = 4800;
inline constexpr std::int64_t kSstoreSentry = 2300;
inline constexpr std::int64_t kCallValue = 9000;
inline constexpr std::int64_t kCallStipend = 2300;
inline constexpr std::int64_t kNewAccount = 25000;
inline constexpr std::int64_t kCreate = 32000;
inline constexpr std::int64_t kSelfdestruct = 5000;
inline constexpr std::size_t kStackLimit = 1024;

// Linear at first, then dominated by the square: 32 words cost 96 + 2 = 98, 1024 words 3072 + 2048
// = 5120. Frame::expand keeps words at 2^28 or less, so the square fits 64 bits.
constexpr std::int64_t memory_cost(std::uint64_t words) {
  return static_cast<std::int64_t>(3 * words + words * words / 512);
}
// Rounds up, so 33 bytes are two words. A size just below 2^64 would wrap, so callers have
// Frame::expand bound the size first.
constexpr std::uint64_t words_of(std::uint64_t bytes) { return (bytes + 31) / 32; }

// Squares and multiplies modulo 2^256, in at most 256 rounds: for exponent 5, binary 101, the
// result takes in base and then base^4. The type wraps on overflow, which is the EVM's arithmetic.
inline U256 exp_u256(U256 base, U256 exponent) {
  U256 result = 1;
  while (exponent != 0) {
    if ((low_u64(exponent) & 1) != 0) result *= base;
    exponent >>= 1;
    if (exponent != 0) base *= base;
  }
  return result;
}

// msb has no answer for zero, hence the separate case. 255 gives 1 and 256, whose top bit is
// number 8, gives 2.
inline unsigned byte_length(const U256& x) {
  if (x == 0) return 0;
  return static_cast<unsigned>(boost::multiprecision::msb(x)) / 8 + 1;
}

/// What an opcode tells the loop: go on with the next instruction, go on where it set the
/// program counter (a jump taken), or end the frame with `Frame::result`.
enum class Flow : std::uint8_t { next, jump, stop };

/// The registers of one frame. Lives on the stack of `Vm::run`; nothing else holds it.
struct Frame {
  Vm& vm;
  State& state;
  const BlockContext& block;
  const TxContext& tx;
  Revision revision;
  const std::atomic<bool>& stop;
  const Message& msg;
  ByteView code;
  // Indexed by position in the code; nonzero where a jump may land.
  const std::vector<std::uint8_t>& jumpdests;
  U256* stack;
  Bytes& memory;
  std::size_t sp = 0;  // number of items on the stack
  std::size_t pc = 0;
  std::int64_t gas = 0;
  Bytes return_data{};
  ExecResult result{};

  // pop, top and push check no bounds; they rely on the loop's check of the stack sizes. top
  // returns a reference, so writing to it replaces an operand by the result.
  U256 pop() { return stack[--sp]; }
  U256& top() { return stack[sp - 1]; }
  void push(const U256& v) { stack[sp++] = v; }

  // Drops all the gas left, so the caller gets none back; finish below keeps it, for success and
  // revert.
  Flow fail(ExecStatus s) {
    result.status = s;
    result.gas_left = 0;
    return Flow::stop;
  }
  Flow finish(ExecStatus s) {
    result.status = s;
    result.gas_left = gas;
    return Flow::stop;
  }

  /// Takes `cost` from the gas left; false (nothing taken) when it does not cover it.
  bool charge(std::int64_t cost) {
    if (gas < cost) return false;
    gas -= cost;
    return true;
  }

  /// Grows memory to cover [offset, offset + size) and charges for it.
  bool expand(const U256& offset, const U256& size) {
    // A zero size touches no memory whatever the offset, even one beyond 64 bits. Handlers
    // therefore must not use the offset as an address when the size is zero.
    if (size == 0) return true;
    if (!fits_u64(offset) || !fits_u64(size)) return false;
    const std::uint64_t off = low_u64(offset);
    const std::uint64_t len = low_u64(size);
    // The bound keeps the sum and the cost formula from overflowing. Memory of 2^32 bytes, or 2^27
    // words, would already cost more than 2^45 gas.
    if (off > (1ULL << 32) || len > (1ULL << 32)) return false;
    const std::uint64_t end = off + len;
    if (end <= memory.size()) return true;
    const std::uint64_t new_words = words_of(end);
    // Only the difference is paid: growing from 32 to 64 bytes costs 6 - 3 = 3. Memory grows in
    // whole words, and the resize may move it, so pointers into it must be taken afterwards.
    if (!charge(memory_cost(new_words) - memory_cost(memory.size() / 32))) return false;
    memory.resize(new_words * 32, 0);
    return true;
  }

  bool charge_copy(const U256& size) { return charge(3 * static_cast<std::int64_t>(words_of(low_u64(size)))); }

  /// Copies `size` bytes of `src` from `src_offset` (zero past its end) to memory.
  void copy_to_memory(std::uint64_t dest, const U256& src_offset, std::uint64_t size, ByteView src) {
    if (size == 0) return;
    // An offset past the end is clamped to it, so the subtraction below cannot wrap. With 8 source
    // bytes, offset 5 and size 10, three bytes are copied and seven zeroed.
    const std::uint64_t start =
        fits_u64(src_offset) ? std::min<std::uint64_t>(low_u64(src_offset), src.size()) : src.size();
    const std::uint64_t n = std::min<std::uint64_t>(size, src.size() - start);
    if (n > 0) std::memcpy(memory.data() + dest, src.data() + start, n);
    if (n < size) std::memset(memory.data() + dest + n, 0, size - n);
  }

  /// The cold surcharge of an account's first access in the transaction (EIP-2929).
  bool charge_account(const Address& a) { return !state.access_account(a) || charge(kColdAccount - kWarmAccess); }

  /// Whether `dest` is a JUMPDEST of the code.
  bool valid_jump(const U256& dest) const {
    // The width is checked before truncation: 2^64 + 5 would otherwise count as 5.
    return fits_u64(dest) && low_u64(dest) < code.size() && jumpdests[low_u64(dest)] != 0;
  }
};

using Handler = Flow (*)(Frame&);

inline Flow out_of_gas(Frame& f) { return f.fail(ExecStatus::out_of_gas); }
inline Flow missing(Frame& f) { return f.fail(ExecStatus::missing_state); }

// Stop, undefined, arithmetic.

inline Flow op_stop(Frame& f) { return f.finish(ExecStatus::success); }

inline Flow op_undefined(Frame& f) {
  f.result.opcode = f.code[f.pc];
  return f.fail(ExecStatus::invalid_opcode);
}

inline Flow op_add(Frame& f) {
  const U256 a = f.pop();
  f.top() += a;
  return Flow::next;
}

inline Flow op_mul(Frame& f) {
  const U256 a = f.pop();
  f.top() = a * f.top();
  return Flow::next;
}

inline Flow op_sub(Frame& f) {
  const U256 a = f.pop();
  // The top of the stack is the left operand: with 5 on top of 3 the result is 2.
  f.top() = a - f.top();
  return Flow::next;
}

inline Flow op_div(Frame& f) {
  const U256 a = f.pop();
  U256& b = f.top();
  b = b == 0 ? U256(0) : U256(a / b);
  return Flow::next;
}

inline Flow op_sdiv(Frame& f) {
  const U256 a = f.pop();
  U256& b = f.top();
  if (b == 0) return Flow::next;
  const bool na = is_negative(a);
  const bool nb = is_negative(b);
  // Divides the magnitudes and then restores the sign, so it rounds towards zero: -7 / 2 gives -3.
  // For -2^255 / -1 the quotient 2^255 has the same bits as -2^255, the result the EVM defines.
  U256 q = (na ? negate(a) : a) / (nb ? negate(b) : b);
  b = na != nb ? negate(q) : q;
  return Flow::next;
}

inline Flow op_mod(Frame& f) {
  const U256 a = f.pop();
  U256& b = f.top();
  b = b == 0 ? U256(0) : U256(a % b);
  return Flow::next;
}

inline Flow op_smod(Frame& f) {
  const U256 a = f.pop();
  U256& b = f.top();
  if (b == 0) return Flow::next;
  const bool na = is_negative(a);
  U256 rem = (na ? negate(a) : a) % (is_negative(b) ? negate(b) : b);
  // The remainder takes the sign of the dividend: -7 and 3 give -1, 7 and -3 give 1.
  b = na ? negate(rem) : rem;
  return Flow::next;
}

inline Flow op_addmod(Frame& f) {
  using boost::multiprecision::uint512_t;
  const U256 a = f.pop();
  const U256 b = f.pop();
  U256& n = f.top();
  if (n == 0) return Flow::next;
  // The sum can need 257 bits; wrapping it at 2^256 before the modulo would change the result.
  n = static_cast<U256>((uint512_t(a) + uint512_t(b)) % uint512_t(n));
  return Flow::next;
}

inline Flow op_mulmod(Frame& f) {
  using boost::multiprecision::uint512_t;
  const U256 a = f.pop();
  const U256 b = f.pop();
  U256& n = f.top();
  if (n == 0) return Flow::next;
  n = static_cast<U256>((uint512_t(a) * uint512_t(b)) % uint512_t(n));
  return Flow::next;
}

inline Flow op_exp(Frame& f) {
  const U256 base = f.pop();
  U256& e = f.top();
  if (!f.charge(50 * static_cast<std::int64_t>(byte_length(e)))) return out_of_gas(f);
  e = exp_u256(base, e);
  return Flow::next;
}

inline Flow op_signextend(Frame& f) {
  const U256 b = f.pop();
  U256& x = f.top();
  if (fits_u64(b) && low_u64(b) < 31) {
    // b is the index of the byte that holds the sign, counted from the lowest: b = 0 takes bit 7,
    // and 0x80 becomes -128. From 31 on the value already fills the word and stays as it is.
    const unsigned bit = static_cast<unsigned>(low_u64(b)) * 8 + 7;
    const U256 mask = (U256(1) << (bit + 1)) - 1;
    if (boost::multiprecision::bit_test(x, bit)) {
      x |= ~mask;
    } else {
      x &= mask;
    }
  }
  return Flow::next;
}

// Comparison and bitwise logic.

inline Flow op_lt(Frame& f) {
  const U256 a = f.pop();
  f.top() = a < f.top() ? 1 : 0;
  return Flow::next;
}

inline Flow op_gt(Frame& f) {
  const U256 a = f.pop();
  f.top() = a > f.top() ? 1 : 0;
  return Flow::next;
}

/// SLT (0x12) and SGT (0x13).
template <std::uint8_t Op>
Flow op_signed_compare(Frame& f) {
  U256 a = f.pop();
  U256 b = f.top();
  if constexpr (Op == 0x13) std::swap(a, b);
  const bool na = is_negative(a);
  const bool nb = is_negative(b);
  // With different signs the negative operand is less; with equal signs the unsigned order is also
  // the signed order.
  const bool less = na != nb ? na : a < b;
  f.top() = less ? 1 : 0;
  return Flow::next;
}

inline Flow op_eq(Frame& f) {
  const U256 a = f.pop();
  f.top() = a == f.top() ? 1 : 0;
  return Flow::next;
}

inline Flow op_iszero(Frame& f) {
  f.top() = f.top() == 0 ? 1 : 0;
  return Flow::next;
}

inline Flow op_and(Frame& f) {
  const U256 a = f.pop();
  f.top() &= a;
  return Flow::next;
}

inline Flow op_or(Frame& f) {
  const U256 a = f.pop();
  f.top() |= a;
  return Flow::next;
}

inline Flow op_xor(Frame& f) {
  const U256 a = f.pop();
  f.top() ^= a;
  return Flow::next;
}

inline Flow op_not(Frame& f) {
  f.top() = ~f.top();
  return Flow::next;
}

inline Flow op_byte(Frame& f) {
  const U256 i = f.pop();
  U256& x = f.top();
  if (fits_u64(i) && low_u64(i) < 32) {
    x = (x >> (8 * (31 - static_cast<unsigned>(low_u64(i))))) & 0xff;
  } else {
    x = 0;
  }
  return Flow::next;
}

inline Flow op_shl(Frame& f) {
  const U256 s = f.pop();
  U256& x = f.top();
  // The count is checked at full width: 2^64 + 1 must give zero, not a shift by one.
  x = fits_u64(s) && low_u64(s) < 256 ? U256(x << static_cast<unsigned>(low_u64(s))) : U256(0);
  return Flow::next;
}

inline Flow op_shr(Frame& f) {
  const U256 s = f.pop();
  U256& x = f.top();
  x = fits_u64(s) && low_u64(s) < 256 ? U256(x >> static_cast<unsigned>(low_u64(s))) : U256(0);
  return Flow::next;
}

inline Flow op_sar(Frame& f) {
  const U256 s = f.pop();
  U256& x = f.top();
  const bool neg = is_negative(x);
  if (!fits_u64(s) || low_u64(s) >= 256) {
    x = neg ? ~U256(0) : U256(0);
  } else {
    const unsigned n = static_cast<unsigned>(low_u64(s));
    // Complementing a negative value makes its top bits zero, so the zeros shifted in turn into
    // ones on the way back: -8 by 1 goes through 7 and 3 to -4.
    x = neg ? U256(~((~x) >> n)) : U256(x >> n);
  }
  return Flow::next;
}

/// CLZ (EIP-7939).
inline Flow op_clz(Frame& f) {
  U256& x = f.top();
  x = x == 0 ? 256 : 255 - boost::multiprecision::msb(x);
  return Flow::next;
}

inline Flow op_keccak256(Frame& f) {
  const U256 offset = f.pop();
  U256& size = f.top();
  if (!f.expand(offset, size)) return out_of_gas(f);
  if (!f.charge(6 * static_cast<std::int64_t>(words_of(low_u64(size))))) return out_of_gas(f);
  // Taken after expand, which may move the memory. For size zero the offset was never checked, so
  // no pointer is formed from it.
  const ByteView data = size == 0 ? ByteView{} : ByteView(f.memory.data() + low_u64(offset), low_u64(size));
  size = word_to_u256(crypto::keccak256(data));
  return Flow::next;
}

// The message and the transaction.

inline Flow op_address(Frame& f) {
  f.push(address_to_u256(f.msg.recipient));
  return Flow::next;
}

inline Flow op_balance(Frame& f) {
  U256& a = f.top();
  const Address address = u256_to_address(a);
  // Paying comes before the read, so a frame that cannot afford the access ends out of gas and not
  // with missing state.
  if (!f.charge_account(address)) return out_of_gas(f);
  Account* acc = f.state.find(address);
  if (acc == nullptr) return missing(f);
  a = acc->balance;
  return Flow::next;
}

inline Flow op_origin(Frame& f) {
  f.push(address_to_u256(f.tx.origin));
  return Flow::next;
}

inline Flow op_caller(Frame& f) {
  f.push(address_to_u256(f.msg.sender));
  return Flow::next;
}

inline Flow op_callvalue(Frame& f) {
  f.push(f.msg.value);
  return Flow::next;
}

inline Flow op_calldataload(Frame& f) {
  U256& i = f.top();
  std::array<std::uint8_t, 32> w{};
  if (fits_u64(i) && low_u64(i) < f.msg.input.size()) {
    const std::uint64_t start = low_u64(i);
    const std::size_t n = std::min<std::size_t>(32, f.msg.input.size() - start);
    std::memcpy(w.data(), f.msg.input.data() + start, n);
  }
  i = word_to_u256(w);
  return Flow::next;
}

inline Flow op_calldatasize(Frame& f) {
  f.push(f.msg.input.size());
  return Flow::next;
}

/// CALLDATACOPY (0x37), CODECOPY (0x39), RETURNDATACOPY (0x3e).
template <std::uint8_t Op>
Flow op_copy(Frame& f) {
  const U256 dest = f.pop();
  const U256 src = f.pop();
  const U256 size = f.pop();
  // The bound holds even at size zero: with 32 bytes of return data, offset 33 and size 0 fail.
  // Comparing the sum with low_u64(src) detects a sum that wraps.
  if constexpr (Op == 0x3e) {
    // Reading past the end of the return data is an error, not zero padding.
    if (!fits_u64(src) || !fits_u64(size) || low_u64(src) + low_u64(size) < low_u64(src) ||
        low_u64(src) + low_u64(size) > f.return_data.size()) {
      return f.fail(ExecStatus::return_data_out_of_bounds);
    }
  }
  if (!f.expand(dest, size) || !f.charge_copy(size)) return out_of_gas(f);
  const ByteView source = Op == 0x37 ? f.msg.input : Op == 0x39 ? f.code : ByteView(f.return_data);
  f.copy_to_memory(low_u64(dest), src, low_u64(size), source);
  return Flow::next;
}

inline Flow op_codesize(Frame& f) {
  f.push(f.code.size());
  return Flow::next;
}

inline Flow op_gasprice(Frame& f) {
  f.push(f.tx.gas_price);
  return Flow::next;
}

/// EXTCODESIZE (0x3b) and EXTCODEHASH (0x3f).
template <std::uint8_t Op>
Flow op_extcode(Frame& f) {
  U256& a = f.top();
  const Address address = u256_to_address(a);
  if (!f.charge_account(address)) return out_of_gas(f);
  Account* acc = f.state.find(address);
  if (acc == nullptr) return missing(f);
  if constexpr (Op == 0x3f) {
    a = !acc->exists || acc->is_empty() ? U256(0) : word_to_u256(acc->code_hash);
  } else {
    const Bytes* c = f.state.code(address);
    if (c == nullptr) return missing(f);
    a = c->size();
  }
  return Flow::next;
}

inline Flow op_extcodecopy(Frame& f) {
  const Address address = u256_to_address(f.pop());
  const U256 dest = f.pop();
  const U256 src = f.pop();
  const U256 size = f.pop();
  if (!f.expand(dest, size) || !f.charge_copy(size) || !f.charge_account(address)) return out_of_gas(f);
  const Bytes* c = f.state.code(address);
  if (c == nullptr) return missing(f);
  f.copy_to_memory(low_u64(dest), src, low_u64(size), *c);
  return Flow::next;
}

inline Flow op_returndatasize(Frame& f) {
  f.push(f.return_data.size());
  return Flow::next;
}

// The block.

inline Flow op_blockhash(Frame& f) {
  U256& n = f.top();
  const std::uint64_t current = f.block.number;
  // Only the 256 blocks before this one have an answer: in block 1000 those are 744 to 999.
  // Testing for a smaller number first keeps the subtraction from wrapping.
  if (fits_u64(n) && low_u64(n) < current && current - low_u64(n) <= 256) {
    const std::optional<Hash32> h = f.state.block_hash(low_u64(n));
    if (!h) return missing(f);
    n = word_to_u256(*h);
  } else {
    n = 0;
  }
  return Flow::next;
}

inline Flow op_coinbase(Frame& f) {
  f.push(address_to_u256(f.block.coinbase));
  return Flow::next;
}

inline Flow op_timestamp(Frame& f) {
  f.push(f.block.timestamp);
  return Flow::next;
}

inline Flow op_number(Frame& f) {
  f.push(f.block.number);
  return Flow::next;
}

inline Flow op_prevrandao(Frame& f) {
  f.push(word_to_u256(f.block.prev_randao));
  return Flow::next;
}

inline Flow op_gaslimit(Frame& f) {
  f.push(f.block.gas_limit);
  return Flow::next;
}

inline Flow op_chainid(Frame& f) {
  f.push(f.block.chain_id);
  return Flow::next;
}

inline Flow op_selfbalance(Frame& f) {
  Account* acc = f.state.find(f.msg.recipient);
  if (acc == nullptr) return missing(f);
  f.push(acc->balance);
  return Flow::next;
}

inline Flow op_basefee(Frame& f) {
  f.push(f.block.base_fee);
  return Flow::next;
}

/// BLOBHASH (EIP-4844).
inline Flow op_blobhash(Frame& f) {
  U256& i = f.top();
  i = fits_u64(i) && low_u64(i) < f.tx.blob_hashes.size() ? word_to_u256(f.tx.blob_hashes[low_u64(i)]) : U256(0);
  return Flow::next;
}

/// BLOBBASEFEE (EIP-7516).
inline Flow op_blobbasefee(Frame& f) {
  f.push(f.block.blob_base_fee);
  return Flow::next;
}

// Stack, memory, storage and flow.

inline Flow op_pop(Frame& f) {
  --f.sp;
  return Flow::next;
}

inline Flow op_mload(Frame& f) {
  U256& offset = f.top();
  if (!f.expand(offset, 32)) return out_of_gas(f);
  offset = word_to_u256(f.memory.data() + low_u64(offset));
  return Flow::next;
}

inline Flow op_mstore(Frame& f) {
  const U256 offset = f.pop();
  const U256 value = f.pop();
  if (!f.expand(offset, 32)) return out_of_gas(f);
  u256_to_word(value, f.memory.data() + low_u64(offset));
  return Flow::next;
}

inline Flow op_mstore8(Frame& f) {
  const U256 offset = f.pop();
  const U256 value = f.pop();
  if (!f.expand(offset, 1)) return out_of_gas(f);
  f.memory[low_u64(offset)] = static_cast<std::uint8_t>(low_u64(value) & 0xff);
  return Flow::next;
}

inline Flow op_sload(Frame& f) {
  U256& k = f.top();
  const Hash32 key = u256_to_word(k);
  // Charges the full price and not a surcharge, unlike charge_account: 2100 on the slot's first
  // access, else 100.
  if (!f.charge(f.state.access_slot(f.msg.recipient, key) ? kColdSload : kWarmAccess)) return out_of_gas(f);
  Slot* s = f.state.slot(f.msg.recipient, key);
  if (s == nullptr) return missing(f);
  k = s->current;
  return Flow::next;
}

/// SSTORE, with the net gas metering of EIP-2200 and the refunds of EIP-3529.
inline Flow op_sstore(Frame& f) {
  if (f.msg.is_static) return f.fail(ExecStatus::static_violation);
  // Refuses the write at 2300 gas or less even when it would cost less, so a callee living on the
  // call stipend alone cannot change storage.
  if (f.gas <= kSstoreSentry) return out_of_gas(f);
  const Hash32 key = u256_to_word(f.pop());
  const U256 value = f.pop();
  std::int64_t cost = f.state.access_slot(f.msg.recipient, key) ? kColdSload : 0;
  Slot* s = f.state.slot(f.msg.recipient, key);
  if (s == nullptr) return missing(f);
  const U256 original = s->original;
  const U256 current = s->current;
  // Three cases: no change costs 100; the first change of a slot costs 20000 from zero, else 2900;
  // a further change costs 100. A cold slot adds 2100, so a first write from 0 to 5 costs 22100.
  if (current == value) {
    cost += kWarmAccess;
  } else if (original == current) {
    cost += original == 0 ? kSstoreSet : kSstoreReset;
    if (original != 0 && value == 0) f.state.add_refund(kSstoreClearRefund);
  } else {
    cost += kWarmAccess;
    // Reaching zero grants the clearing refund and leaving it takes the refund back: a slot going
    // from 5 to 0 and then to 7 adds 4800 and then -4800.
    if (original != 0) {
      if (current == 0) {
        f.state.add_refund(-kSstoreClearRefund);
      } else if (value == 0) {
        f.state.add_refund(kSstoreClearRefund);
      }
    }
    // Back at the original value, the earlier charge is refunded except for 100: 19900 for a slot
    // that began at zero, else 2800.
    if (original == value) {
      f.state.add_refund(original == 0 ? kSstoreSet - kWarmAccess : kSstoreReset - kWarmAccess);
    }
  }
  if (!f.charge(cost)) return out_of_gas(f);
  if (current != value) f.state.set_storage(f.msg.recipient, key, value);
  return Flow::next;
}

// A jump reads the stop flag: every loop jumps, so a raised flag ends the run soon.
inline Flow op_jump(Frame& f) {
  const U256 dest = f.pop();
  if (!f.valid_jump(dest)) return f.fail(ExecStatus::bad_jump_destination);
  if (f.stop.load(std::memory_order_relaxed)) return f.fail(ExecStatus::timed_out);
  f.pc = low_u64(dest);
  return Flow::jump;
}

inline Flow op_jumpi(Frame& f) {
  const U256 dest = f.pop();
  const U256 cond = f.pop();
  // The destination is not checked when the condition is zero, so an invalid one is no error
  // there.
  if (cond == 0) return Flow::next;
  if (!f.valid_jump(dest)) return f.fail(ExecStatus::bad_jump_destination);
  if (f.stop.load(std::memory_order_relaxed)) return f.fail(ExecStatus::timed_out);
  f.pc = low_u64(dest);
  return Flow::jump;
}

inline Flow op_pc(Frame& f) {
  f.push(f.pc);
  return Flow::next;
}

inline Flow op_msize(Frame& f) {
  f.push(f.memory.size());
  return Flow::next;
}

inline Flow op_gas(Frame& f) {
  // The base gas of this instruction is already gone, so the value is what the next one starts
  // with.
  f.push(static_cast<std::uint64_t>(f.gas));
  return Flow::next;
}

inline Flow op_jumpdest(Frame&) { return Flow::next; }

/// TLOAD and TSTORE (EIP-1153).
inline Flow op_tload(Frame& f) {
  U256& k = f.top();
  k = f.state.transient(f.msg.recipient, u256_to_word(k));
  return Flow::next;
}

inline Flow op_tstore(Frame& f) {
  if (f.msg.is_static) return f.fail(ExecStatus::static_violation);
  const Hash32 key = u256_to_word(f.pop());
  const U256 value = f.pop();
  f.state.set_transient(f.msg.recipient, key, value);
  return Flow::next;
}

/// MCOPY (EIP-5656).
inline Flow op_mcopy(Frame& f) {
  const U256 dest = f.pop();
  const U256 src = f.pop();
  const U256 size = f.pop();
  if (size != 0) {
    // Both ranges have the same length, so covering the one that starts later covers both and pays
    // once. They may overlap, hence memmove below.
    const U256 far = dest > src ? dest : src;
    if (!f.expand(far, size) || !f.charge_copy(size)) return out_of_gas(f);
    std::memmove(f.memory.data() + low_u64(dest), f.memory.data() + low_u64(src), low_u64(size));
  }
  return Flow::next;
}

inline Flow op_push0(Frame& f) {
  f.push(0);
  return Flow::next;
}

/// PUSH1..PUSH32: the N bytes after the opcode, those past the end of the code read as zero.
template <std::size_t N>
Flow op_push(Frame& f) {
  const std::size_t pc = f.pc;
  const std::size_t avail = pc + 1 < f.code.size() ? std::min(N, f.code.size() - pc - 1) : 0;
  if constexpr (N <= 8) {
    std::uint64_t v = 0;
    // Bytes missing at the end of the code become low-order zeros: PUSH2 with only AB left gives
    // AB00.
    for (std::size_t i = 0; i < N; ++i) v = (v << 8) | (i < avail ? f.code[pc + 1 + i] : 0);
    f.push(v);
  } else {
    std::array<std::uint8_t, 32> w{};
    std::memcpy(w.data() + 32 - N, f.code.data() + pc + 1, avail);
    f.push(word_to_u256(w));
  }
  // Leaves pc on the last data byte; the loop's step to the next instruction then moves past it.
  f.pc = pc + N;
  return Flow::next;
}

/// DUP1..DUP16.
template <std::size_t N>
Flow op_dup(Frame& f) {
  f.stack[f.sp] = f.stack[f.sp - N];
  ++f.sp;
  return Flow::next;
}

/// SWAP1..SWAP16.
template <std::size_t N>
Flow op_swap(Frame& f) {
  std::swap(f.stack[f.sp - 1], f.stack[f.sp - 1 - N]);
  return Flow::next;
}

/// LOG0..LOG4.
template <std::size_t N>
Flow op_log(Frame& f) {
  if (f.msg.is_static) return f.fail(ExecStatus::static_violation);
  const U256 offset = f.pop();
  const U256 size = f.pop();
  Log log;
  log.address = f.msg.recipient;
  for (std::size_t i = 0; i < N; ++i) log.topics.push_back(u256_to_word(f.pop()));
  if (!f.expand(offset, size)) return out_of_gas(f);
  if (!f.charge(8 * static_cast<std::int64_t>(low_u64(size)))) return out_of_gas(f);
  if (size != 0) {
    log.data.assign(f.memory.begin() + static_cast<std::ptrdiff_t>(low_u64(offset)),
                    f.memory.begin() + static_cast<std::ptrdiff_t>(low_u64(offset) + low_u64(size)));
  }
  f.state.add_log(std::move(log));
  return Flow::next;
}

// Frames: creations, calls, their ends.

/// CREATE (0xf0) and CREATE2 (0xf5), with the init code limit and word gas of EIP-3860.
template <std::uint8_t Op>
Flow op_create(Frame& f) {
  if (f.msg.is_static) return f.fail(ExecStatus::static_violation);
  const U256 value = f.pop();
  const U256 offset = f.pop();
  const U256 size = f.pop();
  Hash32 salt{};
  if constexpr (Op == 0xf5) salt = u256_to_word(f.pop());
  if (!f.expand(offset, size)) return out_of_gas(f);
  const std::uint64_t len = low_u64(size);
  if (size != 0 && len > kMaxInitcodeSize) return out_of_gas(f);
  const std::int64_t words = static_cast<std::int64_t>(words_of(size == 0 ? 0 : len));
  // CREATE2 pays 6 a word more, for hashing the init code: 64 bytes cost 4 with CREATE and 16 with
  // CREATE2.
  if (!f.charge(2 * words + (Op == 0xf5 ? 6 * words : 0))) return out_of_gas(f);
  Message child;
  child.kind = Op == 0xf0 ? CallKind::create : CallKind::create2;
  child.depth = f.msg.depth + 1;
  // A sixty-fourth stays behind: of 6400 gas the child gets 6300. The whole grant is deducted now,
  // and the unspent part is added back once the child returns.
  child.gas = f.gas - f.gas / 64;
  child.sender = f.msg.recipient;
  child.value = value;
  child.salt = salt;
  child.input = size == 0 ? ByteView{} : ByteView(f.memory.data() + low_u64(offset), len);
  f.gas -= child.gas;
  ExecResult sub = f.vm.execute(child);
  // A status that ends the run makes this frame fail too, instead of pushing zero and going on.
  if (ends_run(sub.status)) return f.fail(sub.status);
  f.gas += sub.gas_left;
  // Only a revert leaves return data. A success clears whatever an earlier call left.
  f.return_data = sub.status == ExecStatus::revert ? std::move(sub.output) : Bytes{};
  f.push(sub.status == ExecStatus::success ? address_to_u256(sub.created) : U256(0));
  return Flow::next;
}

/// CALL (0xf1), CALLCODE (0xf2), DELEGATECALL (0xf4), STATICCALL (0xfa): the gas of
/// EIP-2929 and EIP-150's 63/64, a delegated account's extra access (EIP-7702).
template <std::uint8_t Op>
Flow op_call(Frame& f) {
  constexpr bool kHasValue = Op == 0xf1 || Op == 0xf2;
  const U256 requested = f.pop();
  const Address target = u256_to_address(f.pop());
  U256 value = 0;
  if constexpr (kHasValue) value = f.pop();
  const U256 in_offset = f.pop();
  const U256 in_size = f.pop();
  const U256 out_offset = f.pop();
  const U256 out_size = f.pop();
  // CALLCODE is not refused, because it runs as this frame's recipient and its value stays within
  // the same account.
  if (Op == 0xf1 && f.msg.is_static && value != 0) return f.fail(ExecStatus::static_violation);
  if (!f.charge_account(target)) return out_of_gas(f);
  if (f.revision >= Revision::prague) {
    const Bytes* c = f.state.code(target);
    if (c == nullptr) return missing(f);
    // The child frame resolves the designator itself; the call pays for reaching it.
    if (auto delegated = delegation_target(*c)) {
      // The full price applies here, not just a surcharge, because this is a second access besides
      // the target's: a cold delegate costs 2600.
      if (!f.charge(f.state.access_account(*delegated) ? kColdAccount : kWarmAccess)) return out_of_gas(f);
    }
  }
  // Both ranges are grown before the input view is formed, since a later growth could leave it
  // dangling. The child's output then lands in memory already paid for.
  if (!f.expand(in_offset, in_size) || !f.expand(out_offset, out_size)) return out_of_gas(f);
  std::int64_t extra = 0;
  if (value != 0) extra += kCallValue;
  if (Op == 0xf1 && value != 0) {
    Account* acc = f.state.find(target);
    if (acc == nullptr) return missing(f);
    // Sending value to an absent or empty account thus costs 9000 + 25000 = 34000 here; without
    // value neither part is due.
    if (!acc->exists || acc->is_empty()) extra += kNewAccount;
  }
  if (!f.charge(extra)) return out_of_gas(f);
  const std::int64_t available = f.gas - f.gas / 64;
  // A request above the available share is cut down to it, not refused; one beyond 64 bits counts
  // as above.
  std::int64_t child_gas = fits_u64(requested) && low_u64(requested) < static_cast<std::uint64_t>(available)
                               ? static_cast<std::int64_t>(low_u64(requested))
                               : available;
  f.gas -= child_gas;
  // The stipend is not taken from this frame: with 6400 gas left and a request of 10000, 6300 are
  // deducted, the child gets 8600 and 100 remain.
  if (value != 0) child_gas += kCallStipend;

  Message child;
  child.depth = f.msg.depth + 1;
  child.gas = child_gas;
  child.code_address = target;
  child.is_static = f.msg.is_static;
  // A child frame has its own memory: this frame's stays as it is while the child runs.
  child.input = in_size == 0 ? ByteView{} : ByteView(f.memory.data() + low_u64(in_offset), low_u64(in_size));
  // The kinds differ in the identity the code runs under. CALL and STATICCALL run as the target;
  // CALLCODE and DELEGATECALL run the target's code as this frame's recipient, and DELEGATECALL
  // also keeps this frame's sender and value.
  if constexpr (Op == 0xf1) {
    child.kind = CallKind::call;
    child.recipient = target;
    child.sender = f.msg.recipient;
    child.value = value;
  } else if constexpr (Op == 0xf2) {
    child.kind = CallKind::callcode;
    child.recipient = f.msg.recipient;
    child.sender = f.msg.recipient;
    child.value = value;
  } else if constexpr (Op == 0xf4) {
    child.kind = CallKind::delegatecall;
    child.recipient = f.msg.recipient;
    child.sender = f.msg.sender;
    child.value = f.msg.value;
  } else {
    child.kind = CallKind::staticcall;
    child.recipient = target;
    child.sender = f.msg.recipient;
    child.is_static = true;
  }
  ExecResult sub = f.vm.execute(child);
  if (ends_run(sub.status)) return f.fail(sub.status);
  f.gas += sub.gas_left;
  if (sub.status == ExecStatus::success || sub.status == ExecStatus::revert) {
    // Copies the smaller of the two sizes: with room for 64 bytes and 32 returned, the last 32
    // stay as they were. The return data keeps the full output.
    const std::uint64_t n = std::min<std::uint64_t>(low_u64(out_size), sub.output.size());
    if (out_size != 0 && n > 0) std::memcpy(f.memory.data() + low_u64(out_offset), sub.output.data(), n);
  }
  f.return_data = std::move(sub.output);
  f.push(sub.status == ExecStatus::success ? 1 : 0);
  return Flow::next;
}

/// RETURN (0xf3) and REVERT (0xfd).
template <std::uint8_t Op>
Flow op_return(Frame& f) {
  const U256 offset = f.pop();
  const U256 size = f.pop();
  if (!f.expand(offset, size)) return out_of_gas(f);
  if (size != 0) {
    f.result.output.assign(f.memory.begin() + static_cast<std::ptrdiff_t>(low_u64(offset)),
                           f.memory.begin() + static_cast<std::ptrdiff_t>(low_u64(offset) + low_u64(size)));
  }
  // REVERT goes through finish as well, so its unspent gas returns to the caller.
  return f.finish(Op == 0xf3 ? ExecStatus::success : ExecStatus::revert);
}

/// SELFDESTRUCT: since EIP-6780 it removes only an account created in the transaction.
inline Flow op_selfdestruct(Frame& f) {
  if (f.msg.is_static) return f.fail(ExecStatus::static_violation);
  const Address beneficiary = u256_to_address(f.pop());
  // A first access costs the full 2600, while a warm beneficiary adds nothing.
  if (f.state.access_account(beneficiary) && !f.charge(kColdAccount)) return out_of_gas(f);
  Account* self = f.state.find(f.msg.recipient);
  Account* to = f.state.find(beneficiary);
  if (self == nullptr || to == nullptr) return missing(f);
  // Copied before the balances change. When the beneficiary is the account itself, the amount is
  // taken out and added back.
  const U256 balance = self->balance;
  if (balance != 0 && (!to->exists || to->is_empty()) && !f.charge(kNewAccount)) return out_of_gas(f);
  f.state.set_balance(f.msg.recipient, 0);
  f.state.add_balance(beneficiary, balance);
  // An account created in this transaction is emptied a second time, so a balance it sent to
  // itself disappears with it.
  if (f.state.find(f.msg.recipient)->created) {
    f.state.set_balance(f.msg.recipient, 0);
    f.state.mark_destructed(f.msg.recipient);
  }
  return f.finish(ExecStatus::success);
}

}  // namespace tarvion::evm::instructions
