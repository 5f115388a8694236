// Name resolution against a dev chain: the real ENS registry at its mainnet address, the
// real public and off-chain resolvers, the .wei registry and test resolvers at their
// places, and a loopback CCIP-read gateway that signs for the off-chain resolver.
#include "names/ens.hpp"

#include "app/state.hpp"
#include "eth/abi.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/ccip_gateway.hpp"
#include "support/dev_chain.hpp"
#include "support/hex.hpp"
#include "support/kubo_test_node.hpp"
#include "support/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <ctime>
#include <map>

namespace {

using namespace tarvion;
using namespace std::chrono_literals;
namespace abi = eth::abi;
using test::hex_bytes;

// The two text forms differ in their fourth letter alone, and the byte forms below differ in the
// second byte alone, 70 against 72. A lookup that mixed up the two protocols would therefore show
// in the expected outcomes.
constexpr const char* kCid = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
constexpr const char* kIpnsCid = "bafzbeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
const eth::Bytes kCidBytes = hex_bytes("01 70 12 20 c3c4733ec8affd06cf9e9ff50ffc6bcd2ec85a6170004bb709669c31de94391a");
const eth::Bytes kIpnsCidBytes =
    hex_bytes("01 72 12 20 c3c4733ec8affd06cf9e9ff50ffc6bcd2ec85a6170004bb709669c31de94391a");

// Puts the codec prefix directly in front of the payload, with no length or separator between
// them.
eth::Bytes record(std::string_view codec_hex, const eth::Bytes& payload) {
  eth::Bytes out = hex_bytes(codec_hex);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// These two are built from the byte constants above. Within one source file such constants are
// initialised in order of definition, so moving them up would copy vectors that are not filled
// yet.
const eth::Bytes kIpfsRecord = record("e3 01", kCidBytes);
const eth::Bytes kIpnsRecord = record("e5 01", kIpnsCidBytes);

// The parse result is dereferenced unchecked, so the text must be a well-formed address.
eth::Address address_of(std::string_view hex) { return *eth::parse_address(hex); }

// What the gateway answers for each node, as the inner call would return it.
struct GatewayRecords {
  // Both maps are keyed by the namehash of the full name. A node without an entry is no error: it
  // is answered with empty bytes here and with the zero address in addr.
  std::map<eth::Hash32, eth::Bytes> contenthash;
  std::map<eth::Hash32, eth::Address> addr;

  // The inner call is a 4-byte selector followed by the 32-byte node, hence the minimum of 36
  // bytes; without that check the copy would read past the end. A first byte of 0x3b selects the
  // address map, and every other selector is answered as a contenthash request.
  eth::Bytes answer(eth::ByteView inner) const {
    if (inner.size() < 36) throw std::runtime_error("short inner call");
    eth::Hash32 node{};
    std::copy(inner.begin() + 4, inner.begin() + 36, node.begin());
    if (inner[0] == 0x3b) {
      const auto it = addr.find(node);
      const std::vector<abi::Type> types = {abi::Type::address()};
      const std::vector<abi::Value> values = {abi::Value(it == addr.end() ? eth::Address{} : it->second)};
      return *abi::encode_params(types, values);
    }
    const auto it = contenthash.find(node);
    const std::vector<abi::Type> types = {abi::Type::bytes()};
    const std::vector<abi::Value> values = {abi::Value(it == contenthash.end() ? eth::Bytes{} : it->second)};
    return *abi::encode_params(types, values);
  }
};

// The route, sender and data of a gateway request: GET /route/{sender}/{data}.json,
// GET /route/{data}, or POST /route with {"data":...,"sender":...}.
struct GatewayCall {
  std::string route;
  // Stays zero for a GET whose path has no sender segment.
  eth::Address sender{};
  eth::Bytes data;
};

// The target is split at its slashes, starting after the leading one. `/signed/S/D.json` gives
// three parts, so S is the sender and D the data; `/missing/D` gives two, and the sender stays
// zero. A POST takes both values from its JSON body and uses the path for the route alone.
GatewayCall read_call(const test::GatewayHit& hit) {
  GatewayCall call;
  std::vector<std::string> parts;
  std::size_t begin = 1;
  // The comparison admits begin equal to the size, so a target ending in a slash yields an empty
  // last part instead of dropping it.
  while (begin <= hit.target.size()) {
    const std::size_t slash = hit.target.find('/', begin);
    parts.push_back(hit.target.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  call.route = parts.at(0);
  std::string data_text;
  if (hit.method == "POST") {
    const auto body = nlohmann::json::parse(hit.body);
    data_text = body.at("data").get<std::string>();
    call.sender = address_of(body.at("sender").get<std::string>());
  } else {
    data_text = parts.back();
    // The suffix has to go before hex decoding; 5 is the length of `.json`.
    if (data_text.ends_with(".json")) data_text.resize(data_text.size() - 5);
    if (parts.size() == 3) call.sender = address_of(parts[1]);
  }
  call.data = *eth::decode_hex(data_text);
  return call;
}

// The inner braces form a pair that starts with a string, which nlohmann turns into an object with
// one member rather than an array.
std::string json_data(const eth::Bytes& bytes) { return nlohmann::json{{"data", eth::to_hex_data(bytes)}}.dump(); }

// The route picks the behaviour, so a test chooses a gateway's conduct through the URL it stores
// in the resolver. `signed` wraps the record in a signed answer, `plain` returns it bare, and the
// others give a failure, empty data, an oversized body or a late reply. An unknown route gets
// status 400 and so cannot pass for a valid answer.
test::GatewayReply answer_gateway(const GatewayRecords& records, const test::GatewayHit& hit) {
  const GatewayCall call = read_call(hit);
  if (call.route == "signed") {
    // The off-chain resolver's request: resolve(bytes name, bytes data) of its gateway interface.
    const std::vector<abi::Type> types = {abi::Type::bytes(), abi::Type::bytes()};
    // The first 4 bytes are the selector and are no part of the encoded arguments. Of the two
    // arguments the second, the inner call, is what the records answer.
    const auto args = *abi::decode_params(types, eth::ByteView(call.data).subspan(4));
    // The answer is valid for an hour from the current time of this process, so the signature does
    // not expire while the test runs.
    const auto expires = static_cast<std::uint64_t>(std::time(nullptr) + 3600);
    return {200, json_data(test::sign_offchain_answer(call.sender, call.data, records.answer(args[1].as_bytes()),
                                                      expires, test::dev_account_key()))};
  }
  if (call.route == "plain") return {200, json_data(records.answer(call.data))};
  if (call.route == "missing") return {404, "no such name\n", "text/plain"};
  // The blanks and the newline around the word are deliberate input: the error text expected for
  // allfail.eth ends in a bare `second`, so the client must trim the body.
  if (call.route == "error") return {500, " second \n", "text/plain"};
  if (call.route == "bounce") return {200, json_data({})};
  // 2 << 20 is 2097152 bytes, twice the limit of 1048576 that the expected error for huge-body.eth
  // names.
  if (call.route == "huge") return {200, std::string(2u << 20, 'a'), "text/plain"};
  // The 30 second delay is far beyond the 1500 ms timeout of the test policy, so the client gives
  // up first.
  if (call.route == "slow") return {200, json_data({}), "application/json", 30s};
  return {400, "unknown route", "text/plain"};
}

// Turns every outcome into one line of text, so that the case tables can hold plain strings. The
// `{:#}` format prints an error together with its outer contexts, which the expected texts spell
// out in full.
std::string describe(const Result<names::ContenthashLookup>& result) {
  if (!result) return fmt::format("error: {:#}", result.error());
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The variant is told apart at compile time. The last branch takes whatever alternative is
        // left and reads its message member, so a new alternative needs a branch of its own.
        if constexpr (std::is_same_v<V, names::ContenthashLookup::NotFound>) {
          return "not found";
        } else if constexpr (std::is_same_v<V, names::ContenthashLookup::Found>) {
          return fmt::format("{} {} {}", names::protocol_name(v.contenthash.protocol), v.contenthash.target,
                             names::resolution_name(v.resolution));
        } else if constexpr (std::is_same_v<V, names::ContenthashLookup::Unsupported>) {
          return fmt::format("unsupported {}", v.codec);
        } else {
          return "malformed: " + v.message;
        }
      },
      result->value);
}

// Keeps two cases apart: a lookup that failed gives an error text, and one that succeeded without
// finding an address gives `none`.
std::string describe(const Result<std::optional<eth::Address>>& result) {
  if (!result) return fmt::format("error: {:#}", result.error());
  return *result ? eth::to_hex_address(**result) : "none";
}

// The chain, the gateway and the application state the lookups get.
class World {
 public:
  // The gateway handler captures this and reads records_, so the object has to stay where it was
  // built. The provider and the gateway client are separate HTTP clients: the policy is given to
  // the second alone, and the chain is reached through the first.
  explicit World(names::OffchainGatewayPolicy policy = test_policy())
      : gateway_([this](const test::GatewayHit& hit) { return answer_gateway(records_, hit); }) {
    runtime_.start();
    state_.provider =
        std::make_shared<eth::Provider>(std::make_shared<http::Client>(runtime_.executor()), chain_.url());
    state_.offchain_http_client = names::make_offchain_gateway_client(runtime_.executor(), policy);
    contracts_ = test::test_contracts("NameResolution.sol");
  }

  // Static because the constructor uses it as a default argument, before there is an object.
  // Loopback has to be admitted since the test gateway listens there, and the short timeout bounds
  // the wait on the slow route.
  static names::OffchainGatewayPolicy test_policy() {
    names::OffchainGatewayPolicy policy;
    policy.allow_local_destinations = true;
    policy.timeout = 1500ms;
    return policy;
  }

  test::DevChain& chain() { return chain_; }
  test::CcipGateway& gateway() { return gateway_; }
  // No lock guards these maps while the gateway handler reads them, so fill them before starting a
  // lookup.
  GatewayRecords& records() { return records_; }
  const names::ResolutionState& state() const { return state_; }
  const test::Artifact& contract(const std::string& name) { return contracts_.at(name); }

  // Runs a coroutine on runtime_ and returns its result, which lets the test bodies read as plain
  // sequential code. The call is qualified because a bare `run` would find this member instead.
  template <class T>
  T run(Task<T> task) {
    return tarvion::test::run(runtime_, std::move(task));
  }

  Result<names::ContenthashLookup> contenthash(const std::string& name) {
    // Delays of one millisecond keep a lookup that waits between tries from slowing the test. The
    // vector is static, so it outlives a coroutine that holds a reference to it.
    static const std::vector<std::chrono::milliseconds> kDelays = {1ms, 1ms};
    return run(names::resolve_contenthash_record(state_, name, kDelays));
  }
  Result<std::optional<eth::Address>> address(const std::string& name) {
    static const std::vector<std::chrono::milliseconds> kDelays = {1ms, 1ms};
    return run(names::resolve_address(state_, name, kDelays));
  }

  // Writes the record in the resolver only. For an .eth name the lookup gets there once
  // set_ens_resolver has pointed that name at the same resolver.
  void set_contenthash(const eth::Address& resolver, std::string_view name, const eth::Bytes& value) {
    chain_.transact(resolver, "setContenthash(bytes32,bytes)",
                    {abi::Value::fixed(eth::namehash(name)), abi::Value(value)});
  }
  void set_addr(const eth::Address& resolver, std::string_view name, const eth::Address& value) {
    chain_.transact(resolver, "setAddr(bytes32,address)", {abi::Value::fixed(eth::namehash(name)), abi::Value(value)});
  }
  // The bounce count is passed as a uint8, so 255 is the largest value that fits. A non-zero
  // sender is reported by the resolver in place of its own address, which sender.eth relies on.
  void set_offchain(const eth::Address& resolver, std::string_view name, std::vector<std::string> urls,
                    unsigned bounces = 0, eth::Address sender = {}) {
    abi::Value::List url_values(urls.begin(), urls.end());
    chain_.transact(resolver, "setOffchain(bytes32,string[],uint8,address)",
                    {abi::Value::fixed(eth::namehash(name)), abi::Value(std::move(url_values)),
                     abi::Value(std::uint64_t{bounces}), abi::Value(sender)});
  }
  /// The real off-chain resolver with one gateway URL, signed for by dev_account().
  eth::Address deploy_offchain_resolver(const std::string& url) {
    // The constructor takes the gateway URL and a list of signers. The one signer listed is
    // dev_account(), which has to go with the dev_account_key() that answer_gateway signs with.
    const std::vector<abi::Type> types = {abi::Type::string(), abi::Type::array(abi::Type::address())};
    const std::vector<abi::Value> args = {abi::Value(url),
                                          abi::Value(abi::Value::List{abi::Value(test::dev_account())})};
    return chain_.deploy(test::offchain_resolver_artifact().creation, *abi::encode_params(types, args));
  }
  /// The number of gateway requests on a route.
  std::size_t hits_on(std::string_view route) {
    // Matches by prefix, so GET and POST requests to a route count together, as would any longer
    // route name that begins with the same letters.
    std::size_t n = 0;
    for (const auto& hit : gateway_.hits()) n += hit.target.starts_with("/" + std::string(route)) ? 1u : 0u;
    return n;
  }

 private:
  rt::Runtime runtime_{2};
  test::DevChain chain_;
  GatewayRecords records_;
  test::CcipGateway gateway_;
  names::ResolutionState state_;
  std::map<std::string, test::Artifact> contracts_;
};

// All resolvers and records are set up first, then each name is looked up and its outcome compared
// as text. The gateway's log is examined between the contenthash and the address lookups, because
// its counts depend on which lookups have run.
TEST(NameResolution, NamesToOutcomes) {
  World world;
  test::DevChain& chain = world.chain();
  const eth::Address public_resolver = chain.public_resolver();
  const eth::Address ensip10 = chain.place(world.contract("Ensip10Resolver"));
  const eth::Address no_probe = chain.place(world.contract("NoProbeResolver"));
  // The URL template decides the method: one with placeholders is fetched by GET, while the next
  // one has none and is sent as a POST with the values in the body.
  const eth::Address offchain_get = world.deploy_offchain_resolver(world.gateway().url("/signed/{sender}/{data}.json"));
  const eth::Address offchain_post = world.deploy_offchain_resolver(world.gateway().url("/signed"));
  // The lookup code goes to a fixed registry address, so the code is written there instead of
  // being deployed to a new address. This must come before the registry transactions below.
  chain.set_code(names::kWeiRegistryAddress, world.contract("WeiRegistry").runtime);

  const eth::Address alice = address_of("0x00000000000000000000000000000000000a11ce");
  const eth::Address bob = address_of("0x0000000000000000000000000000000000000b0b");
  const auto gw = [&](std::string_view path) { return world.gateway().url(path); };

  // Public resolver: direct contenthash() and addr() calls (no ENSIP-10).
  for (const char* name : {"onchain.eth", "empty.eth", "ipns.eth", "swarm.eth", "broken.eth", "cut.eth"}) {
    chain.set_ens_resolver(name, public_resolver);
  }
  world.set_contenthash(public_resolver, "onchain.eth", kIpfsRecord);
  world.set_contenthash(public_resolver, "ipns.eth", kIpnsRecord);
  // The prefix is a little-endian base-128 number: e4 gives 0x64 = 100, and 01 adds 1 * 128, which
  // makes the 228 in the expected outcome.
  world.set_contenthash(public_resolver, "swarm.eth", record("e4 01", hex_bytes("1b20 00")));
  // Here the prefix is one the client supports but the payload is no CID. The next record has the
  // same prefix with nothing after it, and that is reported as an undecodable prefix rather than a
  // bad CID.
  world.set_contenthash(public_resolver, "broken.eth", record("e3 01", eth::to_bytes("not a cid")));
  world.set_contenthash(public_resolver, "cut.eth", hex_bytes("e3 01"));
  world.set_addr(public_resolver, "onchain.eth", alice);
  // A name whose resolver was set and then cleared.
  chain.set_ens_resolver("cleared.eth", public_resolver);
  // The registry now holds a zero resolver for the name, which must give the same `not found` as a
  // name that was never entered.
  chain.set_ens_resolver("cleared.eth", eth::Address{});
  chain.set_ens_resolver("noprobe.eth", no_probe);
  chain.transact(no_probe, "setContenthash(bytes32,bytes)",
                 {abi::Value::fixed(eth::namehash("noprobe.eth")), abi::Value(kIpfsRecord)});

  // ENSIP-10 on chain and through the gateway.
  for (const char* name : {"wild.eth", "fallback.eth", "allfail.eth", "bounce.eth", "sender.eth", "plain-post.eth"}) {
    chain.set_ens_resolver(name, ensip10);
  }
  world.set_contenthash(ensip10, "wild.eth", kIpnsRecord);
  world.set_addr(ensip10, "wild.eth", bob);
  // The first URL answers 404, so the lookup succeeds only if the client goes on to the second.
  world.set_offchain(ensip10, "fallback.eth", {gw("/missing/{data}"), gw("/plain/{sender}/{data}")});
  world.set_offchain(ensip10, "allfail.eth", {gw("/missing/{data}"), gw("/error/{data}")});
  // With 255 bounces the resolver keeps asking for another gateway round long after the client's
  // limit of 4 redirects is reached.
  world.set_offchain(ensip10, "bounce.eth", {gw("/bounce/{data}")}, 255);
  world.set_offchain(ensip10, "sender.eth", {gw("/sender-check/{data}")}, 0, bob);
  world.set_offchain(ensip10, "plain-post.eth", {gw("/plain")});
  world.records().contenthash[eth::namehash("fallback.eth")] = kIpfsRecord;
  world.records().contenthash[eth::namehash("plain-post.eth")] = kIpnsRecord;
  // plain-post.eth has no address entry, so the gateway answers its address lookup with the zero
  // address, and the expected outcome is `none`.
  world.records().addr[eth::namehash("fallback.eth")] = alice;

  // The real off-chain resolver, by GET and by POST.
  chain.set_ens_resolver("offchain-get.eth", offchain_get);
  chain.set_ens_resolver("offchain-post.eth", offchain_post);
  world.records().contenthash[eth::namehash("offchain-get.eth")] = kIpfsRecord;
  world.records().contenthash[eth::namehash("offchain-post.eth")] = kIpnsRecord;
  world.records().addr[eth::namehash("offchain-get.eth")] = bob;

  // .wei names: lower-cased labels under namehash("wei"); the registry at its address.
  chain.transact(names::kWeiRegistryAddress, "setContenthash(bytes32,bytes)",
                 {abi::Value::fixed(names::wei_namehash("site.wei")), abi::Value(kIpfsRecord)});
  // This record sits on the root node itself, and `.wei`, whose label is empty, must resolve to
  // it.
  chain.transact(names::kWeiRegistryAddress, "setContenthash(bytes32,bytes)",
                 {abi::Value::fixed(names::kWeiRootNode), abi::Value(kIpnsRecord)});
  chain.transact(names::kWeiRegistryAddress, "setAddr(bytes32,address)",
                 {abi::Value::fixed(names::wei_namehash("site.wei")), abi::Value(alice)});

  const std::string ipfs_onchain = fmt::format("ipfs {} onchain", kCid);
  const std::string ipns_onchain = fmt::format("ipns {} onchain", kIpnsCid);
  struct Case {
    const char* name;
    std::string outcome;
  };
  // The last word tells whether a gateway took part: fallback.eth ends in ccip-read although its
  // resolver is on chain. When every URL fails the last failure is reported, so allfail.eth shows
  // status 500 and not the earlier 404. The label of a .wei name is matched in any case, but the
  // suffix itself must be lower case.
  const Case cases[] = {
      {"onchain.eth", ipfs_onchain},
      {"ipns.eth", ipns_onchain},
      {"wild.eth", ipns_onchain},
      {"noprobe.eth", ipfs_onchain},
      {"offchain-get.eth", fmt::format("ipfs {} ccip-read", kCid)},
      {"offchain-post.eth", fmt::format("ipns {} ccip-read", kIpnsCid)},
      {"plain-post.eth", fmt::format("ipns {} ccip-read", kIpnsCid)},
      {"fallback.eth", fmt::format("ipfs {} ccip-read", kCid)},
      {"missing.eth", "not found"},
      {"cleared.eth", "not found"},
      {"empty.eth", "not found"},
      {"swarm.eth", "unsupported 228"},
      {"broken.eth", "malformed: payload is not valid CID data"},
      {"cut.eth", "malformed: could not decode contenthash prefix"},
      {"bounce.eth",
       "error: Failed to resolve ENS contenthash via ENSIP-10: Resolver offchain lookup exceeded 4 redirects"},
      {"sender.eth",
       fmt::format("error: Failed to resolve ENS contenthash via ENSIP-10: Offchain lookup sender {} does "
                   "not match the called resolver {}",
                   eth::to_hex_address(bob), eth::to_hex_address(ensip10))},
      {"allfail.eth",
       "error: Failed to resolve ENS contenthash via ENSIP-10: All CCIP-read gateway URLs failed: CCIP-read gateway "
       "returned status 500 Internal Server Error: second"},
      {"site.wei", ipfs_onchain},
      {"SITE.wei", ipfs_onchain},
      {"Site.wei", ipfs_onchain},
      {".wei", ipns_onchain},
      {"other.wei", "not found"},
      {"site.WEI", "not found"},  // the ENS path: no resolver in the registry
  };
  // Must exist before the lookups so that their log lines are captured. Failures are returned to
  // the caller, and none of these names may cause a warning.
  log::Capture capture;
  for (const auto& c : cases) EXPECT_EQ(describe(world.contenthash(c.name)), c.outcome) << c.name;
  EXPECT_TRUE(capture.messages(log::Level::warn, "tarvion::ens").empty());

  // Four gateway exchanges, then the fifth revert ends the loop; no gateway for a
  // foreign sender; the first URL tried before the second.
  EXPECT_EQ(world.hits_on("bounce"), 4u);
  EXPECT_EQ(world.hits_on("missing"), 2u);
  EXPECT_EQ(world.hits_on("sender-check"), 0u);
  const auto hits = world.gateway().hits();
  const auto post = std::find_if(hits.begin(), hits.end(), [](const auto& h) { return h.target == "/signed"; });
  ASSERT_NE(post, hits.end());
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->content_type, "application/json");
  // An ordered_json keeps the members as they were sent. A plain nlohmann::json sorts its keys, so
  // `data` would come first whatever order the client wrote.
  const auto body = nlohmann::ordered_json::parse(post->body);
  EXPECT_EQ(body.begin().key(), "data");
  EXPECT_EQ(body.at("sender"), eth::to_hex_address(offchain_post));
  const auto get =
      std::find_if(hits.begin(), hits.end(), [](const auto& h) { return h.target.starts_with("/signed/"); });
  ASSERT_NE(get, hits.end());
  EXPECT_EQ(get->method, "GET");
  // The data begins with the selector 9061b923, the same four bytes that answer_gateway drops
  // before it decodes the arguments.
  EXPECT_TRUE(get->target.starts_with("/signed/" + eth::to_hex_address(offchain_get) + "/0x9061b923")) << get->target;

  struct AddressCase {
    const char* name;
    std::string outcome;
  };
  // The zero address counts as no address, whether it comes from a resolver without a record
  // (empty.eth) or from the gateway (plain-post.eth). bounce.eth shows that the redirect limit
  // applies here too, with `address` in the error text.
  const AddressCase address_cases[] = {
      {"onchain.eth", eth::to_hex_address(alice)},
      {"empty.eth", "none"},
      {"missing.eth", "none"},
      {"wild.eth", eth::to_hex_address(bob)},
      {"fallback.eth", eth::to_hex_address(alice)},
      {"plain-post.eth", "none"},
      {"offchain-get.eth", eth::to_hex_address(bob)},
      {"site.wei", eth::to_hex_address(alice)},
      {"SITE.wei", eth::to_hex_address(alice)},
      {"other.wei", "none"},
      {"bounce.eth",
       "error: Failed to resolve ENS address via ENSIP-10: Resolver offchain lookup exceeded 4 redirects"},
  };
  for (const auto& c : address_cases) EXPECT_EQ(describe(world.address(c.name)), c.outcome) << c.name;

  // The probe itself: the public resolver answers false, an address without code nothing.
  EXPECT_EQ(*world.run(names::resolver_supports_ensip10(*world.state().provider, public_resolver)), false);
  EXPECT_EQ(*world.run(names::resolver_supports_ensip10(*world.state().provider, ensip10)), true);
  EXPECT_EQ(*world.run(names::resolver_supports_ensip10(*world.state().provider, alice)), false);
}

// Resolvers built to break the client end in error texts: no crash, no hang, no retry
// and nothing that would restart the light client.
TEST(NameResolution, HostileResolversEndInErrors) {
  World world;
  test::DevChain& chain = world.chain();
  const eth::Address ensip10 = chain.place(world.contract("Ensip10Resolver"));
  struct Hostile {
    const char* name;
    unsigned mode;
  };
  const Hostile hostile[] = {{"huge-direct.eth", 1}, {"huge-resolve.eth", 2}, {"huge-urls.eth", 3}, {"refused.eth", 4},
                             {"lagging.eth", 5},     {"bad-probe.eth", 6},    {"bad-hex.eth", 7}};
  for (const auto& h : hostile) {
    // setMode takes no name, so the mode belongs to the contract. Each name needs its own copy, or
    // all of them would behave according to the last mode set.
    const eth::Address resolver = chain.place(world.contract("HostileResolver"));
    chain.transact(resolver, "setMode(uint8)", {abi::Value(std::uint64_t{h.mode})});
    chain.set_ens_resolver(h.name, resolver);
  }
  // The doubled braces leave a literal `{data}` in the result for the client to fill in; only the
  // port is replaced here. Nothing listens on that port, so the connection itself fails.
  const std::string closed_gateway = fmt::format("http://127.0.0.1:{}/{{data}}", test::closed_port());
  for (const char* name : {"huge-body.eth", "gone-gateway.eth", "slow-gateway.eth", "no-urls.eth"}) {
    chain.set_ens_resolver(name, ensip10);
  }
  world.set_offchain(ensip10, "huge-body.eth", {world.gateway().url("/huge/{data}")});
  world.set_offchain(ensip10, "gone-gateway.eth", {closed_gateway});
  world.set_offchain(ensip10, "slow-gateway.eth", {world.gateway().url("/slow/{data}")});
  // An empty URL list has an error text of its own and is not reported as a failure of all
  // gateways.
  world.set_offchain(ensip10, "no-urls.eth", {});

  // The errors quote a gateway URL by its origin alone, without path or call data, so this is all
  // that the expected texts need.
  const std::string gateway_origin = fmt::format("http://127.0.0.1:{}", world.gateway().port());
  struct Case {
    const char* name;
    std::string starts_with;
  };
  // Only the beginning is compared, since several of these texts go on with details that come from
  // the node or the network layer.
  const Case cases[] = {
      {"huge-direct.eth", "Failed to resolve ENS contenthash: failed to decode contract return data"},
      {"huge-resolve.eth",
       "Failed to resolve ENS contenthash via ENSIP-10: Failed to decode ENSIP-10 resolve() response: failed to "
       "decode contract return data"},
      {"huge-urls.eth", "Failed to resolve ENS contenthash via ENSIP-10: Resolver call failed: "},
      {"refused.eth", "Failed to resolve ENS contenthash via ENSIP-10: Resolver call failed: "},
      {"lagging.eth", "Failed to resolve ENS contenthash via ENSIP-10: Resolver call failed: "},
      {"bad-probe.eth",
       "Failed to determine ENSIP-10 support for ENS resolver: ENSIP-10 support probe failed: failed to decode "
       "contract return data"},
      {"bad-hex.eth", "Failed to resolve ENS contenthash via ENSIP-10: Resolver call failed: "},
      {"huge-body.eth",
       fmt::format("Failed to resolve ENS contenthash via ENSIP-10: All CCIP-read gateway URLs failed: Failed to read "
                   "CCIP-read gateway response: error sending request for url ({}): response body is larger than "
                   "1048576 bytes",
                   gateway_origin)},
      {"gone-gateway.eth",
       "Failed to resolve ENS contenthash via ENSIP-10: All CCIP-read gateway URLs failed: Failed to fetch CCIP-read "
       "gateway URL: error sending request for url (http://127.0.0.1:"},
      {"slow-gateway.eth",
       fmt::format("Failed to resolve ENS contenthash via ENSIP-10: All CCIP-read gateway URLs failed: Failed to fetch "
                   "CCIP-read gateway URL: error sending request for url ({}): operation timed out",
                   gateway_origin)},
      {"no-urls.eth", "Failed to resolve ENS contenthash via ENSIP-10: Offchain lookup returned no gateway URLs"},
  };
  log::Capture capture;
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto result = world.contenthash(c.name);
    // The slow gateway would hold its reply for 30 seconds, so this bound fails if the timeout is
    // not applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    ASSERT_FALSE(result) << c.name << ": " << describe(result);
    const std::string text = fmt::format("{:#}", result.error());
    EXPECT_TRUE(text.starts_with(c.starts_with)) << c.name << ": " << text;
    // All three classifiers must turn these errors down: no further try, no fallback to a cached
    // contenthash, and no lag value that would call for a restart. refused.eth and lagging.eth
    // test this hardest, because a contract chooses its own revert text and can make it sound like
    // a lost connection or a node that is behind.
    EXPECT_FALSE(names::is_retryable_lookup_error(result.error())) << c.name << ": " << text;
    EXPECT_FALSE(names::is_cached_contenthash_fallback_lookup_error(result.error())) << c.name << ": " << text;
    EXPECT_EQ(names::helios_restart_lag_for_error(true, result.error()), std::nullopt) << c.name << ": " << text;
  }
  // The revert texts reached the report, yet none was read as a network failure or a lag.
  EXPECT_NE(
      fmt::format("{:#}", world.contenthash("refused.eth").error()).find("execution reverted: connection refused"),
      std::string::npos);
  EXPECT_NE(fmt::format("{:#}", world.contenthash("lagging.eth").error()).find("out of sync: 9999 seconds behind"),
            std::string::npos);
  // This also covers the two extra lookups just above, as the capture is still active.
  EXPECT_TRUE(capture.messages(log::Level::warn, "tarvion::ens").empty());
}

