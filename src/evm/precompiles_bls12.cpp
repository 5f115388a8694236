// The BLS12-381 precompiles (EIP-2537): input lengths and gas here, the curve operations
// from the layer that holds the BLS12-381 code.

#include "evm/precompiles_curves.hpp"

#include <algorithm>
#include <atomic>

namespace tarvion::evm {

namespace {

// Per-pair discounts of the multi-scalar products, in thousandths, by the number of pairs
// (the last entry holds for every larger count).
constexpr std::uint16_t kG1Discount[128] = {
    1000, 949, 848, 797, 764, 750, 738, 728, 719, 712, 705, 698, 692, 687, 682, 677, 673, 669, 665, 661,
    658,  654, 651, 648, 645, 642, 640, 637, 635, 632, 630, 627, 625, 623, 621, 619, 617, 615, 613, 611,
    609,  608, 606, 604, 603, 601, 599, 598, 596, 595, 593, 592, 591, 589, 588, 586, 585, 584, 582, 581,
    580,  579, 577, 576, 575, 574, 573, 572, 570, 569, 568, 567, 566, 565, 564, 563, 562, 561, 560, 559,
    558,  557, 556, 555, 554, 553, 552, 551, 550, 549, 548, 547, 547, 546, 545, 544, 543, 542, 541, 540,
    540,  539, 538, 537, 536, 536, 535, 534, 533, 532, 532, 531, 530, 529, 528, 528, 527, 526, 525, 525,
    524,  523, 522, 522, 521, 520, 520, 519};
constexpr std::uint16_t kG2Discount[128] = {
    1000, 1000, 923, 884, 855, 832, 812, 796, 782, 770, 759, 749, 740, 732, 724, 717, 711, 704, 699, 693,
    688,  683,  679, 674, 670, 666, 663, 659, 655, 652, 649, 646, 643, 640, 637, 634, 632, 629, 627, 624,
    622,  620,  618, 615, 613, 611, 609, 607, 606, 604, 602, 600, 598, 597, 595, 593, 592, 590, 589, 587,
    586,  584,  583, 582, 580, 579, 578, 576, 575, 574, 573, 571, 570, 569, 568, 567, 566, 565, 563, 562,
    561,  560,  559, 558, 557, 556, 555, 554, 553, 552, 552, 551, 550, 549, 548, 547, 546, 545, 545, 544,
    543,  542,  541, 541, 540, 539, 538, 537, 537, 536, 535, 535, 534, 533, 532, 532, 531, 530, 530, 529,
    528,  528,  527, 526, 526, 525, 524, 524};

constexpr std::size_t kG1Bytes = 128;
constexpr std::size_t kG2Bytes = 256;
constexpr std::size_t kScalarBytes = 32;

std::int64_t msm_gas(std::size_t pairs, const std::uint16_t (&discount)[128], std::int64_t multiplication) {
  const auto k = static_cast<std::int64_t>(pairs);
  return k * multiplication * discount[std::min<std::size_t>(pairs, 128) - 1] / 1000;
}

std::atomic<Bls12Operations> bls12_operations{nullptr};

}  // namespace

void set_bls12_operations(Bls12Operations operations) { bls12_operations.store(operations); }

CurveOutput bls12_operation(unsigned n, eth::ByteView input, std::int64_t gas) {
  const std::size_t size = input.size();
  // Pairs of the variable-length operations: a whole positive number of them.
  auto pairs = [size](std::size_t pair) { return size % pair == 0 ? size / pair : 0; };
  std::int64_t cost = 0;
  bool length_ok = false;
  switch (n) {
    case 0x0b:  // G1ADD
      cost = 375;
      length_ok = size == 2 * kG1Bytes;
      break;
    case 0x0c: {  // G1MSM
      const std::size_t k = pairs(kG1Bytes + kScalarBytes);
      length_ok = k > 0;
      if (length_ok) cost = msm_gas(k, kG1Discount, 12000);
      break;
    }
    case 0x0d:  // G2ADD
      cost = 600;
      length_ok = size == 2 * kG2Bytes;
      break;
    case 0x0e: {  // G2MSM
      const std::size_t k = pairs(kG2Bytes + kScalarBytes);
      length_ok = k > 0;
      if (length_ok) cost = msm_gas(k, kG2Discount, 22500);
      break;
    }
    case 0x0f: {  // PAIRING_CHECK
      const std::size_t k = pairs(kG1Bytes + kG2Bytes);
      length_ok = k > 0;
      cost = 37700 + 32600 * static_cast<std::int64_t>(k);
      break;
    }
    case 0x10:  // MAP_FP_TO_G1
      cost = 5500;
      length_ok = size == 64;
      break;
    case 0x11:  // MAP_FP2_TO_G2
      cost = 23800;
      length_ok = size == 128;
      break;
    default:
      return {};
  }
  if (!length_ok || gas < cost) return {};
  const Bls12Operations run = bls12_operations.load();
  eth::Bytes output;
  if (run == nullptr || !run(n, input, output)) return {};
  return {true, cost, std::move(output)};
}

}  // namespace tarvion::evm
