#pragma once
// Arithmetic in the BLS12-381 base field Fp and its tower Fp2 = Fp[i]/(i^2 + 1),
// Fp6 = Fp2[v]/(v^3 - (1 + i)), Fp12 = Fp6[w]/(w^2 - v).
//
// Fp elements are kept in Montgomery form (R = 2^384) on six 64-bit limbs, always fully
// reduced, so equality is limb equality. Nothing here is constant time: the verifier only
// ever handles public data.

#include "platform/text.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The MULX/ADX products name every operand's memory when the compiler has registers to
// spare for that, so values around stay in registers. Unoptimised code and AddressSanitizer
// builds lack them and take the "memory" clobber instead.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVION_BLS_ASM_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARVION_BLS_ASM_SANITIZED 1
#endif
#if defined(__OPTIMIZE__) && !defined(TARVION_BLS_ASM_SANITIZED)
#define TARVION_BLS_ASM_NAMED_MEMORY 1
#endif

namespace tarvion::crypto::bls {

namespace detail {

using u128 = unsigned __int128;

inline constexpr std::uint64_t kModulus[6] = {0xb9feffffffffaaab, 0x1eabfffeb153ffff, 0x6730d2a0f6b0f624,
                                              0x64774b84f38512bf, 0x4b1ba7b6434bacd7, 0x1a0111ea397fe69a};
// -p^-1 mod 2^64.
inline constexpr std::uint64_t kMontInv = 0x89f3fffcfffcfffd;
// R mod p and R^2 mod p.
inline constexpr std::uint64_t kMontOne[6] = {0x760900000002fffd, 0xebf4000bc40c0002, 0x5f48985753c758ba,
                                              0x77ce585370525745, 0x5c071a97a256ec6d, 0x15f65ec3fa80e493};
inline constexpr std::uint64_t kMontR2[6] = {0xf4df1f341c341746, 0x0a76e6a609d104f1, 0x8de5476c4c95b6d5,
                                             0x67eb88a9939d83c0, 0x9a793e85b519952d, 0x11988fe592cae3aa};

// Add and subtract with carry: the x86-64 intrinsics at run time, portable arithmetic
// for constants computed at compile time.
constexpr std::uint64_t add_carry(std::uint64_t a, std::uint64_t b, unsigned char& carry) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long sum;
    carry = _addcarry_u64(carry, a, b, &sum);
    return sum;
  }
#endif
  u128 sum = u128(a) + b + carry;
  carry = static_cast<unsigned char>(sum >> 64);
  return std::uint64_t(sum);
}

constexpr std::uint64_t sub_borrow(std::uint64_t a, std::uint64_t b, unsigned char& borrow) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long difference;
    borrow = _subborrow_u64(borrow, a, b, &difference);
    return difference;
  }
#endif
  u128 difference = u128(a) - b - borrow;
  borrow = static_cast<unsigned char>((difference >> 64) & 1);
  return std::uint64_t(difference);
}

// A 192-bit column accumulator for product scanning.
struct Accumulator {
  std::uint64_t lo = 0, mid = 0, hi = 0;

  constexpr void add_product(std::uint64_t x, std::uint64_t y) {
    u128 product = u128(x) * y;
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) {
      unsigned long long l, m, h;
      unsigned char c = _addcarry_u64(0, lo, std::uint64_t(product), &l);
      c = _addcarry_u64(c, mid, std::uint64_t(product >> 64), &m);
      _addcarry_u64(c, hi, 0, &h);
      lo = l;
      mid = m;
      hi = h;
      return;
    }
#endif
    unsigned char carry = 0;
    lo = add_carry(lo, std::uint64_t(product), carry);
    mid = add_carry(mid, std::uint64_t(product >> 64), carry);
    hi += carry;
  }
  constexpr std::uint64_t shift_out() {
    std::uint64_t out = lo;
    lo = mid;
    mid = hi;
    hi = 0;
    return out;
  }
};

// r = t - p when t >= p, else t (t < 2p). Where t - p borrows, p is added back under a
// mask rather than chosen by a branch: on varying data such a branch is mispredicted about
// half the time.
[[gnu::always_inline]] constexpr inline void reduce_once(std::uint64_t r[6], const std::uint64_t t[6]) {
  std::uint64_t s[6];
  unsigned char borrow = 0;
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) s[j] = sub_borrow(t[j], kModulus[j], borrow);
  const std::uint64_t mask = 0 - std::uint64_t(borrow);
  unsigned char carry = 0;
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) r[j] = add_carry(s[j], kModulus[j] & mask, carry);
}

