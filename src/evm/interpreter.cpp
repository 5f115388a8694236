#include "evm/interpreter.hpp"

#include "eth/keccak.hpp"
#include "eth/rlp.hpp"
#include "evm/precompiles.hpp"
#include "evm/word.hpp"

#include <boost/multiprecision/cpp_int.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tarvion::evm {

namespace {

using boost::multiprecision::uint512_t;

// Gas of the access sets (EIP-2929) and storage (EIP-2200, EIP-3529).
constexpr std::int64_t kWarmAccess = 100;
constexpr std::int64_t kColdAccount = 2600;
constexpr std::int64_t kColdSload = 2100;
constexpr std::int64_t kSstoreSet = 20000;
constexpr std::int64_t kSstoreReset = 5000 - kColdSload;
constexpr std::int64_t kSstoreClearRefund = 4800;
constexpr std::int64_t kSstoreSentry = 2300;
constexpr std::int64_t kCallValue = 9000;
constexpr std::int64_t kCallStipend = 2300;
constexpr std::int64_t kNewAccount = 25000;
constexpr std::int64_t kCreate = 32000;
constexpr std::int64_t kCodeDeposit = 200;
constexpr std::int64_t kSelfdestruct = 5000;
constexpr int kMaxDepth = 1024;
constexpr std::size_t kStackLimit = 1024;

constexpr std::int64_t memory_cost(std::uint64_t words) {
  return static_cast<std::int64_t>(3 * words + words * words / 512);
}
constexpr std::uint64_t words_of(std::uint64_t bytes) { return (bytes + 31) / 32; }

struct OpInfo {
  std::int16_t gas = 0;
  std::uint8_t in = 0;
  std::uint8_t out = 0;
  bool defined = false;
};

using OpTable = std::array<OpInfo, 256>;

OpTable make_table(Revision rev) {
  OpTable t{};
  auto set = [&](int op, int gas, int in, int out) {
    t[static_cast<std::size_t>(op)] = {static_cast<std::int16_t>(gas), static_cast<std::uint8_t>(in),
                                       static_cast<std::uint8_t>(out), true};
  };
  set(0x00, 0, 0, 0);  // STOP
  set(0x01, 3, 2, 1);
  set(0x02, 5, 2, 1);
  set(0x03, 3, 2, 1);
  set(0x04, 5, 2, 1);
  set(0x05, 5, 2, 1);
  set(0x06, 5, 2, 1);
  set(0x07, 5, 2, 1);
  set(0x08, 8, 3, 1);
  set(0x09, 8, 3, 1);
  set(0x0a, 10, 2, 1);
  set(0x0b, 5, 2, 1);
  for (int op = 0x10; op <= 0x1d; ++op) set(op, 3, 2, 1);
  set(0x15, 3, 1, 1);  // ISZERO
  set(0x19, 3, 1, 1);  // NOT
  if (rev >= Revision::osaka) set(0x1e, 5, 1, 1);  // CLZ (EIP-7939)
  set(0x20, 30, 2, 1);
  set(0x30, 2, 0, 1);
  set(0x31, kWarmAccess, 1, 1);
  for (int op : {0x32, 0x33, 0x34}) set(op, 2, 0, 1);
  set(0x35, 3, 1, 1);
  set(0x36, 2, 0, 1);
  set(0x37, 3, 3, 0);
  set(0x38, 2, 0, 1);
  set(0x39, 3, 3, 0);
  set(0x3a, 2, 0, 1);
  set(0x3b, kWarmAccess, 1, 1);
  set(0x3c, kWarmAccess, 4, 0);
  set(0x3d, 2, 0, 1);
  set(0x3e, 3, 3, 0);
  set(0x3f, kWarmAccess, 1, 1);
  set(0x40, 20, 1, 1);
  for (int op = 0x41; op <= 0x46; ++op) set(op, 2, 0, 1);
  set(0x47, 5, 0, 1);
  set(0x48, 2, 0, 1);
  set(0x49, 3, 1, 1);  // BLOBHASH
  set(0x4a, 2, 0, 1);  // BLOBBASEFEE
  set(0x50, 2, 1, 0);
  set(0x51, 3, 1, 1);
  set(0x52, 3, 2, 0);
  set(0x53, 3, 2, 0);
  set(0x54, 0, 1, 1);
  set(0x55, 0, 2, 0);
  set(0x56, 8, 1, 0);
  set(0x57, 10, 2, 0);
  set(0x58, 2, 0, 1);
  set(0x59, 2, 0, 1);
  set(0x5a, 2, 0, 1);
  set(0x5b, 1, 0, 0);
  set(0x5c, 100, 1, 1);  // TLOAD
  set(0x5d, 100, 2, 0);  // TSTORE
  set(0x5e, 3, 3, 0);    // MCOPY
  set(0x5f, 2, 0, 1);    // PUSH0
  for (int op = 0x60; op <= 0x7f; ++op) set(op, 3, 0, 1);
  for (int n = 1; n <= 16; ++n) set(0x7f + n, 3, n, n + 1);
  for (int n = 1; n <= 16; ++n) set(0x8f + n, 3, n + 1, n + 1);
  for (int n = 0; n <= 4; ++n) set(0xa0 + n, 375 * (n + 1), n + 2, 0);
  set(0xf0, kCreate, 3, 1);
  set(0xf1, kWarmAccess, 7, 1);
  set(0xf2, kWarmAccess, 7, 1);
  set(0xf3, 0, 2, 0);
  set(0xf4, kWarmAccess, 6, 1);
  set(0xf5, kCreate, 4, 1);
  set(0xfa, kWarmAccess, 6, 1);
  set(0xfd, 0, 2, 0);
  set(0xff, kSelfdestruct, 1, 0);
  return t;
}

const OpTable& table_for(Revision rev) {
  static const OpTable cancun = make_table(Revision::cancun);
  static const OpTable prague = make_table(Revision::prague);
  static const OpTable osaka = make_table(Revision::osaka);
  switch (rev) {
    case Revision::cancun:
      return cancun;
    case Revision::prague:
      return prague;
    case Revision::osaka:
      return osaka;
  }
  return osaka;
}

U256 exp_u256(U256 base, U256 exponent) {
  U256 result = 1;
  while (exponent != 0) {
    if ((low_u64(exponent) & 1) != 0) result *= base;
    exponent >>= 1;
    if (exponent != 0) base *= base;
  }
  return result;
}

unsigned byte_length(const U256& x) {
  if (x == 0) return 0;
  return static_cast<unsigned>(boost::multiprecision::msb(x)) / 8 + 1;
}

}  // namespace