// The shipped gateway policy refuses local destinations before connecting; only http
// and https URLs are fetched.
TEST(NameResolution, ShippedGatewayPolicyRefusesLocalDestinations) {
  rt::Runtime runtime(2);
  runtime.start();
  // The gateway would give a valid answer to any request, so a refusal seen below cannot be due to
  // the gateway itself.
  test::CcipGateway gateway([](const test::GatewayHit&) { return test::GatewayReply{200, R"({"data":"0x01"})"}; });
  // No policy is passed, so this client has the defaults that the test is about.
  const auto shipped = names::make_offchain_gateway_client(runtime.executor());
  names::GatewayRequest request;
  request.sender = address_of("0x00000000000000000000000000000000000000aa");
  request.call_data = hex_bytes("0102");
  const auto fetch = [&](const http::Client& client, std::string url) {
    // The coroutine runs on the runtime's threads while get() blocks the test thread, so this must
    // not be called from one of those threads. The blocking also keeps the captured request and
    // the client alive until the fetch has ended.
    return boost::asio::co_spawn(runtime.executor(), names::fetch_offchain_lookup_url(client, request, std::move(url)),
                                 boost::asio::use_future)
        .get();
  };

  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {gateway.url("/{data}"), fmt::format("Failed to fetch CCIP-read gateway URL: error sending request for url "
                                           "(http://127.0.0.1:{}): destination address 127.0.0.1 is not allowed",
                                           gateway.port())},
      {gateway.url("/post"), fmt::format("Failed to post CCIP-read gateway request: error sending request for url "
                                         "(http://127.0.0.1:{}): destination address 127.0.0.1 is not allowed",
                                         gateway.port())},
      {"http://10.11.12.13/{sender}",
       "Failed to fetch CCIP-read gateway URL: error sending request for url "
       "(http://10.11.12.13): destination address 10.11.12.13 is not allowed"},
      {"http://192.168.7.7:8080/",
       "Failed to post CCIP-read gateway request: error sending request for url "
       "(http://192.168.7.7:8080): destination address 192.168.7.7 is not allowed"},
      {"http://169.254.169.254/{data}",
       "Failed to fetch CCIP-read gateway URL: error sending request for url "
       "(http://169.254.169.254): destination address 169.254.169.254 is not allowed"},
      {"http://[::1]:9/{data}",
       "Failed to fetch CCIP-read gateway URL: error sending request for url "
       "(http://[::1]:9): destination address ::1 is not allowed"},
      {"ftp://gateway.example/{data}",
       "Failed to fetch CCIP-read gateway URL: gateway URL ftp://gateway.example is "
       "not an http or https URL"},
      {"file:///etc/passwd",
       "Failed to post CCIP-read gateway request: gateway URL file:// is not an http or https URL"},
  };
  for (const auto& c : cases) {
    auto result = fetch(*shipped, c.url);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(fmt::format("{:#}", result.error()), c.error) << c.url;
  }
  // The first two cases named this very gateway, so an empty log shows that they were refused
  // before a request was sent.
  EXPECT_TRUE(gateway.hits().empty());

  // The same gateway with loopback admitted answers.
  names::OffchainGatewayPolicy admit;
  // This flag is the only difference from the default policy, so the success below ties the
  // earlier refusals to the policy and not to an unreachable gateway.
  admit.allow_local_destinations = true;
  const auto local = names::make_offchain_gateway_client(runtime.executor(), admit);
  auto answered = fetch(*local, gateway.url("/{sender}/{data}.json"));
  ASSERT_TRUE(answered) << fmt::format("{:#}", answered.error());
  EXPECT_EQ(*answered, hex_bytes("01"));
  ASSERT_EQ(gateway.hits().size(), 1u);
  // Both placeholders are filled with 0x-prefixed hex, and the `.json` after the second is kept.
  // The index is valid because the size was asserted just before.
  EXPECT_EQ(gateway.hits()[0].target, "/0x00000000000000000000000000000000000000aa/0x0102.json");
}

}  // namespace
