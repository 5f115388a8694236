// The interpreter against the Ethereum state tests: each case's transaction runs over
// its pre-state, and the post-state root (computed with our trie code) and the hash of
// its logs must be those of the case.

#include "crypto/keccak.hpp"
#include "eth/rlp.hpp"
#include "eth/trie.hpp"
#include "evm/transaction.hpp"
#include "evm/word.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace tarvion::evm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kRoot = fs::path(test::shared_dir()) / "fixtures" / "evm";

// Cases left out, by file name and the reason.
const std::map<std::string, std::string> kLeftOut = {};
// Directories left out of the suite's runs: their cases pass, but take minutes (tens of
// thousands of nested calls and storage combinations each).
const std::set<std::string> kSlowDirectories = {"stTimeConsuming"};

// A JSON null counts as zero. Other text that does not parse throws, so a broken fixture fails its
// test instead of running with a wrong number.
U256 quantity(const json& v) {
  if (v.is_null()) return 0;
  auto q = eth::parse_quantity(v.get<std::string>());
  if (!q) throw std::runtime_error("bad quantity " + v.get<std::string>());
  return *q;
}
// Some fixtures mark bytes with a ":raw " prefix, whose five characters are cut before decoding.
// The 0x is optional, and bad hex throws.
Bytes data(const json& v) {
  std::string s = v.get<std::string>();
  if (s.starts_with(":raw ")) s = s.substr(5);
  auto b = eth::decode_hex(s, eth::HexPrefix::optional);
  if (!b) throw std::runtime_error("bad hex " + s);
  return *b;
}
Address address(const json& v) { return *eth::parse_address(v.get<std::string>()); }
// Widens a quantity to 32 bytes, so that a short key such as "0x01" and its fully padded form name
// the same storage slot.
Hash32 word(const json& v) { return u256_to_word(quantity(v)); }

// One account of the pre-state. The code is held by shared_ptr because read_code hands it out
// without copying, and storage has no zero values.
struct PreAccount {
  AccountInfo info;
  std::shared_ptr<const Bytes> code;
  std::map<Hash32, U256> storage;
};

// Answers the State's reads from a case's parsed pre-state. Nothing changes it after the
// constructor, so many State objects can be laid over one source in turn.
class MemorySource final : public StateSource {
 public:
  explicit MemorySource(const json& pre) {
    for (const auto& [a, acc] : pre.items()) {
      PreAccount p;
      p.info.exists = true;
      p.info.balance = quantity(acc["balance"]);
      p.info.nonce = static_cast<std::uint64_t>(quantity(acc["nonce"]));
      Bytes code = data(acc["code"]);
      // Hashes the code before it is moved into the shared pointer below; the other order would
      // hash an empty buffer.
      p.info.code_hash = crypto::keccak256(code);
      p.code = std::make_shared<const Bytes>(std::move(code));
      for (const auto& [k, v] : acc["storage"].items()) {
        const U256 value = quantity(v);
        // A slot holding zero is the same as no slot, so it is dropped. Otherwise storage_empty
        // below would be false for an account that has nothing stored.
        if (value != 0) p.storage[word(json(k))] = value;
      }
      p.info.storage_empty = p.storage.empty();
      accounts.emplace(address(json(a)), std::move(p));
    }
  }
  // An address that is not in the pre-state gives a default AccountInfo, not nullopt. This source
  // has no failed reads to report.
  std::optional<AccountInfo> read_account(const Address& a) override {
    auto it = accounts.find(a);
    return it == accounts.end() ? AccountInfo{} : it->second.info;
  }
  // An unknown account or slot reads as zero, again as a value and not as nullopt.
  std::optional<U256> read_storage(const Address& a, const Hash32& key) override {
    auto it = accounts.find(a);
    if (it == accounts.end()) return U256(0);
    auto s = it->second.storage.find(key);
    return s == it->second.storage.end() ? U256(0) : s->second;
  }
  // The hash is ignored, since each account has one code. at() throws for an unknown address, so
  // this may be asked only about accounts of the pre-state.
  std::shared_ptr<const Bytes> read_code(const Address& a, const Hash32&) override { return accounts.at(a).code; }
  // The state tests have no chain behind them and define a block's hash as the Keccak of its
  // number in decimal text: block 5 hashes the one character "5".
  std::optional<Hash32> read_block_hash(std::uint64_t number) override {
    return crypto::keccak256(std::to_string(number));
  }

