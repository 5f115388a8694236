// Name resolution without a chain: name encodings, gateway answers, reading an
// OffchainLookup out of a node's error, the failure classifiers, the retry wrapper and
// the restart decision.
#include "names/ens.hpp"

#include "app/state.hpp"
#include "crypto/keccak.hpp"
#include "eth/json_rpc.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/hex.hpp"
#include "support/run.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

namespace {

using namespace tarvion;
using test::hex_bytes;
using namespace std::chrono_literals;

using test::run;

// A report built from messages listed innermost first, the way layers are added.
Report chain_of(std::initializer_list<std::string> inner_first) {
  // The first message becomes the report itself and each later one a context layer around it, so
  // the list must not be empty: it is dereferenced before any check against the end. With {"a",
  // "b"}, "a" is the innermost cause and "b" the outermost layer.
  auto it = inner_first.begin();
  Report report(*it++);
  for (; it != inner_first.end(); ++it) report = std::move(report).context(*it);
  return report;
}

// Leaving out `data` keeps the optional empty, which is how a reply made of words alone is built.
// Tests that need no report around the error use this detail directly.
std::shared_ptr<eth::RpcErrorDetail> rpc_error(std::int64_t code, std::string message,
                                               std::optional<nlohmann::ordered_json> data = {}) {
  auto detail = std::make_shared<eth::RpcErrorDetail>();
  detail->code = code;
  detail->message = std::move(message);
  detail->data = std::move(data);
  return detail;
}

// The same error goes in twice, as readable text and as an attached detail. The tables below rely
// on this to show whether a function goes by the detail or by the words.
Report rpc_report(std::shared_ptr<eth::RpcErrorDetail> detail) {
  // Formatted before the pointer is moved into the report; after the move `detail` is null and its
  // code and message can no longer be read.
  const std::string text =
      fmt::format("server returned an error response: error code {}: {}", detail->code, detail->message);
  return Report(text, std::move(detail));
}

// A failed request of the chain read, as both clients report it.
Report unreachable(std::string url = "x") {
  // The default url shows up in the text as "error sending request for url (x)", which the retry
  // test below expects word for word. The transport detail sits on the front layer, where other
  // cases pick it up to build mixed chains.
  return http::transport_failure(Report("Connection refused (os error 111)"), url, http::TransportError::connect,
                                 false);
}

// The light client's head, `lag` seconds behind (none: no head verified yet), in process.
Report behind(std::optional<std::uint64_t> lag) {
  // The presence of a lag changes only the wording here. The number that the lookup functions
  // report comes from the detail attached on the next line.
  const std::string text = lag ? fmt::format("out of sync: {} seconds behind", *lag)
                               : std::string("out of sync: the light client has not verified a head yet");
  return Report(text, std::make_shared<const eth::ChainReadFailureDetail>(eth::ChainReadFailure::not_synced, lag));
}

// The same failure as the light client's server answers it over JSON-RPC.
Report behind_over_rpc(std::uint64_t lag) {
  // The words equal those of behind(), but kind and lag travel as JSON inside the error object, so
  // they can only be found by going through the RPC detail.
  return rpc_report(rpc_error(-32000, fmt::format("out of sync: {} seconds behind", lag),
                              eth::chain_read_failure_data({eth::ChainReadFailure::not_synced, lag})));
}

// Each label is one length byte followed by its characters, and a zero byte ends the name:
// "foo.eth" becomes 3 + foo + 3 + eth + 0, nine bytes in all.
TEST(NameEncoding, DnsWireForm) {
  EXPECT_EQ(*names::dns_encode_name("foo.eth"), hex_bytes("03 666f6f 03 657468 00"));
  // 0x46 is a capital F: this encoding keeps the case it is given, so any folding has to happen
  // before the call.
  EXPECT_EQ(*names::dns_encode_name("Foo"), hex_bytes("03 466f6f 00"));
  const std::string label63(63, 'a');
  // 63 characters is the longest label that passes, giving 69 bytes here; the table below shows 64
  // being refused.
  EXPECT_EQ(names::dns_encode_name(label63 + ".eth")->size(), 1 + 63 + 1 + 3 + 1);

  struct Case {
    std::string name;
    const char* error;
  };
  // A trailing dot is not taken as the DNS root but as one more, empty label, so "a.eth." fails
  // just like "a..b.eth".
  const Case failures[] = {
      {"", "ENS name cannot be empty"},
      {"a..b.eth", "ENS name contains empty label"},
      {"a.eth.", "ENS name contains empty label"},
      {".eth", "ENS name contains empty label"},
      {".", "ENS name contains empty label"},
      {std::string(64, 'a') + ".eth", "ENS label too long for DNS encoding"},
  };
  for (const auto& c : failures) {
    auto encoded = names::dns_encode_name(c.name);
    // Asserted, not merely expected, because the next line asks for the error, which exists only
    // if the encoding failed.
    ASSERT_FALSE(encoded) << c.name;
    EXPECT_EQ(encoded.error().message(), c.error) << c.name;
  }
}

TEST(NameEncoding, WeiNamehash) {
  // Ties the stored constant to the general hash. A wrong constant would shift each node that
  // wei_namehash derives from it.
  EXPECT_EQ(names::kWeiRootNode, eth::namehash("wei"));
  // Once the suffix is taken off nothing is left to hash, so the result is the root itself and not
  // the root stepped once with an empty label.
  EXPECT_EQ(names::wei_namehash(".wei"), names::kWeiRootNode);
  // Hashing starts at the root and steps through the labels from right to left, so "a.b.wei"
  // applies "b" first and "a" last.
  EXPECT_EQ(names::wei_namehash("foo.wei"), eth::namehash_step(names::kWeiRootNode, "foo"));
  EXPECT_EQ(names::wei_namehash("foo.wei"), eth::namehash("foo.wei"));
  // wei_namehash folds case by itself, whereas the general eth::namehash keeps "Foo.eth" and
  // "foo.eth" apart, as the check further down shows. A caller of the general function has to
  // settle the case beforehand.
  EXPECT_EQ(names::wei_namehash("Foo.wei"), names::wei_namehash("foo.wei"));
  EXPECT_EQ(names::wei_namehash("A.B.wei"), eth::namehash("a.b.wei"));
  EXPECT_NE(eth::namehash("Foo.eth"), eth::namehash("foo.eth"));
  // Only ASCII letters are folded.
  EXPECT_NE(names::wei_namehash("\xc3\x89t\xc3\xa9.wei"), names::wei_namehash("\xc3\xa9t\xc3\xa9.wei"));
  // Empty labels hash as empty strings; nothing is refused.
  EXPECT_EQ(names::wei_namehash("a..b.wei"),
            eth::namehash_step(eth::namehash_step(eth::namehash_step(names::kWeiRootNode, "b"), ""), "a"));
  // A name without the suffix is hashed whole under the root.
  EXPECT_EQ(names::wei_namehash("foo"), eth::namehash_step(names::kWeiRootNode, "foo"));
}

// A body may be a JSON object with a "data" string, a JSON string, bare hex or anything else. The
// first three are decoded as hex, and what fits none of them comes back as its own bytes.
TEST(OffchainLookups, GatewayResponseBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> bytes_hex;
    const char* error;
  };
  // Inside JSON the 0x prefix is optional; outside it, the prefix is what marks a body as hex.
  // After that there is no way back to raw bytes: "0xnothex" is an error, while "plain answer" is
  // returned as it stands. {"data":5} holds no string, so the whole text is returned, starting
  // with 7b for the brace. Surrounding white space is ignored for hex ("  0xA0b1\n" gives a0b1)
  // but kept in a raw answer, hence 20 78 20 for " x ".
  const Case cases[] = {
      {R"({"data":"0xdeadBEEF"})", "deadbeef", nullptr},
      {R"({"data":"deadbeef","other":1})", "deadbeef", nullptr},
      {R"("0x0102")", "0102", nullptr},
      {"  0xA0b1\n", "a0b1", nullptr},
      {"0x", "", nullptr},
      {R"({"data":5})", "7b2264617461223a357d", nullptr},  // the raw JSON text
      {"plain answer", "706c61696e20616e73776572", nullptr},
      {" x ", "207820", nullptr},  // untrimmed raw bytes
      {"", std::nullopt, "CCIP-read gateway returned empty response body"},
      {R"({"data":"0xabc"})", std::nullopt, "CCIP-read gateway JSON response contained invalid hex data"},
      {R"({"data":"0xzz"})", std::nullopt, "CCIP-read gateway JSON response contained invalid hex data"},
      {R"("0xzz")", std::nullopt, "CCIP-read gateway JSON string contained invalid hex data"},
      {"0xnothex", std::nullopt, "CCIP-read gateway response contained invalid hex data"},
  };
  for (const auto& c : cases) {
    auto decoded = names::decode_gateway_response_body(c.body);
    // Decided by whether the optional is set, not by its length, so a body such as "0x" that
    // decodes to no bytes is still a success.
    if (c.bytes_hex) {
      ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().message();
      // to_hex writes lower-case digits without a prefix, so the mixed-case "0xdeadBEEF" is
      // compared as "deadbeef".
      EXPECT_EQ(eth::to_hex(*decoded), *c.bytes_hex) << c.body;
    } else {
      ASSERT_FALSE(decoded) << c.body;
      EXPECT_EQ(decoded.error().message(), c.error) << c.body;
    }
  }
}