// Montgomery product a*b/R mod p: product scanning of a*b interleaved with the reduction
// (the spare top bits of p keep every column within 192 bits).
constexpr void mont_mul_portable(std::uint64_t r[6], const std::uint64_t a[6], const std::uint64_t b[6]) {
  std::uint64_t m[6] = {0, 0, 0, 0, 0, 0};
  std::uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  Accumulator acc;
#pragma GCC unroll 6
  for (int k = 0; k < 6; ++k) {
#pragma GCC unroll 6
    for (int i = 0; i <= k; ++i) acc.add_product(a[i], b[k - i]);
#pragma GCC unroll 6
    for (int i = 0; i < k; ++i) acc.add_product(m[i], kModulus[k - i]);
    m[k] = acc.lo * kMontInv;
    acc.add_product(m[k], kModulus[0]);
    acc.shift_out();
  }
#pragma GCC unroll 5
  for (int k = 6; k < 11; ++k) {
#pragma GCC unroll 6
    for (int i = k - 5; i < 6; ++i) acc.add_product(a[i], b[k - i]);
#pragma GCC unroll 6
    for (int i = k - 5; i < 6; ++i) acc.add_product(m[i], kModulus[k - i]);
    t[k - 6] = acc.shift_out();
  }
  t[5] = acc.lo;
  reduce_once(r, t);
}

#if defined(__x86_64__)
// Whether the CPU has MULX (BMI2) and ADCX/ADOX (ADX): CPUID leaf 7, EBX bits 8 and 19.
bool cpu_has_mulx_adx();
// Selects the Montgomery product at run time; only tests change it.
inline bool use_mulx_adx = cpu_has_mulx_adx();

// One row of the operand-scanning (CIOS) Montgomery product on seven accumulator
// registers t0..t6 (t6 the new top limb): t += a*b[i], then t += m*p with
// m = t0 * -p^-1 mod 2^64, leaving t0 zero. The low halves of the products run on the
// CF chain (ADCX), the high halves on the OF chain (ADOX). As p < 2^381, t stays below
// 2^447 and neither chain carries out of t6; the caller renames t1..t6, t0 for the next row.
// A pass adds rdx times the six limbs at `src` (an addressing suffix) into t0..t6.
#define TARVION_BLS_MULX_PASS(src, t0, t1, t2, t3, t4, t5, t6)                     \
  "mulxq 0" src ", %%rax, %%rbx\n\tadcxq %%rax, %%" #t0 "\n\tadoxq %%rbx, %%" #t1  \
  "\n\t"                                                                           \
  "mulxq 8" src ", %%rax, %%rbx\n\tadcxq %%rax, %%" #t1 "\n\tadoxq %%rbx, %%" #t2  \
  "\n\t"                                                                           \
  "mulxq 16" src ", %%rax, %%rbx\n\tadcxq %%rax, %%" #t2 "\n\tadoxq %%rbx, %%" #t3 \
  "\n\t"                                                                           \
  "mulxq 24" src ", %%rax, %%rbx\n\tadcxq %%rax, %%" #t3 "\n\tadoxq %%rbx, %%" #t4 \
  "\n\t"                                                                           \
  "mulxq 32" src ", %%rax, %%rbx\n\tadcxq %%rax, %%" #t4 "\n\tadoxq %%rbx, %%" #t5 \
  "\n\t"                                                                           \
  "mulxq 40" src ", %%rax, %%rbx\n\tadcxq %%rax, %%" #t5 "\n\tadoxq %%rbx, %%" #t6 \
  "\n\t"                                                                           \
  "adcq $0, %%" #t6 "\n\t"
#define TARVION_BLS_MULX_ROW(i, t0, t1, t2, t3, t4, t5, t6) \
  "movq " #i "*8(%[b]), %%rdx\n\t"                                                            \
  "xorl %%" #t6 "d, %%" #t6 "d\n\t"                                                           \
  TARVION_BLS_MULX_PASS("(%[a])", t0, t1, t2, t3, t4, t5, t6)                                 \
  "movabsq $0x89f3fffcfffcfffd, %%rdx\n\t"                                                    \
  "imulq %%" #t0 ", %%rdx\n\t"                                                                \
  "xorl %%eax, %%eax\n\t"                                                                     \
  TARVION_BLS_MULX_PASS("+%[p]", t0, t1, t2, t3, t4, t5, t6)

