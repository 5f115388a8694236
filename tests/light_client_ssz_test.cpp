/*
 * Tests an Ethereum light client's data layer from the bottom up: SSZ hashing and Merkle proofs,
 * fork digests and slot arithmetic, then container decoding from snappy-compressed files and from
 * JSON. The fixture helpers locate and read stored cases, the decoders turn them into containers,
 * and the results are checked against known roots, digests and slots. Decoders return a result
 * holding either a value or an error, so a test asserts success before it dereferences one.
 * Refusal tests start from input that decodes, damage one thing, and match a fragment of the
 * error, which shows that the intended check fired. The last argument of the decoders is the sync
 * committee size: 32 for the spec cases, 512 for mainnet.
 */
#include "light_client/beacon_json.hpp"
#include "light_client/containers.hpp"
#include "light_client/network.hpp"
#include "light_client/snappy_block.hpp"
#include "light_client/ssz.hpp"
#include "support/light_client_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace lc = tarvion::light_client;
namespace fx = tarvion::light_client::fixtures;
using lc::Bytes32;

namespace {

// Repeats one byte across the whole chunk, so different arguments give different leaves and a
// swapped or misplaced node changes the root.
Bytes32 leaf(std::uint8_t b) {
  Bytes32 x{};
  x.fill(b);
  return x;
}

}  // namespace

TEST(Ssz, MerkleizesWithZeroPaddingAndLimits) {
  // sha256 of 64 zero bytes.
  EXPECT_EQ(fx::hex_of(lc::ssz::zero_hash(1)), "0xf5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b");
  const Bytes32 a = leaf(1), b = leaf(2), c = leaf(3);
  const Bytes32 ab = lc::ssz::hash_pair(a, b);
  // Three leaves make an incomplete tree, so the missing fourth leaf is taken as a zero chunk.
  const Bytes32 c0 = lc::ssz::hash_pair(c, Bytes32{});
  const Bytes32 chunks[] = {a, b, c};
  // A single chunk is its own root; no hashing takes place.
  EXPECT_EQ(lc::ssz::merkleize(std::span(chunks, 1)), a);
  EXPECT_EQ(lc::ssz::merkleize(chunks), lc::ssz::hash_pair(ab, c0));
  // A limit deepens the tree with zero subtrees.
  EXPECT_EQ(lc::ssz::merkleize(std::span(chunks, 2), 8),
            lc::ssz::hash_pair(lc::ssz::hash_pair(ab, lc::ssz::zero_hash(1)), lc::ssz::zero_hash(2)));
  // With no chunks the limit still sets the depth: 4 leaves means 2 levels, so the root is that of
  // an all-zero tree.
  EXPECT_EQ(lc::ssz::merkleize({}, 4), lc::ssz::zero_hash(2));
  // ByteList[32] "0x12": one padded chunk mixed with its length.
  const std::uint8_t one[] = {0x12};
  Bytes32 padded{};
  padded[0] = 0x12;
  // The data root alone cannot tell 0x12 from 0x12 followed by zeros, since both pad to the same
  // chunk. Hashing the length in separates them.
  EXPECT_EQ(lc::ssz::mix_in_length(lc::ssz::merkleize_bytes(one, 1), 1),
            lc::ssz::hash_pair(padded, lc::ssz::chunk_u64(1)));
}