  // Public, as post_state copies the accounts from here to start with.
  std::map<Address, PreAccount> accounts;
};

// The trie fixes the order of the four fields: nonce, balance, storage root, code hash. The
// numbers are encoded without leading zeros, the hashes as full 32-byte strings.
Bytes account_rlp(std::uint64_t nonce, const U256& balance, const Hash32& storage_root, const Hash32& code_hash) {
  const std::array<Bytes, 4> items{eth::rlp::encode_uint(nonce), eth::rlp::encode_uint(balance),
                                   eth::rlp::encode_string(storage_root), eth::rlp::encode_string(code_hash)};
  return eth::rlp::encode_list(items);
}

// Builds the trie with hashed slot keys and RLP-encoded values. Zero values are left out, because
// a slot set to zero is absent from the trie and would change the root. An account without slots
// gets the root of an empty trie.
Hash32 storage_root(const std::map<Hash32, U256>& storage) {
  std::vector<std::pair<Bytes, Bytes>> entries;
  for (const auto& [k, v] : storage) {
    if (v == 0) continue;
    const Hash32 hk = crypto::keccak256(k);
    entries.emplace_back(Bytes(hk.begin(), hk.end()), eth::rlp::encode_uint(v));
  }
  return eth::trie_root(std::move(entries));
}

using PostState = std::map<Address, std::tuple<std::uint64_t, U256, Hash32, std::map<Hash32, U256>>>;

/// The pre-state with the run's changes on top.
PostState post_state(const MemorySource& source, const State& state) {
  PostState post;
  // The tuple holds nonce, balance, code hash and storage, in that order. Starting from the whole
  // pre-state matters, as accounts the run did not change count towards the root too.
  for (const auto& [a, p] : source.accounts) post[a] = {p.info.nonce, p.info.balance, p.info.code_hash, p.storage};
  for (const auto& [a, acc] : state.accounts()) {
    // An account that does not exist after the run must leave the map, even when the pre-state had
    // it. Keeping it with zero fields would still add a leaf to the trie.
    if (!acc.exists) {
      post.erase(a);
      continue;
    }
    // operator[] adds an entry for an account the run created and finds the old one otherwise.
    auto& entry = post[a];
    std::get<0>(entry) = acc.nonce;
    std::get<1>(entry) = acc.balance;
    std::get<2>(entry) = acc.code_hash;
    // Only the slots held in the State are overwritten; the others keep their pre-state values.
    for (const auto& [k, s] : acc.storage) std::get<3>(entry)[k] = s.current;
  }
  // Comes after the loop above, which could otherwise put a removed account back.
  for (const auto& a : state.removed()) post.erase(a);
  // Drops slots the run set to zero. storage_root would skip them anyway, but difference()
  // compares whole maps, and its expected side has no zeros.
  for (auto& [a, e] : post) std::erase_if(std::get<3>(e), [](const auto& kv) { return kv.second == 0; });
  return post;
}

/// Where the post-state differs from a case's full expected state (when it lists one).
std::string difference(const PostState& post, const json& expected) {
  // Only explains a mismatch that the state root has already shown; an empty text does not mean
  // that a case passed. Both states are compared field by field, then searched for accounts that
  // only one of them has.
  std::string out;
  PostState want;
  for (const auto& [a, acc] : expected.items()) {
    auto& e = want[address(json(a))];
    std::get<0>(e) = static_cast<std::uint64_t>(quantity(acc["nonce"]));
    std::get<1>(e) = quantity(acc["balance"]);
    std::get<2>(e) = crypto::keccak256(data(acc["code"]));
    for (const auto& [k, v] : acc["storage"].items()) {
      // Zeros are dropped here as in post_state, so the two storage maps can be compared directly.
      if (quantity(v) != 0) std::get<3>(e)[word(json(k))] = quantity(v);
    }
  }
  for (const auto& [a, e] : want) {
    auto it = post.find(a);
    if (it == post.end()) {
      out += " missing " + eth::to_hex_address(a);
      continue;
    }
    if (std::get<0>(it->second) != std::get<0>(e)) out += " nonce of " + eth::to_hex_address(a);
    if (std::get<1>(it->second) != std::get<1>(e)) {
      out += " balance of " + eth::to_hex_address(a) + " " + eth::to_decimal(std::get<1>(it->second)) + " want " +
             eth::to_decimal(std::get<1>(e));
    }
    if (std::get<2>(it->second) != std::get<2>(e)) out += " code of " + eth::to_hex_address(a);
    if (std::get<3>(it->second) != std::get<3>(e)) out += " storage of " + eth::to_hex_address(a);
  }
  for (const auto& [a, e] : post) {
    if (!want.contains(a)) out += " extra " + eth::to_hex_address(a);
  }
  return out;
}

