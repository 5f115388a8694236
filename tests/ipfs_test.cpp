// Node call convention, reply records and the node marker, against the Kubo-wire test node.

#include "ipfs/ipfs.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "support/kubo_test_node.hpp"
#include "support/node_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using namespace tarvion;
using test::KuboTestNode;
using test::NodeFault;

// An identity hash carries the block's bytes inside the CID itself, so this value is fixed by the
// raw codec, the hash choice and the text tarvion-node. Changing that text or either put parameter
// means changing this constant too.
constexpr const char* kMarkerCid = "bafkqaddumfzhm2lpnyww433emu";

class NodeCalls : public ::testing::Test, public test::NodeStateRunner {};

// Leaves count and drop at the defaults of NodeFault, so a fault that must cut the connection or
// outlast one request is built by hand. The content type stays JSON even when the body is not, as
// with "<html>".
NodeFault reply_fault(std::string cmd, unsigned status, std::string body) {
  NodeFault fault;
  fault.cmd = std::move(cmd);
  fault.status = status;
  fault.body = std::move(body);
  fault.content_type = "application/json";
  return fault;
}

// This is form encoding rather than plain percent encoding: a space becomes "+", so a literal "+"
// has to become %2B, "~" is escaped and "*" is not. Escapes work on bytes, which is why the
// two-byte letter gives %C3%A9. The NUL case passes an explicit length of 3, because a plain
// literal would end at its first byte and test an empty string.
TEST(EncodeArg, FormUrlencodesEveryByteButTheUnreservedSet) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/tarvion-cache/a b", "%2Ftarvion-cache%2Fa+b"},
      {"example.eth", "example.eth"},
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~", "%7E"},
      {"+", "%2B"},
      {"\xc3\xa9", "%C3%A9"},
      {"a&b=c?d#e%f", "a%26b%3Dc%3Fd%23e%25f"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"/ipfs/bafy x/", "%2Fipfs%2Fbafy+x%2F"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipfs::encode_arg(c.in), c.out) << c.in;
}

// Unknown members are skipped whatever they hold: the duplicate Key inside Extra does no harm,
// because only the top level counts. At that level Key must occur exactly once and be a string. A
// document that is not an object is refused by its own type, before any talk of a missing field.
TEST(ReplyRecords, ReadOnlyTheirNamedKey) {
  const struct {
    std::string body;
    std::optional<std::string> key;  // nullopt: error
    std::string error;
  } cases[] = {
      {R"({"Key":"bafy1","Size":12,"Other":[1]})", "bafy1", ""},
      {R"({"Size":12})", std::nullopt, "missing field `Key`"},
      {R"({"Key":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"Key":"a","Key":"b"})", std::nullopt, "duplicate field `Key`"},
      {R"({"Extra":{"Key":1,"Key":2},"Key":"c"})", "c", ""},
      {"[]", std::nullopt, "invalid type: sequence, expected struct BlockPutResponse"},
      {"null", std::nullopt, "invalid type: null, expected struct BlockPutResponse"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct BlockPutResponse"},
  };
  for (const auto& c : cases) {
    const auto parsed = ipfs::parse_block_put_response(c.body);
    if (c.key) {
      // An ASSERT is needed here, since the next line dereferences the result; the error text is
      // streamed only on failure.
      ASSERT_TRUE(parsed) << c.body << ": " << parsed.error().alternate();
      EXPECT_EQ(parsed->key, *c.key);
    } else {
      ASSERT_FALSE(parsed) << c.body;
      EXPECT_EQ(parsed.error().message(), c.error) << c.body;
    }
  }
  // For text that is not JSON just the refusal is pinned, not its wording.
  EXPECT_FALSE(ipfs::parse_block_put_response("not json"));
  EXPECT_FALSE(ipfs::parse_block_put_response(""));

  const auto version = ipfs::parse_version_response(R"({"Version":"0.41.0","Commit":"","Repo":"16"})");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, "0.41.0");
  // The same type refusal as for the put reply, but naming the record that was being read.
  const auto wrong = ipfs::parse_version_response("true");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: boolean `true`, expected struct IpfsVersionResponse");
}