// The selector is followed by two dynamic byte arguments, with offsets counted from just after the
// selector. The first starts at 0x40, behind the two offset words. It takes one word for its
// length and one for aabb padded on the right, so the second starts at 0x40 + 0x40 = 0x80. That
// one is a zero length with no data word after it, which makes 4 + 5 * 32 = 164 bytes.
TEST(OffchainLookups, CallbackCallData) {
  const eth::Selector callback = {0xb4, 0xa8, 0x58, 0x01};
  EXPECT_EQ(names::build_callback_call_data(hex_bytes("aabb"), callback, hex_bytes("")),
            hex_bytes("b4a85801"
                      "0000000000000000000000000000000000000000000000000000000000000040"
                      "0000000000000000000000000000000000000000000000000000000000000080"
                      "0000000000000000000000000000000000000000000000000000000000000002"
                      "aabb000000000000000000000000000000000000000000000000000000000000"
                      "0000000000000000000000000000000000000000000000000000000000000000"));
}

TEST(OffchainLookups, DecodedFromTheNodeError) {
  // The fields hold values that differ from each other, so a decoder that swaps or drops one fails
  // the equality check at the end of the test.
  names::OffchainLookup lookup;
  lookup.sender = *eth::parse_address("0x00000000000000000000000000000000000000aa");
  lookup.urls = {"https://gw.example/{sender}/{data}.json"};
  lookup.call_data = hex_bytes("0102");
  lookup.callback_function = {1, 2, 3, 4};
  lookup.extra_data = hex_bytes("ff");
  // This text carries the 0x prefix; the case without it cuts off the first two characters.
  const std::string revert = eth::to_hex_data(eth::abi::encode_offchain_lookup(lookup));

  struct Case {
    const char* what;
    Report error;
    bool found;
  };
  // The payload is looked for in the RPC error's data, directly or one "data" level deeper, and in
  // its message after "execution reverted:". The message route is strict: the colon must be there,
  // and what follows, up to a second marker if there is one, must be hex with an even number of
  // digits. A good payload with "zz" or a single "0" appended is therefore rejected whole, not
  // shortened. The last case shows that the same words in a report without an RPC detail do not
  // count.
  const Case cases[] = {
      {"revert data (anvil, geth)", rpc_report(rpc_error(3, "execution reverted", nlohmann::ordered_json(revert))),
       true},
      {"nested data (hardhat)",
       rpc_report(rpc_error(-32603, "Error: reverted with an unrecognized custom error",
                            nlohmann::ordered_json{{"message", "x"}, {"data", revert}})),
       true},
      {"only in the message", rpc_report(rpc_error(-32000, "execution reverted: " + revert)), true},
      {"in the message without 0x, padded",
       rpc_report(rpc_error(-32000, "execution reverted:  " + revert.substr(2) + " ")), true},
      {"cut at a second marker",
       rpc_report(rpc_error(-32000, "execution reverted: " + revert + "execution reverted: 00")), true},
      {"under context layers",
       rpc_report(rpc_error(3, "execution reverted", nlohmann::ordered_json(revert))).context("Resolver call failed"),
       true},
      {"words without the colon", rpc_report(rpc_error(-32000, "execution reverted " + revert)), false},
      {"non-hex after the colon", rpc_report(rpc_error(-32000, "execution reverted: " + revert + "zz")), false},
      {"odd digits", rpc_report(rpc_error(-32000, "execution reverted: " + revert + "0")), false},
      {"empty after the colon", rpc_report(rpc_error(-32000, "execution reverted: 0x")), false},
      {"another revert", rpc_report(rpc_error(3, "execution reverted: nope", nlohmann::ordered_json("0x08c379a0"))),
       false},
      {"transport failure", chain_of({"Connection refused (os error 111)", "error sending request for url (x)"}),
       false},
      {"revert text in a plain message", Report("execution reverted: " + revert), false},
  };
  for (const auto& c : cases) {
    auto decoded = names::decode_offchain_lookup(c.error);
    EXPECT_EQ(decoded.has_value(), c.found) << c.what;
    // Both conditions are needed: without a decoded value there is nothing to dereference, and an
    // unwanted one has already been reported by the line above.
    if (decoded && c.found) {
      EXPECT_EQ(*decoded, lookup) << c.what;
    }
  }
}