TEST(Ssz, ChecksMerkleBranchesByGeneralizedIndex) {
  // Four leaves: gindices 4..7; prove leaf 2 (gindex 6).
  const Bytes32 l[] = {leaf(10), leaf(11), leaf(12), leaf(13)};
  const Bytes32 n0 = lc::ssz::hash_pair(l[0], l[1]);
  const Bytes32 n1 = lc::ssz::hash_pair(l[2], l[3]);
  const Bytes32 root = lc::ssz::hash_pair(n0, n1);
  // Branch nodes run from the leaf upwards: first the sibling l[3], then n0, the sibling of the
  // parent.
  const Bytes32 branch[] = {l[3], n0};
  EXPECT_EQ(lc::ssz::floorlog2(6), 2u);
  EXPECT_EQ(lc::ssz::get_subtree_index(6), 2u);
  // The subtree index is what remains after removing the top bit: 169 - 128 = 41, just as 6 - 4 =
  // 2 above.
  EXPECT_EQ(lc::ssz::get_subtree_index(169), 41u);
  EXPECT_TRUE(lc::ssz::is_valid_merkle_branch(l[2], branch, 2, 2, root));
  EXPECT_TRUE(lc::ssz::is_valid_normalized_merkle_branch(l[2], branch, 6, root));
  // The arguments after the branch are depth and index. Each bit of the index says on which side
  // the sibling is hashed, so index 3 puts l[3] on the left at the first level and the root no
  // longer matches.
  EXPECT_FALSE(lc::ssz::is_valid_merkle_branch(l[2], branch, 2, 3, root));
  EXPECT_FALSE(lc::ssz::is_valid_merkle_branch(l[3], branch, 2, 2, root));
  // One node cannot cover a depth of 2; a short branch has to be refused, not read past its end.
  EXPECT_FALSE(lc::ssz::is_valid_merkle_branch(l[2], std::span(branch, 1), 2, 2, root));

  // A longer (normalized) branch is valid only with zero leading padding.
  const Bytes32 padded[] = {Bytes32{}, l[3], n0};
  const Bytes32 bad_pad[] = {leaf(1), l[3], n0};
  EXPECT_TRUE(lc::ssz::is_valid_normalized_merkle_branch(l[2], padded, 6, root));
  EXPECT_FALSE(lc::ssz::is_valid_normalized_merkle_branch(l[2], bad_pad, 6, root));
  EXPECT_FALSE(lc::ssz::is_valid_normalized_merkle_branch(l[2], std::span(branch, 1), 6, root));
  // Zero is no valid generalized index: the root is 1, and 0 has no floor log2 to take a depth
  // from.
  EXPECT_FALSE(lc::ssz::is_valid_normalized_merkle_branch(l[2], branch, 0, root));
}

TEST(Network, MainnetForkScheduleDomainsAndClock) {
  const auto net = lc::NetworkConfig::mainnet();
  struct Case {
    lc::Fork fork;
    const char* digest;
  };
  // The fork digests mainnet peers announce for each fork before Fulu.
  const Case cases[] = {{lc::Fork::Phase0, "0xb5303f2a"},
                        {lc::Fork::Altair, "0xafcaaba0"},
                        {lc::Fork::Bellatrix, "0x4a26c58b"},
                        {lc::Fork::Capella, "0xbba4da96"},
                        {lc::Fork::Deneb, "0x6a95a1a9"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fx::hex_of(net.compute_fork_digest(net.fork(c.fork).version)), c.digest) << lc::fork_name(c.fork);
  }
  EXPECT_EQ(net.fork_at_epoch(0), lc::Fork::Phase0);
  // Epoch 194047 is the last one before Capella, so this pair pins the boundary: a fork applies
  // from its activation epoch inclusive.
  EXPECT_EQ(net.fork_at_epoch(194047), lc::Fork::Bellatrix);
  EXPECT_EQ(net.fork_at_epoch(194048), lc::Fork::Capella);
  EXPECT_EQ(net.fork_at_epoch(411392), lc::Fork::Fulu);
  // One sync committee period: 256 epochs of 32 slots, 8192 slots.
  EXPECT_EQ(net.update_timeout(), 8192u);
  // Period 862 starts at slot 862 * 8192 = 7061504; this slot lies 7872 further on, still short of
  // the 8192 that would begin period 863.
  EXPECT_EQ(net.sync_committee_period_at_slot(7069376), 862u);
  EXPECT_EQ(net.first_slot_of_period(862), 862u * 8192);
  // The 11 extra seconds reach the last second of a 12-second slot, so the division must round
  // down.
  EXPECT_EQ(net.slot_at_time(1606824023 + 12 * 7109431 + 11), 7109431u);
  // A time before genesis gives slot 0; an unsigned subtraction left unchecked would wrap to a
  // huge slot.
  EXPECT_EQ(net.slot_at_time(1000), 0u);
  EXPECT_EQ(net.time_at_slot(1), 1606824035u);
  const auto domain = net.compute_domain(lc::kDomainSyncCommittee, net.fork(lc::Fork::Capella).version);
  // A domain is the 4-byte type followed by the first 28 bytes of the fork data root. The fork
  // digest is the first 4 bytes of that same root, so Capella's digest reappears here.
  EXPECT_EQ(fx::hex_of(std::span(domain).first(8)), "0x07000000bba4da96");
}