TEST_F(NodeCalls, MarkerIsStoredAsAnIdentityBlockAndAnnounced) {
  KuboTestNode node;
  const auto state = state_for(node.base_url());
  // The capture has to exist before the call, because announce_node_provider gives no result to
  // check and reports failure through a warning.
  log::Capture capture;
  run(ipfs::announce_node_provider(state));
  EXPECT_TRUE(capture.messages(log::Level::warn).empty());

  const auto puts = node.calls("block/put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["method"], "POST");
  EXPECT_EQ(puts[0]["target"], "/api/v0/block/put?cid-codec=raw&mhtype=identity&pin=true");
  ASSERT_EQ(puts[0]["parts"].size(), 1u);
  const auto& part = puts[0]["parts"][0];
  EXPECT_EQ(part["name"], "data");
  EXPECT_EQ(part["filename"], "tarvion-node");
  // The part is sent without a content type of its own; null means the header was absent, not
  // empty.
  EXPECT_TRUE(part["content_type"].is_null());
  EXPECT_EQ(part["data"], "tarvion-node");
  // The 12 is the length of tarvion-node, 7 letters plus a hyphen plus 4 letters, so nothing such
  // as a newline was added to the block.
  EXPECT_EQ(part["size"], 12);

  const auto provides = node.calls("routing/provide");
  ASSERT_EQ(provides.size(), 1u);
  // The CID travels in the query and the body stays empty, so the provide step depends on the CID
  // that came out of the put.
  EXPECT_EQ(provides[0]["target"], std::string("/api/v0/routing/provide?arg=") + kMarkerCid);
  EXPECT_EQ(provides[0]["body_len"], 0);
  const auto node_state = node.state();
  EXPECT_EQ(node_state["pins"], nlohmann::json::array({kMarkerCid}));
  EXPECT_EQ(node_state["provided"], nlohmann::json::array({kMarkerCid}));
}

// Each case runs twice against one node: first the marker step alone, to see its CID or full
// error, then the whole announcement, to see which calls follow and what is logged.
TEST_F(NodeCalls, MarkerRepliesAndFailures) {
  struct Case {
    std::string name;
    std::optional<NodeFault> put;
    std::optional<NodeFault> provide;
    std::optional<std::string> cid;  // the marker step's result; nullopt: its error below
    std::string put_error;           // outermost message of the marker step
    std::string put_cause;           // a text beneath it ("" for none checked)
    bool provide_called;
    std::string warn;  // "" for none
  };
  NodeFault dropped;
  dropped.cmd = "routing/provide";
  dropped.drop = true;
  dropped.count = 0;  // a client may retry a request whose reused connection died
  const std::string decode = "Failed to decode Tarvion node marker response";
  // The warning is this prefix plus the outermost message only. For the empty object it ends at
  // the decode text, and the missing field stays in the error chain.
  const std::string prefix = "Tarvion node marker announce failed: ";
  // The first case shows that the CID comes from the node's reply: bafyother is returned although
  // the constant differs. A put failure stops before routing/provide, while a provide failure
  // leaves the CID intact. Any body is accepted on a 200 provide, even "not json". A bad status
  // quotes the reply body in the message; a dropped connection has no reply and gets a different
  // text.
  const Case cases[] = {
      {"key and further keys", reply_fault("block/put", 200, R"({"Key":"bafyother","Size":12,"X":{}})"),
       reply_fault("routing/provide", 200, ""), "bafyother", "", "", true, ""},
      {"empty object",
       reply_fault("block/put", 200, "{}"),
       {},
       {},
       decode,
       "missing field `Key`",
       false,
       prefix + decode},
      {"not json", reply_fault("block/put", 200, "<html>"), {}, {}, decode, "", false, prefix + decode},
      {"key not a text", reply_fault("block/put", 200, R"({"Key":7})"), {}, {}, decode, "", false, prefix + decode},
      {"status 500 boom",
       reply_fault("block/put", 500, "boom"),
       {},
       {},
       "Tarvion node marker block put failed (status 500 Internal Server Error): boom",
       "",
       false,
       prefix + "Tarvion node marker block put failed (status 500 Internal Server Error): boom"},
      {"provide 2xx non-json", {}, reply_fault("routing/provide", 200, "not json"), kMarkerCid, "", "", true, ""},
      {"provide 500",
       {},
       reply_fault("routing/provide", 500, "nope"),
       kMarkerCid,
       "",
       "",
       true,
       prefix + "Provider announce failed (status 500 Internal Server Error): nope"},
      {"provide dropped", {}, dropped, kMarkerCid, "", "", true, prefix + "Failed to announce provider record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KuboTestNode node;
    if (c.put) node.inject(*c.put);
    if (c.provide) node.inject(*c.provide);
    const auto state = state_for(node.base_url());

    const auto cid = run(ipfs::ensure_node_marker_block(state));
    if (c.cid) {
      ASSERT_TRUE(cid) << cid.error().alternate();
      EXPECT_EQ(*cid, *c.cid);
    } else {
      ASSERT_FALSE(cid);
      EXPECT_EQ(cid.error().message(), c.put_error);
      // An empty cause means there is nothing to check, as when the status message already says
      // everything.
      if (!c.put_cause.empty()) {
        EXPECT_TRUE(cid.error().chain_contains_ci(c.put_cause)) << cid.error().alternate();
      }
    }

    // Clearing the log leaves only the calls of the second run to be counted. The put fault is
    // injected again for the second put; the provide fault from above is still waiting, because
    // the marker step does not announce.
    node.clear_log();
    if (c.put) node.inject(*c.put);
    log::Capture capture;
    run(ipfs::announce_node_provider(state));
    // Tests for presence rather than a count, since a dropped provide may be tried more than once.
    EXPECT_EQ(!node.calls("routing/provide").empty(), c.provide_called);
    const auto warns = capture.messages(log::Level::warn, "tarvion");
    if (c.warn.empty()) {
      // Calling front() on the empty vector is avoided, because the streamed part runs only when
      // the expectation has failed.
      EXPECT_TRUE(warns.empty()) << warns.front();
    } else {
      EXPECT_EQ(warns, std::vector<std::string>{c.warn});
    }
  }
}

TEST_F(NodeCalls, NoListenerFailsTheMarkerStep) {
  // Nothing listens on this port, so the failure happens before any HTTP status exists and gets a
  // different outer message from the status 500 case. The refused connection appears beneath it in
  // the chain.
  const auto state = state_for(fmt::format("http://127.0.0.1:{}", test::closed_port()));
  const auto cid = run(ipfs::ensure_node_marker_block(state));
  ASSERT_FALSE(cid);
  EXPECT_EQ(cid.error().message(), "Failed to write Tarvion node marker block");
  EXPECT_TRUE(cid.error().chain_contains_ci("connection refused")) << cid.error().alternate();

  // Called on its own, announce_provider returns its error to the caller, whereas
  // announce_node_provider below turns the failure into one warning.
  const auto announced = run(ipfs::announce_provider(state, kMarkerCid));
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().message(), "Failed to announce provider record");

  log::Capture capture;
  run(ipfs::announce_node_provider(state));
  EXPECT_EQ(capture.messages(log::Level::warn, "tarvion"),
            std::vector<std::string>{"Tarvion node marker announce failed: Failed to write Tarvion node marker block"});
}

}  // namespace
