#include "crypto/modexp.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <iterator>

namespace tarvion::crypto {

namespace {

using boost::multiprecision::cpp_int;

// Big-endian bytes in one pass: a shift per byte would cost time quadratic in the
// length, and a long exponent is cheap in gas.
cpp_int to_int(ByteView b) {
  cpp_int v = 0;
  if (!b.empty()) boost::multiprecision::import_bits(v, b.begin(), b.end(), 8, true);
  return v;
}

}  // namespace

Bytes modexp(ByteView base_bytes, ByteView exponent_bytes, ByteView modulus_bytes, const Stop& stop) {
  const cpp_int base = to_int(base_bytes);
  const cpp_int exponent = to_int(exponent_bytes);
  const cpp_int modulus = to_int(modulus_bytes);
  Bytes out(modulus_bytes.size(), 0);
  if (modulus == 0) return out;
  cpp_int value = 1;
  if (modulus == 1) {
    value = 0;
  } else if (exponent != 0) {
    const cpp_int b = base % modulus;
    for (int i = static_cast<int>(boost::multiprecision::msb(exponent)); i >= 0; --i) {
      if (stop.raised()) return out;
      value = value * value % modulus;
      if (boost::multiprecision::bit_test(exponent, static_cast<unsigned>(i))) value = value * b % modulus;
    }
  }
  Bytes bytes;
  if (value != 0) boost::multiprecision::export_bits(value, std::back_inserter(bytes), 8, true);
  std::copy(bytes.begin(), bytes.end(), out.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  return out;
}

}  // namespace tarvion::crypto
