// The BLS12-381 precompiles (EIP-2537): input lengths and gas here, the curve operations
// in the crypto layer.

#include "evm/precompiles_curves.hpp"

#include "crypto/bls_operations.hpp"

#include <algorithm>

namespace tarvion::evm {

namespace {

// Per-pair discounts of the multi-scalar products, in thousandths, by the number of pairs
// (the last entry holds for every larger count).
constexpr std::uint16_t kG1Discount[128] = {
    1000, 949, 848, 797, 764, 750, 738, 728, 719, 712, 705, 698, 692, 687, 682, 677, 673, 669, 665, 661, 658, 654,
    651,  648, 645, 642, 640, 637, 635, 632, 630, 627, 625, 623, 621, 619, 617, 615, 613, 611, 609, 608, 606, 604,
    603,  601, 599, 598, 596, 595, 593, 592, 591, 589, 588, 586, 585, 584, 582, 581, 580, 579, 577, 576, 575, 574,
    573,  572, 570, 569, 568, 567, 566, 565, 564, 563, 562, 561, 560, 559, 558, 557, 556, 555, 554, 553, 552, 551,
    550,  549, 548, 547, 547, 546, 545, 544, 543, 542, 541, 540, 540, 539, 538, 537, 536, 536, 535, 534, 533, 532,
    532,  531, 530, 529, 528, 528, 527, 526, 525, 525, 524, 523, 522, 522, 521, 520, 520, 519};
constexpr std::uint16_t kG2Discount[128] = {
    1000, 1000, 923, 884, 855, 832, 812, 796, 782, 770, 759, 749, 740, 732, 724, 717, 711, 704, 699, 693, 688, 683,
    679,  674,  670, 666, 663, 659, 655, 652, 649, 646, 643, 640, 637, 634, 632, 629, 627, 624, 622, 620, 618, 615,
    613,  611,  609, 607, 606, 604, 602, 600, 598, 597, 595, 593, 592, 590, 589, 587, 586, 584, 583, 582, 580, 579,
    578,  576,  575, 574, 573, 571, 570, 569, 568, 567, 566, 565, 563, 562, 561, 560, 559, 558, 557, 556, 555, 554,
    553,  552,  552, 551, 550, 549, 548, 547, 546, 545, 545, 544, 543, 542, 541, 541, 540, 539, 538, 537, 537, 536,
    535,  535,  534, 533, 532, 532, 531, 530, 530, 529, 528, 528, 527, 526, 526, 525, 524, 524};

std::int64_t msm_gas(std::size_t pairs, const std::uint16_t* discount, std::int64_t multiplication) {
  const auto k = static_cast<std::int64_t>(pairs);
  return k * multiplication * discount[std::min<std::size_t>(pairs, 128) - 1] / 1000;
}

// Input lengths and gas of 0x0b to 0x11.
struct Pricing {
  std::size_t fixed_size;  // the one input length; 0: a positive number of pairs
  std::size_t pair_size;
  std::int64_t base;
  std::int64_t per_pair;          // the pairing's; a multiplication's for the products
  const std::uint16_t* discount;  // the multi-scalar products' discounts
};
constexpr Pricing kPricing[7] = {
    {256, 0, 375, 0, nullptr},        // G1ADD: two G1 points
    {0, 160, 0, 12000, kG1Discount},  // G1MSM: G1 point and scalar
    {512, 0, 600, 0, nullptr},        // G2ADD
    {0, 288, 0, 22500, kG2Discount},  // G2MSM
    {0, 384, 37700, 32600, nullptr},  // PAIRING_CHECK: G1 and G2 point
    {64, 0, 5500, 0, nullptr},        // MAP_FP_TO_G1
    {128, 0, 23800, 0, nullptr},      // MAP_FP2_TO_G2
};

}  // namespace

CurveOutput bls12_operation(unsigned n, eth::ByteView input, std::int64_t gas, const crypto::Stop& stop) {
  if (n < 0x0b || n > 0x11) return {};
  const Pricing& p = kPricing[n - 0x0b];
  const std::size_t size = input.size();
  std::int64_t cost = p.base;
  if (p.fixed_size != 0) {
    if (size != p.fixed_size) return {};
  } else {
    if (size == 0 || size % p.pair_size != 0) return {};
    const std::size_t k = size / p.pair_size;
    cost =
        p.discount != nullptr ? msm_gas(k, p.discount, p.per_pair) : p.base + p.per_pair * static_cast<std::int64_t>(k);
  }
  if (gas < cost) return {};
  eth::Bytes output;
  if (!crypto::run_bls12_operation(n, input, output, stop)) return {};
  return {true, cost, std::move(output)};
}

}  // namespace tarvion::evm
