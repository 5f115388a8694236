/*
 * Checks execution-layer data from a JSON reply against roots the caller has already verified. For
 * accounts, the reply is first parsed into an AccountProof. The account's leaf is then looked up
 * by walking a Merkle-Patricia trie from the state root, and the storage root found in that leaf
 * anchors the walk for each reported slot. For blocks, the header fields are re-encoded as RLP and
 * hashed, and the result is compared with the block hash of a verified payload header. Nothing is
 * kept between calls, and failures travel back as error results through TRY.
 */
#include "light_client/execution_proof.hpp"

#include "crypto/keccak.hpp"
#include "eth/rlp.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tarvion::light_client {

// Keccak of the RLP empty string, the single byte 0x80, which is how a trie with no entries is
// hashed. It is a namespace-scope object, so initializers in other translation units should not
// count on it being set yet.
const eth::Hash32 kEmptyTrieRoot = crypto::keccak256(eth::ByteView(eth::rlp::encode_string({})));
// Keccak of zero bytes of input: the code hash of an account that has no code.
const eth::Hash32 kEmptyCodeHash = crypto::keccak256(std::string_view());

namespace {

using eth::Bytes;
using eth::ByteView;
using eth::Hash32;

// Splits each byte high half first, because the trie branches on nibbles in that order. The byte
// 0xA7 gives 10, 7, and a 32-byte key gives 64 nibbles.
std::vector<std::uint8_t> nibbles_of(ByteView key) {
  std::vector<std::uint8_t> out;
  out.reserve(key.size() * 2);
  for (std::uint8_t b : key) {
    out.push_back(static_cast<std::uint8_t>(b >> 4));
    out.push_back(static_cast<std::uint8_t>(b & 0x0F));
  }
  return out;
}

// A node's compact (hex-prefix) path: whether it is a leaf, and its nibbles.
Result<std::pair<bool, std::vector<std::uint8_t>>> decode_compact_path(ByteView encoded) {
  // The flag nibble read next sits in the first byte, so an empty path has to be turned away
  // before it.
  if (encoded.empty()) return fail("trie node path is empty");
  const std::uint8_t flag = encoded[0] >> 4;
  if (flag > 3) return fail(fmt::format("trie node path has the unknown flag {}", flag));
  // Bit 1 of the flag marks a leaf and bit 0 an odd nibble count. The bytes 3A BC have flag 3, so
  // they are a leaf with path A, B, C; the bytes 00 12 have flag 0, an extension with path 1, 2.
  const bool leaf = flag >= 2;
  const bool odd = (flag & 1) != 0;
  if (!odd && (encoded[0] & 0x0F) != 0) return fail("trie node path has a non-zero padding nibble");
  std::vector<std::uint8_t> path;
  // With an odd count the low half of the first byte is already the first path nibble. With an
  // even count it is padding, checked above to be zero, and is dropped.
  if (odd) path.push_back(encoded[0] & 0x0F);
  const auto rest = nibbles_of(encoded.subspan(1));
  path.insert(path.end(), rest.begin(), rest.end());
  return std::pair{leaf, std::move(path)};
}

// A value must be a JSON string; a bare JSON number is reported as missing, just like an absent
// field.
Result<std::uint64_t> quantity_u64(const nlohmann::json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return fail(fmt::format("missing quantity field \"{}\"", name));
  return with_context(eth::parse_quantity_u64(it->get<std::string>()), fmt::format("invalid field \"{}\"", name));
}

Result<eth::U256> quantity(const nlohmann::json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return fail(fmt::format("missing quantity field \"{}\"", name));
  return with_context(eth::parse_quantity(it->get<std::string>()), fmt::format("invalid field \"{}\"", name));
}

Result<Bytes> data(const nlohmann::json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return fail(fmt::format("missing data field \"{}\"", name));
  return with_context(eth::decode_hex(it->get<std::string>()), fmt::format("invalid field \"{}\"", name));
}

// Demands exactly N bytes and never pads or truncates, so a short hash is an error and not a value
// with zeros at its end.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed(const nlohmann::json& obj, const char* name) {
  TRY(Bytes bytes, data(obj, name));
  if (bytes.size() != N) return fail(fmt::format("field \"{}\" must hold {} bytes, not {}", name, N, bytes.size()));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Keeps the nodes in the order of the reply, which the trie walk relies on: it expects each parent
// before its child. An empty array is accepted here and judged by the walk.
Result<std::vector<Bytes>> node_list(const nlohmann::json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || !it->is_array()) return fail(fmt::format("missing proof list \"{}\"", name));
  std::vector<Bytes> out;
  out.reserve(it->size());
  for (const auto& node : *it) {
    if (!node.is_string()) return fail(fmt::format("proof list \"{}\" holds a non-string node", name));
    TRY(Bytes bytes,
        with_context(eth::decode_hex(node.get<std::string>()), fmt::format("invalid node in \"{}\"", name)));
    out.push_back(std::move(bytes));
  }
  return out;
}