std::string describe(const Result& r) {
  switch (r.status) {
    case Status::success:
      return "success";
    case Status::revert:
      return "execution reverted";
    case Status::out_of_gas:
      return "out of gas";
    case Status::invalid_opcode:
      return fmt::format("invalid opcode: 0x{:02x}", r.opcode);
    case Status::stack_underflow:
      return "stack underflow";
    case Status::stack_overflow:
      return "stack overflow";
    case Status::bad_jump_destination:
      return "invalid jump destination";
    case Status::static_violation:
      return "write protection";
    case Status::return_data_out_of_bounds:
      return "return data out of bounds";
    case Status::precompile_failure:
      return "precompile failed";
    case Status::invalid_code_prefix:
      return "invalid code: must not begin with 0xef";
    case Status::code_size_exceeded:
      return "max code size exceeded";
    case Status::initcode_size_exceeded:
      return "max initcode size exceeded";
    case Status::call_depth_exceeded:
      return "max call depth exceeded";
    case Status::insufficient_balance:
      return "insufficient balance for transfer";
    case Status::nonce_overflow:
      return "nonce uint64 overflow";
    case Status::address_collision:
      return "contract address collision";
    case Status::missing_state:
      return "state not available";
    case Status::timed_out: return "execution timed out";
  }
  return "unknown failure";
}

std::optional<Address> delegation_target(ByteView code) {
  if (code.size() != 23 || code[0] != 0xef || code[1] != 0x01 || code[2] != 0x00) return std::nullopt;
  Address a;
  std::copy(code.begin() + 3, code.end(), a.begin());
  return a;
}

