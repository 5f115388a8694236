#include "crypto/bls_curve.hpp"

#include <algorithm>

namespace tarvion::crypto::bls {

namespace {

constexpr Fp kG1B = Fp::from_u64(4);
constexpr Fp2 kG2B = {Fp::from_u64(4), Fp::from_u64(4)};

// A primitive cube root of unity with phi(P) = [-x^2]P on G1.
constexpr Fp kBeta = Fp::from_hex("0x5f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffefffe");

// psi(x, y) = (conj(x) * kPsiX, conj(y) * kPsiY) with kPsiX = (1+i)^-((p-1)/3) and
// kPsiY = (1+i)^-((p-1)/2); psi^2(x, y) = (x * kPsi2X, -y).
constexpr Fp2 kPsiX = Fp2::from_hex(
    "0x0", "0x1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaad");
constexpr Fp2 kPsiY =
    Fp2::from_hex("0x135203e60180a68ee2e9c448d77a2cd91c3dedd930b1cf60ef396489f61eb45e304466cf3e67fa0af1ee7b04121bdea2",
                  "0x06af0e0437ff400b6831e36d6bd17ffe48395dabc2d3435e77f76e17009241c5ee67992f72ec05f4c81084fbede3cc09");
constexpr Fp kPsi2X =
    Fp::from_hex("0x1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaac");

#if defined(__x86_64__)
// 2p in limbs.
constexpr std::array<std::uint64_t, 6> kTwoP = [] {
  std::array<std::uint64_t, 6> r{};
  unsigned char carry = 0;
  for (std::size_t j = 0; j < 6; ++j) r[j] = detail::add_carry(detail::kModulus[j], detail::kModulus[j], carry);
  return r;
}();

// Fp in a redundant form for the subgroup check's long run of doublings (MULX/ADX only):
// values below 2p, products without their final subtraction, sums and differences reduced
// modulo 2p. Zero is 0 or p; comparisons reduce first.
struct FpLazy {
  std::uint64_t v[6];

  static FpLazy from(const Fp& a) {
    FpLazy r;
    std::copy(a.v, a.v + 6, r.v);
    return r;
  }
  static FpLazy zero() { return from(Fp::zero()); }
  static FpLazy one() { return from(Fp::one()); }
  Fp reduced() const {
    Fp r;
    detail::reduce_once(r.v, v);
    return r;
  }
  bool is_zero() const { return reduced().is_zero(); }
  FpLazy square() const { return *this * *this; }
  FpLazy dbl() const { return *this + *this; }