std::string hex(ByteView bytes) { return eth::to_hex_data(bytes); }

}  // namespace

// Looks up `key` in the trie under `root`. A value means the key is proven present, nullopt means
// it is proven absent, and a failure means the proof itself is bad, so callers must keep the last
// two apart. `key` is the final trie path; callers hash addresses and slots beforehand.
Result<std::optional<Bytes>> verify_trie_proof(const Hash32& root, ByteView key, std::span<const Bytes> proof) {
  // An empty trie may be proven by no nodes at all or by its one node, the RLP empty string. The
  // walk below would reject both, the first for ending early and the second for not being a list.
  if (root == kEmptyTrieRoot && (proof.empty() || (proof.size() == 1 && crypto::keccak256(proof[0]) == root))) {
    return std::optional<Bytes>();
  }
  const auto nibbles = nibbles_of(key);
  // `pos` counts the key nibbles used so far, and `next` the proof entries used so far. Inline
  // nodes advance only `pos`, since they have no entry of their own.
  std::size_t pos = 0;
  std::size_t next = 0;
  // The node to look at: named by its hash (the next proof entry), or held inline.
  Hash32 expected_hash = root;
  Bytes inline_node;
  bool is_inline = false;

  // Every conclusive end of the walk goes through here, so a proof with unused entries fails
  // whether the key was found or not. An empty value counts as absent, which is how a branch
  // without a value of its own shows it.
  const auto finish = [&](std::optional<Bytes> value) -> Result<std::optional<Bytes>> {
    if (next != proof.size()) return fail(fmt::format("proof has {} nodes past the key", proof.size() - next));
    if (value && value->empty()) value.reset();
    return value;
  };

  // Each pass either uses up a proof entry or moves into an inline node lying inside its parent,
  // so the loop ends even if an extension has an empty path.
  while (true) {
    ByteView raw;
    if (is_inline) {
      raw = inline_node;
    } else {
      if (next >= proof.size()) return fail("proof ends before it reaches the key");
      raw = proof[next];
      // This check links the whole proof to `root`: the first entry must hash to the root, and
      // each later one to the hash its parent holds. Nothing in an entry may be read before it
      // passes.
      if (crypto::keccak256(raw) != expected_hash) {
        if (next == 0) return fail("proof does not start at the verified root");
        return fail(fmt::format("proof node {} does not match the hash its parent holds", next));
      }
      ++next;
    }
    // The item views point into `raw`; keep its storage alive while they are used.
    const Bytes node_bytes(raw.begin(), raw.end());
    TRY(auto node, with_context(eth::rlp::decode(node_bytes), "malformed trie node"));
    if (!node.list) return fail("malformed trie node: not a list");

    const eth::rlp::Item* child = nullptr;
    // A branch has 16 child slots, one per nibble value, plus its own value in slot 16. The slot
    // is picked by the next nibble, which is below 16 and therefore in range.
    if (node.items.size() == 17) {
      if (pos == nibbles.size()) {
        if (node.items[16].list) return fail("malformed trie node: branch value is a list");
        return finish(Bytes(node.items[16].payload.begin(), node.items[16].payload.end()));
      }
      child = &node.items[nibbles[pos++]];
      // An empty slot in a node already tied to the root proves that no key continues this way.
      if (!child->list && child->payload.empty()) return finish(std::nullopt);
    } else if (node.items.size() == 2) {
      if (node.items[0].list) return fail("malformed trie node: path is a list");
      TRY(auto path, decode_compact_path(node.items[0].payload));
      const auto& [leaf, segment] = path;
      // Cannot wrap around: a branch takes a nibble only while some remain, and an extension only
      // after its segment was found to fit, so `pos` never passes the end.
      const std::size_t left = nibbles.size() - pos;
      // The length test must come first, as it stops std::equal from reading beyond the key's
      // nibbles.
      const bool prefix = segment.size() <= left && std::equal(segment.begin(), segment.end(),
                                                               nibbles.begin() + static_cast<std::ptrdiff_t>(pos));
      if (leaf) {
        // A leaf has to use up the whole rest of the key. If 3 nibbles are left and the leaf holds
        // 2, or holds 3 different ones, another key lives here and ours is absent.
        if (!prefix || segment.size() != left) return finish(std::nullopt);
        if (node.items[1].list) return fail("malformed trie node: leaf value is a list");
        return finish(Bytes(node.items[1].payload.begin(), node.items[1].payload.end()));
      }
      // An extension is the only way onward at this point, so a key that leaves its path is not in
      // the trie.
      if (!prefix) return finish(std::nullopt);
      pos += segment.size();
      child = &node.items[1];
    } else {
      return fail(fmt::format("malformed trie node: {} items", node.items.size()));
    }

    // A child that is a list is the node itself, embedded because its encoding is short; otherwise
    // it must be a 32-byte hash naming the next proof entry. Both cases copy the bytes out, since
    // `node` and `node_bytes` end with this pass.
    if (child->list) {
      inline_node.assign(child->raw.begin(), child->raw.end());
      is_inline = true;
    } else if (child->payload.size() == 32) {
      std::copy(child->payload.begin(), child->payload.end(), expected_hash.begin());
      is_inline = false;
    } else {
      return fail(fmt::format("malformed trie node: child reference of {} bytes", child->payload.size()));
    }
  }
}