TEST(Ssz, SpecCasesDecodeAndHashToTheirKnownRoots) {
  for (const auto& c : fx::spec_cases()) {
    SCOPED_TRACE(c.first + "/" + c.second);
    const auto [dir, fork, net, meta, trusted_root] = fx::open_spec_case(c);

    EXPECT_EQ(fx::hex_of(net.compute_fork_digest(net.fork(fork).version)),
              fx::yaml_value(meta, "bootstrap_fork_digest").value_or(""));

    const auto bootstrap = lc::decode_bootstrap(fx::read_ssz_snappy(dir / "bootstrap.ssz_snappy"), fork, 32);
    ASSERT_TRUE(bootstrap) << bootstrap.error().alternate();
    // Electra's larger beacon state puts the committee one level deeper, hence one more proof
    // node; the finality branch below grows likewise from 6 to 7.
    EXPECT_EQ(bootstrap->current_sync_committee_branch.size(), fork == lc::Fork::Electra ? 6u : 5u);
    EXPECT_EQ(lc::hash_tree_root(bootstrap->header.beacon), trusted_root);
    EXPECT_TRUE(lc::is_valid_light_client_header(bootstrap->header, net));

    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("update_")) continue;
      SCOPED_TRACE(name);
      const auto update = lc::decode_update(fx::read_ssz_snappy(entry.path()), fork, 32);
      ASSERT_TRUE(update) << update.error().alternate();
      // Files are named after the attested block root.
      EXPECT_EQ(fx::hex_of(lc::hash_tree_root(update->attested_header.beacon)), name.substr(7, 66));
      EXPECT_EQ(update->finality_branch.size(), fork == lc::Fork::Electra ? 7u : 6u);
      EXPECT_TRUE(lc::is_valid_light_client_header(update->attested_header, net));
      // A header's body root proves its execution payload header: a changed field breaks it.
      auto tampered = update->attested_header;
      tampered.execution.excess_blob_gas ^= 1;
      EXPECT_FALSE(lc::is_valid_light_client_header(tampered, net));
    }
  }
}

