#include "evm/precompiles.hpp"

#include "eth/keccak.hpp"
#include "evm/precompiles_curves.hpp"
#include "evm/word.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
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

std::int64_t words(std::size_t n) { return static_cast<std::int64_t>((n + 31) / 32); }

/// The input read as if padded with zeros to at least `size` bytes.
Bytes padded(ByteView input, std::size_t size) {
  Bytes out(std::max(size, input.size()), 0);
  std::copy(input.begin(), input.end(), out.begin());
  return out;
}

PrecompileOutput failed() { return {}; }
PrecompileOutput done(std::int64_t gas, Bytes output) { return {true, gas, std::move(output)}; }

// 0x01: public key recovery on secp256k1.
PrecompileOutput ecrecover(ByteView input) {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  const Bytes in = padded(input, 128);
  // v is a whole word: 27 or 28.
  for (std::size_t i = 32; i < 63; ++i) {
    if (in[i] != 0) return done(3000, {});
  }
  if (in[63] != 27 && in[63] != 28) return done(3000, {});
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, in.data() + 64, in[63] - 27) == 0) {
    return done(3000, {});
  }
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(ctx, &pub, &sig, in.data()) == 0) return done(3000, {});
  std::array<std::uint8_t, 65> serialized{};
  std::size_t len = serialized.size();
  secp256k1_ec_pubkey_serialize(ctx, serialized.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  const Hash32 h = eth::keccak256(ByteView(serialized.data() + 1, 64));
  Bytes out(32, 0);
  std::copy(h.begin() + 12, h.end(), out.begin() + 12);
  return done(3000, std::move(out));
}

Bytes digest(const char* name, ByteView input) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) return {};
  EVP_Digest(input.data(), input.size(), out.data(), &len, md, nullptr);
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

PrecompileOutput sha256(ByteView input, std::int64_t gas) {
  const std::int64_t cost = 60 + 12 * words(input.size());
  if (gas < cost) return failed();
  return done(cost, digest("SHA256", input));
}

PrecompileOutput ripemd160(ByteView input, std::int64_t gas) {
  const std::int64_t cost = 600 + 120 * words(input.size());
  if (gas < cost) return failed();
  const Bytes h = digest("RIPEMD160", input);
  if (h.size() != 20) return failed();
  Bytes out(32, 0);
  std::copy(h.begin(), h.end(), out.begin() + 12);
  return done(cost, std::move(out));
}

PrecompileOutput identity(ByteView input, std::int64_t gas) {
  const std::int64_t cost = 15 + 3 * words(input.size());
  if (gas < cost) return failed();
  return done(cost, Bytes(input.begin(), input.end()));
}

