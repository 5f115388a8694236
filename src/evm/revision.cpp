/*
 * Maps mainnet timestamps and fork names to revisions, gives each revision its blob parameters,
 * and computes the blob base fee in exact integer arithmetic.
 */
#include "evm/revision.hpp"

namespace tarvion::evm {

namespace {
// Mainnet activation times.
constexpr std::uint64_t kCancunTime = 1710338135;
constexpr std::uint64_t kPragueTime = 1746612311;
constexpr std::uint64_t kOsakaTime = 1764798551;
}  // namespace

BlobSchedule blob_schedule(Revision revision) {
  switch (revision) {
    case Revision::cancun: return {6, 3338477, std::nullopt};
    case Revision::prague: return {9, 5007716, std::nullopt};
    case Revision::osaka: return {9, 5007716, 6};
  }
  return {};
}

std::optional<Revision> mainnet_revision(std::uint64_t timestamp) {
  // Tested newest first, since a later time also passes the older thresholds; times before Cancun
  // give no revision.
  if (timestamp >= kOsakaTime) return Revision::osaka;
  if (timestamp >= kPragueTime) return Revision::prague;
  if (timestamp >= kCancunTime) return Revision::cancun;
  return std::nullopt;
}

std::optional<Revision> revision_from_name(std::string_view name) {
  // The match is exact, including case.
  if (name == "Cancun") return Revision::cancun;
  if (name == "Prague") return Revision::prague;
  if (name == "Osaka") return Revision::osaka;
  return std::nullopt;
}

eth::U256 blob_base_fee(std::uint64_t excess_blob_gas, std::uint64_t update_fraction) {
  // fake_exponential(1, excess, fraction): a Taylor series of e^(excess/fraction).
  using boost::multiprecision::cpp_int;
  const cpp_int denominator = update_fraction;
  const cpp_int numerator = excess_blob_gas;
  cpp_int output = 0;
  cpp_int accum = denominator;  // factor 1 times the denominator
  // accum holds the current term times the denominator, and the loop ends when truncation brings
  // it to zero. With excess 2 and fraction 1 the terms are 1, 2, 2, 1, giving 6 although e^2 is
  // about 7.39, so the rounding at each step is part of the result.
  for (unsigned i = 1; accum > 0; ++i) {
    output += accum;
    accum = accum * numerator / (denominator * i);
  }
  const cpp_int fee = output / denominator;
  if (fee > cpp_int(std::numeric_limits<eth::U256>::max())) return std::numeric_limits<eth::U256>::max();
  return eth::U256(fee);
}

}  // namespace tarvion::evm
