/*
 * Turns one raw snappy block into bytes through snappy's C interface: it reads the declared
 * length, compares it with the limit, then decodes into a buffer of exactly that size.
 */
#include "light_client/snappy_block.hpp"

#include <snappy-c.h>

namespace tarvion::light_client {

Result<std::vector<std::uint8_t>> snappy_block_decompress(std::span<const std::uint8_t> compressed,
                                                          std::size_t max_size) {
  const char* in = reinterpret_cast<const char*>(compressed.data());
  std::size_t size = 0;
  if (snappy_uncompressed_length(in, compressed.size(), &size) != SNAPPY_OK) {
    return fail("invalid snappy block: bad length header");
  }
  if (size > max_size) {
    return fail(fmt::format("snappy block declares {} bytes, more than the limit of {}", size, max_size));
  }
  std::vector<std::uint8_t> out(size);
  // Snappy takes this as the buffer's capacity and overwrites it with the number of bytes
  // produced.
  std::size_t written = size;
  if (snappy_uncompress(in, compressed.size(), reinterpret_cast<char*>(out.data()), &written) != SNAPPY_OK ||
      written != size) {
    return fail("invalid snappy block: corrupt data");
  }
  return out;
}

}  // namespace tarvion::light_client