/// The state root of a post-state.
Hash32 state_root(const PostState& post) {
  std::vector<std::pair<Bytes, Bytes>> entries;
  for (const auto& [a, e] : post) {
    const Hash32 ha = crypto::keccak256(a);
    // The code hash is third in the tuple but last in the account's encoding, so the arguments are
    // not in tuple order.
    entries.emplace_back(Bytes(ha.begin(), ha.end()),
                         account_rlp(std::get<0>(e), std::get<1>(e), storage_root(std::get<3>(e)), std::get<2>(e)));
  }
  return eth::trie_root(std::move(entries));
}

// Each log is encoded as a list of address, topics and data, and the Keccak of the list of all
// logs is returned. Without logs that is the hash of an empty list, which is not the hash of no
// bytes.
Hash32 logs_hash(const std::vector<Log>& logs) {
  std::vector<Bytes> items;
  for (const auto& l : logs) {
    std::vector<Bytes> topics;
    for (const auto& t : l.topics) topics.push_back(eth::rlp::encode_string(t));
    const std::array<Bytes, 3> fields{eth::rlp::encode_string(l.address), eth::rlp::encode_list(topics),
                                      eth::rlp::encode_string(l.data)};
    items.push_back(eth::rlp::encode_list(fields));
  }
  return crypto::keccak256(eth::rlp::encode_list(items));
}

// Fixtures write some numbers with this marker instead of plain hex. They are caught before
// quantity() sees them, as it would throw and end the whole file.
bool is_bigint_form(const json& v) { return v.is_string() && v.get<std::string>().starts_with("0x:bigint"); }

