/*
 * Decodes light client replies of the beacon API from JSON into typed structures, refusing a
 * missing, mistyped or wrongly sized field with an error that gives its path. Text passes through
 * a bounded parse, then a decoder opens the envelope, whose fork decides the expected fields and
 * branch lengths, and small readers fill the result. Pointers and views used on the way refer into
 * the JSON tree, which must live until decoding ends; the results own their data. Only form is
 * checked here: no signature or Merkle branch is verified.
 */
#include "light_client/beacon_json.hpp"

#include "platform/json_record.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

namespace tarvion::light_client::beacon_json {

namespace {

using nlohmann::json;

// Each reader names the field by its path in the reply ("data.header.beacon.slot").
std::string join(std::string_view path, std::string_view key) { return fmt::format("{}.{}", path, key); }

// The pointer refers into `object` and is valid as long as that tree is. A member that is present
// but null is found here and fails later, at the type check of the reader that uses it.
Result<const json*> member(const json& object, std::string_view path, std::string_view key) {
  if (!object.is_object()) return fail(fmt::format("{} is not a JSON object", path));
  const auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("{} is missing", join(path, key)));
  return &*it;
}

Result<std::string_view> string_field(const json& object, std::string_view path, std::string_view key) {
  TRY(const json* v, member(object, path, key));
  if (!v->is_string()) return fail(fmt::format("{} is not a string", join(path, key)));
  return std::string_view(v->get_ref<const std::string&>());
}

// The number must be a JSON string, as the beacon API writes its integers; a bare JSON number is
// refused by string_field. The extra tests on the text turn away an empty string and a leading
// plus such as "+5".
Result<std::uint64_t> u64_field(const json& object, std::string_view path, std::string_view key) {
  TRY(const std::string_view s, string_field(object, path, key));
  const auto v = text::parse_u64(s);
  if (!v || s.empty() || s.front() == '+') {
    return fail(fmt::format("{} is not a decimal 64-bit unsigned integer: {:?}", join(path, key), std::string(s)));
  }
  return *v;
}

// Converts decimal text to 32 bytes, least significant first, by multiplying the value so far by
// ten and adding the next digit. For "258" the first byte holds 25 before the last digit; 25 * 10
// + 8 = 258 leaves 2 there and carries 1, giving bytes 2, 1, 0 and so on.
Result<Bytes32> u256_field(const json& object, std::string_view path, std::string_view key) {
  TRY(const std::string_view s, string_field(object, path, key));
  Bytes32 le{};
  // The largest 256-bit value has 78 decimal digits, so longer text is refused before the loop,
  // even when it is padded with leading zeros.
  bool ok = !s.empty() && s.size() <= 78;
  for (char c : s) {
    if (!ok) break;
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    unsigned carry = static_cast<unsigned>(c - '0');
    for (auto& byte : le) {
      const unsigned v = byte * 10u + carry;
      byte = static_cast<std::uint8_t>(v & 0xFF);
      carry = v >> 8;
    }
    // A carry left after the highest byte means the value no longer fits in 256 bits. This catches
    // 78-digit numbers that are too large.
    ok = carry == 0;
  }
  if (!ok) return fail(fmt::format("{} is not a decimal 256-bit unsigned integer", join(path, key)));
  return le;
}

// 0x-prefixed hex of at most `max_bytes` bytes (exactly that many when `exact`).
Result<std::vector<std::uint8_t>> hex_bytes(std::string_view s, std::string_view where, std::size_t max_bytes,
                                            bool exact) {
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
    return fail(fmt::format("{} is not 0x-prefixed hex", where));
  }
  s.remove_prefix(2);
  // The length is settled before anything is decoded, so oversized text costs no allocation. With
  // `exact` and 32 bytes, 64 digits are required; without it, a bare "0x" is accepted as zero
  // bytes.
  if (s.size() % 2 != 0 || s.size() / 2 > max_bytes || (exact && s.size() / 2 != max_bytes)) {
    return fail(
        fmt::format("{} has {} hex digits, expected {}{}", where, s.size(), exact ? "" : "at most ", 2 * max_bytes));
  }
  auto bytes = text::decode_hex(s);
  if (!bytes) return fail(fmt::format("{} is not valid hex", where));
  return std::move(*bytes);
}