TEST(Ssz, DecodersRefuseMalformedInput) {
  const auto dir = fx::spec_case_dir({"deneb", "light_client_sync"});
  const auto bytes = fx::read_ssz_snappy(dir / "bootstrap.ssz_snappy");
  ASSERT_TRUE(lc::decode_bootstrap(bytes, lc::Fork::Deneb, 32));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    lc::Fork fork;
    const char* error;
  };
  // Edits a copy, so each damaged case differs from the valid bytes in one respect only.
  auto with = [&](auto edit) {
    auto b = bytes;
    edit(b);
    return b;
  };
  // The header is the container's last part, at most 860 bytes: 112 beacon, 4 offset, 128 branch,
  // 584 fixed execution fields and 32 extra data. Dropping 700 bytes leaves 128 to 160, which ends
  // inside the branch at bytes 116 to 243. Adding 33 bytes overruns the limit even if the extra
  // data was empty. Reading with another fork's shapes fails on the offsets: Electra's branch is
  // 32 bytes longer, and Capella's execution header lacks two 8-byte blob gas fields, 584 - 16 =
  // 568.
  const Case cases[] = {
      {"empty", {}, lc::Fork::Deneb, "truncated SSZ input"},
      {"cut in the fixed part", {bytes.begin(), bytes.begin() + 100}, lc::Fork::Deneb, "truncated SSZ input"},
      {"cut in the header", {bytes.begin(), bytes.end() - 700}, lc::Fork::Deneb, "execution branch needs 32 bytes"},
      {"extra data too long", with([](auto& b) { b.insert(b.end(), 33, 0); }), lc::Fork::Deneb, "exceeds 860"},
      {"header offset moved", with([](auto& b) { b[0] ^= 1; }), lc::Fork::Deneb, "bad SSZ offset"},
      {"read with Electra shapes", bytes, lc::Fork::Electra, "bad SSZ offset"},
      {"read with Capella shapes", bytes, lc::Fork::Capella, "first offset 584 does not end the fixed part of 568"},
      {"altair data", bytes, lc::Fork::Altair, "not supported"},
  };
  for (const auto& c : cases) {
    const auto r = lc::decode_bootstrap(c.input, c.fork, 32);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().chain_contains_ci(c.error)) << c.name << ": " << r.error().alternate();
  }
  // The header has a fixed size: two 8-byte integers and three 32-byte roots, 112 bytes. One byte
  // more is refused rather than ignored.
  EXPECT_FALSE(lc::decode_beacon_block_header(std::vector<std::uint8_t>(113)));
  EXPECT_TRUE(lc::decode_beacon_block_header(std::vector<std::uint8_t>(112)));
}