// The kinds cross the light client's JSON-RPC in the error's "data"; nothing else there
// names one, whatever the message says.
TEST(LookupClassification, KindsInTheErrorData) {
  using eth::ChainReadFailure;
  struct Case {
    const char* what;
    nlohmann::ordered_json data;
    std::optional<ChainReadFailure> kind;
    std::optional<std::uint64_t> lag;
  };
  // A lag that cannot be read costs only the lag: with -30 or "4000" the kind still holds and the
  // failure counts as one of unknown length. The largest 64-bit value has to come through
  // unchanged, so the number may not pass through a signed or floating type. Unlike a revert
  // payload, a kind nested under a further "data" key is not found.
  const Case cases[] = {
      {"lag", eth::chain_read_failure_data({ChainReadFailure::not_synced, 4000}), ChainReadFailure::not_synced, 4000},
      {"no head yet", eth::chain_read_failure_data({ChainReadFailure::not_synced}), ChainReadFailure::not_synced,
       std::nullopt},
      {"upstream unreachable", eth::chain_read_failure_data({ChainReadFailure::offline}), ChainReadFailure::offline,
       std::nullopt},
      {"time budget", eth::chain_read_failure_data({ChainReadFailure::call_time_budget}),
       ChainReadFailure::call_time_budget, std::nullopt},
      {"the largest lag",
       {{"kind", "not_synced"}, {"lag_seconds", 18446744073709551615ull}},
       ChainReadFailure::not_synced,
       18446744073709551615ull},
      {"a lag that is no unsigned number",
       {{"kind", "not_synced"}, {"lag_seconds", -30}},
       ChainReadFailure::not_synced,
       std::nullopt},
      {"a lag as text", {{"kind", "not_synced"}, {"lag_seconds", "4000"}}, ChainReadFailure::not_synced, std::nullopt},
      {"an unknown kind", {{"kind", "seconds behind"}}, std::nullopt, std::nullopt},
      {"revert data", "0x08c379a0", std::nullopt, std::nullopt},
      {"nested data", {{"data", {{"kind", "offline"}}}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets the same message about 9999 seconds, a figure that no case expects, so any
    // reading of the text would show up as a wrong lag or kind.
    const auto found = rpc_error(-32000, "out of sync: 9999 seconds behind", c.data)->chain_read_failure();
    EXPECT_EQ(found.has_value(), c.kind.has_value()) << c.what;
    if (found && c.kind) {
      EXPECT_EQ(found->kind, *c.kind) << c.what;
      EXPECT_EQ(found->lag_seconds, c.lag) << c.what;
    }
  }
  // Compared as text, so the key names, their order and the spacing are all pinned.
  EXPECT_EQ(eth::chain_read_failure_data({ChainReadFailure::not_synced, 12}).dump(),
            R"({"kind":"not_synced","lag_seconds":12})");
}

TEST(LookupClassification, ErrorChains) {
  // A layer with this detail closes off everything beneath it. In the first gateway case a real
  // refused connection lies below, and still the chain is neither offline nor retryable, and no
  // fallback is allowed.
  const auto barrier = std::make_shared<names::OffchainLookupFailureDetail>();
  struct Case {
    const char* what;
    Report error;
    // In this table the answers are nested: each offline case is also retryable, and each
    // retryable one also allows the fallback, but not the other way round. A lag of 301 allows
    // only the fallback.
    bool offline, retryable, fallback;
    std::optional<std::uint64_t> lag;
  };
  // A chain can hold several kinds. The lag is the outermost one, while for a retry it is enough
  // that one open layer qualifies. With 10 inside and 4000 outside, the lag reads 4000 and the
  // chain is still retryable, because 10 is within the limit of 300. With 500 inside and a refused
  // connection outside, the connection makes it retryable and the lag stays 500. A time budget
  // kind shuts off the layers below it, as the barrier does.
  const Case cases[] = {
      {"inner connection refused decides", unreachable().context("Failed to resolve ENS resolver address"), true, true,
       true, std::nullopt},
      {"dns failure",
       http::transport_failure(http::failure::dns("Name or service not known"), "https://rpc.example",
                               http::TransportError::dns, false),
       true, true, true, std::nullopt},
      {"lag of 300 is transient", behind(300).context("Failed to resolve .wei address"), false, true, true, 300},
      {"lag of 301 is not", behind(301).context("Failed to resolve .wei address"), false, false, true, 301},
      {"a later kind still decides", behind(std::nullopt).context("x", behind(301).layers().front().detail), false,
       true, true, 301},
      {"out of sync without a lag", behind(std::nullopt).context("Failed to resolve ENS contenthash"), false, true,
       true, std::nullopt},
      {"first lag of the chain", behind(10).context("y", behind(4000).layers().front().detail), false, true, true,
       4000},
      {"offline with a lag", behind(500).context("z", unreachable().layers().front().detail), true, true, true, 500},
      {"broken name", chain_of({"contract call returned no data", "Failed to resolve ENS contenthash"}), false, false,
       false, std::nullopt},
      // Texts are never read: words of a failure without its kind do not count.
      {"texts without a kind",
       chain_of({"Connection refused (os error 111)", "error sending request for url (http://127.0.0.1:8545)",
                 "out of sync: 10 seconds behind", "operation timed out"}),
       false, false, false, std::nullopt},
      // The light client's own failures arrive as the node's error reply, with their kind.
      {"light client sync error reply", behind_over_rpc(4000).context("Failed to resolve ENS resolver address"), false,
       false, true, 4000},
      {"light client sync error reply, a short lag", behind_over_rpc(20), false, true, true, 20},
      {"light client upstream failure reply",
       rpc_report(rpc_error(-32000, "error sending request for url (https://rpc.example)",
                            eth::chain_read_failure_data({eth::ChainReadFailure::offline}))),
       true, true, true, std::nullopt},
      {"the same reply without its kind",
       rpc_report(rpc_error(-32000, "error sending request for url (https://rpc.example): connection refused")), false,
       false, false, std::nullopt},
      // Reverts are the contract's words: never read.
      {"revert string mimicking a refused connection",
       rpc_report(rpc_error(3, "execution reverted: connection refused", nlohmann::ordered_json("0x08c379a0")))
           .context("Resolver call failed")
           .context("Failed to resolve ENS contenthash via ENSIP-10"),
       false, false, false, std::nullopt},
      {"revert string mimicking a lag (ganache shape)",
       rpc_report(rpc_error(-32000, "VM Exception while processing transaction: revert 9999 seconds behind"))
           .context("Resolver call failed"),
       false, false, false, std::nullopt},
      {"revert without data or code 3", rpc_report(rpc_error(-32603, "Error: reverted with reason string 'timed out'")),
       false, false, false, std::nullopt},
      // So is a contract that loops until the light client's time budget for calls ends,
      // and what lies beneath it.
      {"call past its time budget",
       Report("Connection refused")
           .context("x", unreachable().layers().front().detail)
           .context("execution timed out after 5 s",
                    rpc_error(-32000, "execution timed out after 5 s",
                              eth::chain_read_failure_data({eth::ChainReadFailure::call_time_budget})))
           .context("Failed to resolve ENS resolver address"),
       false, false, false, std::nullopt},
      // The off-chain lookup's gateways are the name owner's choice: never read.
      {"gateway that refuses connections",
       unreachable("http://gw.example")
           .context("Failed to fetch CCIP-read gateway URL")
           .context("All CCIP-read gateway URLs failed", barrier)
           .context("Failed to resolve ENS contenthash via ENSIP-10"),
       false, false, false, std::nullopt},
      {"gateway status text",
       Report("CCIP-read gateway returned status 504 Gateway Timeout: 3600 seconds behind")
           .context("All CCIP-read gateway URLs failed", barrier),
       false, false, false, std::nullopt},
  };
  // Plain expectations, so a row with one wrong answer still reports on the other three and the
  // remaining rows still run.
  for (const auto& c : cases) {
    EXPECT_EQ(names::is_offline_lookup_error(c.error), c.offline) << c.what;
    EXPECT_EQ(names::is_retryable_lookup_error(c.error), c.retryable) << c.what;
    EXPECT_EQ(names::is_cached_contenthash_fallback_lookup_error(c.error), c.fallback) << c.what;
    EXPECT_EQ(names::lookup_error_helios_sync_lag_seconds(c.error), c.lag) << c.what;
  }
}

// An empty result means no restart; a number means restart, and is the lag to report. Zero
// therefore does not mean "in sync" but an unreachable chain whose lag is unknown.
TEST(LookupClassification, RestartDecision) {
  const Report offline = unreachable();
  struct Case {
    const char* what;
    // Without a first sync the answer is no restart, however bad the error: even a lag of 3600
    // gives nothing.
    bool synced;
    Report error;
    std::optional<std::uint64_t> lag;
  };
  // After the first sync there are two ways in. An unreachable chain is enough at any lag, so 500
  // passes in that row and is handed on. A lag by itself counts from 3600 seconds, so 3599 does
  // not. A missing head has no lag to measure and does not count either.
  const Case cases[] = {
      {"before the first sync", false, offline, std::nullopt},
      {"unreachable after it", true, offline, 0},
      {"lag 3599 without offline", true, behind(3599), std::nullopt},
      {"lag 3600", true, behind(3600), 3600},
      {"lag 3600 over JSON-RPC", true, behind_over_rpc(3600), 3600},
      {"lag 3600 before the first sync", false, behind(3600), std::nullopt},
      {"offline with a lag of 500", true, unreachable().context("x", behind(500).layers().front().detail), 500},
      {"no head yet", true, behind(std::nullopt), std::nullopt},
      {"broken name", true, Report("Failed to resolve ENS contenthash"), std::nullopt},
      {"revert string", true, rpc_report(rpc_error(3, "execution reverted: 9999 seconds behind: connection refused")),
       std::nullopt},
      {"call past its time budget", true,
       rpc_report(rpc_error(-32000, "execution timed out after 5 s",
                            eth::chain_read_failure_data({eth::ChainReadFailure::call_time_budget}))),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(names::helios_restart_lag_for_error(c.synced, c.error), c.lag) << c.what;

  // With the light client off there is no runtime to ask, whatever the error.
  names::ResolutionState state;
  // Synced plus an unreachable chain is the pair that the table answers with a restart, so the
  // error alone would not stop the call below. Nothing is checked afterwards: the test passes if
  // the call returns without failing.
  state.helios_synced->store(true);
  names::maybe_schedule_helios_restart_for_error(state, "a.eth", names::kLookupKindContenthash, offline);
}

// The coroutines hold this by reference, so it has to outlive the whole retry run.
struct Attempts {
  // Counts the attempts and also serves as the index of the next scripted outcome.
  std::atomic<int> count{0};
  std::vector<Result<int>> script;  // outcome of each attempt, in order
};

Task<Result<int>> scripted(Attempts& a) {
  // fetch_add returns the value before the increment, so the first attempt reads entry 0.
  const int i = a.count.fetch_add(1);
  // at() throws past the end, so an attempt beyond the script cannot go unnoticed.
  co_return a.script.at(static_cast<std::size_t>(i));
}

// Two delays allow three attempts. The script sets the outcome of each, and the test checks the
// number of calls, the logged lines, the final result and, for full runs, the time taken.
TEST(LookupRetries, TransientFailuresAreRetriedWithTheGivenDelays) {
  const Report transient = unreachable().context("Failed to resolve ENS resolver address");
  struct Case {
    const char* what;
    std::vector<Result<int>> script;
    int attempts;
    std::vector<std::string> warnings;
    bool succeeds;
  };
  // The report is printed in one line from the outermost layer inwards. The total is the number of
  // delays plus one, and the pause named is the one about to start: 20ms after the first attempt,
  // 40ms after the second.
  const std::string line1 =
      "Transient contenthash lookup failed for a.eth on attempt 1 of 3: Failed to resolve ENS resolver address: "
      "error sending request for url (x): Connection refused (os error 111); retrying in 20ms";
  const std::string line2 =
      "Transient contenthash lookup failed for a.eth on attempt 2 of 3: Failed to resolve ENS resolver address: "
      "error sending request for url (x): Connection refused (os error 111); retrying in 40ms";
  // A line is logged only when another attempt follows, so three failures in a row give two lines,
  // and a failure that is not retryable ends the run without one. The kind is judged afresh after
  // each attempt: "transient, then not" stops at the second with one line.
  const Case cases[] = {
      {"always transient", {fail(transient), fail(transient), fail(transient)}, 3, {line1, line2}, false},
      {"third attempt succeeds", {fail(transient), fail(transient), 7}, 3, {line1, line2}, true},
      {"first attempt succeeds", {7}, 1, {}, true},
      {"not retryable", {fail(Report("Failed to resolve ENS contenthash"))}, 1, {}, false},
      {"transient, then not", {fail(transient), fail(Report("contract call returned no data"))}, 2, {line1}, false},
  };
  for (const auto& c : cases) {
    // Created anew for each case and before the run, so the comparison sees only this case's
    // lines.
    log::Capture capture;
    Attempts attempts;
    attempts.script = c.script;
    // The lambda is not a coroutine itself; it returns one that refers to `attempts` directly.
    // What matters for lifetime is that `attempts` stays in scope until run() returns.
    std::function<Task<Result<int>>()> op = [&attempts] { return scripted(attempts); };
    // A steady clock, so that a change of the system time during the run cannot distort the
    // measurement.
    const auto started = std::chrono::steady_clock::now();
    auto result = run(names::with_lookup_retries_using_delays<int>("contenthash", "a.eth", {20ms, 40ms}, op));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(attempts.count.load(), c.attempts) << c.what;
    EXPECT_EQ(capture.messages(log::Level::warn, "tarvion::ens"), c.warnings) << c.what;
    EXPECT_EQ(result.has_value(), c.succeeds) << c.what;
    if (c.attempts == 3) {
      // 20ms + 40ms is the least that two pauses can take. There is no upper bound, since a busy
      // machine may take longer.
      EXPECT_GE(elapsed, 60ms) << c.what;
    }
  }
  // The standard pauses.
  EXPECT_EQ(names::kLookupRetryDelaysMs[0], 300ms);
  // The real pauses are checked as values only; waiting through them would add 1.3 seconds to each
  // full run.
  EXPECT_EQ(names::kLookupRetryDelaysMs[1], 1000ms);
}

// A chain backend on a closed port: every lookup kind runs three times and logs two lines.
TEST(LookupRetries, ClosedChainPort) {
  // Declared before `state` and so destroyed after it: the provider's HTTP client is built on this
  // runtime's executor.
  rt::Runtime runtime(2);
  runtime.start();
  // Port 0 lets the system pick a free port. The acceptor goes away when the lambda returns, which
  // closes the port again, so a connection to it is refused at once instead of running into a
  // timeout.
  const std::string url =
      "http://127.0.0.1:" + std::to_string([] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
      }());
  names::ResolutionState state;
  state.provider = std::make_shared<eth::Provider>(std::make_shared<http::Client>(runtime.executor()), url);
  // Much shorter than the standard pauses, and unequal, so the logged lines show that each pause
  // is used in its turn.
  const std::vector<std::chrono::milliseconds> delays = {10ms, 30ms};

  struct Case {
    const char* name;
    const char* kind;
    const char* context;
    bool address;
  };
  // For .eth both kinds begin by reading the resolver address and fail there, so they share a
  // context. The .wei lookups have one of their own for each kind.
  const Case cases[] = {
      {"site.eth", "contenthash", "Failed to resolve ENS resolver address", false},
      {"site.wei", "contenthash", "Failed to resolve .wei contenthash", false},
      {"site.eth", "address", "Failed to resolve ENS resolver address", true},
      {"site.wei", "address", "Failed to resolve .wei address", true},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    // The two resolvers return different result types, so each branch copies out its error and the
    // checks after them are shared.
    std::optional<Report> error;
    if (c.address) {
      // The coroutine runs on the runtime while get() blocks the test thread until it has
      // finished, so the captured log is complete when it is read below.
      auto r = boost::asio::co_spawn(runtime.executor(), names::resolve_address(state, c.name, delays),
                                     boost::asio::use_future)
                   .get();
      ASSERT_FALSE(r) << c.name;
      error = r.error();
    } else {
      auto r = boost::asio::co_spawn(runtime.executor(), names::resolve_contenthash_record(state, c.name, delays),
                                     boost::asio::use_future)
                   .get();
      ASSERT_FALSE(r) << c.name;
      error = r.error();
    }
    const std::string chain =
        fmt::format("{}: error sending request for url ({}): Connection refused (os error 111)", c.context, url);
    // The "{:#}" form prints the whole chain, which pins both the context and the cause that the
    // warnings must repeat.
    EXPECT_EQ(fmt::format("{:#}", *error), chain);
    const std::vector<std::string> expected = {
        fmt::format("Transient {} lookup failed for {} on attempt 1 of 3: {}; retrying in 10ms", c.kind, c.name, chain),
        fmt::format("Transient {} lookup failed for {} on attempt 2 of 3: {}; retrying in 30ms", c.kind, c.name, chain),
    };
    // The lists are compared whole, so an extra line after the third and last attempt would fail
    // too.
    EXPECT_EQ(capture.messages(log::Level::warn, "tarvion::ens"), expected) << c.name << " " << c.kind;
  }
}

TEST(OffchainGatewayPolicy, Destinations) {
  struct Case {
    const char* address;
    bool public_destination;
  };
  const Case cases[] = {
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"fc00::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"8.8.8.8", true},
      {"172.32.0.1", true},
      {"192.169.0.1", true},
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      // The rest of the IPv4 special-purpose ranges, with their edges.
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"223.255.255.255", true},
      {"192.31.196.1", true},
      // IPv6 ranges that are not globally reachable, and the reachable ones inside them.
      {"2001:db8::1", false},
      {"3fff::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"100::1", false},
      {"64:ff9b:1::1", false},
      {"2001::1", false},
      {"2001:2::1", false},
      {"5f00::1", false},
      {"2001:4:112::1", true},
      {"2001:1::2", true},
      {"2001:1::4", false},
      {"2001:200::1", true},
      {"febf::1", false},
      // IPv4 addresses carried in IPv6.
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", true},
      {"2002:7f00:1::", false},
      {"2002:a9fe:a9fe::1", false},
      {"2002:c0a8:101::", false},
      {"2002:808:808::1", true},
      {"::ffff:169.254.169.254", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:224.0.0.1", false},
      {"::10.0.0.1", false},
  };
  for (const auto& c : cases) {
    // make_address throws on malformed text, so a typing error in the table fails the test instead
    // of passing as a refused address.
    EXPECT_EQ(names::is_public_gateway_destination(boost::asio::ip::make_address(c.address)), c.public_destination)
        << c.address;
  }
  // Not started, because below only the client's options are read and no request is sent.
  rt::Runtime runtime(1);
  const auto shipped = names::make_offchain_gateway_client(runtime.executor());
  EXPECT_EQ(shipped->options().timeout, std::chrono::milliseconds(10'000));
  // 1 << 20 is 1,048,576 bytes, the largest answer body this client is set to accept.
  EXPECT_EQ(shipped->options().max_body_bytes, std::size_t{1} << 20);
  // The filter has to be present before the next line calls it. One loopback address is then
  // enough to show that it is wired in, as the ranges are covered by the table.
  ASSERT_TRUE(shipped->options().allow_destination);
  EXPECT_FALSE(shipped->options().allow_destination(boost::asio::ip::make_address("127.0.0.1")));
  names::OffchainGatewayPolicy for_tests;
  for_tests.allow_local_destinations = true;
  // Allowing local destinations leaves the filter unset altogether, not replaced by one that
  // accepts everything, so code that uses this option has to test it before calling it.
  EXPECT_FALSE(names::make_offchain_gateway_client(runtime.executor(), for_tests)->options().allow_destination);
}

}  // namespace