// The exact length demanded from hex_bytes is what makes the copy into the N-byte array fit.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed_hex(const json& value, std::string_view where) {
  if (!value.is_string()) return fail(fmt::format("{} is not a string", where));
  TRY(const auto bytes, hex_bytes(value.get_ref<const std::string&>(), where, N, true));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed_hex_field(const json& object, std::string_view path, std::string_view key) {
  TRY(const json* v, member(object, path, key));
  return fixed_hex<N>(*v, join(path, key));
}

// A JSON array of exactly `count` 32-byte hex nodes (any count when `count` is nullopt).
Result<std::vector<Bytes32>> nodes_field(const json& object, std::string_view path, std::string_view key,
                                         std::size_t count) {
  TRY(const json* v, member(object, path, key));
  const std::string where = join(path, key);
  if (!v->is_array()) return fail(fmt::format("{} is not an array", where));
  // The length must equal `count`, so callers may copy the result into an array of that size.
  // Checking it first also bounds the reservation and the loop.
  if (v->size() != count) return fail(fmt::format("{} has {} nodes, expected {}", where, v->size(), count));
  std::vector<Bytes32> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TRY(auto node, fixed_hex<32>((*v)[i], fmt::format("{}[{}]", where, i)));
    out.push_back(node);
  }
  return out;
}

// Stops at the first unreadable field and returns its error, so a partly filled header does not
// reach the caller.
Result<BeaconBlockHeader> parse_beacon(const json& o, std::string_view path) {
  BeaconBlockHeader h;
  TRY(h.slot, u64_field(o, path, "slot"));
  TRY(h.proposer_index, u64_field(o, path, "proposer_index"));
  TRY(h.parent_root, fixed_hex_field<32>(o, path, "parent_root"));
  TRY(h.state_root, fixed_hex_field<32>(o, path, "state_root"));
  TRY(h.body_root, fixed_hex_field<32>(o, path, "body_root"));
  return h;
}

Result<ExecutionPayloadHeader> parse_execution(const json& o, std::string_view path, Fork fork) {
  ExecutionPayloadHeader h;
  TRY(h.parent_hash, fixed_hex_field<32>(o, path, "parent_hash"));
  TRY(h.fee_recipient, fixed_hex_field<20>(o, path, "fee_recipient"));
  TRY(h.state_root, fixed_hex_field<32>(o, path, "state_root"));
  TRY(h.receipts_root, fixed_hex_field<32>(o, path, "receipts_root"));
  TRY(h.logs_bloom, fixed_hex_field<256>(o, path, "logs_bloom"));
  TRY(h.prev_randao, fixed_hex_field<32>(o, path, "prev_randao"));
  TRY(h.block_number, u64_field(o, path, "block_number"));
  TRY(h.gas_limit, u64_field(o, path, "gas_limit"));
  TRY(h.gas_used, u64_field(o, path, "gas_used"));
  TRY(h.timestamp, u64_field(o, path, "timestamp"));
  TRY(const std::string_view extra, string_field(o, path, "extra_data"));
  // The one hex field here with variable length: the limit is an upper bound, and empty data is
  // valid.
  TRY(h.extra_data, hex_bytes(extra, join(path, "extra_data"), kMaxExtraDataBytes, false));
  TRY(h.base_fee_per_gas, u256_field(o, path, "base_fee_per_gas"));
  TRY(h.block_hash, fixed_hex_field<32>(o, path, "block_hash"));
  TRY(h.transactions_root, fixed_hex_field<32>(o, path, "transactions_root"));
  TRY(h.withdrawals_root, fixed_hex_field<32>(o, path, "withdrawals_root"));
  // Depends on the Fork enumerators being declared in chronological order. For earlier forks the
  // two blob fields are not read, even if the reply has them.
  if (fork >= Fork::Deneb) {
    TRY(h.blob_gas_used, u64_field(o, path, "blob_gas_used"));
    TRY(h.excess_blob_gas, u64_field(o, path, "excess_blob_gas"));
  }
  return h;
}

