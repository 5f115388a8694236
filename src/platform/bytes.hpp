#pragma once
// Byte strings: owned and viewed.

#include <cstdint>
#include <span>
#include <vector>

namespace tarvion {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace tarvion