// Checks only shape and sizes; the values remain claims until verify_account_proof compares them
// with a state root. A reply without "storageProof" is accepted and gives an empty storage list.
Result<AccountProof> parse_account_proof(const nlohmann::json& result) {
  if (!result.is_object()) return fail("eth_getProof result is not an object");
  AccountProof p;
  TRY(p.address, fixed<20>(result, "address"));
  TRY(p.balance, quantity(result, "balance"));
  TRY(p.nonce, quantity_u64(result, "nonce"));
  TRY(p.code_hash, fixed<32>(result, "codeHash"));
  TRY(p.storage_hash, fixed<32>(result, "storageHash"));
  TRY(p.account_proof, node_list(result, "accountProof"));
  const auto storage = result.find("storageProof");
  if (storage != result.end()) {
    if (!storage->is_array()) return fail("\"storageProof\" is not a list");
    for (const auto& entry : *storage) {
      if (!entry.is_object()) return fail("\"storageProof\" holds a non-object entry");
      StorageProof s;
      TRY(eth::U256 key, quantity(entry, "key"));
      // Widens the slot number to a 32-byte word, as the storage trie path is the hash of the full
      // word. Slot 1 becomes 31 zero bytes followed by 01.
      s.key = eth::to_word(key);
      TRY(s.value, quantity(entry, "value"));
      TRY(s.proof, node_list(entry, "proof"));
      p.storage.push_back(std::move(s));
    }
  }
  return p;
}