/// The transaction of one post entry; nullopt when a field cannot be encoded at all.
std::optional<Transaction> build_transaction(const json& t, const json& indexes) {
  // A fixture lists alternatives for data, gas limit and value, and each post entry picks one of
  // each. Indexes of 1, 0 and 2 mean data[1], gasLimit[0] and value[2].
  const auto di = indexes["data"].get<std::size_t>();
  const auto gi = indexes["gas"].get<std::size_t>();
  const auto vi = indexes["value"].get<std::size_t>();
  if (is_bigint_form(t["value"][vi])) return std::nullopt;
  Transaction tx;
  tx.sender = address(t["sender"]);
  // A missing or empty "to" leaves tx.to unset, which makes the transaction a contract creation.
  if (t.contains("to") && !t["to"].get<std::string>().empty()) tx.to = address(t["to"]);
  tx.nonce = quantity(t["nonce"]);
  tx.value = quantity(t["value"][vi]);
  tx.data = data(t["data"][di]);
  const U256 gas_limit = quantity(t["gasLimit"][gi]);
  // Checked on the full 256-bit number, before the cast below would cut it down to a smaller one
  // that looks valid.
  if (gas_limit > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  tx.gas_limit = static_cast<std::uint64_t>(gas_limit);
  // The type is not given in the fixture but follows from the fields present, and later blocks
  // override earlier ones. Gas price alone is 0, with an access list 1, fee caps 2, blob hashes 3
  // and an authorization list 4.
  tx.type = 0;
  if (t.contains("gasPrice")) {
    tx.gas_price = quantity(t["gasPrice"]);
  } else {
    tx.type = 2;
    tx.max_fee_per_gas = quantity(t["maxFeePerGas"]);
    tx.max_priority_fee_per_gas = quantity(t["maxPriorityFeePerGas"]);
  }
  // Access lists run parallel to the data alternatives, so the data index picks one. A null there
  // means no list at all, and a gas-price transaction then stays type 0, while an empty list makes
  // it type 1.
  if (t.contains("accessLists") && di < t["accessLists"].size() && !t["accessLists"][di].is_null()) {
    if (tx.type == 0) tx.type = 1;
    for (const auto& e : t["accessLists"][di]) {
      AccessListEntry entry;
      entry.address = address(e["address"]);
      for (const auto& k : e["storageKeys"]) entry.keys.push_back(word(k));
      tx.access_list.push_back(std::move(entry));
    }
  }
  // The presence of the field decides, not its length, so a case with an empty list of blobs still
  // runs as type 3. The same holds for the authorization list and type 4.
  if (t.contains("blobVersionedHashes")) {
    tx.type = 3;
    tx.max_fee_per_blob_gas = quantity(t["maxFeePerBlobGas"]);
    for (const auto& h : t["blobVersionedHashes"])
      tx.blob_hashes.push_back(*eth::decode_hex_fixed<32>(h.get<std::string>()));
  }
  if (t.contains("authorizationList")) {
    tx.type = 4;
    for (const auto& a : t["authorizationList"]) {
      Authorization auth;
      auth.chain_id = quantity(a["chainId"]);
      auth.address = address(a["address"]);
      auth.nonce = quantity(a["nonce"]);
      // Fixtures name the signature's parity either yParity or v; the first is preferred when both
      // are there.
      auth.y_parity = quantity(a.contains("yParity") ? a["yParity"] : a["v"]);
      auth.r = quantity(a["r"]);
      auth.s = quantity(a["s"]);
      tx.authorizations.push_back(auth);
    }
  }
  return tx;
}

struct CaseFailure {
  std::string name;
  std::string what;
};

/// Runs every case of the file under the rules we know; returns the failures.
std::vector<CaseFailure> run_file(const fs::path& file, std::size_t& cases) {
  // The caller's counter is added to and not reset, so it can sum over many files. Bad quantities
  // or hex throw out of this function instead of becoming entries in the list.
  std::vector<CaseFailure> failures;
  std::ifstream in(file);
  const json doc = json::parse(in);
  for (const auto& [name, t] : doc.items()) {
    const json& env = t["env"];
    MemorySource source(t["pre"]);  // read only: shared by the cases of the test
    for (const auto& [fork, entries] : t["post"].items()) {
      // A fork whose name is unknown here is passed over, and its entries are not counted as
      // cases.
      const std::optional<Revision> rev = revision_from_name(fork);
      if (!rev) continue;
      // Starts from the revision's own schedule. A fixture may override the blob limit and the fee
      // fraction for this fork, and this must happen before the blob base fee is computed below.
      BlobSchedule schedule = blob_schedule(*rev);
      if (t.contains("config") && t["config"].contains("blobSchedule") && t["config"]["blobSchedule"].contains(fork)) {
        const json& b = t["config"]["blobSchedule"][fork];
        schedule.max_blobs_per_block = static_cast<std::uint64_t>(quantity(b["max"]));
        schedule.base_fee_update_fraction = static_cast<std::uint64_t>(quantity(b["baseFeeUpdateFraction"]));
      }
      BlockContext block;
      block.number = static_cast<std::uint64_t>(quantity(env["currentNumber"]));
      block.timestamp = static_cast<std::uint64_t>(quantity(env["currentTimestamp"]));
      block.gas_limit = static_cast<std::uint64_t>(quantity(env["currentGasLimit"]));
      block.coinbase = address(env["currentCoinbase"]);
      // Older environments give a difficulty instead of a random value. Both are read by the same
      // opcode, so they share one field.
      block.prev_randao = word(env.contains("currentRandom") ? env["currentRandom"] : env["currentDifficulty"]);
      block.base_fee = env.contains("currentBaseFee") ? quantity(env["currentBaseFee"]) : U256(0);
      // Without the field the excess is 0, which gives the lowest blob base fee.
      const std::uint64_t excess =
          env.contains("currentExcessBlobGas") ? static_cast<std::uint64_t>(quantity(env["currentExcessBlobGas"])) : 0;
      block.blob_base_fee = blob_base_fee(excess, schedule.base_fee_update_fraction);
      // Otherwise the chain id keeps the default of BlockContext.
      if (t.contains("config") && t["config"].contains("chainid")) block.chain_id = quantity(t["config"]["chainid"]);
      for (const auto& entry : entries) {
        ++cases;
        // Names the case by file, test, fork and its three indexes, for example "a.json:t Cancun
        // d1 g0 v2", so that a failure can be found in the fixture.
        const std::string id = fmt::format("{}:{} {} d{} g{} v{}", file.filename().string(), name, fork,
                                           entry["indexes"]["data"].get<int>(), entry["indexes"]["gas"].get<int>(),
                                           entry["indexes"]["value"].get<int>());
        // A new State for each entry, so that no changes carry over from the case before.
        State state(source);
        const std::optional<Transaction> tx = build_transaction(t["transaction"], entry["indexes"]);
        std::vector<Log> logs;
        // Stays in place when no transaction could be built, so such a case counts as refused.
        // Otherwise it is replaced by the run's own reason, which is empty when the transaction
        // was accepted.
        std::string invalid = "unencodable field";
        if (tx) {
          TxOutcome out = apply_transaction(state, block, *tx, *rev);
          invalid = out.invalid;
          logs = out.logs;
        }
        const bool expect_invalid = entry.contains("expectException");
        // Fails when expectation and outcome disagree in either direction. An expected exception
        // with an empty reason is a wrong acceptance; a reason without an expected exception is a
        // wrong refusal.
        if (expect_invalid != !invalid.empty()) {
          failures.push_back({id, expect_invalid ? "accepted a transaction expected to fail: " +
                                                       entry["expectException"].get<std::string>()
                                                 : "refused the transaction: " + invalid});
          continue;
        }
        // A refused transaction must leave the pre-state as it was. The root is then taken from a
        // State that never ran anything, so whatever the refused attempt left in its own State
        // does not count.
        State untouched(source);
        const PostState post = post_state(source, invalid.empty() ? state : untouched);
        const std::string root_hex = eth::to_hex_data(state_root(post));
        if (root_hex != entry["hash"].get<std::string>()) {
          failures.push_back({id, "state root " + root_hex + " expected " + entry["hash"].get<std::string>() +
                                      (entry.contains("state") ? difference(post, entry["state"]) : "")});
          // One failure for each case is enough; after a wrong root the logs are not looked at.
          continue;
        }
        const std::string logs_hex = eth::to_hex_data(logs_hash(logs));
        if (logs_hex != entry["logs"].get<std::string>()) {
          failures.push_back({id, "logs hash " + logs_hex + " expected " + entry["logs"].get<std::string>()});
        }
      }
    }
  }
  return failures;
}

// A suite is a directory's files, or every Nth of them when there are many, so that
// each runs in seconds and the suite spreads over the test runner's jobs.
struct Suite {
  // Relative to kRoot, with parts as the stride and part as the first index: part 1 of 3 runs the
  // files 1, 4, 7 and so on.
  std::string dir;
  std::size_t part = 0;
  std::size_t parts = 1;
};
constexpr std::size_t kFilesPerPart = 20;

std::vector<fs::path> files_of(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / dir)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  // Directory order is unspecified. The parts of a suite may run in separate processes and pick
  // files by index, so all must see the same order, or files would be run twice or missed.
  std::sort(files.begin(), files.end());
  return files;
}