// 0x05: modular exponentiation (EIP-198; gas of EIP-2565, or EIP-7883 with the input
// bounds of EIP-7823 under Osaka).
PrecompileOutput modexp(ByteView input, std::int64_t gas, Revision rev) {
  const Bytes head = padded(input.subspan(0, std::min<std::size_t>(96, input.size())), 96);
  const U256 base_len_w = word_to_u256(head.data());
  const U256 exp_len_w = word_to_u256(head.data() + 32);
  const U256 mod_len_w = word_to_u256(head.data() + 64);
  const bool osaka = rev >= Revision::osaka;
  if (osaka && (base_len_w > 1024 || exp_len_w > 1024 || mod_len_w > 1024)) return failed();

  // The first 32 bytes of the exponent (for the gas), read from past the lengths.
  const ByteView body = input.size() > 96 ? input.subspan(96) : ByteView{};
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
  const cpp_int head_bits = exp_head_value == 0 ? cpp_int(0) : cpp_int(boost::multiprecision::msb(exp_head_value));
  cpp_int iterations;
  if (exp_len <= 32) {
    iterations = head_bits;
  } else {
    iterations = (osaka ? 16 : 8) * (exp_len - 32) + head_bits;
  }
  if (iterations < 1) iterations = 1;
  const cpp_int max_len = std::max(base_len, mod_len);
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
  if (base_len == 0 && mod_len == 0) return done(gas_used, {});

  const std::size_t bl = static_cast<std::size_t>(base_len);
  const std::size_t el = static_cast<std::size_t>(exp_len);
  const std::size_t ml = static_cast<std::size_t>(mod_len);
  auto to_int = [](const Bytes& b) {
    cpp_int v = 0;
    for (auto byte : b) v = (v << 8) | byte;
    return v;
  };
  const cpp_int base = to_int(read_at(0, bl));
  const cpp_int exponent = to_int(read_at(base_len, el));
  const cpp_int modulus = to_int(read_at(base_len + exp_len, ml));
  Bytes out(ml, 0);
  if (modulus == 0) return done(gas_used, std::move(out));
  cpp_int value = 1;
  if (modulus == 1) {
    value = 0;
  } else if (exponent != 0) {
    const cpp_int b = base % modulus;
    for (int i = static_cast<int>(boost::multiprecision::msb(exponent)); i >= 0; --i) {
      value = value * value % modulus;
      if (boost::multiprecision::bit_test(exponent, static_cast<unsigned>(i))) value = value * b % modulus;
    }
  }
  Bytes bytes;
  if (value != 0) boost::multiprecision::export_bits(value, std::back_inserter(bytes), 8, true);
  std::copy(bytes.begin(), bytes.end(), out.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  return done(gas_used, std::move(out));
}

// 0x09: the BLAKE2b compression function F (EIP-152).
constexpr std::array<std::uint64_t, 8> kBlakeIv = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                                   0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                                   0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
constexpr std::array<std::array<std::uint8_t, 16>, 10> kSigma = {{
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
}};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

PrecompileOutput blake2f(ByteView input, std::int64_t gas) {
  if (input.size() != 213) return failed();
  const std::uint32_t rounds =
      (std::uint32_t{input[0]} << 24) | (std::uint32_t{input[1]} << 16) | (std::uint32_t{input[2]} << 8) | input[3];
  if (gas < rounds) return failed();
  const std::uint8_t final_flag = input[212];
  if (final_flag > 1) return failed();
  std::array<std::uint64_t, 8> h{};
  std::array<std::uint64_t, 16> msg{};
  for (std::size_t i = 0; i < 8; ++i) h[i] = load_le64(input.data() + 4 + 8 * i);
  for (std::size_t i = 0; i < 16; ++i) msg[i] = load_le64(input.data() + 68 + 8 * i);
  const std::uint64_t t0 = load_le64(input.data() + 196);
  const std::uint64_t t1 = load_le64(input.data() + 204);
  std::array<std::uint64_t, 16> v{};
  for (std::size_t i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kBlakeIv[i];
  }
  v[12] ^= t0;
  v[13] ^= t1;
  if (final_flag != 0) v[14] = ~v[14];
  auto rotr = [](std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); };
  auto g = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };
  for (std::uint32_t r = 0; r < rounds; ++r) {
    const auto& s = kSigma[r % 10];
    g(0, 4, 8, 12, msg[s[0]], msg[s[1]]);
    g(1, 5, 9, 13, msg[s[2]], msg[s[3]]);
    g(2, 6, 10, 14, msg[s[4]], msg[s[5]]);
    g(3, 7, 11, 15, msg[s[6]], msg[s[7]]);
    g(0, 5, 10, 15, msg[s[8]], msg[s[9]]);
    g(1, 6, 11, 12, msg[s[10]], msg[s[11]]);
    g(2, 7, 8, 13, msg[s[12]], msg[s[13]]);
    g(3, 4, 9, 14, msg[s[14]], msg[s[15]]);
  }
  Bytes out(64);
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t x = h[i] ^ v[i] ^ v[i + 8];
    for (std::size_t j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  return done(rounds, std::move(out));
}

