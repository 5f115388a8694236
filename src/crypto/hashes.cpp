/*
 * Computes SHA-256 with libcrypto's one-shot call and RIPEMD-160 through the EVP interface, where
 * a failed fetch or digest becomes an empty optional.
 */
#include "crypto/hashes.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace tarvion::crypto {

Hash32 sha256(ByteView data) {
  Hash32 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::optional<Hash20> ripemd160(ByteView data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  if (md == nullptr) return std::nullopt;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned len = 0;
  const bool ok = EVP_Digest(data.data(), data.size(), digest.data(), &len, md, nullptr) == 1 && len == 20;
  // Freed before the result is looked at, so a failed digest does not leak the fetched algorithm.
  EVP_MD_free(md);
  if (!ok) return std::nullopt;
  Hash20 out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace tarvion::crypto