// `here` is the path of the object itself and is used only in error texts, so the same reader
// serves a header inside an envelope and one standing alone.
Result<LightClientHeader> parse_header_object(const json& o_ref, const std::string& here, Fork fork) {
  const json* o = &o_ref;
  LightClientHeader h;
  TRY(const json* beacon, member(*o, here, "beacon"));
  TRY(h.beacon, parse_beacon(*beacon, join(here, "beacon")));
  TRY(const json* execution, member(*o, here, "execution"));
  TRY(h.execution, parse_execution(*execution, join(here, "execution"), fork));
  TRY(const auto branch, nodes_field(*o, here, "execution_branch", kExecutionBranchDepth));
  // nodes_field has already ensured the exact node count, so this copy fills the branch and cannot
  // run past it.
  std::copy(branch.begin(), branch.end(), h.execution_branch.begin());
  return h;
}

Result<LightClientHeader> parse_header_at(const json& parent, std::string_view path, std::string_view key, Fork fork) {
  TRY(const json* o, member(parent, path, key));
  return parse_header_object(*o, join(path, key), fork);
}

// The number of keys must equal `size`, and this is checked before space is reserved or a key is
// decoded.
Result<SyncCommittee> parse_sync_committee(const json& parent, std::string_view path, std::string_view key,
                                           std::size_t size) {
  TRY(const json* o, member(parent, path, key));
  const std::string here = join(path, key);
  TRY(const json* keys, member(*o, here, "pubkeys"));
  if (!keys->is_array()) return fail(fmt::format("{}.pubkeys is not an array", here));
  if (keys->size() != size) {
    return fail(fmt::format("{}.pubkeys has {} keys, expected {}", here, keys->size(), size));
  }
  SyncCommittee c;
  c.pubkeys.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    TRY(auto k, fixed_hex<48>((*keys)[i], fmt::format("{}.pubkeys[{}]", here, i)));
    c.pubkeys.push_back(k);
  }
  TRY(c.aggregate_pubkey, fixed_hex_field<48>(*o, here, "aggregate_pubkey"));
  return c;
}

Result<SyncAggregate> parse_sync_aggregate(const json& parent, std::string_view path, std::size_t size) {
  TRY(const json* o, member(parent, path, "sync_aggregate"));
  const std::string here = join(path, "sync_aggregate");
  SyncAggregate a;
  TRY(const std::string_view bits, string_field(*o, here, "sync_committee_bits"));
  // One bit per committee member: a size of 512 requires 64 bytes, or 128 hex digits. The division
  // is exact because the decoders have run check_size.
  TRY(a.sync_committee_bits, hex_bytes(bits, join(here, "sync_committee_bits"), size / 8, true));
  TRY(a.sync_committee_signature, fixed_hex_field<96>(*o, here, "sync_committee_signature"));
  return a;
}

// Guards the division by 8 in parse_sync_aggregate. A size of 12 would give 1 byte, leaving four
// members without a bit.
Status check_size(std::size_t size) {
  if (size == 0 || size % 8 != 0) return fail(fmt::format("unsupported sync committee size {}", size));
  return {};
}

// The fork named by an envelope's "version", and its "data".
Result<std::pair<Fork, const json*>> open_envelope(const json& reply, std::string_view path) {
  // The fork is settled before the data is touched, since it decides which fields exist and how
  // long the branches are. The returned pointer refers into `reply`.
  TRY(const std::string_view version, string_field(reply, path, "version"));
  const auto fork = fork_from_name(version);
  if (!fork) return fail(fmt::format("{}.version names an unknown fork {:?}", path, std::string(version)));
  TRY_VOID(check_light_client_fork(*fork));
  TRY(const json* data, member(reply, path, "data"));
  return std::pair{*fork, data};
}

