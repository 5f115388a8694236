/*
 * Prices, checks and runs one transaction against a State. apply_transaction makes its refusals
 * before the first change to a balance or nonce, then buys the gas, fills the warm set, applies
 * the authorizations, runs the message through Vm and settles refund and fees. Missing state can
 * end the run before or after changes were made, and shows in the result's status, not as a
 * refusal. Simulate mode takes the same path with a zero price and fewer checks.
 */
#include "evm/transaction.hpp"

#include "crypto/keccak.hpp"
#include "eth/rlp.hpp"
#include "evm/precompiles.hpp"
#include "evm/word.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <boost/multiprecision/cpp_int.hpp>

namespace tarvion::evm {

namespace {

using boost::multiprecision::cpp_int;

constexpr std::int64_t kTxGas = 21000;
constexpr std::int64_t kTxCreateGas = 32000;
constexpr std::int64_t kAccessListAddressGas = 2400;
constexpr std::int64_t kAccessListKeyGas = 1900;
// Charged for each listed authorization, applied or not. When the signer's account already exists,
// 25000 - 12500 = 12500 of it goes to the refund counter.
constexpr std::int64_t kAuthorizationGas = 25000;
constexpr std::int64_t kAuthorizationBaseGas = 12500;
constexpr std::uint64_t kBlobGasPerBlob = 131072;
constexpr std::uint64_t kOsakaTxGasCap = 1ULL << 24;  // EIP-7825

// The order of the curve's group: r must lie below it, and s must not exceed half of it.
const cpp_int kSecp256k1Order("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");

// A zero byte counts as one token, another byte as four. Three zero and two non-zero bytes make 3
// + 4 * 2 = 11 tokens, so floor_data_gas gives 21000 + 110 = 21110.
std::uint64_t data_tokens(const Bytes& data) {
  std::uint64_t zeros = 0;
  for (auto b : data) zeros += b == 0 ? 1 : 0;
  return zeros + 4 * (data.size() - zeros);
}

/// The signer of an EIP-7702 authorization, or nullopt when its signature is unusable.
std::optional<Address> authority_of(const Authorization& auth) {
  // Built on the first call and kept for the life of the process, so later signatures do not pay
  // for it again.
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  if (auth.y_parity > 1 || auth.r == 0 || auth.s == 0) return std::nullopt;
  // Each signature has a twin with s replaced by the order minus s and the parity flipped;
  // refusing the upper half leaves one accepted form.
  if (cpp_int(auth.r) >= kSecp256k1Order || cpp_int(auth.s) > kSecp256k1Order / 2) return std::nullopt;
  const std::array<Bytes, 3> items{eth::rlp::encode_uint(auth.chain_id), eth::rlp::encode_string(auth.address),
                                   eth::rlp::encode_uint(auth.nonce)};
  // The signed message is the byte 0x05 followed by the RLP list of chain id, address and nonce.
  // The prefix keeps the signature from passing for one over another kind of message.
  Bytes message{0x05};
  const Bytes list = eth::rlp::encode_list(items);
  message.insert(message.end(), list.begin(), list.end());
  const Hash32 digest = crypto::keccak256(message);
  std::array<std::uint8_t, 64> compact{};
  u256_to_word(auth.r, compact.data());
  u256_to_word(auth.s, compact.data() + 32);
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, compact.data(),
                                                          static_cast<int>(low_u64(auth.y_parity))) == 0) {
    return std::nullopt;
  }
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(ctx, &pub, &sig, digest.data()) == 0) return std::nullopt;
  std::array<std::uint8_t, 65> serialized{};
  std::size_t len = serialized.size();
  secp256k1_ec_pubkey_serialize(ctx, serialized.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // The uncompressed key is a prefix byte and two 32-byte coordinates. The prefix is left out of
  // the hash, and the address is the hash's last 20 bytes.
  const Hash32 h = crypto::keccak256(ByteView(serialized.data() + 1, 64));
  Address a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

TxOutcome refuse(std::string why) {
  TxOutcome out;
  out.invalid = std::move(why);
  return out;
}

}  // namespace

// Three zero and two non-zero data bytes cost 4 * 3 + 16 * 2 = 44, so a plain call with them needs
// 21044. A creation adds 32000 and 2 gas per started 32-byte word: 33 bytes count as two words, 4
// gas. An access list entry with two keys adds 2400 + 2 * 1900 = 6200.
std::int64_t intrinsic_gas(const Transaction& tx, Revision) {
  std::int64_t gas = kTxGas;
  std::uint64_t zeros = 0;
  for (auto b : tx.data) zeros += b == 0 ? 1 : 0;
  gas += static_cast<std::int64_t>(4 * zeros + 16 * (tx.data.size() - zeros));
  if (!tx.to) gas += kTxCreateGas + 2 * static_cast<std::int64_t>((tx.data.size() + 31) / 32);
  for (const auto& e : tx.access_list) {
    gas += kAccessListAddressGas + kAccessListKeyGas * static_cast<std::int64_t>(e.keys.size());
  }
  gas += kAuthorizationGas * static_cast<std::int64_t>(tx.authorizations.size());
  return gas;
}

