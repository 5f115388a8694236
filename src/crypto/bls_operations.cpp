/*
 * Turns a number from 0x0b to 0x11 and a flat byte string into one BLS12-381 result: a point sum,
 * a multi-scalar sum, a pairing check or a field element mapped to a curve point. The input length
 * is tested against a table first, since the readers take raw pointers and do no bounds checks of
 * their own. Readers then yield affine points or field elements, the group arithmetic runs in
 * Jacobian coordinates, and a writer builds the output bytes. Refusal travels upward as an empty
 * optional, and the output is assigned only when a value exists.
 */
#include "crypto/bls_operations.hpp"

#include "crypto/bls_pairing.hpp"
#include "crypto/hash_to_curve.hpp"

#include <algorithm>
#include <bit>
#include <span>
#include <vector>

namespace tarvion::crypto {

namespace bls {
namespace {

// E1': y^2 = x^3 + A'x + B', 11-isogenous to E1, and the SSWU constant Z = 11.
constexpr Fp kIsoA =
    Fp::from_hex("0x144698a3b8e9433d693a02c96d4982b0ea985383ee66a8d8e8981aefd881ac98936f8da0e0f97f5cf428082d584c1d");
constexpr Fp kIsoB =
    Fp::from_hex("0x12e2908d11688030018b12e8753eee3b2016c1f0f24f4070a0b9c14fcef35ef55a23215a316ceaa5d1cc48e98e172be0");
// Z is a small integer, but from_u64 still has to bring it into Montgomery form before it can be
// multiplied with other Fp values.
constexpr Fp kSswuZ = Fp::from_u64(11);
// h_eff = 1 - x.
constexpr std::uint64_t kG1CofactorEff = 0xd201000000010001;

// 11-isogeny coefficients (RFC 9380 appendix E.2), lowest degree first, the leading one
// of the monic denominators included.
constexpr Fp kXNum[12] = {
    Fp::from_hex("0x11a05f2b1e833340b809101dd99815856b303e88a2d7005ff2627b56cdb4e2c85610c2d5f2e62d6eaeac1662734649b7"),
    Fp::from_hex("0x17294ed3e943ab2f0588bab22147a81c7c17e75b2f6a8417f565e33c70d1e86b4838f2a6f318c356e834eef1b3cb83bb"),
    Fp::from_hex("0x0d54005db97678ec1d1048c5d10a9a1bce032473295983e56878e501ec68e25c958c3e3d2a09729fe0179f9dac9edcb0"),
    Fp::from_hex("0x1778e7166fcc6db74e0609d307e55412d7f5e4656a8dbf25f1b33289f1b330835336e25ce3107193c5b388641d9b6861"),
    Fp::from_hex("0x0e99726a3199f4436642b4b3e4118e5499db995a1257fb3f086eeb65982fac18985a286f301e77c451154ce9ac8895d9"),
    Fp::from_hex("0x1630c3250d7313ff01d1201bf7a74ab5db3cb17dd952799b9ed3ab9097e68f90a0870d2dcae73d19cd13c1c66f652983"),
    Fp::from_hex("0x0d6ed6553fe44d296a3726c38ae652bfb11586264f0f8ce19008e218f9c86b2a8da25128c1052ecaddd7f225a139ed84"),
    Fp::from_hex("0x17b81e7701abdbe2e8743884d1117e53356de5ab275b4db1a682c62ef0f2753339b7c8f8c8f475af9ccb5618e3f0c88e"),
    Fp::from_hex("0x080d3cf1f9a78fc47b90b33563be990dc43b756ce79f5574a2c596c928c5d1de4fa295f296b74e956d71986a8497e317"),
    Fp::from_hex("0x169b1f8e1bcfa7c42e0c37515d138f22dd2ecb803a0c5c99676314baf4bb1b7fa3190b2edc0327797f241067be390c9e"),
    Fp::from_hex("0x10321da079ce07e272d8ec09d2565b0dfa7dccdde6787f96d50af36003b14866f69b771f8c285decca67df3f1605fb7b"),
    Fp::from_hex("0x06e08c248e260e70bd1e962381edee3d31d79d7e22c837bc23c0bf1bc24c6b68c24b1b80b64d391fa9c8ba2e8ba2d229"),
};
// The x map has degree 11 over degree 10, and the y map below 15 over 15. horner takes the degree
// from the array length, so dropping the final 0x01 would silently evaluate a different
// polynomial.
constexpr Fp kXDen[11] = {
    Fp::from_hex("0x08ca8d548cff19ae18b2e62f4bd3fa6f01d5ef4ba35b48ba9c9588617fc8ac62b558d681be343df8993cf9fa40d21b1c"),
    Fp::from_hex("0x12561a5deb559c4348b4711298e536367041e8ca0cf0800c0126c2588c48bf5713daa8846cb026e9e5c8276ec82b3bff"),
    Fp::from_hex("0x0b2962fe57a3225e8137e629bff2991f6f89416f5a718cd1fca64e00b11aceacd6a3d0967c94fedcfcc239ba5cb83e19"),
    Fp::from_hex("0x03425581a58ae2fec83aafef7c40eb545b08243f16b1655154cca8abc28d6fd04976d5243eecf5c4130de8938dc62cd8"),
    Fp::from_hex("0x13a8e162022914a80a6f1d5f43e7a07dffdfc759a12062bb8d6b44e833b306da9bd29ba81f35781d539d395b3532a21e"),
    Fp::from_hex("0x0e7355f8e4e667b955390f7f0506c6e9395735e9ce9cad4d0a43bcef24b8982f7400d24bc4228f11c02df9a29f6304a5"),
    Fp::from_hex("0x0772caacf16936190f3e0c63e0596721570f5799af53a1894e2e073062aede9cea73b3538f0de06cec2574496ee84a3a"),
    Fp::from_hex("0x14a7ac2a9d64a8b230b3f5b074cf01996e7f63c21bca68a81996e1cdf9822c580fa5b9489d11e2d311f7d99bbdcc5a5e"),
    Fp::from_hex("0x0a10ecf6ada54f825e920b3dafc7a3cce07f8d1d7161366b74100da67f39883503826692abba43704776ec3a79a1d641"),
    Fp::from_hex("0x095fc13ab9e92ad4476d6e3eb3a56680f682b4ee96f7d03776df533978f31c1593174e4b4b7865002d6384d168ecdd0a"),
    Fp::from_hex("0x01"),
};
constexpr Fp kYNum[16] = {
    Fp::from_hex("0x090d97c81ba24ee0259d1f094980dcfa11ad138e48a869522b52af6c956543d3cd0c7aee9b3ba3c2be9845719707bb33"),
    Fp::from_hex("0x134996a104ee5811d51036d776fb46831223e96c254f383d0f906343eb67ad34d6c56711962fa8bfe097e75a2e41c696"),
    Fp::from_hex("0x00cc786baa966e66f4a384c86a3b49942552e2d658a31ce2c344be4b91400da7d26d521628b00523b8dfe240c72de1f6"),
    Fp::from_hex("0x01f86376e8981c217898751ad8746757d42aa7b90eeb791c09e4a3ec03251cf9de405aba9ec61deca6355c77b0e5f4cb"),
    Fp::from_hex("0x08cc03fdefe0ff135caf4fe2a21529c4195536fbe3ce50b879833fd221351adc2ee7f8dc099040a841b6daecf2e8fedb"),
    Fp::from_hex("0x16603fca40634b6a2211e11db8f0a6a074a7d0d4afadb7bd76505c3d3ad5544e203f6326c95a807299b23ab13633a5f0"),
    Fp::from_hex("0x04ab0b9bcfac1bbcb2c977d027796b3ce75bb8ca2be184cb5231413c4d634f3747a87ac2460f415ec961f8855fe9d6f2"),
    Fp::from_hex("0x0987c8d5333ab86fde9926bd2ca6c674170a05bfe3bdd81ffd038da6c26c842642f64550fedfe935a15e4ca31870fb29"),
    Fp::from_hex("0x09fc4018bd96684be88c9e221e4da1bb8f3abd16679dc26c1e8b6e6a1f20cabe69d65201c78607a360370e577bdba587"),
    Fp::from_hex("0x0e1bba7a1186bdb5223abde7ada14a23c42a0ca7915af6fe06985e7ed1e4d43b9b3f7055dd4eba6f2bafaaebca731c30"),
    Fp::from_hex("0x19713e47937cd1be0dfd0b8f1d43fb93cd2fcbcb6caf493fd1183e416389e61031bf3a5cce3fbafce813711ad011c132"),
    Fp::from_hex("0x18b46a908f36f6deb918c143fed2edcc523559b8aaf0c2462e6bfe7f911f643249d9cdf41b44d606ce07c8a4d0074d8e"),
    Fp::from_hex("0x0b182cac101b9399d155096004f53f447aa7b12a3426b08ec02710e807b4633f06c851c1919211f20d4c04f00b971ef8"),
    Fp::from_hex("0x0245a394ad1eca9b72fc00ae7be315dc757b3b080d4c158013e6632d3c40659cc6cf90ad1c232a6442d9d3f5db980133"),
    Fp::from_hex("0x05c129645e44cf1102a159f748c4a3fc5e673d81d7e86568d9ab0f5d396a7ce46ba1049b6579afb7866b1e715475224b"),
    Fp::from_hex("0x15e6be4e990f03ce4ea50b3b42df2eb5cb181d8f84965a3957add4fa95af01b2b665027efec01c7704b456be69c8b604"),
};
constexpr Fp kYDen[16] = {
    Fp::from_hex("0x16112c4c3a9c98b252181140fad0eae9601a6de578980be6eec3232b5be72e7a07f3688ef60c206d01479253b03663c1"),
    Fp::from_hex("0x1962d75c2381201e1a0cbd6c43c348b885c84ff731c4d59ca4a10356f453e01f78a4260763529e3532f6102c2e49a03d"),
    Fp::from_hex("0x058df3306640da276faaae7d6e8eb15778c4855551ae7f310c35a5dd279cd2eca6757cd636f96f891e2538b53dbf67f2"),
    Fp::from_hex("0x16b7d288798e5395f20d23bf89edb4d1d115c5dbddbcd30e123da489e726af41727364f2c28297ada8d26d98445f5416"),
    Fp::from_hex("0x0be0e079545f43e4b00cc912f8228ddcc6d19c9f0f69bbb0542eda0fc9dec916a20b15dc0fd2ededda39142311a5001d"),
    Fp::from_hex("0x08d9e5297186db2d9fb266eaac783182b70152c65550d881c5ecd87b6f0f5a6449f38db9dfa9cce202c6477faaf9b7ac"),
    Fp::from_hex("0x166007c08a99db2fc3ba8734ace9824b5eecfdfa8d0cf8ef5dd365bc400a0051d5fa9c01a58b1fb93d1a1399126a775c"),
    Fp::from_hex("0x16a3ef08be3ea7ea03bcddfabba6ff6ee5a4375efa1f4fd7feb34fd206357132b920f5b00801dee460ee415a15812ed9"),
    Fp::from_hex("0x1866c8ed336c61231a1be54fd1d74cc4f9fb0ce4c6af5920abc5750c4bf39b4852cfe2f7bb9248836b233d9d55535d4a"),
    Fp::from_hex("0x167a55cda70a6e1cea820597d94a84903216f763e13d87bb5308592e7ea7d4fbc7385ea3d529b35e346ef48bb8913f55"),
    Fp::from_hex("0x04d2f259eea405bd48f010a01ad2911d9c6dd039bb61a6290e591b36e636a5c871a5c29f4f83060400f8b49cba8f6aa8"),
    Fp::from_hex("0x0accbb67481d033ff5852c1e48c50c477f94ff8aefce42d28c0f9a88cea7913516f968986f7ebbea9684b529e2561092"),
    Fp::from_hex("0x0ad6b9514c767fe3c3613144b45f1496543346d98adf02267d5ceef9a00d9b8693000763e3b90ac11e99b138573345cc"),
    Fp::from_hex("0x02660400eb2e4f3b628bdd0d53cd76f2bf565b94e72927c1cb748df27942480e420517bd8714cc80d1fadc1326ed06f7"),
    Fp::from_hex("0x0e0fa1d816ddc03e6b24255e0d7819c171c40f65e273b853324efcd6356caa205ca2f570f13497804415473a1d634b8f"),
    Fp::from_hex("0x01"),
};

// Evaluates from the highest coefficient down: for three coefficients, acc goes c2, c2*x + c1,
// (c2*x + c1)*x + c0. The array reference lets N be deduced, so the length cannot disagree with
// the table.
template <std::size_t N>
Fp horner(const Fp (&coefficients)[N], const Fp& x) {
  Fp acc = coefficients[N - 1];
  // The test comes before the decrement, so the unsigned index reaches 0 and stops without
  // wrapping.
  for (std::size_t k = N - 1; k-- > 0;) acc = acc * x + coefficients[k];
  return acc;
}

// x^3 + A'x + B' is factored as (x^2 + A')x + B', which takes one squaring and one multiplication.
Fp iso_curve_rhs(const Fp& x) { return (x.square() + kIsoA) * x + kIsoB; }

// RFC 9380 section 6.6.2 on E1'.
G1Affine map_to_curve_sswu_g1(const Fp& u) {
  // Both quotients need a field inversion, so they are function statics, computed on the first
  // call and reused by later ones.
  static const Fp minus_b_over_a = -(kIsoB * kIsoA.inverse());
  static const Fp b_over_za = kIsoB * (kSswuZ * kIsoA).inverse();
  const Fp z_u2 = kSswuZ * u.square();
  // With t = Z*u^2 this is t^2 + t, the denominator in x1 = (-B'/A') * (1 + 1/(t^2 + t)).
  const Fp tv1 = z_u2.square() + z_u2;
  // The denominator vanishes for u = 0, among other inputs. As inverse() maps zero to zero, the
  // general formula would then give -B'/A' without any error, so the exceptional value B'/(Z*A')
  // is chosen explicitly.
  const Fp x1 = tv1.is_zero() ? b_over_za : minus_b_over_a * (Fp::one() + tv1.inverse());
  Fp x = x1;
  // The square root doubles as the test for a square: an empty result means x1 is not the abscissa
  // of a point on E1'.
  auto y = iso_curve_rhs(x1).sqrt();
  if (!y) {
    // g(x2) = Z^3 u^6 g(x1) is a square when g(x1) is not.
    x = z_u2 * x1;
    // x2 = Z*u^2*x1 is the second candidate. x has to be replaced together with y, or the returned
    // pair would mix two different points.
    y = iso_curve_rhs(x).sqrt();
  }
  Fp root = y.value_or(Fp::zero());
  // The root's sign is tied to the parity of u, which makes the map deterministic whichever root
  // sqrt() returns. As p is odd, y and p - y have opposite parity for non-zero y, so one negation
  // is enough; a zero root stays zero.
  if (root.is_odd() != u.is_odd()) root = -root;
  // This point lies on E1', not on E1, so it has to pass through iso_map_g1 before any E1
  // arithmetic.
  return {x, root, false};
}

// x = xn/xd and y = y'*yn/yd as a Jacobian point with Z = xd*yd.
G1 iso_map_g1(const G1Affine& p) {
  // All four polynomials are evaluated at the x of the E1' point; its y enters only as a factor of
  // the result.
  const Fp xn = horner(kXNum, p.x);
  const Fp xd = horner(kXDen, p.x);
  const Fp yn = horner(kYNum, p.x);
  const Fp yd = horner(kYDen, p.x);
  const Fp yd2 = yd.square();
  // Jacobian coordinates mean x = X/Z^2 and y = Y/Z^3. With Z = xd*yd, X = (xn/xd)*Z^2 =
  // xn*xd*yd^2 and Y = (y'*yn/yd)*Z^3 = y'*yn*xd^3*yd^2, so no inversion is needed. If a
  // denominator is zero, Z is zero too, the usual Jacobian form of the identity.
  return {xn * xd * yd2, p.y * yn * xd.square() * xd * yd2, xd * yd};
}

}  // namespace

// The isogeny lands on E1 but not necessarily in the prime-order subgroup; multiplying by h_eff
// moves the point there. The factor fits one 64-bit limb, hence the one-element array.
G1 map_fp_to_g1(const Fp& u) {
  const std::uint64_t h[1] = {kG1CofactorEff};
  return multiply<Fp>(iso_map_g1(map_to_curve_sswu_g1(u)), std::span<const std::uint64_t>(h));
}

// The same three steps as for G1, over Fp2: map to the isogenous curve, apply the isogeny, then
// clear the cofactor. Each step takes the point the previous one produced, so the order is fixed.
G2 map_fp2_to_g2(const Fp2& u) { return clear_cofactor(iso_map(map_to_curve_sswu(u))); }

}  // namespace bls

namespace {

using bls::Fp;
using bls::Fp2;

// A coordinate occupies 64 bytes although its value needs 48. A G1 point is therefore 128 bytes
// and a G2 point 256, and with its scalar a pair takes 160 or 288.
constexpr std::size_t kFpBytes = 64;
constexpr std::size_t kG1Bytes = 2 * kFpBytes;
constexpr std::size_t kG2Bytes = 4 * kFpBytes;
constexpr std::size_t kScalarBytes = 32;

// A 64-byte field element: 16 zero bytes, then a value below p.
std::optional<Fp> read_fp(const std::uint8_t* in) {
  // Non-zero padding is refused rather than ignored, so that a field element has exactly one
  // accepted encoding. Values of p or more are refused by from_bytes for the same reason.
  if (std::any_of(in, in + 16, [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  return Fp::from_bytes(std::span<const std::uint8_t, 48>(in + 16, 48));
}

// c0 comes first, then c1, the order in which write_g2 emits them. Needs 128 readable bytes.
std::optional<Fp2> read_fp2(const std::uint8_t* in) {
  auto c0 = read_fp(in);
  auto c1 = read_fp(in + kFpBytes);
  if (!c0 || !c1) return std::nullopt;
  return Fp2{*c0, *c1};
}

// Fills exactly 64 bytes at `out`. to_bytes yields the canonical value, so the Montgomery form
// never reaches the output.
void write_fp(const Fp& v, std::uint8_t* out) {
  std::fill(out, out + 16, 0);
  v.to_bytes(std::span<std::uint8_t, 48>(out + 16, 48));
}

bool all_zero(const std::uint8_t* in, std::size_t n) {
  return std::all_of(in, in + n, [](std::uint8_t b) { return b == 0; });
}

// A point on the curve (all zeros: the identity), in the subgroup when `subgroup`.
std::optional<bls::G1Affine> read_g1(const std::uint8_t* in, bool subgroup) {
  auto x = read_fp(in);
  auto y = read_fp(in + kFpBytes);
  if (!x || !y) return std::nullopt;
  // This has to precede the curve test: (0, 0) does not satisfy y^2 = x^3 + 4, so the identity
  // would otherwise be refused.
  if (all_zero(in, kG1Bytes)) return bls::G1Affine{};
  const bls::G1Affine p{*x, *y, false};
  // The curve equation is tested first, so the subgroup test sees only points on the curve.
  // Addition passes false for `subgroup`, while the multi-scalar sum and the pairing pass true.
  if (!bls::is_on_curve(p) || (subgroup && !bls::is_in_g1(p))) return std::nullopt;
  return p;
}

std::optional<bls::G2Affine> read_g2(const std::uint8_t* in, bool subgroup) {
  // x takes bytes 0 to 127 and y bytes 128 to 255, each made of two 64-byte coefficients.
  auto x = read_fp2(in);
  auto y = read_fp2(in + 2 * kFpBytes);
  if (!x || !y) return std::nullopt;
  if (all_zero(in, kG2Bytes)) return bls::G2Affine{};
  const bls::G2Affine p{*x, *y, false};
  if (!bls::is_on_curve(p) || (subgroup && !bls::is_in_g2(p))) return std::nullopt;
  return p;
}

Bytes write_g1(const bls::G1& p) {
  Bytes out(kG1Bytes, 0);
  const bls::G1Affine a = p.to_affine();
  // For the identity the zero-filled buffer is already the right encoding, the one read_g1 accepts
  // as the identity.
  if (!a.infinity) {
    write_fp(a.x, out.data());
    write_fp(a.y, out.data() + kFpBytes);
  }
  return out;
}

Bytes write_g2(const bls::G2& p) {
  Bytes out(kG2Bytes, 0);
  const bls::G2Affine a = p.to_affine();
  if (!a.infinity) {
    // The coefficients go to offsets 0, 64, 128 and 192, mirroring read_g2.
    write_fp(a.x.c0, out.data());
    write_fp(a.x.c1, out.data() + kFpBytes);
    write_fp(a.y.c0, out.data() + 2 * kFpBytes);
    write_fp(a.y.c1, out.data() + 3 * kFpBytes);
  }
  return out;
}

// The type of Point::x picks the coordinate field, Fp for G1Affine and Fp2 for G2Affine, so one
// body serves both groups. `input` must hold 2 * size bytes.
template <class Point, class Read>
std::optional<bls::Jacobian<decltype(Point::x)>> add(ByteView input, std::size_t size, Read read) {
  auto a = read(input.data(), false);
  auto b = read(input.data() + size, false);
  if (!a || !b) return std::nullopt;
  return bls::Jacobian<decltype(Point::x)>::from_affine(*a) + *b;
}

// `width` bits of a 256-bit scalar from bit `at` on (bits past the top read as zero).
unsigned window_bits(const std::array<std::uint64_t, 4>& k, unsigned at, unsigned width) {
  std::uint64_t v = k[at / 64] >> (at % 64);
  // Joins a window that straddles two limbs. For at = 62 and width = 4, the low two bits are the
  // top of k[0] and k[1] << 2 supplies the rest. The condition implies at % 64 is not zero, so the
  // shift stays below 64; the second half keeps the index inside the array.
  if (at % 64 + width > 64 && at / 64 + 1 < 4) v |= k[at / 64 + 1] << (64 - at % 64);
  return static_cast<unsigned>(v & ((std::uint64_t{1} << width) - 1));
}

// Pippenger's bucket method: per window of c bits, the points are added into the bucket
// of their digit, and the buckets summed with their weights by running sums.
template <class F>
bls::Jacobian<F> bucket_msm(const std::vector<bls::Affine<F>>& points,
                            const std::vector<std::array<std::uint64_t, 4>>& scalars, const Stop& stop) {
  // Larger inputs justify wider windows, as the 2^c buckets are summed once per window whatever
  // the number of points. 3 points give c = 2, 128 points give c = 6, and the cap of 12 is reached
  // at 8192 points, which bounds the table at 4096 buckets.
  const unsigned c = static_cast<unsigned>(std::clamp(static_cast<int>(std::bit_width(points.size())) - 2, 2, 12));
  // Rounded up so that the windows cover all 256 bits: c = 6 gives 43 windows, the top one
  // starting at bit 252 and holding 4 bits.
  const unsigned windows = (256 + c - 1) / c;
  // Indexed directly by digit, so bucket 0 exists but is never filled or summed.
  std::vector<bls::Jacobian<F>> buckets(std::size_t{1} << c);
  bls::Jacobian<F> acc;
  for (unsigned w = windows; w-- > 0;) {
    // Windows run from the top down, so c doublings shift the sum so far by one window before the
    // next digit's share is added. In the first round acc is still the identity.
    for (unsigned i = 0; i < c; ++i) acc = acc.dbl();
    // The buckets are shared by all windows; points left from the previous one would be counted
    // again with the wrong weight.
    std::fill(buckets.begin(), buckets.end(), bls::Jacobian<F>{});
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i % 1024 == 0 && stop.raised()) return acc;
      const unsigned digit = window_bits(scalars[i], w * c, std::min(c, 256 - w * c));
      if (digit != 0) buckets[digit] += points[i];
    }
    bls::Jacobian<F> running, sum;
    // Gives bucket d the weight d using additions alone. With c = 2, sum becomes B3, then 2*B3 +
    // B2, then 3*B3 + 2*B2 + B1, because running is added again at each lower step. The loop ends
    // after d = 1.
    for (std::size_t d = buckets.size(); d-- > 1;) {
      running += buckets[d];
      sum += running;
    }
    acc += sum;
  }
  return acc;
}

// The sum of [scalar_i]P_i over pairs of a point (subgroup checked) and a 32-byte scalar.
template <class F, class Read>
std::optional<bls::Jacobian<F>> msm(ByteView input, std::size_t point_size, Read read, const Stop& stop) {
  const std::size_t pair = point_size + kScalarBytes;
  std::vector<bls::Affine<F>> points;
  std::vector<std::array<std::uint64_t, 4>> scalars;
  for (std::size_t at = 0; at + pair <= input.size(); at += pair) {
    if (stop.raised()) return std::nullopt;
    auto p = read(input.data() + at, true);
    if (!p) return std::nullopt;
    const std::uint8_t* scalar = input.data() + at + point_size;
    // Such terms add nothing, but they are dropped only after the point was read, so an invalid
    // point with a zero scalar still refuses the input. Dropping them also keeps them out of the
    // count that selects the method and the window width.
    if (p->infinity || all_zero(scalar, kScalarBytes)) continue;
    points.push_back(*p);
    // The scalar is kept at its full 256 bits, not reduced by the group order. Both vectors grow
    // together, so index i always names one pair.
    scalars.push_back(scalar_limbs(scalar));
  }
  // For one or two points, separate multiplications replace the bucket table. If no term was kept,
  // the loop below does not run and the identity is returned.
  if (points.size() > 2) return bucket_msm(points, scalars, stop);
  bls::Jacobian<F> acc;
  for (std::size_t i = 0; i < points.size(); ++i) {
    acc += bls::multiply<F>(points[i], std::span<const std::uint64_t>(scalars[i]));
  }
  return acc;
}

// An empty result means refused or stopped, whereas false is a valid answer: the product is not
// one. Unlike msm, pairs containing the identity are passed on, not skipped.
std::optional<bool> pairing_check(ByteView input, const Stop& stop) {
  std::vector<bls::G1Affine> ps;
  std::vector<bls::G2Affine> qs;
  for (std::size_t at = 0; at + kG1Bytes + kG2Bytes <= input.size(); at += kG1Bytes + kG2Bytes) {
    if (stop.raised()) return std::nullopt;
    auto p = read_g1(input.data() + at, true);
    auto q = read_g2(input.data() + at + kG1Bytes, true);
    if (!p || !q) return std::nullopt;
    ps.push_back(*p);
    qs.push_back(*q);
  }
  return bls::pairing_product_is_one(ps, qs, stop);
}

// The output of a value that was computed; false when the input was refused.
template <class T, class Write>
bool put(const std::optional<T>& value, Write write, Bytes& output) {
  // Tests whether a value is present, not what it is: an optional holding false, from a failed
  // pairing equation, is still written and reported as success.
  if (!value) return false;
  output = write(*value);
  return true;
}

}  // namespace

// Limb 0 is the least significant and comes from bytes 24 to 31, limb 3 from bytes 0 to 7. A
// scalar whose last byte is 5 and whose others are zero gives {5, 0, 0, 0}. Needs 32 readable
// bytes.
std::array<std::uint64_t, 4> scalar_limbs(const std::uint8_t* be32) {
  std::array<std::uint64_t, 4> limbs{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) v = (v << 8) | be32[(3 - i) * 8 + j];
    limbs[i] = v;
  }
  return limbs;
}

bool run_bls12_operation(unsigned n, ByteView input, Bytes& output, const Stop& stop) {
  // The one input length, or the length of a pair of which a positive number make the input.
  struct Shape {
    // Exactly one of the two is non-zero in each row, and the length test depends on that.
    std::size_t fixed, pair;
  };
  // Indexed by n - 0x0b, so the rows must keep the order of the cases below. In bytes they are
  // 256, pairs of 160, 512, pairs of 288, pairs of 384, 64 and 128.
  constexpr Shape kShapes[] = {{2 * kG1Bytes, 0},        {0, kG1Bytes + kScalarBytes},
                               {2 * kG2Bytes, 0},        {0, kG2Bytes + kScalarBytes},
                               {0, kG1Bytes + kG2Bytes}, {kFpBytes, 0},
                               {2 * kFpBytes, 0}};
  // Must come before the table lookup: n is unsigned, so a smaller number would wrap to a huge
  // index.
  if (n < 0x0b || n > 0x11) return false;
  const Shape shape = kShapes[n - 0x0b];
  // Testing `fixed` first also avoids a division by zero, since `pair` is 0 in those rows. Empty
  // input needs its own test because 0 is a multiple of any length. For 0x0c, 320 bytes pass as
  // two pairs and 200 are refused.
  if (shape.fixed != 0 ? input.size() != shape.fixed : input.empty() || input.size() % shape.pair != 0) return false;
  switch (n) {
    case 0x0b: return put(add<bls::G1Affine>(input, kG1Bytes, read_g1), write_g1, output);
    case 0x0c: return put(msm<Fp>(input, kG1Bytes, read_g1, stop), write_g1, output);
    case 0x0d: return put(add<bls::G2Affine>(input, kG2Bytes, read_g2), write_g2, output);
    case 0x0e: return put(msm<Fp2>(input, kG2Bytes, read_g2, stop), write_g2, output);
    case 0x0f:
      return put(
          pairing_check(input, stop),
          [](bool one) {
            // The answer is a 32-byte big-endian word with the value 1 or 0.
            Bytes word(32, 0);
            word[31] = one ? 1 : 0;
            return word;
          },
          output);
    case 0x10:
      return put(
          read_fp(input.data()), [](const Fp& u) { return write_g1(bls::map_fp_to_g1(u)); }, output);
    // The input is c0 followed by c1, and one coefficient out of range refuses both.
    case 0x11:
      return put(
          read_fp2(input.data()), [](const Fp2& u) { return write_g2(bls::map_fp2_to_g2(u)); }, output);
    default: return false;
  }
}

}  // namespace tarvion::crypto