TEST(Ssz, DecodesFinalityAndOptimisticUpdatesOfTheSameShapes) {
  // Reassemble an Electra update's parts into the smaller containers.
  const auto dir = fx::spec_case_dir({"electra", "light_client_sync"});
  const auto bytes = fx::read_ssz_snappy(
      dir / "update_0xed3633b21718e0ad4f0eafca7349e20d78c2bd1128e9fb52ce63e60732635ade_sf.ssz_snappy");
  const auto update = lc::decode_update(bytes, lc::Fork::Electra, 32);
  ASSERT_TRUE(update) << update.error().alternate();
  const auto le32 = [](std::size_t v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  // Sizes for a 32-member committee: 32 public keys plus the aggregate key at 48 bytes each make
  // 1584, and the aggregate's 32 participation bits take 4 bytes before the 96-byte signature.
  const std::size_t committee = 48 * 33, sc_branch = 6 * 32, fin_branch = 7 * 32, aggregate = 4 + 96;
  // A little-endian offset of the container's fixed part.
  const auto offset_at = [&](std::size_t at) {
    // Each byte is widened to size_t before shifting, and shifts bind tighter than |, so the four
    // bytes combine without extra parentheses.
    return std::size_t{bytes[at]} | std::size_t{bytes[at + 1]} << 8 | std::size_t{bytes[at + 2]} << 16 |
           std::size_t{bytes[at + 3]} << 24;
  };
  const std::size_t attested_at = offset_at(0);
  // The second offset follows the first offset, the committee and its branch: 4 + 1584 + 192 =
  // 1780.
  const std::size_t fin_off_pos = 4 + committee + sc_branch;
  const std::size_t finalized_at = offset_at(fin_off_pos);
  const auto slice = [&](std::size_t from, std::size_t n) {
    return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  // SSZ stores no length for variable parts. The attested header ends where the finalized one
  // begins, and that one runs to the end of the input.
  const auto attested = slice(attested_at, finalized_at - attested_at);
  const auto finalized = slice(finalized_at, bytes.size() - finalized_at);
  const auto tail = slice(fin_off_pos + 4 + fin_branch, aggregate + 8);  // sync aggregate, signature slot

  const auto concat = [](std::initializer_list<std::vector<std::uint8_t>> pieces) {
    std::vector<std::uint8_t> out;
    for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
  };
  // Two offsets, the branch, the aggregate and the slot: 8 + 224 + 100 + 8 = 340. The first offset
  // must equal this, and the second adds the attested header's size.
  const std::size_t fixed = 8 + fin_branch + aggregate + 8;
  const auto finality = concat(
      {le32(fixed), le32(fixed + attested.size()), slice(fin_off_pos + 4, fin_branch), tail, attested, finalized});
  const auto f = lc::decode_finality_update(finality, lc::Fork::Electra, 32);
  ASSERT_TRUE(f) << f.error().alternate();
  EXPECT_EQ(f->attested_header, update->attested_header);
  EXPECT_EQ(f->finalized_header, update->finalized_header);
  EXPECT_EQ(f->finality_branch, update->finality_branch);
  EXPECT_EQ(f->sync_aggregate, update->sync_aggregate);
  EXPECT_EQ(f->signature_slot, update->signature_slot);
  // Offsets must not run backwards.
  auto crossed = finality;
  // Overwrites the second offset with 339, one below the first. The temporary vector lives until
  // the end of the full expression, so its iterator stays valid during the copy.
  std::copy_n(le32(fixed - 1).begin(), 4, crossed.begin() + 4);
  EXPECT_FALSE(lc::decode_finality_update(crossed, lc::Fork::Electra, 32));

  // With only one variable part there is a single offset, 4 + 100 + 8 = 112.
  const auto optimistic = concat({le32(4 + aggregate + 8), tail, attested});
  const auto o = lc::decode_optimistic_update(optimistic, lc::Fork::Electra, 32);
  ASSERT_TRUE(o) << o.error().alternate();
  EXPECT_EQ(o->attested_header, update->attested_header);
  EXPECT_EQ(o->sync_aggregate, update->sync_aggregate);
  EXPECT_EQ(o->signature_slot, update->signature_slot);
  // With 512 members the participation bits take 64 bytes instead of 4, so the fixed part would be
  // 172 bytes and the stored offset of 112 no longer fits.
  EXPECT_FALSE(lc::decode_optimistic_update(optimistic, lc::Fork::Electra, 512));
}

TEST(Ssz, DecodersSurviveEveryTruncationAndByteFlip) {
  const auto dir = fx::spec_case_dir({"electra", "light_client_sync"});
  const auto bytes = fx::read_ssz_snappy(
      dir / "update_0xed3633b21718e0ad4f0eafca7349e20d78c2bd1128e9fb52ce63e60732635ade_sf.ssz_snappy");
  ASSERT_TRUE(lc::decode_update(bytes, lc::Fork::Electra, 32));
  std::size_t accepted = 0;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // Each success adds one to a count shared by the three decoders. The stored first offset is
    // 2116, the update's fixed size, while the smaller containers need 340 and 112, so they should
    // add nothing.
    accepted += lc::decode_update(cut, lc::Fork::Electra, 32).has_value();
    accepted += lc::decode_finality_update(cut, lc::Fork::Electra, 32).has_value();
    accepted += lc::decode_optimistic_update(cut, lc::Fork::Electra, 32).has_value();
    auto flipped = bytes;
    flipped[n] ^= 0x80;
    const auto u = lc::decode_update(flipped, lc::Fork::Electra, 32);
    // A flipped bit inside a plain value still decodes, as SSZ has no checksum. The test therefore
    // demands no refusal, only that an accepted update keeps its size limits.
    if (u) {
      EXPECT_EQ(u->next_sync_committee.pubkeys.size(), 32u);
      EXPECT_LE(u->attested_header.execution.extra_data.size(), 32u);
      EXPECT_LE(u->finalized_header.execution.extra_data.size(), 32u);
    }
  }
  // Only cuts inside the trailing extra data can still decode as an update.
  EXPECT_LE(accepted, 32u);
}

TEST(Snappy, RefusesCorruptAndOversizedBlocks) {
  const auto dir = fx::spec_case_dir({"deneb", "light_client_sync"});
  const std::string text = fx::read_text(dir / "bootstrap.ssz_snappy");
  std::vector<std::uint8_t> compressed(text.begin(), text.end());
  ASSERT_TRUE(lc::snappy_block_decompress(compressed));
  // The committee alone takes 1584 bytes once decompressed, so a limit of 100 must trip.
  const auto too_big = lc::snappy_block_decompress(compressed, 100);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().chain_contains_ci("more than the limit"));
  // Half a block still announces the full length at its start but lacks the data to produce it.
  compressed.resize(compressed.size() / 2);
  EXPECT_FALSE(lc::snappy_block_decompress(compressed));
  // A snappy block opens with its length as a varint of at most 5 bytes. Here each byte has the
  // continuation bit set, so the number never ends.
  const std::vector<std::uint8_t> bad_length = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(lc::snappy_block_decompress(bad_length));
}