// The six rows of a product or reduction, t0..t6 renamed from row to row, after zeroing
// the accumulators.
#define TARVION_BLS_MULX_ZERO                                         \
  "xorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\t" \
  "xorl %%r11d, %%r11d\n\txorl %%r12d, %%r12d\n\txorl %%r13d, %%r13d\n\t"
#define TARVION_BLS_MULX_ROWS(ROW)        \
  ROW(0, r8, r9, r10, r11, r12, r13, r14) \
  ROW(1, r9, r10, r11, r12, r13, r14, r8) \
  ROW(2, r10, r11, r12, r13, r14, r8, r9) \
  ROW(3, r11, r12, r13, r14, r8, r9, r10) \
  ROW(4, r12, r13, r14, r8, r9, r10, r11) \
  ROW(5, r13, r14, r8, r9, r10, r11, r12)

// Stores t = r14, r8, r9, r10, r11, r12 (low to high, below 2p) reduced below p at %[r]:
// t - p is formed by a borrow chain in rax, rbx, rdx, r13 and the two scratch registers
// x4, x5, and t kept where the chain borrows.
#define TARVION_BLS_MULX_FINAL(x4, x5)                                     \
  "movq %%r14, %%rax\n\tsubq 0+%[p], %%rax\n\t"                            \
  "movq %%r8, %%rbx\n\tsbbq 8+%[p], %%rbx\n\t"                             \
  "movq %%r9, %%rdx\n\tsbbq 16+%[p], %%rdx\n\t"                            \
  "movq %%r10, %%r13\n\tsbbq 24+%[p], %%r13\n\t"                           \
  "movq %%r11, " x4 "\n\tsbbq 32+%[p], " x4                                \
  "\n\t"                                                                   \
  "movq %%r12, " x5 "\n\tsbbq 40+%[p], " x5                                \
  "\n\t"                                                                   \
  "cmovcq %%r14, %%rax\n\tcmovcq %%r8, %%rbx\n\tcmovcq %%r9, %%rdx\n\t"    \
  "cmovcq %%r10, %%r13\n\tcmovcq %%r11, " x4 "\n\tcmovcq %%r12, " x5       \
  "\n\t"                                                                   \
  "movq %%rax, 0(%[r])\n\tmovq %%rbx, 8(%[r])\n\tmovq %%rdx, 16(%[r])\n\t" \
  "movq %%r13, 24(%[r])\n\tmovq " x4 ", 32(%[r])\n\tmovq " x5 ", 40(%[r])\n\t"
// One reduction row (i unused): m = t0 * -p^-1 mod 2^64, t += m*p (t6 zeroed first).
#define TARVION_BLS_MULX_REDUCE_ROW(i, t0, t1, t2, t3, t4, t5, t6) \
  "xorl %%" #t6 "d, %%" #t6                                        \
  "d\n\t"                                                          \
  "movabsq $0x89f3fffcfffcfffd, %%rdx\n\t"                         \
  "imulq %%" #t0                                                   \
  ", %%rdx\n\t"                                                    \
  "xorl %%eax, %%eax\n\t" TARVION_BLS_MULX_PASS("+%[p]", t0, t1, t2, t3, t4, t5, t6)
// One row of the plain product: t += a*b[i] (t6 zeroed first), then t0 is limb i of it.
#define TARVION_BLS_MULX_PRODUCT_ROW(i, t0, t1, t2, t3, t4, t5, t6)                                                   \
  "movq " #i                                                                                                          \
  "*8(%[b]), %%rdx\n\t"                                                                                               \
  "xorl %%" #t6 "d, %%" #t6 "d\n\t" TARVION_BLS_MULX_PASS("(%[a])", t0, t1, t2, t3, t4, t5, t6) "movq %%" #t0 ", " #i \
                                                                                                "*8(%[r])\n\t"

