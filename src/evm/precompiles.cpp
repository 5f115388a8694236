/*
 * Decides which addresses are precompiles under a revision, and prices and runs them.
 * run_precompile takes the contract number from the last two address bytes, run_contract
 * dispatches on it, and the answer is built by failed() or done(). Gas is compared with the price
 * before the cryptographic work starts, so an underfunded call costs little time. Bad input ends
 * in one of two ways: failed() makes the call fail, while done() with empty output charges the
 * price and lets the call succeed. One crypto::Stop is made per run and handed to the long-running
 * contracts.
 */
#include "evm/precompiles.hpp"

#include "crypto/blake2f.hpp"
#include "crypto/hashes.hpp"
#include "crypto/keccak.hpp"
#include "crypto/modexp.hpp"
#include "crypto/p256.hpp"
#include "evm/precompiles_curves.hpp"
#include "evm/word.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace tarvion::evm {

namespace {

using boost::multiprecision::cpp_int;

constexpr std::int64_t kMaxGas = std::numeric_limits<std::int64_t>::max();

// Rounds up to whole 32-byte words: 0 bytes give 0, 32 give 1 and 33 give 2.
std::int64_t words(std::size_t n) { return static_cast<std::int64_t>((n + 31) / 32); }

/// The input read as if padded with zeros to at least `size` bytes.
Bytes padded(ByteView input, std::size_t size) {
  // Longer input is kept whole, not cut; callers read fixed offsets and so ignore the excess.
  Bytes out(std::max(size, input.size()), 0);
  std::copy(input.begin(), input.end(), out.begin());
  return out;
}

PrecompileOutput failed() { return {}; }
PrecompileOutput done(std::int64_t gas, Bytes output) { return {true, gas, std::move(output)}; }

// 0x01: public key recovery on secp256k1.
PrecompileOutput ecrecover(ByteView input) {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  // Four 32-byte fields: the hash at 0, v at 32, r at 64 and s at 96. run_contract has already
  // checked the 3000 gas, and a signature that recovers no key still costs it, with empty output.
  const Bytes in = padded(input, 128);
  // v is a whole word: 27 or 28.
  for (std::size_t i = 32; i < 63; ++i) {
    if (in[i] != 0) return done(3000, {});
  }
  if (in[63] != 27 && in[63] != 28) return done(3000, {});
  secp256k1_ecdsa_recoverable_signature sig;
  // r and s side by side are the 64-byte compact form the library parses, and v of 27 or 28
  // becomes recovery id 0 or 1. Parsing fails when r or s is not below the group order.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, in.data() + 64, in[63] - 27) == 0) {
    return done(3000, {});
  }
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(ctx, &pub, &sig, in.data()) == 0) return done(3000, {});
  std::array<std::uint8_t, 65> serialized{};
  std::size_t len = serialized.size();
  secp256k1_ec_pubkey_serialize(ctx, serialized.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // The first byte of the uncompressed key is a format tag and is left out of the hash. The
  // address is the last 20 bytes of the hash, placed after 12 zero bytes to fill a word.
  const Hash32 h = crypto::keccak256(ByteView(serialized.data() + 1, 64));
  Bytes out(32, 0);
  std::copy(h.begin() + 12, h.end(), out.begin() + 12);
  return done(3000, std::move(out));
}

PrecompileOutput sha256(ByteView input, std::int64_t gas) {
  const std::int64_t cost = 60 + 12 * words(input.size());
  if (gas < cost) return failed();
  const crypto::Hash32 h = crypto::sha256(input);
  return done(cost, Bytes(h.begin(), h.end()));
}

PrecompileOutput ripemd160(ByteView input, std::int64_t gas) {
  const std::int64_t cost = 600 + 120 * words(input.size());
  if (gas < cost) return failed();
  const auto h = crypto::ripemd160(input);
  if (!h) return failed();
  Bytes out(32, 0);
  std::copy(h->begin(), h->end(), out.begin() + 12);
  return done(cost, std::move(out));
}

PrecompileOutput identity(ByteView input, std::int64_t gas) {
  const std::int64_t cost = 15 + 3 * words(input.size());
  if (gas < cost) return failed();
  return done(cost, Bytes(input.begin(), input.end()));
}