TEST(BeaconJson, DecodesTheMainnetReplies) {
  const auto dir = fx::mainnet_dir();
  const auto net = lc::NetworkConfig::mainnet();
  const auto bootstrap = lc::beacon_json::parse_bootstrap(fx::read_text(dir / "bootstrap.json"), 512);
  ASSERT_TRUE(bootstrap) << bootstrap.error().alternate();
  EXPECT_EQ(bootstrap->fork, lc::Fork::Capella);
  EXPECT_EQ(bootstrap->header.beacon.slot, 7069376u);
  EXPECT_EQ(bootstrap->header.execution.block_number, 17883333u);
  EXPECT_EQ(fx::hex_of(bootstrap->header.execution.extra_data), "0x407273796e636275696c646572");
  // 19477827614 wei, little-endian.
  EXPECT_EQ(fx::hex_of(std::span(bootstrap->header.execution.base_fee_per_gas).first(6)), "0x1e10f8880400");
  EXPECT_EQ(bootstrap->current_sync_committee.pubkeys.size(), 512u);
  EXPECT_TRUE(lc::is_valid_light_client_header(bootstrap->header, net));
  // Ties the committee to the state root of the header it came with, so both the committee's
  // hashing and the branch order must be right.
  EXPECT_TRUE(lc::ssz::is_valid_normalized_merkle_branch(
      lc::hash_tree_root(bootstrap->current_sync_committee), bootstrap->current_sync_committee_branch,
      lc::kCurrentSyncCommitteeGindex, bootstrap->header.beacon.state_root));

  const auto updates = lc::beacon_json::parse_updates(fx::read_text(dir / "updates.json"), 512);
  ASSERT_TRUE(updates) << updates.error().alternate();
  ASSERT_EQ(updates->size(), 6u);
  for (const auto& u : *updates) {
    EXPECT_TRUE(lc::is_valid_light_client_header(u.attested_header, net));
    EXPECT_TRUE(lc::is_valid_light_client_header(u.finalized_header, net));
    // An all-zero branch stands for a part the update does not carry, so these updates each bring
    // a next committee and a finalized header.
    EXPECT_FALSE(lc::ssz::is_zero_branch(u.next_sync_committee_branch));
    EXPECT_FALSE(lc::ssz::is_zero_branch(u.finality_branch));
  }

  const auto finality = lc::beacon_json::parse_finality_update(fx::read_text(dir / "finality.json"), 512);
  ASSERT_TRUE(finality) << finality.error().alternate();
  const auto optimistic = lc::beacon_json::parse_optimistic_update(fx::read_text(dir / "optimistic.json"), 512);
  ASSERT_TRUE(optimistic) << optimistic.error().alternate();
  EXPECT_EQ(finality->finalized_header.beacon.slot, 7109344u);
  EXPECT_EQ(optimistic->signature_slot, 7109432u);
  // The optimistic block is the child of the finality update's attested block.
  EXPECT_EQ(optimistic->attested_header.beacon.parent_root, lc::hash_tree_root(finality->attested_header.beacon));
  // The same parent link must hold on the execution layer, whose block hashes are separate from
  // the beacon roots.
  EXPECT_EQ(optimistic->attested_header.execution.parent_hash, finality->attested_header.execution.block_hash);
  EXPECT_TRUE(lc::is_valid_light_client_header(optimistic->attested_header, net));
}