// The Montgomery product with MULX/ADCX/ADOX; only for CPUs where cpu_has_mulx_adx(). The
// result (below 2p) is reduced in registers: t - p is formed with a borrow chain in the
// scratch registers (the operand pointers among them, no longer needed) and t kept where
// the chain borrows. `r` may alias `a` or `b`: it is written after the last read.
[[gnu::always_inline]] inline void mont_mul_mulx(std::uint64_t r[6], const std::uint64_t a[6],
                                                 const std::uint64_t b[6]) {
  const std::uint64_t* a_scratch = a;
  const std::uint64_t* b_scratch = b;
  __asm__(TARVION_BLS_MULX_ZERO TARVION_BLS_MULX_ROWS(TARVION_BLS_MULX_ROW) TARVION_BLS_MULX_FINAL("%[a]", "%[b]")
#if defined(TARVION_BLS_ASM_NAMED_MEMORY)
          // The exact memory read and written, so values around stay in registers.
          : "=m"(*reinterpret_cast<std::uint64_t(*)[6]>(r)), [a] "+&r"(a_scratch), [b] "+&r"(b_scratch)
          : [p] "m"(kModulus), [r] "r"(r), "m"(*reinterpret_cast<const std::uint64_t(*)[6]>(a)),
            "m"(*reinterpret_cast<const std::uint64_t(*)[6]>(b))
          : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc");
#else
          // Without registers to spare, one "memory" clobber stands for the operands' memory.
          : [a] "+&r"(a_scratch), [b] "+&r"(b_scratch)
          : [p] "m"(kModulus), [r] "r"(r)
          : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
#endif
}

// The Montgomery product without the final subtraction: for a, b below 2p the result is
// below 2p (4p < R), so chains of products, as in an exponentiation, reduce only at the end.
[[gnu::always_inline]] inline void mont_mul_mulx_lazy(std::uint64_t r[6], const std::uint64_t a[6],
                                                      const std::uint64_t b[6]) {
  __asm__(
      TARVION_BLS_MULX_ZERO TARVION_BLS_MULX_ROWS(TARVION_BLS_MULX_ROW)
      "movq %%r14, 0(%[r])\n\tmovq %%r8, 8(%[r])\n\tmovq %%r9, 16(%[r])\n\t"
      "movq %%r10, 24(%[r])\n\tmovq %%r11, 32(%[r])\n\tmovq %%r12, 40(%[r])\n\t"
#if defined(TARVION_BLS_ASM_NAMED_MEMORY)
      : "=m"(*reinterpret_cast<std::uint64_t(*)[6]>(r))
      : [a] "r"(a), [b] "r"(b), [p] "m"(kModulus), [r] "r"(r),
        "m"(*reinterpret_cast<const std::uint64_t(*)[6]>(a)), "m"(*reinterpret_cast<const std::uint64_t(*)[6]>(b))
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc");
#else
      :
      : [a] "r"(a), [b] "r"(b), [p] "m"(kModulus), [r] "r"(r)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
#endif
}

// The 768-bit product a*b into r[0..11] (MULX/ADX).
[[gnu::always_inline]] inline void mul_wide_mulx(std::uint64_t r[12], const std::uint64_t a[6],
                                                 const std::uint64_t b[6]) {
  __asm__(
      TARVION_BLS_MULX_ZERO TARVION_BLS_MULX_ROWS(TARVION_BLS_MULX_PRODUCT_ROW)
      "movq %%r14, 48(%[r])\n\tmovq %%r8, 56(%[r])\n\tmovq %%r9, 64(%[r])\n\t"
      "movq %%r10, 72(%[r])\n\tmovq %%r11, 80(%[r])\n\tmovq %%r12, 88(%[r])\n\t"
#if defined(TARVION_BLS_ASM_NAMED_MEMORY)
      : "=m"(*reinterpret_cast<std::uint64_t(*)[12]>(r))
      : [a] "r"(a), [b] "r"(b), [r] "r"(r),
        "m"(*reinterpret_cast<const std::uint64_t(*)[6]>(a)), "m"(*reinterpret_cast<const std::uint64_t(*)[6]>(b))
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc");
#else
      :
      : [a] "r"(a), [b] "r"(b), [r] "r"(r)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
#endif
}

// Montgomery reduction t/R mod p of t < p*R (MULX/ADX): the low half is cleared by six
// reduction rows, leaving at most p, and the high half (below p) is added to that.
[[gnu::always_inline]] inline void mont_reduce_mulx(std::uint64_t r[6], const std::uint64_t t[12]) {
  const std::uint64_t* t_scratch = t;
  std::uint64_t scratch;
  __asm__(
      "movq 0(%[t]), %%r8\n\tmovq 8(%[t]), %%r9\n\tmovq 16(%[t]), %%r10\n\t"
      "movq 24(%[t]), %%r11\n\tmovq 32(%[t]), %%r12\n\tmovq 40(%[t]), %%r13\n\t"
      TARVION_BLS_MULX_ROWS(TARVION_BLS_MULX_REDUCE_ROW)
      "addq 48(%[t]), %%r14\n\tadcq 56(%[t]), %%r8\n\tadcq 64(%[t]), %%r9\n\t"
      "adcq 72(%[t]), %%r10\n\tadcq 80(%[t]), %%r11\n\tadcq 88(%[t]), %%r12\n\t"
      TARVION_BLS_MULX_FINAL("%[t]", "%[s]")
#if defined(TARVION_BLS_ASM_NAMED_MEMORY)
      : "=m"(*reinterpret_cast<std::uint64_t(*)[6]>(r)), [t] "+&r"(t_scratch), [s] "=&r"(scratch)
      : [p] "m"(kModulus), [r] "r"(r), "m"(*reinterpret_cast<const std::uint64_t(*)[12]>(t))
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc");
#else
      : [t] "+&r"(t_scratch), [s] "=&r"(scratch)
      : [p] "m"(kModulus), [r] "r"(r)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
#endif
}
#undef TARVION_BLS_MULX_PRODUCT_ROW
#undef TARVION_BLS_MULX_REDUCE_ROW
#undef TARVION_BLS_MULX_FINAL
#undef TARVION_BLS_MULX_ROWS
#undef TARVION_BLS_MULX_ZERO
#undef TARVION_BLS_MULX_ROW
#undef TARVION_BLS_MULX_PASS
#endif

// Montgomery product a*b/R mod p.
[[gnu::always_inline]] constexpr inline void mont_mul(std::uint64_t r[6], const std::uint64_t a[6],
                                                      const std::uint64_t b[6]) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated() && use_mulx_adx) {
    mont_mul_mulx(r, a, b);
    return;
  }
#endif
  mont_mul_portable(r, a, b);
}

[[gnu::always_inline]] constexpr inline void add_mod(std::uint64_t r[6], const std::uint64_t a[6],
                                                     const std::uint64_t b[6]) {
  std::uint64_t t[6];
  unsigned char carry = 0;
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) t[j] = add_carry(a[j], b[j], carry);
  reduce_once(r, t);
}

[[gnu::always_inline]] constexpr inline void sub_mod(std::uint64_t r[6], const std::uint64_t a[6],
                                                     const std::uint64_t b[6]) {
  std::uint64_t t[6];
  unsigned char borrow = 0;
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) t[j] = sub_borrow(a[j], b[j], borrow);
  // p added back under a mask where a - b borrows (no branch, as in reduce_once).
  const std::uint64_t mask = 0 - std::uint64_t(borrow);
  unsigned char carry = 0;
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) r[j] = add_carry(t[j], kModulus[j] & mask, carry);
}