std::int64_t floor_data_gas(const Transaction& tx) {
  return kTxGas + 10 * static_cast<std::int64_t>(data_tokens(tx.data));
}

TxOutcome apply_transaction(State& state, const BlockContext& block, const Transaction& tx, Revision revision,
                            TxMode mode, const std::atomic<bool>* stop) {
  const bool full = mode == TxMode::full;
  const bool fee_market = tx.type >= 2;
  // This pointer is used down to the authorizations; loading other accounts does not move the
  // entry, and reads through it see what the setters changed.
  Account* sender = state.find(tx.sender);
  if (sender == nullptr) {
    TxOutcome out;
    out.result.status = ExecStatus::missing_state;
    return out;
  }

  // Validity.
  if (full) {
    if (tx.nonce != sender->nonce) return refuse(tx.nonce < sender->nonce ? "nonce too low" : "nonce too high");
    if (sender->nonce == std::numeric_limits<std::uint64_t>::max()) return refuse("nonce has max value");
    if (sender->code_hash != kEmptyCodeHash) {
      const Bytes* code = state.code(tx.sender);
      if (code == nullptr) {
        TxOutcome out;
        out.result.status = ExecStatus::missing_state;
        return out;
      }
      // From Prague on, an account whose code is a delegation may still send; other code bars it.
      if (revision < Revision::prague || !delegation_target(*code)) return refuse("sender not an eoa");
    }
  }
  if (full) {
    // A simulated call is bounded by its own gas only, as execution clients run them.
    if (tx.gas_limit > block.gas_limit) return refuse("gas limit reached");
    if (revision >= Revision::osaka && tx.gas_limit > kOsakaTxGasCap) return refuse("gas limit too high");
  }
  if (full) {
    if (fee_market) {
      if (tx.max_priority_fee_per_gas > tx.max_fee_per_gas)
        return refuse("max priority fee per gas higher than max fee per gas");
      if (tx.max_fee_per_gas < block.base_fee) return refuse("max fee per gas less than block base fee");
    } else if (tx.gas_price < block.base_fee) {
      return refuse("max fee per gas less than block base fee");
    }
  }
  const BlobSchedule blobs = blob_schedule(revision);
  if (tx.type == 3) {
    if (!tx.to) return refuse("blob transaction of type create");
    if (tx.blob_hashes.empty()) return refuse("blob transaction missing blob hashes");
    if (tx.blob_hashes.size() > blobs.max_blobs_per_block ||
        (blobs.max_blobs_per_tx && tx.blob_hashes.size() > *blobs.max_blobs_per_tx)) {
      return refuse("blob gas limit exceeded");
    }
    for (const auto& h : tx.blob_hashes) {
      if (h[0] != 0x01) return refuse("blob with invalid versioned hash");
    }
    if (full && tx.max_fee_per_blob_gas < block.blob_base_fee) return refuse("max fee per blob gas too low");
  }
  if (tx.type == 4) {
    if (!tx.to) return refuse("set code transaction of type create");
    if (tx.authorizations.empty()) return refuse("empty authorization list");
  }
  if (!tx.to && tx.data.size() > kMaxInitcodeSize) return refuse("max initcode size exceeded");

  // With a base fee of 10, a tip cap of 3 and a fee cap of 15 the price is min(15, 13) = 13; at a
  // base fee of 14 it is min(15, 17) = 15.
  const U256 price = !full        ? U256(0)
                     : fee_market ? std::min<U256>(tx.max_fee_per_gas, block.base_fee + tx.max_priority_fee_per_gas)
                                  : tx.gas_price;
  const std::uint64_t blob_gas = kBlobGasPerBlob * tx.blob_hashes.size();
  if (full) {
    // Summed in cpp_int because gas times fee plus value can exceed 256 bits. The sender must
    // cover the highest fee offered, not just the price that will be charged.
    cpp_int need = cpp_int(tx.gas_limit) * cpp_int(fee_market ? tx.max_fee_per_gas : tx.gas_price) + cpp_int(tx.value) +
                   cpp_int(blob_gas) * cpp_int(tx.max_fee_per_blob_gas);
    if (need > cpp_int(sender->balance)) return refuse("insufficient funds for gas * price + value");
  } else if (sender->balance < tx.value) {
    return refuse("insufficient funds for gas * price + value");
  }
  const std::int64_t intrinsic = intrinsic_gas(tx, revision);
  if (static_cast<std::int64_t>(tx.gas_limit) < intrinsic) return refuse("intrinsic gas too low");
  const std::int64_t floor = revision >= Revision::prague ? floor_data_gas(tx) : 0;
  // Also keeps the later raise of used to the floor from passing gas_limit, where the unsigned
  // subtraction for the unused gas would wrap.
  if (static_cast<std::int64_t>(tx.gas_limit) < floor) return refuse("intrinsic gas too low");

  // Purchase of gas and the sender's nonce.
  const U256 gas_cost = U256(tx.gas_limit) * price + (full ? U256(blob_gas) * block.blob_base_fee : U256(0));
  state.set_balance(tx.sender, sender->balance - gas_cost);
  // A creation reaches Vm with the sender's nonce not yet raised.
  if (tx.to) state.set_nonce(tx.sender, sender->nonce + 1);

  // Warm set (EIP-2929, EIP-3651).
  state.access_account(tx.sender);
  if (tx.to) state.access_account(*tx.to);
  for (const auto& a : precompile_addresses(revision)) state.access_account(a);
  state.access_account(block.coinbase);
  // Warming just marks addresses and keys; nothing is loaded from the source here.
  for (const auto& e : tx.access_list) {
    state.access_account(e.address);
    for (const auto& k : e.keys) state.access_slot(e.address, k);
  }

  // EIP-7702 authorizations: each valid one sets its signer's code to a designator.
  for (const auto& auth : tx.authorizations) {
    // An authorization that fails a check is skipped without refusing the transaction. Chain id 0
    // is accepted on any chain.
    if (auth.chain_id != 0 && auth.chain_id != block.chain_id) continue;
    // Leaves room for the increment below and makes low_u64 exact for this nonce.
    if (auth.nonce >= std::numeric_limits<std::uint64_t>::max()) continue;
    const std::optional<Address> authority = authority_of(auth);
    if (!authority) continue;
    // Comes before the remaining checks, so the signer stays warm even if they skip the entry.
    state.access_account(*authority);
    Account* a = state.find(*authority);
    if (a == nullptr) {
      TxOutcome out;
      out.result.status = ExecStatus::missing_state;
      return out;
    }
    if (a->code_hash != kEmptyCodeHash) {
      const Bytes* code = state.code(*authority);
      if (code == nullptr) {
        TxOutcome out;
        out.result.status = ExecStatus::missing_state;
        return out;
      }
      if (!delegation_target(*code)) continue;
    }
    // A sender that authorizes itself had its nonce raised above: starting from nonce 5, its
    // authorization must carry 6.
    if (a->nonce != low_u64(auth.nonce)) continue;
    // Must precede ensure_exists, after which any signer would count as an existing account.
    if (a->exists) state.add_refund(kAuthorizationGas - kAuthorizationBaseGas);
    Bytes designator;
    // For the zero address the designator stays empty, so set_code removes the delegation;
    // otherwise the code is 3 + 20 = 23 bytes.
    if (!eth::is_zero(auth.address)) {
      designator = {0xef, 0x01, 0x00};
      designator.insert(designator.end(), auth.address.begin(), auth.address.end());
    }
    state.ensure_exists(*authority);
    state.touch(*authority);
    state.set_code(*authority, std::move(designator));
    state.set_nonce(*authority, a->nonce + 1);
  }

  TxContext tx_context;
  tx_context.origin = tx.sender;
  tx_context.gas_price = price;
  tx_context.blob_hashes = tx.blob_hashes;
  Vm vm(state, block, tx_context, revision, stop);
  Message m;
  m.kind = tx.to ? CallKind::call : CallKind::create;
  m.gas = static_cast<std::int64_t>(tx.gas_limit) - intrinsic;
  m.sender = tx.sender;
  m.recipient = tx.to.value_or(Address{});
  m.code_address = m.recipient;
  m.value = tx.value;
  m.input = tx.data;
  TxOutcome out;
  out.result = vm.execute(m);
  // Leaves before settlement: no gas is paid back and finish_transaction does not run.
  if (ends_run(out.result.status)) return out;

  std::int64_t used = static_cast<std::int64_t>(tx.gas_limit) - out.result.gas_left;
  // The refund is at most a fifth of the gas used, and a negative counter gives none. With 50000
  // used and a counter of 12500, the cap is 10000 and 40000 remain.
  const std::int64_t refund = std::min<std::int64_t>(std::max<std::int64_t>(state.refund(), 0), used / 5);
  used -= refund;
  // Applied after the refund, so a refund cannot bring the charge below the floor; refunded still
  // reports the amount from before this step.
  used = std::max(used, floor);
  out.refunded = refund;
  out.gas_used = used;

  const std::uint64_t unused = tx.gas_limit - static_cast<std::uint64_t>(used);
  Account* s = state.find(tx.sender);
  state.set_balance(tx.sender, s->balance + U256(unused) * price);
  // add_balance needs the account loaded, even when the tip is zero.
  Account* coinbase = state.find(block.coinbase);
  if (coinbase == nullptr) {
    out.result.status = ExecStatus::missing_state;
    return out;
  }
  // The base fee share is credited to nobody: at price 13 and base fee 10, the coinbase gets 3 per
  // gas.
  const U256 tip = full ? price - block.base_fee : U256(0);
  state.add_balance(block.coinbase, U256(static_cast<std::uint64_t>(used)) * tip);
  out.logs = state.logs();
  state.finish_transaction();
  return out;
}

}  // namespace tarvion::evm