// Reads a reply into a tree of at most kMaxReplyValues values: past that, the parser
// goes on through the text (for its syntax) but keeps nothing more.
Result<json> parse_body(std::string_view body) {
  // Nesting depth is checked on the raw text, before the parser builds anything from it.
  TRY_VOID(json_record::check_depth(body));
  std::size_t values = 0;
  // Counts each object, array and scalar once, at its start; keys and closing brackets are not
  // counted. {"a":[1,2]} makes 4: the object, the array and two numbers. Returning false makes the
  // parser discard the item.
  const json::parser_callback_t bounded = [&values](int, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::key || event == json::parse_event_t::object_end ||
        event == json::parse_event_t::array_end) {
      return values <= kMaxReplyValues;
    }
    return ++values <= kMaxReplyValues;
  };
  json reply;
  try {
    reply = json::parse(body, bounded);
  } catch (const json::exception&) {
    return fail("reply is not valid JSON");
  }
  // Past the limit the tree is incomplete, so it must not reach a decoder; fields would seem to be
  // missing.
  if (values > kMaxReplyValues) return fail(fmt::format("reply holds more than {} JSON values", kMaxReplyValues));
  return reply;
}

// The size check comes first because the later readers rely on it. `data` points into `reply`,
// which therefore has to outlive this call.
Result<LightClientBootstrap> decode_bootstrap_value(const json& reply, std::size_t size) {
  TRY_VOID(check_size(size));
  TRY(const auto envelope, open_envelope(reply, "reply"));
  const auto& [fork, data] = envelope;
  LightClientBootstrap b;
  b.fork = fork;
  TRY(b.header, parse_header_at(*data, "data", "header", fork));
  TRY(b.current_sync_committee, parse_sync_committee(*data, "data", "current_sync_committee", size));
  TRY(b.current_sync_committee_branch,
      nodes_field(*data, "data", "current_sync_committee_branch", sync_committee_branch_depth(fork)));
  return b;
}

// Expects `size` to have passed check_size already; decode_updates_value does that once for the
// whole list. The path shows the position, as in "reply[2].data.signature_slot".
Result<LightClientUpdate> decode_update_value(const json& envelope_json, std::string_view path, std::size_t size) {
  TRY(const auto envelope, open_envelope(envelope_json, path));
  const auto& [fork, data] = envelope;
  const std::string here = join(path, "data");
  LightClientUpdate u;
  u.fork = fork;
  TRY(u.attested_header, parse_header_at(*data, here, "attested_header", fork));
  TRY(u.next_sync_committee, parse_sync_committee(*data, here, "next_sync_committee", size));
  TRY(u.next_sync_committee_branch,
      nodes_field(*data, here, "next_sync_committee_branch", sync_committee_branch_depth(fork)));
  TRY(u.finalized_header, parse_header_at(*data, here, "finalized_header", fork));
  TRY(u.finality_branch, nodes_field(*data, here, "finality_branch", finality_branch_depth(fork)));
  TRY(u.sync_aggregate, parse_sync_aggregate(*data, here, size));
  TRY(u.signature_slot, u64_field(*data, here, "signature_slot"));
  return u;
}

Result<std::vector<LightClientUpdate>> decode_updates_value(const json& reply, std::size_t size) {
  TRY_VOID(check_size(size));
  if (!reply.is_array()) return fail("reply is not a JSON array of updates");
  // Checked before the reservation, so the reply cannot dictate how much memory is set aside. An
  // empty array is valid and gives an empty result.
  if (reply.size() > kMaxUpdatesPerReply) {
    return fail(fmt::format("reply holds {} updates, more than the {} a request may ask for", reply.size(),
                            kMaxUpdatesPerReply));
  }
  std::vector<LightClientUpdate> updates;
  updates.reserve(reply.size());
  for (std::size_t i = 0; i < reply.size(); ++i) {
    // One bad update fails the whole reply; updates decoded before it are dropped.
    TRY(auto u, decode_update_value(reply[i], fmt::format("reply[{}]", i), size));
    updates.push_back(std::move(u));
  }
  return updates;
}