// a + b for a, b below p, without reduction (the sum fits six limbs).
inline void add_plain(std::uint64_t r[6], const std::uint64_t a[6], const std::uint64_t b[6]) {
  unsigned char carry = 0;
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) r[j] = add_carry(a[j], b[j], carry);
}

// r = a - b on 768 bits; the borrow out.
inline unsigned char sub_wide(std::uint64_t r[12], const std::uint64_t a[12], const std::uint64_t b[12]) {
  unsigned char borrow = 0;
#pragma GCC unroll 12
  for (int j = 0; j < 12; ++j) r[j] = sub_borrow(a[j], b[j], borrow);
  return borrow;
}

// r += p * 2^384 when `add` is set (no branch on it).
inline void add_modulus_high(std::uint64_t r[12], unsigned char add) {
  const std::uint64_t mask = 0 - std::uint64_t(add);
  unsigned char carry = 0;
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) r[6 + j] = add_carry(r[6 + j], kModulus[j] & mask, carry);
}

}  // namespace detail

/// An element of Fp in Montgomery form.
struct Fp {
  std::uint64_t v[6];

  static constexpr Fp zero() { return Fp{{0, 0, 0, 0, 0, 0}}; }
  static constexpr Fp one() {
    Fp r{};
#pragma GCC unroll 6
    for (int j = 0; j < 6; ++j) r.v[j] = detail::kMontOne[j];
    return r;
  }
  /// From an integer below p given as little-endian limbs (not Montgomery form).
  static constexpr Fp from_limbs(const std::uint64_t limbs[6]) {
    Fp r{};
    detail::mont_mul(r.v, limbs, detail::kMontR2);
    return r;
  }
  static constexpr Fp from_u64(std::uint64_t x) {
    const std::uint64_t limbs[6] = {x, 0, 0, 0, 0, 0};
    return from_limbs(limbs);
  }
  /// From big-endian hex (optional 0x) of a value below p; for built-in constants.
  static constexpr Fp from_hex(std::string_view hex) {
    if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
    std::uint64_t limbs[6] = {0, 0, 0, 0, 0, 0};
    std::size_t bit = 0;
    for (std::size_t k = hex.size(); k-- > 0; bit += 4) {
      auto d = std::uint64_t(text::hex_digit_value(hex[k]));
      limbs[bit / 64] |= d << (bit % 64);
    }
    return from_limbs(limbs);
  }
  /// From 48 big-endian bytes; nullopt when the value is not below p.
  static std::optional<Fp> from_bytes(std::span<const std::uint8_t, 48> bytes);
  /// Reduces 64 big-endian bytes modulo p (hash-to-field).
  static Fp from_wide_bytes(std::span<const std::uint8_t, 64> bytes);
  /// 48 big-endian bytes of the canonical value.
  void to_bytes(std::span<std::uint8_t, 48> out) const;
  /// The canonical value as little-endian limbs.
  std::array<std::uint64_t, 6> to_limbs() const;

