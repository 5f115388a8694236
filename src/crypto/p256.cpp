/*
 * Checks one P-256 signature in two stages: the raw fields are range-checked as big numbers and
 * the key is tested as a curve point, then OpenSSL's EVP interface does the ECDSA verification.
 * The result starts as false and turns true only through the final verify call, so a refused input
 * and a failed setup call look the same to the caller.
 */
#include "crypto/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>

namespace tarvion::crypto {

bool p256_verify(std::span<const std::uint8_t, 160> input) {
  bool valid = false;
  BIGNUM* r = BN_bin2bn(input.data() + 32, 32, nullptr);
  BIGNUM* s = BN_bin2bn(input.data() + 64, 32, nullptr);
  BIGNUM* x = BN_bin2bn(input.data() + 96, 32, nullptr);
  BIGNUM* y = BN_bin2bn(input.data() + 128, 32, nullptr);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* q = group != nullptr ? EC_POINT_new(group) : nullptr;
  const BIGNUM* order = group != nullptr ? EC_GROUP_get0_order(group) : nullptr;
  BIGNUM* p = BN_new();
  // The null tests come first because the later calls in this chain use those pointers. An r or s
  // that is 0 or not below the order, or a coordinate not below p, is refused before a key is
  // built.
  if (r != nullptr && s != nullptr && x != nullptr && y != nullptr && q != nullptr && order != nullptr &&
      p != nullptr && EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr) == 1 && !BN_is_zero(r) &&
      !BN_is_zero(s) && BN_cmp(r, order) < 0 && BN_cmp(s, order) < 0 && BN_cmp(x, p) < 0 && BN_cmp(y, p) < 0 &&
      EC_POINT_set_affine_coordinates(group, q, x, y, nullptr) == 1 && EC_POINT_is_on_curve(group, q, nullptr) == 1 &&
      EC_POINT_is_at_infinity(group, q) == 0) {
    // Uncompressed point form: the byte 4, then x and y straight from the input, 1 + 64 = 65
    // bytes.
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
      // On success ECDSA_SIG_set0 takes ownership of these copies and ECDSA_SIG_free releases
      // them; otherwise they are freed by hand. r and s stay owned by this function either way.
      BIGNUM* r2 = BN_dup(r);
      BIGNUM* s2 = BN_dup(s);
      if (sig != nullptr && ECDSA_SIG_set0(sig, r2, s2) == 1) {
        unsigned char* der = nullptr;
        const int der_len = i2d_ECDSA_SIG(sig, &der);
        EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, nullptr);
        if (der_len > 0 && vctx != nullptr && EVP_PKEY_verify_init(vctx) == 1) {
          // The first 32 input bytes are already the hash, so nothing is hashed here.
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
  return valid;
}

}  // namespace tarvion::crypto
