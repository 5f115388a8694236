#pragma once
// Keccak-256 as Ethereum uses it (the original Keccak padding, not SHA3-256).

#include "crypto/hashes.hpp"
#include "platform/bytes.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvion::crypto {

/// Incremental Keccak-256.
class Keccak256 {
 public:
  Keccak256& update(ByteView data);
  Keccak256& update(std::string_view data) {
    return update(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  /// The digest; the hasher must not be updated afterwards.
  Hash32 finish();

 private:
  void absorb_block();

  std::array<std::uint64_t, 25> state_{};
  std::array<std::uint8_t, 136> block_{};  // rate of Keccak-256
  std::size_t filled_ = 0;
};

Hash32 keccak256(ByteView data);
Hash32 keccak256(std::string_view data);

}  // namespace tarvion::crypto