  bool is_zero() const { return (v[0] | v[1] | v[2] | v[3] | v[4] | v[5]) == 0; }
  /// True when the canonical value exceeds (p - 1) / 2.
  bool is_lexicographically_largest() const;
  /// Parity of the canonical value (sgn0 of RFC 9380).
  bool is_odd() const { return (to_limbs()[0] & 1) != 0; }

  Fp square() const {
    Fp r;
    detail::mont_mul(r.v, v, v);
    return r;
  }
  Fp dbl() const {
    Fp r;
    detail::add_mod(r.v, v, v);
    return r;
  }
  /// This value divided by two.
  Fp half() const;
  /// Inverse; zero maps to zero.
  Fp inverse() const;
  /// Square root when one exists.
  std::optional<Fp> sqrt() const;
  /// this^((p-3)/4): the inverse square root when this is a non-zero square.
  Fp pow_p_minus_3_over_4() const;

  friend bool operator==(const Fp& a, const Fp& b) {
    return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3]) | (a.v[4] ^ b.v[4]) |
            (a.v[5] ^ b.v[5])) == 0;
  }
  friend constexpr Fp operator*(const Fp& a, const Fp& b) {
    Fp r{};
    detail::mont_mul(r.v, a.v, b.v);
    return r;
  }
  friend constexpr Fp operator+(const Fp& a, const Fp& b) {
    Fp r{};
    detail::add_mod(r.v, a.v, b.v);
    return r;
  }
  friend constexpr Fp operator-(const Fp& a, const Fp& b) {
    Fp r{};
    detail::sub_mod(r.v, a.v, b.v);
    return r;
  }
  friend constexpr Fp operator-(const Fp& a) { return zero() - a; }
  Fp& operator*=(const Fp& b) { return *this = *this * b; }
  Fp& operator+=(const Fp& b) { return *this = *this + b; }
  Fp& operator-=(const Fp& b) { return *this = *this - b; }
};

/// An element c0 + c1*i of Fp2.
struct Fp2 {
  Fp c0, c1;

  static constexpr Fp2 zero() { return {Fp::zero(), Fp::zero()}; }
  static constexpr Fp2 one() { return {Fp::one(), Fp::zero()}; }
  static constexpr Fp2 from_hex(std::string_view re, std::string_view im) {
    return {Fp::from_hex(re), Fp::from_hex(im)};
  }

  bool is_zero() const { return c0.is_zero() && c1.is_zero(); }
  /// The Fp2 order of the point serialisation: c1 decides, c0 when c1 is zero.
  bool is_lexicographically_largest() const;
  /// sgn0 of RFC 9380 section 4.1.
  bool sgn0() const;