// Runs while gtest builds its list of tests, before any test starts. A top directory that is
// missing is passed over, since iterating it would throw there.
std::vector<Suite> suites() {
  std::vector<Suite> out;
  for (const char* top : {"state-tests/GeneralStateTests", "state-tests-osaka/osaka"}) {
    const fs::path dir = kRoot / top;
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_directory() || kSlowDirectories.contains(e.path().filename().string())) continue;
      const std::string name = (fs::path(top) / e.path().filename()).string();
      // Rounds up: 45 files give (45 + 19) / 20 = 3 parts of 15 files each. A directory without
      // JSON files still gets one part, which then has nothing to run.
      const std::size_t parts = std::max<std::size_t>(1, (files_of(name).size() + kFilesPerPart - 1) / kFilesPerPart);
      for (std::size_t i = 0; i < parts; ++i) out.push_back({name, i, parts});
    }
  }
  // Keeps the order of the tests the same from run to run, whatever order the directories were
  // read in.
  std::sort(out.begin(), out.end(),
            [](const Suite& a, const Suite& b) { return std::tie(a.dir, a.part) < std::tie(b.dir, b.part); });
  return out;
}

class StateTests : public ::testing::TestWithParam<Suite> {};

TEST_P(StateTests, EveryCaseMatchesItsPostState) {
  const std::vector<fs::path> all = files_of(GetParam().dir);
  std::size_t cases = 0;
  std::vector<CaseFailure> failures;
  // Takes every parts-th file from this part on, so together the parts cover each file exactly
  // once.
  for (std::size_t i = GetParam().part; i < all.size(); i += GetParam().parts) {
    if (kLeftOut.contains(all[i].filename().string())) continue;
    auto more = run_file(all[i], cases);
    failures.insert(failures.end(), more.begin(), more.end());
  }
  // Prints at most 40 failures to keep the output readable. The check below still fails on the
  // full count.
  for (std::size_t i = 0; i < failures.size() && i < 40; ++i) {
    ADD_FAILURE() << failures[i].name << ": " << failures[i].what;
  }
  EXPECT_EQ(failures.size(), 0u) << "of " << cases << " cases";
}