// Succeeds only if every reported account field and slot value agrees with the trie under
// `state_root`, which the caller must have verified. The address and slot keys are the proof's
// own; matching them to a request is up to the caller.
Status verify_account_proof(const AccountProof& proof, const Hash32& state_root) {
  const Hash32 path = crypto::keccak256(ByteView(proof.address));
  TRY(auto leaf, with_context(verify_trie_proof(state_root, path, proof.account_proof),
                              fmt::format("account proof of {} is invalid", eth::to_hex_address(proof.address))));
  if (!leaf) {
    // An absent account may be reported with the hashes of empty code and an empty trie or with
    // all-zero hashes, and both are accepted. Any balance, nonce or other hash contradicts the
    // proven absence.
    const bool empty = proof.balance == 0 && proof.nonce == 0 &&
                       (proof.code_hash == kEmptyCodeHash || eth::is_zero(proof.code_hash)) &&
                       (proof.storage_hash == kEmptyTrieRoot || eth::is_zero(proof.storage_hash));
    if (!empty) {
      return fail(fmt::format("account {} is absent from the verified state but reported with data",
                              eth::to_hex_address(proof.address)));
    }
    // Without an account there is no storage root to walk from, so the slot proofs are not looked
    // at; the values just have to be zero.
    for (const auto& s : proof.storage) {
      if (s.value != 0)
        return fail(fmt::format("storage slot {} of an absent account is reported non-zero", hex(s.key)));
    }
    return {};
  }
  TRY(auto account, with_context(eth::rlp::decode(*leaf), "malformed account in the state trie"));
  // The state trie stores an account as the list nonce, balance, storage root, code hash, and the
  // indices below follow that order.
  if (!account.list || account.items.size() != 4) return fail("malformed account in the state trie");
  TRY(std::uint64_t nonce, eth::rlp::decode_u64(account.items[0]));
  TRY(eth::U256 balance, eth::rlp::decode_uint(account.items[1]));
  const auto hash_item = [](const eth::rlp::Item& item) -> Result<Hash32> {
    if (item.list || item.payload.size() != 32) return fail("malformed account in the state trie");
    Hash32 h{};
    std::copy(item.payload.begin(), item.payload.end(), h.begin());
    return h;
  };
  TRY(Hash32 storage_root, hash_item(account.items[2]));
  TRY(Hash32 code_hash, hash_item(account.items[3]));
  const std::string who = eth::to_hex_address(proof.address);
  if (nonce != proof.nonce) return fail(fmt::format("nonce of {} does not match the verified state", who));
  if (balance != proof.balance) return fail(fmt::format("balance of {} does not match the verified state", who));
  if (storage_root != proof.storage_hash)
    return fail(fmt::format("storage root of {} does not match the verified state", who));
  if (code_hash != proof.code_hash) return fail(fmt::format("code hash of {} does not match the verified state", who));

  for (const auto& s : proof.storage) {
    const Hash32 slot_path = crypto::keccak256(ByteView(s.key));
    // Starts from the storage root decoded from the proven leaf, so a slot is tied to `state_root`
    // through the account.
    TRY(auto stored, with_context(verify_trie_proof(storage_root, slot_path, s.proof),
                                  fmt::format("storage proof of slot {} of {} is invalid", hex(s.key), who)));
    // Stays zero when the slot is proven absent, since zero slots are not stored; such a slot must
    // then be reported as zero.
    eth::U256 value = 0;
    if (stored) {
      // The leaf's value is itself RLP, so it needs a second decode. A slot holding 5 is stored as
      // 05, and one holding 128 as 81 80.
      TRY(auto item, with_context(eth::rlp::decode(*stored), "malformed storage value"));
      TRY(value, with_context(eth::rlp::decode_uint(item), "malformed storage value"));
    }
    if (value != s.value) {
      return fail(fmt::format("storage slot {} of {} does not match the verified state", hex(s.key), who));
    }
  }
  return {};
}

// Rebuilds the execution header as an RLP list and hashes it. The block's own "hash" field is not
// consulted, so callers can compare the result with it or with a verified hash.
Result<Hash32> block_hash_from_fields(const nlohmann::json& block) {
  if (!block.is_object()) return fail("block is not an object");
  std::vector<Bytes> fields;
  // Byte fields keep their leading zeros, while add_uint drops them and encodes zero as an empty
  // string. Using the wrong one changes the hash: the header's "nonce" is a byte string, so it
  // goes through here.
  const auto add_data = [&](const char* name) -> Status {
    TRY(Bytes b, data(block, name));
    fields.push_back(eth::rlp::encode_string(b));
    return {};
  };
  const auto add_uint = [&](const char* name) -> Status {
    TRY(eth::U256 v, quantity(block, name));
    fields.push_back(eth::rlp::encode_uint(v));
    return {};
  };
  // The order of these calls is the header's field order and part of what is hashed, so it must
  // not change.
  TRY_VOID(add_data("parentHash"));
  TRY_VOID(add_data("sha3Uncles"));
  TRY_VOID(add_data("miner"));
  TRY_VOID(add_data("stateRoot"));
  TRY_VOID(add_data("transactionsRoot"));
  TRY_VOID(add_data("receiptsRoot"));
  TRY_VOID(add_data("logsBloom"));
  TRY_VOID(add_uint("difficulty"));
  TRY_VOID(add_uint("number"));
  TRY_VOID(add_uint("gasLimit"));
  TRY_VOID(add_uint("gasUsed"));
  TRY_VOID(add_uint("timestamp"));
  TRY_VOID(add_data("extraData"));
  TRY_VOID(add_data("mixHash"));
  TRY_VOID(add_data("nonce"));
  // Fields added by later forks, in header order: each is present only with the ones
  // before it.
  struct Later {
    const char* name;
    bool is_uint;
  };
  constexpr Later kLater[] = {{"baseFeePerGas", true}, {"withdrawalsRoot", false},       {"blobGasUsed", true},
                              {"excessBlobGas", true}, {"parentBeaconBlockRoot", false}, {"requestsHash", false}};
  // Set at the first missing or null field; any later field that is present then fails. A block
  // with "baseFeePerGas" and "blobGasUsed" but no "withdrawalsRoot" is rejected, because the list
  // has no way to mark a gap.
  bool ended = false;
  for (const auto& later : kLater) {
    const auto it = block.find(later.name);
    const bool present = it != block.end() && !it->is_null();
    if (!present) {
      ended = true;
      continue;
    }
    if (ended) return fail(fmt::format("block field \"{}\" is present without the fields before it", later.name));
    TRY_VOID(later.is_uint ? add_uint(later.name) : add_data(later.name));
  }
  return crypto::keccak256(ByteView(eth::rlp::encode_list(fields)));
}

