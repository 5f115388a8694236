#pragma once
// The interpreter: runs one message (a call or a contract creation) and the frames it
// opens, over a journaled State. Pure: no I/O and no exceptions on its paths. A read
// the state source cannot answer stops the whole run with ExecStatus::missing_state, and a
// stop flag raised from another thread stops it with ExecStatus::timed_out.

#include "evm/host.hpp"
#include "evm/state.hpp"

#include <atomic>
#include <string>
#include <unordered_map>

namespace tarvion::evm {

enum class CallKind : std::uint8_t { call, callcode, delegatecall, staticcall, create, create2 };

enum class ExecStatus : std::uint8_t {
  success,
  revert,
  out_of_gas,
  invalid_opcode,
  stack_underflow,
  stack_overflow,
  bad_jump_destination,
  static_violation,
  return_data_out_of_bounds,
  precompile_failure,
  invalid_code_prefix,
  code_size_exceeded,
  initcode_size_exceeded,
  call_depth_exceeded,
  insufficient_balance,
  nonce_overflow,
  address_collision,
  missing_state,
  timed_out,  // the run's stop flag was raised
};

/// Statuses that end the whole run, every frame above included, with nothing taken
/// back: the caller drops the state.
constexpr bool ends_run(ExecStatus s) { return s == ExecStatus::missing_state || s == ExecStatus::timed_out; }

struct Message {
  CallKind kind = CallKind::call;
  bool is_static = false;
  int depth = 0;
  std::int64_t gas = 0;
  Address recipient{};  // the account whose storage and balance the code acts on
  Address sender{};
  Address code_address{};  // whose code runs (calls)
  U256 value = 0;
  ByteView input;  // call data, or the init code of a creation
  Hash32 salt{};   // CREATE2
};

struct ExecResult {
  ExecStatus status = ExecStatus::success;
  std::int64_t gas_left = 0;
  Bytes output;
  Address created{};        // the new contract of a successful creation
  std::uint8_t opcode = 0;  // the offending byte of ExecStatus::invalid_opcode
};

/// The text of a failed run: "out of gas", "invalid opcode: 0xfe", "stack underflow", ...
std::string describe(const ExecResult& result);

/// The largest code a creation may leave (EIP-170) and the largest init code (EIP-3860).
inline constexpr std::size_t kMaxCodeSize = 24576;
inline constexpr std::size_t kMaxInitcodeSize = 2 * kMaxCodeSize;

/// A delegation designator (EIP-7702): 0xef0100 followed by an address.
std::optional<Address> delegation_target(ByteView code);

/// Contract addresses of CREATE and CREATE2.
Address create_address(const Address& sender, std::uint64_t nonce);
Address create2_address(const Address& sender, const Hash32& salt, ByteView init_code);

class Vm {
 public:
  /// `stop` may be raised by any thread while the run goes on: it is read at every new
  /// frame and every jump taken (every loop jumps), so the run ends soon after.
  Vm(State& state, const BlockContext& block, const TxContext& tx, Revision revision,
     const std::atomic<bool>* stop = nullptr);

  /// Runs the message: value transfer, then precompile or code (or init code, for a
  /// creation). On failure the message's changes are taken back.
  ExecResult execute(const Message& message);

  Revision revision() const { return revision_; }

 private:
  Account* enter_frame(const Message& message, ExecResult& result);
  ExecResult call(const Message& message);
  ExecResult create(const Message& message);
  ExecResult run(const Message& message, ByteView code, const std::vector<std::uint8_t>& jumpdests);
  const std::vector<std::uint8_t>& jumpdests_of(const Hash32& code_hash, ByteView code);

  State& state_;
  const BlockContext& block_;
  const TxContext& tx_;
  Revision revision_;
  const std::atomic<bool>& stop_;
  std::unordered_map<Hash32, std::vector<std::uint8_t>, WordHash> jumpdest_cache_;
};

/// Byte map of the valid JUMPDEST positions of `code`.
std::vector<std::uint8_t> analyze_jumpdests(ByteView code);

}  // namespace tarvion::evm
