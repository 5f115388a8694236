// libFuzzer target for what the chain's endpoints send back: JSON-RPC replies, account
// proofs and block fields from the execution endpoint, beacon API JSON, SSZ containers
// and snappy blocks from the consensus endpoint. The first byte picks the reader.
// Property: nothing crashes; an accepted snappy block stays within its size bound; the
// eth_call reply reader agrees with the whole reply read.
#include "eth/json_rpc.hpp"
#include "light_client/beacon_json.hpp"
#include "light_client/containers.hpp"
#include "light_client/execution_proof.hpp"
#include "light_client/snappy_block.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

namespace lc = tarvion::light_client;
constexpr std::size_t kCommittee = 32;  // the minimal preset keeps inputs small

nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

// The eth_call reply reader must agree with the whole reply read, result or error text.
void data_reply_agrees(std::string_view text) {
  const auto fast = tarvion::eth::decode_data_reply(200, text, 1);
  const auto whole = tarvion::eth::decode_rpc_response(200, text, 1);
  const auto slow = whole ? tarvion::eth::decode_data_result(*whole) : tl::unexpected(whole.error());
  if (fast.has_value() != slow.has_value()) std::abort();
  if (fast ? *fast != *slow : fast.error().alternate() != slow.error().alternate()) std::abort();
}

void execution_json(std::string_view text) {
  data_reply_agrees(text);
  (void)tarvion::eth::decode_rpc_response(500, text, 1);
  const auto json = parse_json(text);
  if (json.is_discarded()) return;
  (void)tarvion::eth::decode_data_result(json);
  (void)lc::parse_account_proof(json);
  (void)lc::block_hash_from_fields(json);
  if (auto header = lc::execution_header_from_block(json)) (void)lc::verify_block(json, *header);
}

void beacon_json(std::string_view text) {
  namespace bj = lc::beacon_json;
  (void)bj::parse_bootstrap(text, kCommittee);
  (void)bj::parse_updates(text, kCommittee);
  (void)bj::parse_finality_update(text, kCommittee);
  (void)bj::parse_optimistic_update(text, kCommittee);
}

void ssz(std::span<const std::uint8_t> bytes, lc::Fork fork) {
  (void)lc::decode_beacon_block_header(bytes);
  (void)lc::decode_light_client_header(bytes, fork);
  (void)lc::decode_bootstrap(bytes, fork, kCommittee);
  (void)lc::decode_update(bytes, fork, kCommittee);
  (void)lc::decode_finality_update(bytes, fork, kCommittee);
  (void)lc::decode_optimistic_update(bytes, fork, kCommittee);
}

void proof(std::span<const std::uint8_t> bytes) {
  // root (32) | key length (1) | key | proof nodes, each length (2) then bytes
  if (bytes.size() < 33) return;
  tarvion::eth::Hash32 root{};
  std::copy_n(bytes.begin(), 32, root.begin());
  std::size_t at = 33;
  const std::size_t key_size = std::min<std::size_t>(bytes[32], bytes.size() - at);
  const tarvion::eth::ByteView key(bytes.data() + at, key_size);
  at += key_size;
  std::vector<tarvion::eth::Bytes> nodes;
  while (at + 2 <= bytes.size()) {
    const std::size_t n = std::min(std::size_t{bytes[at]} << 8 | bytes[at + 1], bytes.size() - at - 2);
    nodes.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
    at += 2 + n;
  }
  (void)lc::verify_trie_proof(root, key, nodes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 5) {
    case 0: execution_json(text); break;
    case 1: beacon_json(text); break;
    case 2: ssz(rest, static_cast<lc::Fork>(data[0] / 5 % 7)); break;
    case 3: {
      constexpr std::size_t kBound = 1 << 20;
      if (auto out = lc::snappy_block_decompress(rest, kBound); out && out->size() > kBound) std::abort();
      break;
    }
    default: proof(rest); break;
  }
  return 0;
}