// Fills a payload header from block JSON, with a block hash computed from the fields.
// `transactions_root` and `withdrawals_root` keep their zero defaults: the payload header holds
// SSZ roots there, which differ from the trie roots in the JSON.
Result<ExecutionPayloadHeader> execution_header_from_block(const nlohmann::json& block) {
  if (!block.is_object()) return fail("block is not an object");
  ExecutionPayloadHeader h;
  TRY(h.parent_hash, fixed<32>(block, "parentHash"));
  TRY(h.fee_recipient, fixed<20>(block, "miner"));
  TRY(h.state_root, fixed<32>(block, "stateRoot"));
  TRY(h.receipts_root, fixed<32>(block, "receiptsRoot"));
  TRY(h.logs_bloom, fixed<256>(block, "logsBloom"));
  TRY(h.prev_randao, fixed<32>(block, "mixHash"));
  TRY(h.block_number, quantity_u64(block, "number"));
  TRY(h.gas_limit, quantity_u64(block, "gasLimit"));
  TRY(h.gas_used, quantity_u64(block, "gasUsed"));
  TRY(h.timestamp, quantity_u64(block, "timestamp"));
  TRY(h.extra_data, data(block, "extraData"));
  if (h.extra_data.size() > kMaxExtraDataBytes) return fail("block extra data is longer than 32 bytes");
  // Required here although the hash treats it as optional, so blocks from before the base fee was
  // introduced are refused.
  TRY(eth::U256 base_fee, quantity(block, "baseFeePerGas"));
  const Hash32 be = eth::to_word(base_fee);
  // The word is big-endian and the SSZ field little-endian. A base fee of 256 has its 1 in byte 30
  // of the word and ends up in byte 1 of the field.
  std::reverse_copy(be.begin(), be.end(), h.base_fee_per_gas.begin());
  if (block.contains("blobGasUsed")) {
    TRY(h.blob_gas_used, quantity_u64(block, "blobGasUsed"));
    TRY(h.excess_blob_gas, quantity_u64(block, "excessBlobGas"));
  }
  TRY(h.block_hash, block_hash_from_fields(block));
  return h;
}

// Ties the header fields of a block to an already verified payload header. Only header fields are
// compared; a transaction list in the JSON is not checked against "transactionsRoot" here.
Status verify_block(const nlohmann::json& block, const ExecutionPayloadHeader& verified) {
  TRY(Hash32 computed, block_hash_from_fields(block));
  if (computed != verified.block_hash) {
    return fail(fmt::format("header fields of block {} do not hash to the verified block hash {}",
                            verified.block_number, hex(verified.block_hash)));
  }
  // The "hash" field is not among the hashed fields, so a wrong name would go unnoticed without
  // its own comparison.
  TRY(Hash32 named, fixed<32>(block, "hash"));
  if (named != verified.block_hash) {
    return fail(fmt::format("block {} is named {} instead of its verified hash {}", verified.block_number, hex(named),
                            hex(verified.block_hash)));
  }
  // The hash covers these; checked for a clear message on a mismatch of the header's own.
  TRY(std::uint64_t number, quantity_u64(block, "number"));
  TRY(Hash32 state_root, fixed<32>(block, "stateRoot"));
  if (number != verified.block_number || state_root != verified.state_root) {
    return fail(fmt::format("block {} does not match the verified execution payload header", verified.block_number));
  }
  return {};
}

}  // namespace tarvion::light_client