// Reads the same parts as a full update except the next sync committee and its branch.
Result<LightClientFinalityUpdate> decode_finality_value(const json& reply, std::size_t size) {
  TRY_VOID(check_size(size));
  TRY(const auto envelope, open_envelope(reply, "reply"));
  const auto& [fork, data] = envelope;
  LightClientFinalityUpdate u;
  u.fork = fork;
  TRY(u.attested_header, parse_header_at(*data, "data", "attested_header", fork));
  TRY(u.finalized_header, parse_header_at(*data, "data", "finalized_header", fork));
  TRY(u.finality_branch, nodes_field(*data, "data", "finality_branch", finality_branch_depth(fork)));
  TRY(u.sync_aggregate, parse_sync_aggregate(*data, "data", size));
  TRY(u.signature_slot, u64_field(*data, "data", "signature_slot"));
  return u;
}

// The shortest form: only the attested header, the aggregate and the signature slot are read. Both
// optimistic entry points below end here.
Result<LightClientOptimisticUpdate> decode_optimistic_value(const json& reply, std::size_t size) {
  TRY_VOID(check_size(size));
  TRY(const auto envelope, open_envelope(reply, "reply"));
  const auto& [fork, data] = envelope;
  LightClientOptimisticUpdate u;
  u.fork = fork;
  TRY(u.attested_header, parse_header_at(*data, "data", "attested_header", fork));
  TRY(u.sync_aggregate, parse_sync_aggregate(*data, "data", size));
  TRY(u.signature_slot, u64_field(*data, "data", "signature_slot"));
  return u;
}

template <class T, class F>
Result<T> from_body(std::string_view body, F&& decode, std::string_view what) {
  // The inner lambda gives TRY a place to return to, so parse and decode errors alike receive the
  // context added below. The tree dies when the lambda returns, so `decode` must return data that
  // owns its content.
  auto run = [&]() -> Result<T> {
    TRY(const json reply, parse_body(body));
    return decode(reply);
  };
  return with_context(run(), fmt::format("Failed to decode light client {}", what));
}

}  // namespace

Result<LightClientBootstrap> parse_bootstrap(std::string_view body, std::size_t size) {
  return from_body<LightClientBootstrap>(
      body, [&](const json& r) { return decode_bootstrap_value(r, size); }, "bootstrap");
}

Result<std::vector<LightClientUpdate>> parse_updates(std::string_view body, std::size_t size) {
  return from_body<std::vector<LightClientUpdate>>(
      body, [&](const json& r) { return decode_updates_value(r, size); }, "updates");
}

Result<LightClientFinalityUpdate> parse_finality_update(std::string_view body, std::size_t size) {
  return from_body<LightClientFinalityUpdate>(
      body, [&](const json& r) { return decode_finality_value(r, size); }, "finality update");
}

// For a tree that is already parsed. The depth and value limits of parse_body are not applied on
// this path, so bounding the input is up to whoever parsed it.
Result<LightClientOptimisticUpdate> optimistic_update_from_json(const json& reply, std::size_t size) {
  return with_context(decode_optimistic_value(reply, size), "Failed to decode light client optimistic update");
}
Result<LightClientOptimisticUpdate> parse_optimistic_update(std::string_view body, std::size_t size) {
  return from_body<LightClientOptimisticUpdate>(
      body, [&](const json& r) { return decode_optimistic_value(r, size); }, "optimistic update");
}

// A bare header has no envelope to name its fork, so the caller supplies it and it gets the same
// support check as a named one. Error paths start at "header", with no further context added.
Result<LightClientHeader> parse_header(const json& header, Fork fork) {
  TRY_VOID(check_light_client_fork(fork));
  return parse_header_object(header, "header", fork);
}

}  // namespace tarvion::light_client::beacon_json