// 0x100: ECDSA verification on secp256r1 (EIP-7951).
PrecompileOutput p256_verify(ByteView input, std::int64_t gas) {
  constexpr std::int64_t kCost = 6900;
  if (gas < kCost) return failed();
  if (input.size() != 160) return done(kCost, {});
  bool valid = false;
  BIGNUM* r = BN_bin2bn(input.data() + 32, 32, nullptr);
  BIGNUM* s = BN_bin2bn(input.data() + 64, 32, nullptr);
  BIGNUM* x = BN_bin2bn(input.data() + 96, 32, nullptr);
  BIGNUM* y = BN_bin2bn(input.data() + 128, 32, nullptr);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* q = group != nullptr ? EC_POINT_new(group) : nullptr;
  const BIGNUM* order = group != nullptr ? EC_GROUP_get0_order(group) : nullptr;
  BIGNUM* p = BN_new();
  if (r != nullptr && s != nullptr && x != nullptr && y != nullptr && q != nullptr && order != nullptr &&
      p != nullptr && EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr) == 1 && !BN_is_zero(r) &&
      !BN_is_zero(s) && BN_cmp(r, order) < 0 && BN_cmp(s, order) < 0 && BN_cmp(x, p) < 0 && BN_cmp(y, p) < 0 &&
      EC_POINT_set_affine_coordinates(group, q, x, y, nullptr) == 1 && EC_POINT_is_on_curve(group, q, nullptr) == 1 &&
      EC_POINT_is_at_infinity(group, q) == 0) {
    std::array<std::uint8_t, 65> pub{};
    pub[0] = 0x04;
    std::copy_n(input.data() + 96, 64, pub.begin() + 1);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (fctx != nullptr && EVP_PKEY_fromdata_init(fctx) == 1 &&
        EVP_PKEY_fromdata(fctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
      ECDSA_SIG* sig = ECDSA_SIG_new();
      BIGNUM* r2 = BN_dup(r);
      BIGNUM* s2 = BN_dup(s);
      if (sig != nullptr && ECDSA_SIG_set0(sig, r2, s2) == 1) {
        unsigned char* der = nullptr;
        const int der_len = i2d_ECDSA_SIG(sig, &der);
        EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, nullptr);
        if (der_len > 0 && vctx != nullptr && EVP_PKEY_verify_init(vctx) == 1) {
          valid = EVP_PKEY_verify(vctx, der, static_cast<std::size_t>(der_len), input.data(), 32) == 1;
        }
        EVP_PKEY_CTX_free(vctx);
        OPENSSL_free(der);
      } else {
        BN_free(r2);
        BN_free(s2);
      }
      ECDSA_SIG_free(sig);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
  }
  BN_free(p);
  EC_POINT_free(q);
  EC_GROUP_free(group);
  BN_free(r);
  BN_free(s);
  BN_free(x);
  BN_free(y);
  if (!valid) return done(kCost, {});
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
  const unsigned n = (unsigned{address[18]} << 8) | address[19];
  if (n == 0x100) return revision >= Revision::osaka;
  if (n >= 1 && n <= 0x0a) return true;
  if (n >= 0x0b && n <= 0x11) return revision >= Revision::prague;
  return false;
}

std::vector<Address> precompile_addresses(Revision revision) {
  std::vector<Address> out;
  for (unsigned n = 1; n <= 0x100; ++n) {
    Address a{};
    a[18] = static_cast<std::uint8_t>(n >> 8);
    a[19] = static_cast<std::uint8_t>(n & 0xff);
    if (is_precompile(a, revision)) out.push_back(a);
  }
  return out;
}

PrecompileOutput run_precompile(const Address& address, ByteView input, std::int64_t gas, Revision revision) {
  const unsigned n = (unsigned{address[18]} << 8) | address[19];
  switch (n) {
    case 0x01:
      if (gas < 3000) return failed();
      return ecrecover(input);
    case 0x02: return sha256(input, gas);
    case 0x03: return ripemd160(input, gas);
    case 0x04: return identity(input, gas);
    case 0x05: return modexp(input, gas, revision);
    case 0x06: return from_curve(bn254_add(input, gas));
    case 0x07: return from_curve(bn254_mul(input, gas));
    case 0x08: return from_curve(bn254_pairing(input, gas));
    case 0x09: return blake2f(input, gas);
    case 0x0a: return from_curve(kzg_point_evaluation(input, gas));
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x0e:
    case 0x0f:
    case 0x10:
    case 0x11: return from_curve(bls12_operation(n, input, gas));
    case 0x100: return p256_verify(input, gas);
    default: return failed();
  }
  (void)kMaxGas;
}

}  // namespace tarvion::evm
