// libFuzzer target for the decoders of outside data: ABI return data and revert data,
// binary and text CIDs, contenthash records and RLP. Properties: nothing crashes, and
// whatever decodes re-encodes to something that decodes to the same value.
//
// Build with -DTARVION_FUZZ=ON (clang); without libFuzzer, fuzz/replay_main.cpp runs
// saved inputs through the same entry point.
#include "eth/abi.hpp"
#include "eth/rlp.hpp"
#include "names/ens.hpp"
#include "platform/cid.hpp"

#include <cstdlib>

namespace {

namespace eabi = tarvion::eth::abi;

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_abi(tarvion::eth::ByteView data) {
  static const char* kShapes[] = {"(bytes)",
                                  "(address)",
                                  "(bool)",
                                  "(string[],(string,string)[])",
                                  "(uint16,string,(string,string)[])",
                                  "(uint256[][],bytes32)"};
  for (const char* shape : kShapes) {
    const auto types = eabi::parse_type(shape)->components;
    auto values = eabi::decode_params(types, data, eabi::Trailing::allow);
    if (!values) continue;
    auto again = eabi::encode_params(types, *values);
    check(again.has_value());
    auto round = eabi::decode_params(types, *again);
    check(round.has_value() && *round == *values);
  }
  if (auto lookup = eabi::decode_offchain_lookup(data)) {
    check(*eabi::decode_offchain_lookup(eabi::encode_offchain_lookup(*lookup)) == *lookup);
  }
}

void fuzz_cid(tarvion::eth::ByteView data) {
  std::size_t consumed = 0;
  if (auto cid = tarvion::cid::read_binary(data, consumed)) {
    check(consumed <= data.size());
    check(*tarvion::cid::from_bytes(cid->to_bytes()) == *cid);
    check(*tarvion::cid::parse(cid->to_string()) == *cid);
  }
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto cid = tarvion::cid::parse(text)) check(*tarvion::cid::parse(cid->to_string()) == *cid);
  (void)tarvion::names::inspect_contenthash(data);
}

void fuzz_rlp(tarvion::eth::ByteView data) {
  auto item = tarvion::eth::rlp::decode(data);
  if (item) check(item->raw.size() == data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvion::eth::ByteView input(data, size);
  fuzz_abi(input);
  fuzz_cid(input);
  fuzz_rlp(input);
  return 0;
}