std::string suite_name(const ::testing::TestParamInfo<Suite>& info) {
  // Cuts the first path element: "state-tests/GeneralStateTests/stX" becomes
  // "GeneralStateTests/stX", and then "GeneralStateTests_stX", since gtest allows only letters,
  // digits and underscores in names. The part number is added only when there are several, which
  // keeps the names unique.
  std::string s = info.param.dir.substr(info.param.dir.find('/') + 1);
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return info.param.parts == 1 ? s : s + "_" + std::to_string(info.param.part);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StateTests, ::testing::ValuesIn(suites()), suite_name);

// A run with more gas than it could use in hours ends once its stop flag is raised from
// another thread, and the stop ends the whole transaction: a caller whose callee loops
// must not go on as if the call had merely failed.
TEST(InterpreterStop, RaisedFlagEndsTheWholeRun) {
  const std::string looper = "0x00000000000000000000000000000000000000aa";
  const std::string caller = "0x00000000000000000000000000000000000000bb";
  const std::string sender = "0x00000000000000000000000000000000000000cc";
  // CALL(GAS, looper, 0, 0, 0, 0, 0), POP, STOP.
  const std::string calls_looper = "0x600060006000600060007300000000000000000000000000000000000000aa5af15000";
  struct Case {
    const char* what;
    std::string to;
    Bytes data;  // the init code of a creation when `to` is empty
  };
  // The three ways a loop can be reached: as the called code, one frame down, and as init code.
  // The creation's four bytes are the same as looper's code below.
  const Case cases[] = {
      {"a loop", looper, {}},
      {"a loop in a called frame", caller, {}},
      {"a creation that loops", "", {0x5b, 0x60, 0x00, 0x56}},
  };
  for (const auto& c : cases) {
    MemorySource source(
        json{{looper, {{"balance", "0x0"}, {"nonce", "0x0"}, {"code", "0x5b600056"}, {"storage", json::object()}}},
             {caller, {{"balance", "0x0"}, {"nonce", "0x0"}, {"code", calls_looper}, {"storage", json::object()}}},
             {sender, {{"balance", "0x0"}, {"nonce", "0x0"}, {"code", "0x"}, {"storage", json::object()}}}});
    State state(source);
    BlockContext block;
    block.gas_limit = 30'000'000;
    Transaction tx;
    tx.type = 2;
    tx.sender = address(json(sender));
    if (!c.to.empty()) tx.to = address(json(c.to));
    tx.data = c.data;
    // 2^62 units, so that the flag and not the gas ends the run.
    tx.gas_limit = std::uint64_t{1} << 62;
    std::atomic<bool> stop{false};
    // Written by the raiser thread and read only after join(), so plain memory is enough.
    std::chrono::steady_clock::time_point raised;
    std::thread raiser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      raised = std::chrono::steady_clock::now();
      stop.store(true);
    });
    // The gas limit is far above the block's 30,000,000 and the sender has no balance, yet the
    // code must run for the case to mean anything; the simulate mode is passed for that.
    const TxOutcome out = apply_transaction(state, block, tx, Revision::osaka, TxMode::simulate, &stop);
    // Read before join(), so that the time measured is the interpreter's alone.
    const auto ended = std::chrono::steady_clock::now();
    raiser.join();
    // The status must be that of a stop even when the loop sits in the callee. Had the caller seen
    // just a failed call, it would have gone on to its own STOP and ended normally.
    EXPECT_EQ(out.result.status, ExecStatus::timed_out) << c.what << ": " << describe(out.result);
    EXPECT_LT(ended - raised, std::chrono::seconds(1)) << c.what;
  }
}

}  // namespace
}  // namespace tarvion::evm