  Fp2 square() const {
    Fp a = c0 + c1, b = c0 - c1, m = c0 * c1;
    return {a * b, m.dbl()};
  }
  Fp2 dbl() const { return {c0.dbl(), c1.dbl()}; }
  Fp2 conjugate() const { return {c0, -c1}; }
  /// Multiplication by the non-residue 1 + i.
  Fp2 mul_by_nonresidue() const { return {c0 - c1, c0 + c1}; }
  Fp2 mul_by_fp(const Fp& k) const { return {c0 * k, c1 * k}; }
  Fp2 half() const { return {c0.half(), c1.half()}; }
  Fp2 inverse() const;
  std::optional<Fp2> sqrt() const;
  /// The norm c0^2 + c1^2, in Fp (a square there exactly when this is one in Fp2).
  Fp norm() const { return c0.square() + c1.square(); }
  /// The square root given a square root (either) of the norm; nullopt when there is none.
  /// Needs c1 != 0.
  std::optional<Fp2> sqrt_from_norm_root(const Fp& norm_root) const;

  friend bool operator==(const Fp2& a, const Fp2& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
  friend Fp2 operator*(const Fp2& a, const Fp2& b) {
#if defined(__x86_64__)
    if (detail::use_mulx_adx) return mul_lazy(a, b);
#endif
    Fp t0 = a.c0 * b.c0, t1 = a.c1 * b.c1;
    Fp t2 = (a.c0 + a.c1) * (b.c0 + b.c1);
    return {t0 - t1, t2 - t0 - t1};
  }
  friend Fp2 operator+(const Fp2& a, const Fp2& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
  friend Fp2 operator-(const Fp2& a, const Fp2& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
  friend Fp2 operator-(const Fp2& a) { return {-a.c0, -a.c1}; }
  Fp2& operator*=(const Fp2& b) { return *this = *this * b; }
  Fp2& operator+=(const Fp2& b) { return *this = *this + b; }
  Fp2& operator-=(const Fp2& b) { return *this = *this - b; }

#if defined(__x86_64__)
  /// The product with two Montgomery reductions instead of three (MULX/ADX only).
  static Fp2 mul_lazy(const Fp2& a, const Fp2& b);
#endif
};

#if defined(__x86_64__)
/// An Fp2 value before its Montgomery reduction (MULX/ADX only): each coefficient a
/// 768-bit integer T in [0, W), W = p * 2^384, standing for T / R mod p. Sums and
/// differences stay in that range by subtracting or adding W, a multiple of p, so several
/// products can be combined and reduced once.
struct Fp2Wide {
  std::uint64_t c0[12], c1[12];

  /// Karatsuba: c0 = a0*b0 - a1*b1, c1 = (a0 + a1)(b0 + b1) - a0*b0 - a1*b1 (below 2p^2).
  [[gnu::noinline]] static Fp2Wide product(const Fp2& a, const Fp2& b) {
    std::uint64_t sum_a[6], sum_b[6], t1[12];
    Fp2Wide r;
    detail::add_plain(sum_a, a.c0.v, a.c1.v);
    detail::add_plain(sum_b, b.c0.v, b.c1.v);
    detail::mul_wide_mulx(r.c0, a.c0.v, b.c0.v);
    detail::mul_wide_mulx(t1, a.c1.v, b.c1.v);
    detail::mul_wide_mulx(r.c1, sum_a, sum_b);
    detail::sub_wide(r.c1, r.c1, r.c0);
    detail::sub_wide(r.c1, r.c1, t1);
    detail::add_modulus_high(r.c0, detail::sub_wide(r.c0, r.c0, t1));
    return r;
  }
  /// c0 = (a0 + a1)(a0 - a1), c1 = 2*a0*a1 (both below 2p^2).
  [[gnu::noinline]] static Fp2Wide square(const Fp2& a) {
    std::uint64_t sum[6];
    Fp difference = a.c0 - a.c1;
    Fp2Wide r;
    detail::add_plain(sum, a.c0.v, a.c1.v);
    detail::mul_wide_mulx(r.c0, sum, difference.v);
    detail::mul_wide_mulx(r.c1, a.c0.v, a.c1.v);
    unsigned char carry = 0;
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) r.c1[j] = detail::add_carry(r.c1[j], r.c1[j], carry);
    return r;
  }
  [[gnu::noinline]] Fp2 reduce() const {
    Fp2 r;
    detail::mont_reduce_mulx(r.c0.v, c0);
    detail::mont_reduce_mulx(r.c1.v, c1);
    return r;
  }
  /// Multiplication by the non-residue 1 + i.
  Fp2Wide mul_by_nonresidue() const {
    Fp2Wide r;
    add(r.c1, c0, c1);
    sub(r.c0, c0, c1);
    return r;
  }

  friend Fp2Wide operator+(const Fp2Wide& a, const Fp2Wide& b) {
    Fp2Wide r;
    add(r.c0, a.c0, b.c0);
    add(r.c1, a.c1, b.c1);
    return r;
  }
  friend Fp2Wide operator-(const Fp2Wide& a, const Fp2Wide& b) {
    Fp2Wide r;
    sub(r.c0, a.c0, b.c0);
    sub(r.c1, a.c1, b.c1);
    return r;
  }

 private:
  // r = a + b mod W: the sum (below 2W) less W, W added back where that borrows.
  static void add(std::uint64_t r[12], const std::uint64_t a[12], const std::uint64_t b[12]) {
    unsigned char carry = 0;
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) r[j] = detail::add_carry(a[j], b[j], carry);
    std::uint64_t high[6];
    unsigned char borrow = 0;
#pragma GCC unroll 6
    for (int j = 0; j < 6; ++j) high[j] = detail::sub_borrow(r[6 + j], detail::kModulus[j], borrow);
    // W added back under a mask where that borrows (no branch).
    const std::uint64_t mask = 0 - std::uint64_t(borrow);
    carry = 0;
#pragma GCC unroll 6
    for (int j = 0; j < 6; ++j) r[6 + j] = detail::add_carry(high[j], detail::kModulus[j] & mask, carry);
  }
  // r = a - b mod W.
  static void sub(std::uint64_t r[12], const std::uint64_t a[12], const std::uint64_t b[12]) {
    detail::add_modulus_high(r, detail::sub_wide(r, a, b));
  }
};

[[gnu::noinline]] inline Fp2 Fp2::mul_lazy(const Fp2& a, const Fp2& b) { return Fp2Wide::product(a, b).reduce(); }
#endif

/// An element c0 + c1*v + c2*v^2 of Fp6.
struct Fp6 {
  Fp2 c0, c1, c2;

