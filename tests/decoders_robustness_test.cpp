// Mutated encodings through the decoders' fuzz entry point: it aborts when a property
// breaks (a decoded value that does not re-encode to itself), and the sanitizer builds
// catch any out-of-bounds read.
#include "fuzz/decoders_fuzz.cpp"

#include "eth/abi.hpp"
#include "eth/rlp.hpp"
#include "platform/cid.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

// One valid encoding for each format the decoders read, so that mutations start from input that
// gets past the first checks. Each optional is dereferenced at once because these inputs are
// constants that must encode or parse.
std::vector<std::vector<std::uint8_t>> seeds() {
  namespace eabi = tarvion::eth::abi;
  using eabi::Value;
  std::vector<std::vector<std::uint8_t>> out;
  auto types = eabi::parse_type("(uint16,string,(string,string)[])")->components;
  out.push_back(*eabi::encode_params(
      types,
      std::vector<Value>{200, "body", Value(Value::List{Value(Value::List{"k", "v"}), Value(Value::List{"a", ""})})}));
  types = eabi::parse_type("(string[],(string,string)[])")->components;
  out.push_back(*eabi::encode_params(types, std::vector<Value>{Value(Value::List{"x", "yy"}), Value(Value::List{})}));
  eabi::OffchainLookup lookup;
  lookup.urls = {"https://a/{data}", "https://b/"};
  lookup.call_data = {1, 2, 3};
  out.push_back(eabi::encode_offchain_lookup(lookup));
  out.push_back(tarvion::cid::parse("bafkqaddumfzhm2lpnyww433emu")->to_bytes());
  auto v0 = tarvion::cid::parse("QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn")->to_bytes();
  out.push_back(v0);
  std::vector<std::uint8_t> record = {0xe3, 0x01};
  record.insert(record.end(), v0.begin(), v0.end());
  out.push_back(record);
  // This seed is the text itself as bytes, not the decoded identifier, so mutations reach the text
  // parser.
  const std::string text = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354";
  out.emplace_back(text.begin(), text.end());
  namespace rlp = tarvion::eth::rlp;
  out.push_back(rlp::encode_list(
      std::vector<tarvion::eth::Bytes>{rlp::encode_uint(1024), rlp::encode_string(v0), rlp::encode_list({})}));
  return out;
}

}  // namespace

// The generator has a fixed seed, so a failing round comes back on the next run. Each seed goes
// through unchanged first, then 1500 times as a fresh copy with one to four edits; edits do not
// pile up across rounds.
TEST(DecodersRobustness, MutatedEncodingsNeverBreakTheDecoders) {
  std::mt19937_64 rng(20240607);
  for (const auto& seed : seeds()) {
    ASSERT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
    for (int round = 0; round < 1500; ++round) {
      std::vector<std::uint8_t> input = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // A cut at position 0 empties the input, and the loop must stop there because the next line
      // takes a remainder by its size.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 5) {
          case 0: input[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 2: input.resize(at); break;
          case 3:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
            break;
          default:  // a word that claims a huge length or offset
            // Overwrites up to eight bytes, fewer when the position is near the end.
            for (std::size_t k = at; k < std::min(input.size(), at + 8); ++k) input[k] = 0xff;
        }
      }
      ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
    }
  }
}
