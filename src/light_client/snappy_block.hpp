#pragma once
// Snappy block format (no framing), the compression of ssz_snappy files.

#include "platform/report.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvion::light_client {

/// Decompresses one snappy block. Refuses input whose declared size exceeds
/// `max_size` before allocating, and any corrupt input.
Result<std::vector<std::uint8_t>> snappy_block_decompress(std::span<const std::uint8_t> compressed,
                                                          std::size_t max_size = std::size_t{16} << 20);

}  // namespace tarvion::light_client