  static constexpr Fp6 zero() { return {Fp2::zero(), Fp2::zero(), Fp2::zero()}; }
  static constexpr Fp6 one() { return {Fp2::one(), Fp2::zero(), Fp2::zero()}; }

  bool is_zero() const { return c0.is_zero() && c1.is_zero() && c2.is_zero(); }
  Fp6 square() const;
  Fp6 inverse() const;
  /// Multiplication by v.
  Fp6 mul_by_nonresidue() const { return {c2.mul_by_nonresidue(), c0, c1}; }
  /// Product with b0 + b1*v.
  Fp6 mul_by_01(const Fp2& b0, const Fp2& b1) const;
  /// Product with b1*v.
  Fp6 mul_by_1(const Fp2& b1) const;
  Fp6 frobenius() const;

  friend bool operator==(const Fp6& a, const Fp6& b) { return a.c0 == b.c0 && a.c1 == b.c1 && a.c2 == b.c2; }
  friend Fp6 operator*(const Fp6& a, const Fp6& b);
  friend Fp6 operator+(const Fp6& a, const Fp6& b) { return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
  friend Fp6 operator-(const Fp6& a, const Fp6& b) { return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
  friend Fp6 operator-(const Fp6& a) { return {-a.c0, -a.c1, -a.c2}; }
};

/// An element c0 + c1*w of Fp12.
struct Fp12 {
  Fp6 c0, c1;

  static constexpr Fp12 one() { return {Fp6::one(), Fp6::zero()}; }

  bool is_one() const { return c0 == Fp6::one() && c1.is_zero(); }
  Fp12 square() const;
  Fp12 inverse() const;
  /// The p^6-power Frobenius, which inverts elements of the cyclotomic subgroup.
  Fp12 conjugate() const { return {c0, -c1}; }
  Fp12 frobenius() const;
  /// Product with the sparse element b0 + b1*v + b4*v*w (a Miller loop line).
  Fp12 mul_by_014(const Fp2& b0, const Fp2& b1, const Fp2& b4) const;
  /// Squaring valid in the cyclotomic subgroup (Granger-Scott).
  Fp12 cyclotomic_square() const;

  friend bool operator==(const Fp12& a, const Fp12& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
  friend Fp12 operator*(const Fp12& a, const Fp12& b);
};

}  // namespace tarvion::crypto::bls