  friend FpLazy operator*(const FpLazy& a, const FpLazy& b) {
    FpLazy r;
    detail::mont_mul_mulx_lazy(r.v, a.v, b.v);
    return r;
  }
  // a + b below 4p < 2^384, less 2p where that does not borrow.
  friend FpLazy operator+(const FpLazy& a, const FpLazy& b) {
    std::uint64_t t[6];
    unsigned char carry = 0;
#pragma GCC unroll 6
    for (std::size_t j = 0; j < 6; ++j) t[j] = detail::add_carry(a.v[j], b.v[j], carry);
    FpLazy r;
    unsigned char borrow = 0;
#pragma GCC unroll 6
    for (std::size_t j = 0; j < 6; ++j) r.v[j] = detail::sub_borrow(t[j], kTwoP[j], borrow);
    const std::uint64_t mask = 0 - std::uint64_t(borrow);
    carry = 0;
#pragma GCC unroll 6
    for (std::size_t j = 0; j < 6; ++j) r.v[j] = detail::add_carry(r.v[j], kTwoP[j] & mask, carry);
    return r;
  }
  // a - b, plus 2p where that borrows.
  friend FpLazy operator-(const FpLazy& a, const FpLazy& b) {
    FpLazy r;
    unsigned char borrow = 0;
#pragma GCC unroll 6
    for (std::size_t j = 0; j < 6; ++j) r.v[j] = detail::sub_borrow(a.v[j], b.v[j], borrow);
    const std::uint64_t mask = 0 - std::uint64_t(borrow);
    unsigned char carry = 0;
#pragma GCC unroll 6
    for (std::size_t j = 0; j < 6; ++j) r.v[j] = detail::add_carry(r.v[j], kTwoP[j] & mask, carry);
    return r;
  }
  friend FpLazy operator-(const FpLazy& a) { return zero() - a; }
};

// -[x^2]P in the redundant form, back in Fp.
G1 minus_x2_times_lazy(const G1Affine& p) {
  Affine<FpLazy> base{FpLazy::from(p.x), FpLazy::from(p.y), false};
  Jacobian<FpLazy> q = multiply_by_x_abs<FpLazy>(multiply_by_x_abs<FpLazy>(base));
  if (q.is_identity()) return {};
  return {q.x.reduced(), (-q.y).reduced(), q.z.reduced()};
}
#endif

constexpr std::uint8_t kFlagCompressed = 0x80;
constexpr std::uint8_t kFlagInfinity = 0x40;
constexpr std::uint8_t kFlagSign = 0x20;

// Checks the flag bits. Returns 1 for the canonical identity, 0 for a finite point, -1 when
// the encoding is invalid.
int read_flags(std::span<const std::uint8_t> bytes, bool& sign) {
  std::uint8_t flags = bytes[0];
  if ((flags & kFlagCompressed) == 0) return -1;
  sign = (flags & kFlagSign) != 0;
  if ((flags & kFlagInfinity) == 0) return 0;
  if (sign || (flags & 0x1f) != 0) return -1;
  bool rest_zero = std::all_of(bytes.begin() + 1, bytes.end(), [](std::uint8_t b) { return b == 0; });
  return rest_zero ? 1 : -1;
}

std::optional<Fp> read_coordinate(std::span<const std::uint8_t, 48> bytes, bool strip_flags) {
  std::array<std::uint8_t, 48> copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  if (strip_flags) copy[0] &= 0x1f;
  return Fp::from_bytes(copy);
}

}  // namespace

G1Affine g1_generator() {
  static constexpr Fp kX = Fp::from_hex(
      "0x17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb");
  static constexpr Fp kY = Fp::from_hex(
      "0x08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1");
  return {kX, kY, false};
}

G2Affine g2_generator() {
  static constexpr Fp2 kX = Fp2::from_hex(
      "0x024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8",
      "0x13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e");
  static constexpr Fp2 kY = Fp2::from_hex(
      "0x0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801",
      "0x0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be");
  return {kX, kY, false};
}

bool is_on_curve(const G1Affine& p) {
  if (p.infinity) return true;
  return p.y.square() == p.x.square() * p.x + kG1B;
}

bool is_on_curve(const G2Affine& p) {
  if (p.infinity) return true;
  return p.y.square() == p.x.square() * p.x + kG2B;
}

// Subgroup membership by the endomorphisms instead of multiplying by the group order r
// (M. Scott, "A note on group membership tests for G1, G2 and GT on BLS pairing-friendly
// curves", IACR ePrint 2021/1130): a point P of E(Fp) lies in G1 exactly when
// phi(P) = -[x^2]P, and a point P of E'(Fp2) lies in G2 exactly when psi(P) = [x]P. The
// scalar work is two multiplications by |x| (64 bits, six bits set) in place of one by r
// (255 bits).
bool is_in_g1(const G1Affine& p) {
  if (p.infinity) return true;
  G1 phi{p.x * kBeta, p.y, Fp::one()};
#if defined(__x86_64__)
  if (detail::use_mulx_adx) return phi == minus_x2_times_lazy(p);
#endif
  G1 x2p = multiply_by_x_abs<Fp>(multiply_by_x_abs<Fp>(p));
  return phi == -x2p;
}

bool is_in_g2(const G2Affine& p) {
  if (p.infinity) return true;
  G2 xp = -multiply_by_x_abs<Fp2>(p);
  return psi(G2::from_affine(p)) == xp;
}

G2 psi(const G2& p) { return {p.x.conjugate() * kPsiX, p.y.conjugate() * kPsiY, p.z.conjugate()}; }

G2 psi2(const G2& p) { return {p.x.mul_by_fp(kPsi2X), -p.y, p.z}; }

std::optional<G1Affine> decode_g1(std::span<const std::uint8_t, 48> bytes) {
  bool sign = false;
  int kind = read_flags(bytes, sign);
  if (kind < 0) return std::nullopt;
  if (kind == 1) return G1Affine{};
  auto x = read_coordinate(bytes, true);
  if (!x) return std::nullopt;
  auto y = (x->square() * *x + kG1B).sqrt();
  if (!y) return std::nullopt;
  if (y->is_lexicographically_largest() != sign) *y = -*y;
  G1Affine p{*x, *y, false};
  if (!is_in_g1(p)) return std::nullopt;
  return p;
}

std::optional<G2Affine> decode_g2(std::span<const std::uint8_t, 96> bytes) {
  bool sign = false;
  int kind = read_flags(bytes, sign);
  if (kind < 0) return std::nullopt;
  if (kind == 1) return G2Affine{};
  auto x1 = read_coordinate(bytes.first<48>(), true);
  auto x0 = read_coordinate(bytes.last<48>(), false);
  if (!x0 || !x1) return std::nullopt;
  Fp2 x{*x0, *x1};
  auto y = (x.square() * x + kG2B).sqrt();
  if (!y) return std::nullopt;
  if (y->is_lexicographically_largest() != sign) *y = -*y;
  G2Affine p{x, *y, false};
  if (!is_in_g2(p)) return std::nullopt;
  return p;
}

std::array<std::uint8_t, 48> encode_g1(const G1Affine& p) {
  std::array<std::uint8_t, 48> out{};
  if (p.infinity) {
    out[0] = kFlagCompressed | kFlagInfinity;
    return out;
  }
  p.x.to_bytes(out);
  out[0] |= kFlagCompressed;
  if (p.y.is_lexicographically_largest()) out[0] |= kFlagSign;
  return out;
}

std::array<std::uint8_t, 96> encode_g2(const G2Affine& p) {
  std::array<std::uint8_t, 96> out{};
  if (p.infinity) {
    out[0] = kFlagCompressed | kFlagInfinity;
    return out;
  }
  std::span<std::uint8_t, 96> all(out);
  p.x.c1.to_bytes(all.first<48>());
  p.x.c0.to_bytes(all.last<48>());
  out[0] |= kFlagCompressed;
  if (p.y.is_lexicographically_largest()) out[0] |= kFlagSign;
  return out;
}

}  // namespace tarvion::crypto::bls