// 0x05: modular exponentiation (EIP-198; gas of EIP-2565, or EIP-7883 with the input
// bounds of EIP-7823 under Osaka).
PrecompileOutput modexp(ByteView input, std::int64_t gas, Revision rev, const crypto::Stop& stop) {
  const Bytes head = padded(input.subspan(0, std::min<std::size_t>(96, input.size())), 96);
  const U256 base_len_w = word_to_u256(head.data());
  const U256 exp_len_w = word_to_u256(head.data() + 32);
  const U256 mod_len_w = word_to_u256(head.data() + 64);
  const bool osaka = rev >= Revision::osaka;
  // Checked before the lengths are used for pricing or reading, so under Osaka every later size is
  // at most 1024.
  if (osaka && (base_len_w > 1024 || exp_len_w > 1024 || mod_len_w > 1024)) return failed();

  // The first 32 bytes of the exponent (for the gas), read from past the lengths.
  const ByteView body = input.size() > 96 ? input.subspan(96) : ByteView{};
  // Bytes past the end of the body read as zero. The offset stays a cpp_int because a declared
  // length can be close to 2^256; it is narrowed only once it is known to lie inside the body.
  auto read_at = [&](const cpp_int& offset, std::size_t n) {
    Bytes out(n, 0);
    if (offset < body.size()) {
      const std::size_t start = static_cast<std::size_t>(offset);
      const std::size_t avail = std::min(n, body.size() - start);
      std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(start), avail, out.begin());
    }
    return out;
  };
  const cpp_int base_len = cpp_int(base_len_w);
  const cpp_int exp_len = cpp_int(exp_len_w);
  const cpp_int mod_len = cpp_int(mod_len_w);
  const std::size_t exp_head_len = static_cast<std::size_t>(std::min<cpp_int>(exp_len, 32));
  const Bytes exp_head = read_at(base_len, exp_head_len);
  cpp_int exp_head_value = 0;
  for (auto b : exp_head) exp_head_value = (exp_head_value << 8) | b;
  // This is the index of the highest set bit, not the bit count: an exponent of 65537 gives 16.
  // Zero is handled apart because msb throws on it.
  const cpp_int head_bits = exp_head_value == 0 ? cpp_int(0) : cpp_int(boost::multiprecision::msb(exp_head_value));
  cpp_int iterations;
  if (exp_len <= 32) {
    iterations = head_bits;
  } else {
    // Bytes beyond the first 32 are charged by count, whatever they hold. A 40-byte exponent whose
    // first byte is 0x80 gives 8 * 8 + 255 = 319 iterations, or 16 * 8 + 255 = 383 under Osaka.
    iterations = (osaka ? 16 : 8) * (exp_len - 32) + head_bits;
  }
  if (iterations < 1) iterations = 1;
  const cpp_int max_len = std::max(base_len, mod_len);
  // With 64-byte base and modulus and a 32-byte exponent of 65537, w is 8 and iterations 16: 64 *
  // 16 / 3 = 341 gas, or 2 * 64 * 16 = 2048 under Osaka.
  const cpp_int w = (max_len + 7) / 8;
  cpp_int cost;
  if (osaka) {
    const cpp_int complexity = max_len <= 32 ? cpp_int(16) : cpp_int(2 * w * w);
    cost = std::max<cpp_int>(500, complexity * iterations);
  } else {
    cost = std::max<cpp_int>(200, w * w * iterations / 3);
  }
  if (cost > gas) return failed();
  const std::int64_t gas_used = static_cast<std::int64_t>(cost);
  // Must come before the narrowing below. With both lengths zero, w is 0 and the older price stays
  // at 200 however large exp_len is; otherwise the gas paid bounds all three lengths.
  if (base_len == 0 && mod_len == 0) return done(gas_used, {});

  const std::size_t bl = static_cast<std::size_t>(base_len);
  const std::size_t el = static_cast<std::size_t>(exp_len);
  const std::size_t ml = static_cast<std::size_t>(mod_len);
  return done(gas_used, crypto::modexp(read_at(0, bl), read_at(base_len, el), read_at(base_len + exp_len, ml), stop));
}

// 0x09: the BLAKE2b compression function F (EIP-152).
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