TEST(BeaconJson, RefusesMalformedReplies) {
  const auto base = nlohmann::json::parse(fx::read_text(fx::mainnet_dir() / "optimistic.json"));
  // The edits are lambdas of different types; std::function lets them share one table.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    const char* error;
  };
  // Several values sit just past a limit. 18446744073709551616 is 2^64, one more than a slot can
  // hold. Extra data of 66 digits is 33 bytes. The bad body root has the full 64 digits, so only
  // the final "g" is wrong. The largest 256-bit number also has 78 digits, so 78 nines must be
  // caught by value, not by length. The participation bits need 128 digits because 512 bits are 64
  // bytes.
  const Case cases[] = {
      {"unknown version", [](auto& j) { j["version"] = "zeta"; }, "unknown fork \"zeta\""},
      {"altair version", [](auto& j) { j["version"] = "altair"; }, "not supported"},
      {"deneb fields missing", [](auto& j) { j["version"] = "deneb"; }, "blob_gas_used is missing"},
      {"slot as number", [](auto& j) { j["data"]["signature_slot"] = 5; }, "data.signature_slot is not a string"},
      {"slot with sign", [](auto& j) { j["data"]["signature_slot"] = "+5"; }, "not a decimal"},
      {"slot overflow", [](auto& j) { j["data"]["signature_slot"] = "18446744073709551616"; }, "not a decimal"},
      {"short root", [](auto& j) { j["data"]["attested_header"]["beacon"]["state_root"] = "0x1234"; },
       "data.attested_header.beacon.state_root has 4 hex digits, expected 64"},
      {"bad hex digit",
       [](auto& j) { j["data"]["attested_header"]["beacon"]["body_root"] = "0x" + std::string(63, '0') + "g"; },
       "not valid hex"},
      {"no prefix", [](auto& j) { j["data"]["sync_aggregate"]["sync_committee_signature"] = "00"; }, "0x-prefixed"},
      {"short bits", [](auto& j) { j["data"]["sync_aggregate"]["sync_committee_bits"] = "0xff"; }, "expected 128"},
      {"branch too long",
       [](auto& j) {
         j["data"]["attested_header"]["execution_branch"].push_back(
             j["data"]["attested_header"]["execution_branch"][0]);
       },
       "has 5 nodes, expected 4"},
      {"extra data too long",
       [](auto& j) { j["data"]["attested_header"]["execution"]["extra_data"] = "0x" + std::string(66, '1'); },
       "at most 64"},
      {"base fee overflow",
       [](auto& j) { j["data"]["attested_header"]["execution"]["base_fee_per_gas"] = std::string(78, '9'); },
       "256-bit"},
      {"data missing", [](auto& j) { j.erase("data"); }, "reply.data is missing"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one edit, such as the erased data, from reaching the next.
    auto j = base;
    c.edit(j);
    const auto r = lc::beacon_json::optimistic_update_from_json(j, 512);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().chain_contains_ci(c.error)) << c.name << ": " << r.error().alternate();
  }
  // Goes through the text parser, since the table above hands over parsed JSON and cannot reach
  // this error.
  const auto not_json = lc::beacon_json::parse_optimistic_update(std::string_view("{"), 512);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().alternate(), "Failed to decode light client optimistic update: reply is not valid JSON");
  // An empty object is valid JSON, so this refusal concerns the reply's shape, not its syntax.
  EXPECT_FALSE(lc::beacon_json::parse_updates(std::string_view("{}"), 512));
}