Address create_address(const Address& sender, std::uint64_t nonce) {
  const std::array<Bytes, 2> items{eth::rlp::encode_string(sender), eth::rlp::encode_uint(nonce)};
  const Hash32 h = eth::keccak256(eth::rlp::encode_list(items));
  Address a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

Address create2_address(const Address& sender, const Hash32& salt, ByteView init_code) {
  std::array<std::uint8_t, 85> buf{};
  buf[0] = 0xff;
  std::copy(sender.begin(), sender.end(), buf.begin() + 1);
  std::copy(salt.begin(), salt.end(), buf.begin() + 21);
  const Hash32 code_hash = eth::keccak256(init_code);
  std::copy(code_hash.begin(), code_hash.end(), buf.begin() + 53);
  const Hash32 h = eth::keccak256(ByteView(buf));
  Address a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

std::vector<std::uint8_t> analyze_jumpdests(ByteView code) {
  std::vector<std::uint8_t> map(code.size(), 0);
  for (std::size_t i = 0; i < code.size(); ++i) {
    const std::uint8_t op = code[i];
    if (op == 0x5b) {
      map[i] = 1;
    } else if (op >= 0x60 && op <= 0x7f) {
      i += static_cast<std::size_t>(op - 0x5f);
    }
  }
  return map;
}

const std::vector<std::uint8_t>& Vm::jumpdests_of(const Hash32& code_hash, ByteView code) {
  auto it = jumpdest_cache_.find(code_hash);
  if (it == jumpdest_cache_.end()) it = jumpdest_cache_.emplace(code_hash, analyze_jumpdests(code)).first;
  return it->second;
}

namespace {
const std::atomic<bool> kNeverStopped{false};
}  // namespace

Vm::Vm(State& state, const BlockContext& block, const TxContext& tx, Revision revision, const std::atomic<bool>* stop)
    : state_(state), block_(block), tx_(tx), revision_(revision), stop_(stop ? *stop : kNeverStopped) {}

Result Vm::execute(const Message& m) {
  if (stop_.load(std::memory_order_relaxed)) {
    Result r;
    r.status = Status::timed_out;
    return r;
  }
  if (m.kind == CallKind::create || m.kind == CallKind::create2) return create(m);
  return call(m);
}

// The checks every new frame starts with: the depth limit, then a known sender. Sets
// the result's gas and, on failure, its status; gives the sender or null.
Account* Vm::enter_frame(const Message& m, Result& r) {
  r.gas_left = m.gas;
  if (m.depth > kMaxDepth) {
    r.status = Status::call_depth_exceeded;
    return nullptr;
  }
  Account* sender = state_.find(m.sender);
  if (sender == nullptr) r.status = Status::missing_state;
  return sender;
}

Result Vm::call(const Message& m) {
  Result r;
  Account* sender = enter_frame(m, r);
  if (sender == nullptr) return r;
  const bool transfers = m.kind == CallKind::call || m.kind == CallKind::callcode;
  if (transfers && m.value != 0 && sender->balance < m.value) {
    r.status = Status::insufficient_balance;
    return r;
  }
  const State::Snapshot snap = state_.snapshot();
  Account* to = state_.find(m.recipient);
  if (to == nullptr) {
    r.status = Status::missing_state;
    return r;
  }
  const bool precompile = is_precompile(m.code_address, revision_);
  if (m.kind == CallKind::call) {
    if (!to->exists) {
      if (!precompile && m.value == 0) return r;
      state_.ensure_exists(m.recipient);
    }
    if (m.value != 0) {
      state_.set_balance(m.sender, state_.find(m.sender)->balance - m.value);
      state_.add_balance(m.recipient, m.value);
    } else {
      state_.touch(m.sender);
      state_.touch(m.recipient);
    }
  } else if (m.kind == CallKind::staticcall) {
    state_.touch(m.recipient);
  }

  if (precompile) {
    PrecompileOutput p = run_precompile(m.code_address, m.input, m.gas, revision_);
    if (!p.ok) {
      state_.revert(snap);
      r.status = Status::precompile_failure;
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
    r.status = Status::missing_state;
    return r;
  }
  if (revision_ >= Revision::prague) {
    if (auto target = delegation_target(*code)) {
      owner = *target;
      code = state_.code(owner);
      if (code == nullptr) {
        r.status = Status::missing_state;
        return r;
      }
    }
  }
  if (code->empty()) return r;
  // The frame holds the code even if a nested frame replaces the account's code.
  const Account* owner_account = state_.find(owner);
  const std::shared_ptr<const Bytes> keep = owner_account->code;
  const Hash32 code_hash = owner_account->code_hash;
  r = run(m, *keep, jumpdests_of(code_hash, *keep));
  if (r.status != Status::success) {
    if (ends_run(r.status)) return r;
    state_.revert(snap);
    if (r.status != Status::revert) r.gas_left = 0;
  }
  return r;
}

Result Vm::create(const Message& m) {
  Result r;
  Account* sender = enter_frame(m, r);
  if (sender == nullptr) return r;
  if (sender->balance < m.value) {
    r.status = Status::insufficient_balance;
    return r;
  }
  const std::uint64_t nonce = sender->nonce;
  if (nonce == std::numeric_limits<std::uint64_t>::max()) {
    r.status = Status::nonce_overflow;
    return r;
  }
  const Address address = m.kind == CallKind::create ? create_address(m.sender, nonce)
                                                       : create2_address(m.sender, m.salt, m.input);
  state_.set_nonce(m.sender, nonce + 1);
  state_.access_account(address);
  Account* target = state_.find(address);
  if (target == nullptr) {
    r.status = Status::missing_state;
    return r;
  }
  bool storage_used = !target->created && !target->source_storage_empty;
  for (const auto& [k, s] : target->storage) {
    if (s.current != 0) storage_used = true;
  }
  if (target->nonce != 0 || target->code_hash != kEmptyCodeHash || storage_used) {
    r.status = Status::address_collision;
    r.gas_left = 0;
    return r;
  }
  const State::Snapshot snap = state_.snapshot();
  state_.create_account(address);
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
  const std::vector<std::uint8_t> jumpdests = analyze_jumpdests(m.input);
  r = run(frame, m.input, jumpdests);
  if (ends_run(r.status)) return r;
  if (r.status == Status::success) {
    if (r.output.size() > kMaxCodeSize) {
      r.status = Status::code_size_exceeded;
    } else if (!r.output.empty() && r.output[0] == 0xef) {
      r.status = Status::invalid_code_prefix;
    } else {
      const std::int64_t deposit = kCodeDeposit * static_cast<std::int64_t>(r.output.size());
      if (r.gas_left < deposit) {
        r.status = Status::out_of_gas;
      } else {
        r.gas_left -= deposit;
        state_.set_code(address, std::move(r.output));
        r.output.clear();
        r.created = address;
        return r;
      }
    }
  }
  state_.revert(snap);
  if (r.status != Status::revert) {
    r.gas_left = 0;
    r.output.clear();
  }
  return r;
}

// The memory a thread keeps for the next frame at each of the first depths.
constexpr std::size_t kKeptMemory = 1 << 20;
constexpr std::size_t kKeptMemoryDepths = 16;

// One frame's loop.
Result Vm::run(const Message& m, ByteView code, const std::vector<std::uint8_t>& jumpdests) {
  const OpTable& ops = table_for(revision_);
  const std::atomic<bool>& stop = stop_;
  // One stack per call depth, kept by the thread for the frames that run at that depth
  // (a run never yields, so no two runs share a thread's stacks at once).
  static thread_local std::vector<std::unique_ptr<U256[]>> stacks;
  const auto depth = static_cast<std::size_t>(m.depth);
  while (stacks.size() <= depth) stacks.push_back(std::make_unique<U256[]>(kStackLimit));
  U256* const stack = stacks[depth].get();
  std::size_t sp = 0;  // number of items
  // Memory likewise for the shallow depths: a frame starts with none, on the buffer of the
  // last frame at its depth, and a buffer grown past kKeptMemory is let go at the frame's end.
  static thread_local std::vector<std::unique_ptr<Bytes>> memories;
  Bytes own_memory;
  Bytes* buffer = &own_memory;
  if (depth < kKeptMemoryDepths) {
    while (memories.size() <= depth) memories.push_back(std::make_unique<Bytes>());
    buffer = memories[depth].get();
    buffer->clear();
  }
  struct ReleaseLarge {
    Bytes& b;
    ~ReleaseLarge() {
      if (b.capacity() > kKeptMemory) Bytes().swap(b);
    }
  } release_large{*buffer};
  Bytes& memory = *buffer;
  Bytes return_data;
  std::int64_t gas = m.gas;
  std::size_t pc = 0;
  Result result;

  auto fail = [&](Status s) {
    result.status = s;
    result.gas_left = 0;
    return result;
  };
  // Grows memory to cover [offset, offset + size) and charges for it.
  auto expand = [&](const U256& offset, const U256& size) -> bool {
    if (size == 0) return true;
    if (!fits_u64(offset) || !fits_u64(size)) return false;
    const std::uint64_t off = low_u64(offset);
    const std::uint64_t len = low_u64(size);
    if (off > (1ULL << 32) || len > (1ULL << 32)) return false;
    const std::uint64_t end = off + len;
    if (end <= memory.size()) return true;
    const std::uint64_t new_words = words_of(end);
    const std::int64_t cost = memory_cost(new_words) - memory_cost(memory.size() / 32);
    if (gas < cost) return false;
    gas -= cost;
    memory.resize(new_words * 32, 0);
    return true;
  };
  auto copy_cost = [&](const U256& size) -> bool {
    const std::int64_t cost = 3 * static_cast<std::int64_t>(words_of(low_u64(size)));
    if (gas < cost) return false;
    gas -= cost;
    return true;
  };
  // Copies `size` bytes of `src` from `src_offset` (zero past its end) to memory.
  auto copy_to_memory = [&](std::uint64_t dest, const U256& src_offset, std::uint64_t size, ByteView src) {
    if (size == 0) return;
    const std::uint64_t start = fits_u64(src_offset) ? std::min<std::uint64_t>(low_u64(src_offset), src.size()) : src.size();
    const std::uint64_t n = std::min<std::uint64_t>(size, src.size() - start);
    if (n > 0) std::memcpy(memory.data() + dest, src.data() + start, n);
    if (n < size) std::memset(memory.data() + dest + n, 0, size - n);
  };
  auto charge_account = [&](const Address& a) -> bool {
    if (state_.access_account(a)) {
      const std::int64_t extra = kColdAccount - kWarmAccess;
      if (gas < extra) return false;
      gas -= extra;
    }
    return true;
  };

#define POP() stack[--sp]
#define TOP() stack[sp - 1]
#define NEED_GAS(cost)                                        \
  do {                                                        \
    const std::int64_t need_ = (cost);                        \
    if (gas < need_) return fail(Status::out_of_gas);         \
    gas -= need_;                                             \
  } while (0)
#define MISSING() return fail(Status::missing_state)

  while (true) {
    const std::uint8_t op = pc < code.size() ? code[pc] : 0x00;
    const OpInfo& info = ops[op];
    if (!info.defined) {
      result.opcode = op;
      return fail(Status::invalid_opcode);
    }
    if (sp < info.in) return fail(Status::stack_underflow);
    if (sp - info.in + info.out > kStackLimit) return fail(Status::stack_overflow);
    if (gas < info.gas) return fail(Status::out_of_gas);
    gas -= info.gas;

    switch (op) {
      case 0x00:
        result.status = Status::success;
        result.gas_left = gas;
        return result;
      case 0x01: {
        const U256 a = POP();
        TOP() += a;
        break;
      }
      case 0x02: {
        const U256 a = POP();
        TOP() = a * TOP();
        break;
      }
      case 0x03: {
        const U256 a = POP();
        TOP() = a - TOP();
        break;
      }
      case 0x04: {
        const U256 a = POP();
        U256& b = TOP();
        b = b == 0 ? U256(0) : U256(a / b);
        break;
      }
      case 0x05: {  // SDIV
        const U256 a = POP();
        U256& b = TOP();
        if (b == 0) break;
        const bool na = is_negative(a);
        const bool nb = is_negative(b);
        U256 q = (na ? negate(a) : a) / (nb ? negate(b) : b);
        b = na != nb ? negate(q) : q;
        break;
      }
      case 0x06: {
        const U256 a = POP();
        U256& b = TOP();
        b = b == 0 ? U256(0) : U256(a % b);
        break;
      }
      case 0x07: {  // SMOD
        const U256 a = POP();
        U256& b = TOP();
        if (b == 0) break;
        const bool na = is_negative(a);
        U256 rem = (na ? negate(a) : a) % (is_negative(b) ? negate(b) : b);
        b = na ? negate(rem) : rem;
        break;
      }
      case 0x08: {  // ADDMOD
        const U256 a = POP();
        const U256 b = POP();
        U256& n = TOP();
        if (n == 0) break;
        n = static_cast<U256>((uint512_t(a) + uint512_t(b)) % uint512_t(n));
        break;
      }
      case 0x09: {  // MULMOD
        const U256 a = POP();
        const U256 b = POP();
        U256& n = TOP();
        if (n == 0) break;
        n = static_cast<U256>((uint512_t(a) * uint512_t(b)) % uint512_t(n));
        break;
      }
      case 0x0a: {  // EXP
        const U256 base = POP();
        U256& e = TOP();
        NEED_GAS(50 * static_cast<std::int64_t>(byte_length(e)));
        e = exp_u256(base, e);
        break;
      }
      case 0x0b: {  // SIGNEXTEND
        const U256 b = POP();
        U256& x = TOP();
        if (fits_u64(b) && low_u64(b) < 31) {
          const unsigned bit = static_cast<unsigned>(low_u64(b)) * 8 + 7;
          const U256 mask = (U256(1) << (bit + 1)) - 1;
          if (boost::multiprecision::bit_test(x, bit)) {
            x |= ~mask;
          } else {
            x &= mask;
          }
        }
        break;
      }
      case 0x10: {
        const U256 a = POP();
        TOP() = a < TOP() ? 1 : 0;
        break;
      }
      case 0x11: {
        const U256 a = POP();
        TOP() = a > TOP() ? 1 : 0;
        break;
      }
      case 0x12:
      case 0x13: {  // SLT, SGT
        U256 a = POP();
        U256 b = TOP();
        if (op == 0x13) std::swap(a, b);
        const bool na = is_negative(a);
        const bool nb = is_negative(b);
        const bool less = na != nb ? na : a < b;
        TOP() = less ? 1 : 0;
        break;
      }
      case 0x14: {
        const U256 a = POP();
        TOP() = a == TOP() ? 1 : 0;
        break;
      }
      case 0x15:
        TOP() = TOP() == 0 ? 1 : 0;
        break;
      case 0x16: {
        const U256 a = POP();
        TOP() &= a;
        break;
      }
      case 0x17: {
        const U256 a = POP();
        TOP() |= a;
        break;
      }
      case 0x18: {
        const U256 a = POP();
        TOP() ^= a;
        break;
      }
      case 0x19:
        TOP() = ~TOP();
        break;
      case 0x1a: {  // BYTE
        const U256 i = POP();
        U256& x = TOP();
        if (fits_u64(i) && low_u64(i) < 32) {
          x = (x >> (8 * (31 - static_cast<unsigned>(low_u64(i))))) & 0xff;
        } else {
          x = 0;
        }
        break;
      }
      case 0x1b: {  // SHL
        const U256 s = POP();
        U256& x = TOP();
        x = fits_u64(s) && low_u64(s) < 256 ? U256(x << static_cast<unsigned>(low_u64(s))) : U256(0);
        break;
      }
      case 0x1c: {  // SHR
        const U256 s = POP();
        U256& x = TOP();
        x = fits_u64(s) && low_u64(s) < 256 ? U256(x >> static_cast<unsigned>(low_u64(s))) : U256(0);
        break;
      }
      case 0x1d: {  // SAR
        const U256 s = POP();
        U256& x = TOP();
        const bool neg = is_negative(x);
        if (!fits_u64(s) || low_u64(s) >= 256) {
          x = neg ? ~U256(0) : U256(0);
        } else {
          const unsigned n = static_cast<unsigned>(low_u64(s));
          x = neg ? U256(~((~x) >> n)) : U256(x >> n);
        }
        break;
      }
      case 0x1e: {  // CLZ
        U256& x = TOP();
        x = x == 0 ? 256 : 255 - boost::multiprecision::msb(x);
        break;
      }
      case 0x20: {  // KECCAK256
        const U256 offset = POP();
        U256& size = TOP();
        if (!expand(offset, size)) return fail(Status::out_of_gas);
        NEED_GAS(6 * static_cast<std::int64_t>(words_of(low_u64(size))));
        const ByteView data = size == 0 ? ByteView{} : ByteView(memory.data() + low_u64(offset), low_u64(size));
        size = word_to_u256(eth::keccak256(data));
        break;
      }
      case 0x30:
        stack[sp++] = address_to_u256(m.recipient);
        break;
      case 0x31: {  // BALANCE
        U256& a = TOP();
        const Address address = u256_to_address(a);
        if (!charge_account(address)) return fail(Status::out_of_gas);
        Account* acc = state_.find(address);
        if (acc == nullptr) MISSING();
        a = acc->balance;
        break;
      }
      case 0x32:
        stack[sp++] = address_to_u256(tx_.origin);
        break;
      case 0x33:
        stack[sp++] = address_to_u256(m.sender);
        break;
      case 0x34:
        stack[sp++] = m.value;
        break;
      case 0x35: {  // CALLDATALOAD
        U256& i = TOP();
        std::array<std::uint8_t, 32> w{};
        if (fits_u64(i) && low_u64(i) < m.input.size()) {
          const std::uint64_t start = low_u64(i);
          const std::size_t n = std::min<std::size_t>(32, m.input.size() - start);
          std::memcpy(w.data(), m.input.data() + start, n);
        }
        i = word_to_u256(w);
        break;
      }
      case 0x36:
        stack[sp++] = m.input.size();
        break;
      case 0x37:
      case 0x39:
      case 0x3e: {  // CALLDATACOPY, CODECOPY, RETURNDATACOPY
        const U256 dest = POP();
        const U256 src = POP();
        const U256 size = POP();
        if (op == 0x3e) {
          // Reading past the end of the return data is an error, not zero padding.
          if (!fits_u64(src) || !fits_u64(size) || low_u64(src) + low_u64(size) < low_u64(src) ||
              low_u64(src) + low_u64(size) > return_data.size()) {
            return fail(Status::return_data_out_of_bounds);
          }
        }
        if (!expand(dest, size) || !copy_cost(size)) return fail(Status::out_of_gas);
        const ByteView source = op == 0x37 ? m.input : op == 0x39 ? code : ByteView(return_data);
        copy_to_memory(low_u64(dest), src, low_u64(size), source);
        break;
      }
      case 0x38:
        stack[sp++] = code.size();
        break;
      case 0x3a:
        stack[sp++] = tx_.gas_price;
        break;
      case 0x3b:
      case 0x3f: {  // EXTCODESIZE, EXTCODEHASH
        U256& a = TOP();
        const Address address = u256_to_address(a);
        if (!charge_account(address)) return fail(Status::out_of_gas);
        Account* acc = state_.find(address);
        if (acc == nullptr) MISSING();
        if (op == 0x3f) {
          a = !acc->exists || acc->is_empty() ? U256(0) : word_to_u256(acc->code_hash);
        } else {
          const Bytes* c = state_.code(address);
          if (c == nullptr) MISSING();
          a = c->size();
        }
        break;
      }
      case 0x3c: {  // EXTCODECOPY
        const Address address = u256_to_address(POP());
        const U256 dest = POP();
        const U256 src = POP();
        const U256 size = POP();
        if (!expand(dest, size) || !copy_cost(size) || !charge_account(address)) return fail(Status::out_of_gas);
        const Bytes* c = state_.code(address);
        if (c == nullptr) MISSING();
        copy_to_memory(low_u64(dest), src, low_u64(size), *c);
        break;
      }
      case 0x3d:
        stack[sp++] = return_data.size();
        break;
      case 0x40: {  // BLOCKHASH
        U256& n = TOP();
        const std::uint64_t current = block_.number;
        if (fits_u64(n) && low_u64(n) < current && current - low_u64(n) <= 256) {
          const std::optional<Hash32> h = state_.block_hash(low_u64(n));
          if (!h) MISSING();
          n = word_to_u256(*h);
        } else {
          n = 0;
        }
        break;
      }
      case 0x41:
        stack[sp++] = address_to_u256(block_.coinbase);
        break;
      case 0x42:
        stack[sp++] = block_.timestamp;
        break;
      case 0x43:
        stack[sp++] = block_.number;
        break;
      case 0x44:
        stack[sp++] = word_to_u256(block_.prev_randao);
        break;
      case 0x45:
        stack[sp++] = block_.gas_limit;
        break;
      case 0x46:
        stack[sp++] = block_.chain_id;
        break;
      case 0x47: {
        Account* acc = state_.find(m.recipient);
        if (acc == nullptr) MISSING();
        stack[sp++] = acc->balance;
        break;
      }
      case 0x48:
        stack[sp++] = block_.base_fee;
        break;
      case 0x49: {
        U256& i = TOP();
        i = fits_u64(i) && low_u64(i) < tx_.blob_hashes.size() ? word_to_u256(tx_.blob_hashes[low_u64(i)])
                                                                : U256(0);
        break;
      }
      case 0x4a:
        stack[sp++] = block_.blob_base_fee;
        break;
      case 0x50:
        --sp;
        break;
      case 0x51: {  // MLOAD
        U256& offset = TOP();
        if (!expand(offset, 32)) return fail(Status::out_of_gas);
        offset = word_to_u256(memory.data() + low_u64(offset));
        break;
      }
      case 0x52: {
        const U256 offset = POP();
        const U256 value = POP();
        if (!expand(offset, 32)) return fail(Status::out_of_gas);
        u256_to_word(value, memory.data() + low_u64(offset));
        break;
      }
      case 0x53: {
        const U256 offset = POP();
        const U256 value = POP();
        if (!expand(offset, 1)) return fail(Status::out_of_gas);
        memory[low_u64(offset)] = static_cast<std::uint8_t>(low_u64(value) & 0xff);
        break;
      }
      case 0x54: {  // SLOAD
        U256& k = TOP();
        const Hash32 key = u256_to_word(k);
        NEED_GAS(state_.access_slot(m.recipient, key) ? kColdSload : kWarmAccess);
        Slot* s = state_.slot(m.recipient, key);
        if (s == nullptr) MISSING();
        k = s->current;
        break;
      }
      case 0x55: {  // SSTORE
        if (m.is_static) return fail(Status::static_violation);
        if (gas <= kSstoreSentry) return fail(Status::out_of_gas);
        const Hash32 key = u256_to_word(POP());
        const U256 value = POP();
        std::int64_t cost = state_.access_slot(m.recipient, key) ? kColdSload : 0;
        Slot* s = state_.slot(m.recipient, key);
        if (s == nullptr) MISSING();
        const U256 original = s->original;
        const U256 current = s->current;
        if (current == value) {
          cost += kWarmAccess;
        } else if (original == current) {
          cost += original == 0 ? kSstoreSet : kSstoreReset;
          if (original != 0 && value == 0) state_.add_refund(kSstoreClearRefund);
        } else {
          cost += kWarmAccess;
          if (original != 0) {
            if (current == 0) {
              state_.add_refund(-kSstoreClearRefund);
            } else if (value == 0) {
              state_.add_refund(kSstoreClearRefund);
            }
          }
          if (original == value) {
            state_.add_refund(original == 0 ? kSstoreSet - kWarmAccess : kSstoreReset - kWarmAccess);
          }
        }
        NEED_GAS(cost);
        if (current != value) state_.set_storage(m.recipient, key, value);
        break;
      }
      case 0x56: {  // JUMP
        const U256 dest = POP();
        if (!fits_u64(dest) || low_u64(dest) >= code.size() || jumpdests[low_u64(dest)] == 0) {
          return fail(Status::bad_jump_destination);
        }
        if (stop.load(std::memory_order_relaxed)) return fail(Status::timed_out);  // every loop jumps
        pc = low_u64(dest);
        continue;
      }
      case 0x57: {  // JUMPI
        const U256 dest = POP();
        const U256 cond = POP();
        if (cond != 0) {
          if (!fits_u64(dest) || low_u64(dest) >= code.size() || jumpdests[low_u64(dest)] == 0) {
            return fail(Status::bad_jump_destination);
          }
          if (stop.load(std::memory_order_relaxed)) return fail(Status::timed_out);
          pc = low_u64(dest);
          continue;
        }
        break;
      }
      case 0x58:
        stack[sp++] = pc;
        break;
      case 0x59:
        stack[sp++] = memory.size();
        break;
      case 0x5a:
        stack[sp++] = static_cast<std::uint64_t>(gas);
        break;
      case 0x5b:
        break;
      case 0x5c: {  // TLOAD
        U256& k = TOP();
        k = state_.transient(m.recipient, u256_to_word(k));
        break;
      }
      case 0x5d: {  // TSTORE
        if (m.is_static) return fail(Status::static_violation);
        const Hash32 key = u256_to_word(POP());
        const U256 value = POP();
        state_.set_transient(m.recipient, key, value);
        break;
      }
      case 0x5e: {  // MCOPY
        const U256 dest = POP();
        const U256 src = POP();
        const U256 size = POP();
        if (size != 0) {
          const U256 far = dest > src ? dest : src;
          if (!expand(far, size) || !copy_cost(size)) return fail(Status::out_of_gas);
          std::memmove(memory.data() + low_u64(dest), memory.data() + low_u64(src), low_u64(size));
        }
        break;
      }
      case 0x5f:
        stack[sp++] = 0;
        break;
      case 0xf3:
      case 0xfd: {  // RETURN, REVERT
        const U256 offset = POP();
        const U256 size = POP();
        if (!expand(offset, size)) return fail(Status::out_of_gas);
        if (size != 0) {
          result.output.assign(memory.begin() + static_cast<std::ptrdiff_t>(low_u64(offset)),
                               memory.begin() + static_cast<std::ptrdiff_t>(low_u64(offset) + low_u64(size)));
        }
        result.status = op == 0xf3 ? Status::success : Status::revert;
        result.gas_left = gas;
        return result;
      }
      case 0xf0:
      case 0xf5: {  // CREATE, CREATE2
        if (m.is_static) return fail(Status::static_violation);
        const U256 value = POP();
        const U256 offset = POP();
        const U256 size = POP();
        Hash32 salt{};
        if (op == 0xf5) salt = u256_to_word(POP());
        if (!expand(offset, size)) return fail(Status::out_of_gas);
        const std::uint64_t len = low_u64(size);
        if (size != 0 && len > kMaxInitcodeSize) return fail(Status::out_of_gas);
        const std::int64_t words = static_cast<std::int64_t>(words_of(size == 0 ? 0 : len));
        NEED_GAS(2 * words + (op == 0xf5 ? 6 * words : 0));
        Message child;
        child.kind = op == 0xf0 ? CallKind::create : CallKind::create2;
        child.depth = m.depth + 1;
        child.gas = gas - gas / 64;
        child.sender = m.recipient;
        child.value = value;
        child.salt = salt;
        child.input = size == 0 ? ByteView{} : ByteView(memory.data() + low_u64(offset), len);
        gas -= child.gas;
        Result sub = execute(child);
        if (ends_run(sub.status)) return fail(sub.status);
        gas += sub.gas_left;
        return_data = sub.status == Status::revert ? std::move(sub.output) : Bytes{};
        stack[sp++] = sub.status == Status::success ? address_to_u256(sub.created) : U256(0);
        break;
      }
      case 0xf1:
      case 0xf2:
      case 0xf4:
      case 0xfa: {  // CALL, CALLCODE, DELEGATECALL, STATICCALL
        const U256 requested = POP();
        const Address target = u256_to_address(POP());
        U256 value = 0;
        if (op == 0xf1 || op == 0xf2) value = POP();
        const U256 in_offset = POP();
        const U256 in_size = POP();
        const U256 out_offset = POP();
        const U256 out_size = POP();
        if (op == 0xf1 && m.is_static && value != 0) return fail(Status::static_violation);
        if (!charge_account(target)) return fail(Status::out_of_gas);
        Address code_address = target;
        if (revision_ >= Revision::prague) {
          const Bytes* c = state_.code(target);
          if (c == nullptr) MISSING();
          if (auto delegated = delegation_target(*c)) {
            NEED_GAS(state_.access_account(*delegated) ? kColdAccount : kWarmAccess);
            code_address = target;  // the call resolves the designator itself
          }
        }
        if (!expand(in_offset, in_size) || !expand(out_offset, out_size)) return fail(Status::out_of_gas);
        std::int64_t extra = 0;
        if (value != 0) extra += kCallValue;
        if (op == 0xf1 && value != 0) {
          Account* acc = state_.find(target);
          if (acc == nullptr) MISSING();
          if (!acc->exists || acc->is_empty()) extra += kNewAccount;
        }
        NEED_GAS(extra);
        const std::int64_t available = gas - gas / 64;
        std::int64_t child_gas =
            fits_u64(requested) && low_u64(requested) < static_cast<std::uint64_t>(available)
                ? static_cast<std::int64_t>(low_u64(requested))
                : available;
        gas -= child_gas;
        if (value != 0) child_gas += kCallStipend;

        Message child;
        child.depth = m.depth + 1;
        child.gas = child_gas;
        child.code_address = code_address;
        child.is_static = m.is_static;
        // A child frame has its own memory: this frame's stays as it is while the child runs.
        child.input = in_size == 0 ? ByteView{} : ByteView(memory.data() + low_u64(in_offset), low_u64(in_size));
        switch (op) {
          case 0xf1:
            child.kind = CallKind::call;
            child.recipient = target;
            child.sender = m.recipient;
            child.value = value;
            break;
          case 0xf2:
            child.kind = CallKind::callcode;
            child.recipient = m.recipient;
            child.sender = m.recipient;
            child.value = value;
            break;
          case 0xf4:
            child.kind = CallKind::delegatecall;
            child.recipient = m.recipient;
            child.sender = m.sender;
            child.value = m.value;
            break;
          default:
            child.kind = CallKind::staticcall;
            child.recipient = target;
            child.sender = m.recipient;
            child.is_static = true;
            break;
        }
        Result sub = execute(child);
        if (ends_run(sub.status)) return fail(sub.status);
        gas += sub.gas_left;
        if (sub.status == Status::success || sub.status == Status::revert) {
          const std::uint64_t n = std::min<std::uint64_t>(low_u64(out_size), sub.output.size());
          if (out_size != 0 && n > 0) std::memcpy(memory.data() + low_u64(out_offset), sub.output.data(), n);
        }
        return_data = std::move(sub.output);
        stack[sp++] = sub.status == Status::success ? 1 : 0;
        break;
      }
      case 0xff: {  // SELFDESTRUCT (EIP-6780)
        if (m.is_static) return fail(Status::static_violation);
        const Address beneficiary = u256_to_address(POP());
        if (state_.access_account(beneficiary)) NEED_GAS(kColdAccount);
        Account* self = state_.find(m.recipient);
        Account* to = state_.find(beneficiary);
        if (self == nullptr || to == nullptr) MISSING();
        const U256 balance = self->balance;
        if (balance != 0 && (!to->exists || to->is_empty())) NEED_GAS(kNewAccount);
        state_.set_balance(m.recipient, 0);
        state_.add_balance(beneficiary, balance);
        if (state_.find(m.recipient)->created) {
          state_.set_balance(m.recipient, 0);
          state_.mark_destructed(m.recipient);
        }
        result.status = Status::success;
        result.gas_left = gas;
        return result;
      }
      case 0xfe:
        result.opcode = op;
        return fail(Status::invalid_opcode);
      default:
        if (op >= 0x60 && op <= 0x7f) {  // PUSH1..PUSH32
          const std::size_t n = op - 0x5f;
          const std::size_t avail = pc + 1 < code.size() ? std::min(n, code.size() - pc - 1) : 0;
          if (n <= 8) {
            // Bytes past the end of the code read as zero.
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < n; ++i) v = (v << 8) | (i < avail ? code[pc + 1 + i] : 0);
            stack[sp++] = v;
          } else {
            std::array<std::uint8_t, 32> w{};
            std::memcpy(w.data() + 32 - n, code.data() + pc + 1, avail);
            stack[sp++] = word_to_u256(w);
          }
          pc += n;
        } else if (op >= 0x80 && op <= 0x8f) {  // DUP
          stack[sp] = stack[sp - (op - 0x7f)];
          ++sp;
        } else if (op >= 0x90 && op <= 0x9f) {  // SWAP
          std::swap(stack[sp - 1], stack[sp - 1 - (op - 0x8f)]);
        } else if (op >= 0xa0 && op <= 0xa4) {  // LOG0..LOG4
          if (m.is_static) return fail(Status::static_violation);
          const U256 offset = POP();
          const U256 size = POP();
          const int n = op - 0xa0;
          Log log;
          log.address = m.recipient;
          for (int i = 0; i < n; ++i) log.topics.push_back(u256_to_word(POP()));
          if (!expand(offset, size)) return fail(Status::out_of_gas);
          NEED_GAS(8 * static_cast<std::int64_t>(low_u64(size)));
          if (size != 0) {
            log.data.assign(memory.begin() + static_cast<std::ptrdiff_t>(low_u64(offset)),
                            memory.begin() + static_cast<std::ptrdiff_t>(low_u64(offset) + low_u64(size)));
          }
          state_.add_log(std::move(log));
        }
        break;
    }
    ++pc;
  }
#undef POP
#undef TOP
#undef NEED_GAS
#undef MISSING
}

}  // namespace tarvion::evm