PrecompileOutput blake2f(ByteView input, std::int64_t gas, const crypto::Stop& stop) {
  // 4 bytes of rounds, 64 of state, 128 of message, two 8-byte counters and the final flag make
  // 213. The round count is big-endian, the 64-bit words little-endian.
  if (input.size() != 213) return failed();
  const std::uint32_t rounds =
      (std::uint32_t{input[0]} << 24) | (std::uint32_t{input[1]} << 16) | (std::uint32_t{input[2]} << 8) | input[3];
  // One gas per round, so the caller's gas bounds the work.
  if (gas < rounds) return failed();
  const std::uint8_t final_flag = input[212];
  if (final_flag > 1) return failed();
  std::array<std::uint64_t, 8> h{};
  std::array<std::uint64_t, 16> msg{};
  for (std::size_t i = 0; i < 8; ++i) h[i] = load_le64(input.data() + 4 + 8 * i);
  for (std::size_t i = 0; i < 16; ++i) msg[i] = load_le64(input.data() + 68 + 8 * i);
  const std::uint64_t t0 = load_le64(input.data() + 196);
  const std::uint64_t t1 = load_le64(input.data() + 204);
  crypto::blake2b_compress(h, msg, t0, t1, final_flag != 0, rounds, stop);
  Bytes out(64);
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(h[i] >> (8 * j));
  }
  return done(rounds, std::move(out));
}

// 0x100: ECDSA verification on secp256r1 (EIP-7951).
PrecompileOutput p256_verify(ByteView input, std::int64_t gas) {
  constexpr std::int64_t kCost = 6900;
  if (gas < kCost) return failed();
  // The length test must stay first: first<160>() requires at least 160 bytes. A wrong length or a
  // bad signature is charged and answers with empty output, not a failure.
  if (input.size() != 160 || !crypto::p256_verify(input.first<160>())) return done(kCost, {});
  Bytes out(32, 0);
  out[31] = 1;
  return done(kCost, std::move(out));
}

PrecompileOutput from_curve(const CurveOutput& c) {
  if (!c.ok) return failed();
  return done(c.gas_used, c.output);
}

}  // namespace

bool is_precompile(const Address& address, Revision revision) {
  for (std::size_t i = 0; i < 18; ++i) {
    if (address[i] != 0) return false;
  }
  // The last two bytes form the number, so 0x0100 is byte 18 = 1 and byte 19 = 0. Zero is not a
  // precompile.
  const unsigned n = (unsigned{address[18]} << 8) | address[19];
  if (n == 0x100) return revision >= Revision::osaka;
  if (n >= 1 && n <= 0x0a) return true;
  if (n >= 0x0b && n <= 0x11) return revision >= Revision::prague;
  return false;
}

std::vector<Address> precompile_addresses(Revision revision) {
  std::vector<Address> out;
  // Asks is_precompile about each number, so the two cannot disagree. The list ascends and holds
  // 10 addresses for Cancun, 17 for Prague and 18 for Osaka.
  for (unsigned n = 1; n <= 0x100; ++n) {
    Address a{};
    a[18] = static_cast<std::uint8_t>(n >> 8);
    a[19] = static_cast<std::uint8_t>(n & 0xff);
    if (is_precompile(a, revision)) out.push_back(a);
  }
  return out;
}

namespace {

// Does not check that the revision has contract n; callers settle that with is_precompile first.
PrecompileOutput run_contract(unsigned n, ByteView input, std::int64_t gas, Revision revision,
                              const crypto::Stop& stop) {
  switch (n) {
    case 0x01:
      if (gas < 3000) return failed();
      return ecrecover(input);
    case 0x02: return sha256(input, gas);
    case 0x03: return ripemd160(input, gas);
    case 0x04: return identity(input, gas);
    case 0x05: return modexp(input, gas, revision, stop);
    case 0x06: return from_curve(bn254_add(input, gas));
    case 0x07: return from_curve(bn254_mul(input, gas));
    case 0x08: return from_curve(bn254_pairing(input, gas, stop));
    case 0x09: return blake2f(input, gas, stop);
    case 0x0a: return from_curve(kzg_point_evaluation(input, gas));
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x0e:
    case 0x0f:
    case 0x10:
    case 0x11: return from_curve(bls12_operation(n, input, gas, stop));
    case 0x100: return p256_verify(input, gas);
    default: return failed();
  }
  (void)kMaxGas;
}

}  // namespace

PrecompileOutput run_precompile(const Address& address, ByteView input, std::int64_t gas, Revision revision,
                                const std::atomic<bool>* stop_flag) {
  const crypto::Stop stop(stop_flag);
  PrecompileOutput out = run_contract((unsigned{address[18]} << 8) | address[19], input, gas, revision, stop);
  // A contract that saw the flag may have broken off halfway, so its whole result is replaced,
  // leaving ok false and no output.
  if (stop.raised()) {
    out = {};
    out.stopped = true;
  }
  return out;
}

}  // namespace tarvion::evm
