// The light client's JSON-RPC server on the execution fixtures: block 21925176 is the
// trusted execution header (its hash recomputed from its header fields), and every read
// is checked against its state root.

#include "chain/checkpoints.hpp"
#include "crypto/keccak.hpp"
#include "eth/json_rpc.hpp"
#include "light_client/execution_proof.hpp"
#include "light_client/rpc_server.hpp"
#include "support/chain_fixture_peers.hpp"
#include "support/paths.hpp"
#include "support/raw_http.hpp"
#include "support/rpc_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace tarvion;
namespace lc = tarvion::light_client;
using ojson = nlohmann::ordered_json;
using test::ExecutionFixturePeer;

namespace {

// Stands in for the syncing part of the light client. Both entries of the heads hold the same
// header, so "latest", "safe" and "finalized" resolve to one block in these tests, and the server
// has a single state root to check against.
class FixedHeads final : public lc::HeadSource {
 public:
  explicit FixedHeads(lc::ExecutionPayloadHeader header) { heads_ = {header, header}; }
  Result<lc::VerifiedHeads> verified_heads() const override {
    // Once a lag is set, the heads are withheld and the call fails. The report carries a typed
    // detail beside its text, which the lag test later finds in the reply's error data as the kind
    // and the number of seconds.
    if (lag_)
      return fail(
          Report(fmt::format("out of sync: {} seconds behind", *lag_),
                 std::make_shared<const eth::ChainReadFailureDetail>(eth::ChainReadFailure::not_synced, *lag_)));
    return heads_;
  }
  std::optional<std::uint64_t> chain_id() const override { return 1; }
  // Writes a plain field that the server reads while answering, with no lock between them. Set it
  // while no request is in flight, as the lag test does before its first call.
  void lag(std::uint64_t seconds) { lag_ = seconds; }

 private:
  lc::VerifiedHeads heads_;
  // Empty means in sync; a value is the number of seconds behind.
  std::optional<std::uint64_t> lag_;
};

// Reads a recorded JSON fixture. A missing file leaves the string empty and the parse throws, so
// the test stops there instead of comparing against null values. The ordered type keeps the keys
// as they were written.
ojson fixture(const char* name) {
  std::ifstream in(std::filesystem::path(test::shared_dir()) / "fixtures/execution/mainnet" / name);
  std::stringstream s;
  s << in.rdbuf();
  return ojson::parse(s.str());
}

lc::ExecutionPayloadHeader trusted_header() {
  auto header = lc::execution_header_from_block(ExecutionFixturePeer::block());
  EXPECT_TRUE(header) << header.error().alternate();
  return *header;
}

// Runs the server under test and a fixture peer on one runtime. Member order matters: members are
// destroyed in reverse, so the runtime, declared first, outlives the objects that run on it.
struct Server {
  rt::Runtime runtime{2};
  std::unique_ptr<ExecutionFixturePeer> peer;
  std::shared_ptr<FixedHeads> heads = std::make_shared<FixedHeads>(trusted_header());
  std::shared_ptr<lc::RpcServer> server;

  // Without an upstream address the server talks to the fixture peer. With one, the peer is still
  // created but the server is pointed elsewhere, as the tests for failing upstreams need.
  explicit Server(std::optional<std::string> upstream = std::nullopt, web::ListenerOptions options = {}) {
    runtime.start();
    peer = std::make_unique<ExecutionFixturePeer>(runtime.executor());
    auto http = std::make_shared<http::Client>(runtime.executor());
    // Port 0 lets the system pick a free port, so tests can run side by side; url() reads the
    // chosen port back from the server.
    auto started = test::run(runtime, lc::start_verified_rpc_server(heads, http, upstream.value_or(peer->url()),
                                                                    {boost::asio::ip::make_address("127.0.0.1"), 0}, {},
                                                                    std::move(options)));
    EXPECT_TRUE(started) << started.error().alternate();
    server = *started;
  }
  ~Server() {
    (void)server->stop();
    // stop() is followed by a wait for the server to finish, and the peer goes only after that.
    // Dropping the peer or the runtime first could leave a running request without its upstream or
    // its executor.
    test::run(runtime, server->stopped());
    peer.reset();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server->local_endpoint().port()); }
  // Returns the whole reply object, not just the result, so a test can look at either "result" or
  // "error".
  ojson call(const std::string& method, ojson params) {
    return test::call_rpc(runtime, url(), method, std::move(params));
  }
};

std::string error_text(const ojson& reply) {
  return reply.contains("error") ? reply["error"].dump() : "no error in " + reply.dump();
}

}  // namespace

TEST(LightClientRpc, TrustedHeaderHashIsRecomputedFromTheBlockFields) {
  const auto header = trusted_header();
  EXPECT_EQ(eth::to_hex_data(header.block_hash), ExecutionFixturePeer::block_hash());
  EXPECT_EQ(header.block_number, ExecutionFixturePeer::kBlockNumber);
  auto changed = ExecutionFixturePeer::block();
  changed["timestamp"] = "0x67be0db4";
  // A change in one header field is enough to give another hash, which is what lets the server
  // detect an edited block.
  EXPECT_NE(lc::block_hash_from_fields(changed).value(), header.block_hash);
  changed.erase("withdrawalsRoot");  // a later field without the one before it
  // The header is hashed as a positional list, so leaving out a middle field would shift those
  // after it. The function fails on the gap rather than returning the hash of a shorter list.
  EXPECT_FALSE(lc::block_hash_from_fields(changed));
}

TEST(LightClientRpc, ReadsAreAnsweredFromVerifiedProofs) {
  Server s;
  const ojson proof = fixture("proof.json");
  const ojson miner = fixture("block_miner_proof.json");
  const std::string contract = ExecutionFixturePeer::kContract;
  // 0x14e8d38 is 21925176 in hex, the form in which block numbers travel over JSON-RPC.
  const std::string number = "0x14e8d38";

  EXPECT_EQ(s.call("eth_blockNumber", ojson::array())["result"], number);
  EXPECT_EQ(s.call("eth_chainId", ojson::array())["result"], "0x1");
  EXPECT_EQ(s.call("net_version", ojson::array())["result"], "1");
  EXPECT_EQ(s.call("eth_getBalance", {contract, "latest"})["result"], proof["balance"]);
  EXPECT_EQ(s.call("eth_getTransactionCount", {contract, "finalized"})["result"], proof["nonce"]);
  EXPECT_EQ(s.call("eth_getBalance", {ExecutionFixturePeer::kMiner, number})["result"], miner["balance"]);
  // An account without code gives "0x", the empty byte string, rather than null or an error.
  EXPECT_EQ(s.call("eth_getCode", {ExecutionFixturePeer::kMiner, "latest"})["result"], "0x");

  const auto code = s.call("eth_getCode", {contract, "latest"});
  ASSERT_TRUE(code.contains("result")) << error_text(code);
  EXPECT_EQ(code["result"], fixture("account.json")["code"]);

  // Slot 1 in its full 32-byte form, for eth_getProof. The storage read below names the same slot
  // by the short form "0x1", so both spellings are covered.
  const std::string slot = "0x0000000000000000000000000000000000000000000000000000000000000001";
  const auto stored = s.call("eth_getStorageAt", {contract, "0x1", "latest"});
  ASSERT_TRUE(stored.contains("result")) << error_text(stored);
  EXPECT_EQ(stored["result"], proof["storageProof"][0]["value"]);  // a full 32-byte word

  const auto whole = s.call("eth_getProof", {contract, ojson::array({slot}), "latest"});
  ASSERT_TRUE(whole.contains("result")) << error_text(whole);
  EXPECT_EQ(whole["result"]["storageHash"], proof["storageHash"]);

  const auto block = s.call("eth_getBlockByNumber", {"latest", false});
  ASSERT_TRUE(block.contains("result")) << error_text(block);
  EXPECT_EQ(block["result"]["hash"], ExecutionFixturePeer::block_hash());
  const auto by_hash = s.call("eth_getBlockByHash", {ExecutionFixturePeer::block_hash(), false});
  EXPECT_EQ(by_hash["result"]["stateRoot"], ExecutionFixturePeer::block()["stateRoot"].get<std::string>());
  // 0x14e8d39 is the head plus one. An unknown block is a null result in Ethereum JSON-RPC, not an
  // error.
  EXPECT_TRUE(s.call("eth_getBlockByNumber", {"0x14e8d39", false})["result"].is_null());  // beyond the head

  // Every state read went upstream at the verified block.
  for (const auto& seen : s.peer->requests()) {
    if (seen.method == "eth_getProof") {
      // The calls above also used "latest" and "finalized", so this shows that tags are replaced
      // by the number before a request goes on. If the upstream resolved a tag itself, it could
      // pick another block, and its proof would not match the verified state root.
      EXPECT_EQ(seen.params[2], number);
    }
  }
}

TEST(LightClientRpc, TamperedAnswersAreRefused) {
  const std::string contract = ExecutionFixturePeer::kContract;
  // Swaps one hex digit for a different one: '0' becomes '1' and anything else becomes '0'. The
  // length stays the same and the text stays valid hex, so the failure comes from a hash check and
  // not from decoding. The position counts the "0x" prefix, so it must be at least 2.
  const auto flip_hex = [](ojson& text, std::size_t at) {
    std::string s = text.get<std::string>();
    s[at] = s[at] == '0' ? '1' : '0';
    text = s;
  };
  struct Case {
    const char* name;
    const char* method;
    ojson params;
    // Gets the upstream method's name and its answer, which it edits in place. Each case checks
    // the name first, so answers to other methods pass through unchanged.
    std::function<void(const std::string&, ojson&)> tamper;
    // A part of the expected message, looked up anywhere in it, so the case also proves which
    // check refused the answer.
    const char* error;
  };
  const Case cases[] = {
      {"account proof node",
       "eth_getBalance",
       {contract, "latest"},
       [&](const std::string& m, ojson& r) {
         // In a trie proof each node is named by a hash held in the node above it. Changing a
         // digit inside node 3 leaves nodes 0 to 2 valid and breaks the link exactly there, hence
         // the index in the message.
         if (m == "eth_getProof") flip_hex(r["accountProof"][3], 100);
       },
       "proof node 3 does not match the hash its parent holds"},
      {"root proof node",
       "eth_getBalance",
       {contract, "latest"},
       [&](const std::string& m, ojson& r) {
         // Node 0 has no parent in the proof. It is compared with the state root of the verified
         // header, which is why this case ends in a different message from the one before.
         if (m == "eth_getProof") flip_hex(r["accountProof"][0], 10);
       },
       "proof does not start at the verified root"},
      {"balance",
       "eth_getBalance",
       {contract, "latest"},
       [](const std::string& m, ojson& r) {
         // The proof itself stays intact here; just the plain field next to it changes. The server
         // must therefore compare that field with the account the proof yields, not merely check
         // the proof.
         if (m == "eth_getProof") r["balance"] = "0x2fb161afe600a5b2605041";
       },
       "balance of 0x00000000219ab540356cbb839cbe05303d7705fa does not match the verified state"},
      {"nonce",
       "eth_getTransactionCount",
       {contract, "latest"},
       [](const std::string& m, ojson& r) {
         if (m == "eth_getProof") r["nonce"] = "0x2";
       },
       "nonce of 0x00000000219ab540356cbb839cbe05303d7705fa does not match"},
      {"storage value",
       "eth_getStorageAt",
       {contract, "0x1", "latest"},
       [](const std::string& m, ojson& r) {
         if (m == "eth_getProof") r["storageProof"][0]["value"] = "0x1";
       },
       "does not match the verified state"},
      {"storage proof node",
       "eth_getStorageAt",
       {contract, "0x1", "latest"},
       [&](const std::string& m, ojson& r) {
         // The account proof still holds, so the request gets as far as the storage trie, whose
         // root comes from the proven account, and fails on the second node of the slot's own
         // proof.
         if (m == "eth_getProof") flip_hex(r["storageProof"][0]["proof"][1], 40);
       },
       "storage proof of slot"},
      {"code",
       "eth_getCode",
       {contract, "latest"},
       [&](const std::string& m, ojson& r) {
         // The reply to eth_getCode is the hex string itself, so it is edited directly. Code has
         // no proof of its own; it is hashed and compared with the code hash of the account.
         if (m == "eth_getCode") flip_hex(r, 20);
       },
       "does not match its verified code hash"},
      {"block field",
       "eth_getBlockByNumber",
       {"latest", false},
       [](const std::string& m, ojson& r) {
         // Changes a field that goes into the header hash while the "hash" entry stays as it was,
         // so recomputing the hash from the fields is what exposes it.
         if (m == "eth_getBlockByNumber") r["gasUsed"] = "0xf8e2f1";
       },
       "do not hash to the verified block hash"},
      {"block hash",
       "eth_getBlockByNumber",
       {"finalized", false},
       [](const std::string& m, ojson& r) {
         // The reverse of the case above: the header fields stay intact and the stated hash is
         // replaced, so the stated hash has to be checked as well.
         if (m == "eth_getBlockByNumber")
           r["hash"] = "0x2af1ab84a4e79f58be9b35b77968f792a842866f0f94fed37521ecca17c7f442";
       },
       "instead of its verified hash"},
      {"other account",
       "eth_getBalance",
       {contract, "latest"},
       [](const std::string& m, ojson& r) {
         // The proof is still the contract's, but the reply names the miner's address. The echoed
         // address must match the one that was asked for.
         if (m == "eth_getProof") r["address"] = ExecutionFixturePeer::kMiner;
       },
       "answered for another account"},
  };
  // All cases share this server, so they also rely on nothing kept from one case being able to
  // satisfy the next one.
  Server s;
  for (const auto& c : cases) {
    s.peer->tamper(c.tamper);
    const auto reply = s.call(c.method, c.params);
    ASSERT_TRUE(reply.contains("error")) << c.name << ": " << reply.dump().substr(0, 300);
    // -32000 lies in the range that JSON-RPC leaves to servers for their own errors; the message
    // prefix checked below is what tells a verification failure from other ones.
    EXPECT_EQ(reply["error"]["code"], -32000) << c.name;
    const std::string message = reply["error"]["message"];
    EXPECT_TRUE(message.starts_with("verification failed: ")) << c.name << ": " << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
    EXPECT_FALSE(reply.contains("result")) << c.name;
  }
}

TEST(LightClientRpc, AccessListsArePinnedAndCallsAreNeverPassedThrough) {
  Server s;
  const ojson call = {{"to", ExecutionFixturePeer::kContract}, {"data", "0x01ffc9a7"}};
  s.call("eth_createAccessList", {call, "latest"});

  // The upstream's own answer to a call never reaches the client: the call runs here
  // and needs proofs the fixture peer does not hold.
  const ojson revert = {{"code", 3}, {"message", "execution reverted: no"}, {"data", "0x08c379a0"}};
  // Makes the peer answer calls with a revert that is easy to recognise. An error is expected from
  // the server either way, so the test must tell this one from an error raised here.
  s.peer->call_reply(ojson{{"error", revert}});
  const auto reply = s.call("eth_call", {call, "safe"});
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  // Compares the two errors as text, which works because the ordered JSON type keeps the key
  // order.
  EXPECT_NE(reply["error"].dump(), revert.dump());

  // An unknown method goes upstream unchanged, and its error comes back.
  const auto unknown = s.call("eth_getTransactionReceipt",
                              ojson::array({"0x2dac1b27ab58b493f902dda8b63979a112398d747f1761c0891777c0983e591f"}));
  EXPECT_EQ(unknown["error"]["code"], -32601);

  // The upstream is asked a call only beside the access-list hint, as a hint of what to
  // prove next, and only at the verified block.
  std::vector<ojson> blocks;
  std::vector<ojson> call_blocks;
  for (const auto& seen : s.peer->requests()) {
    if (seen.method == "eth_createAccessList") blocks.push_back(seen.params[1]);
    if (seen.method == "eth_call") call_blocks.push_back(seen.params[1]);
  }
  // One entry comes from the direct request with "latest", the other from the hint the server asks
  // for while running the eth_call with "safe". Both carry the number instead of the tag.
  EXPECT_EQ(blocks, (std::vector<ojson>{"0x14e8d38", "0x14e8d38"}));
  EXPECT_LE(call_blocks.size(), 1u);
  for (const auto& block : call_blocks) EXPECT_EQ(block, "0x14e8d38");
}

TEST(LightClientRpc, BatchesMalformedRequestsAndUnverifiedBlocks) {
  Server s;
  const auto batch = test::post_rpc(
      s.runtime, s.url(),
      R"([{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"},)"
      R"({"jsonrpc":"2.0","id":"b","method":"eth_getBalance","params":["0x00000000219ab540356cbb839cbe05303d7705fa","earliest"]},)"
      R"({"jsonrpc":"2.0","id":3,"method":"eth_getBalance","params":["0x1234","latest"]},)"
      R"({"jsonrpc":"2.0","method":"eth_blockNumber"},)"
      R"(17])");
  ASSERT_TRUE(batch.is_array()) << batch.dump();
  // Five entries give four answers, so positions shift after the gap: the fourth entry has no id
  // and is skipped, and batch[3] answers the fifth, the bare 17.
  ASSERT_EQ(batch.size(), 4u);  // the notification gets no answer
  EXPECT_EQ(batch[0]["result"], "0x14e8d38");
  EXPECT_EQ(batch[1]["id"], "b");
  // "earliest" is a legal block tag, but there is no verified header for it, so the read is
  // refused instead of being answered unproven.
  EXPECT_NE(batch[1]["error"]["message"].get<std::string>().find("is not verified by the light client"),
            std::string::npos);
  // 0x1234 is 2 bytes long where an address has 20, which counts as invalid parameters.
  EXPECT_EQ(batch[2]["error"]["code"], -32602);
  EXPECT_EQ(batch[3]["error"]["code"], -32600);

  EXPECT_EQ(test::post_rpc(s.runtime, s.url(), "{")["error"]["code"], -32700);
  // An empty array is valid JSON, so this is an invalid request and not a parse error like the
  // lone brace above. It gets a single error object rather than an empty array.
  EXPECT_EQ(test::post_rpc(s.runtime, s.url(), "[]")["error"]["code"], -32600);

  // At most 1,000 entries per batch; a larger one gets one error and nothing goes upstream.
  auto batch_of = [](std::size_t n, const char* method) {
    ojson requests = ojson::array();
    for (std::size_t i = 0; i < n; ++i) requests.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", method}});
    return requests.dump();
  };
  EXPECT_EQ(test::post_rpc(s.runtime, s.url(), batch_of(1000, "eth_chainId")).size(), 1000u);
  const auto upstream_before = s.peer->requests().size();
  // eth_gasPrice is a method that the server passes on, so an unchanged upstream count proves that
  // the batch was refused before its entries were handled. A method answered locally would leave
  // the count unchanged either way.
  const auto too_large = test::post_rpc(s.runtime, s.url(), batch_of(1001, "eth_gasPrice"));
  ASSERT_TRUE(too_large.is_object()) << too_large.dump().substr(0, 200);
  EXPECT_EQ(too_large["error"]["code"], -32600);
  EXPECT_EQ(too_large["error"]["message"], "batch too large: more than 1000 entries");
  EXPECT_EQ(s.peer->requests().size(), upstream_before);
}

// Only local programs are served: a foreign Host (a page on a rebound name), none or
// two, and any Origin but a browser extension's (every page scheme: http, https, null,
// ipfs, ipns, web3, isolated-app, file) get 403 before anything goes upstream; a plain
// local client and a browser extension are served.
TEST(LightClientRpc, OnlyLocalProgramsAreServed) {
  Server s;
  const auto port = s.server->local_endpoint().port();
  // Uses a method that is passed upstream once when served, so the peer's request count separates
  // served from refused requests.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_gasPrice","params":[]})";
  struct Case {
    // Raw header lines, each with its own line ending. This lets a case leave out Host or repeat a
    // header, which an ordinary HTTP client would not readily send.
    std::string fields;
    bool served;
  };
  const Case cases[] = {
      {"Host: evil.example:8545\r\n", false},
      {"Host: 127.0.0.1.evil.example\r\n", false},
      {"Host: localhost.\r\n", false},
      {"Host: 127.0.0.1:\r\n", false},
      {"", false},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", false},
      {"Host: 127.0.0.1:8545\r\nOrigin: https://evil.example\r\n", false},
      {"Host: localhost:8545\r\nOrigin: http://localhost:3000\r\n", false},
      {"Host: localhost:8545\r\nOrigin: HTTPS://app.eth\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: null\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: chrome-extension://abc\r\nOrigin: https://evil.example\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: ipfs://bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: ipns://evil.eth\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: web3://evil.eth\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: isolated-app://aerugqztij5biqquuk3mfwpsaibuegaqcitgfchwuosuofdjabzqaaic\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: file://\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: chrome-extension://\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: chrome-extension://abc/../x\r\n", false},
      {"Host: 127.0.0.1\r\nOrigin: chrome-extensionx://abc\r\n", false},
      {"Host: 127.0.0.1:8545\r\n", true},
      {"Host: LocalHost\r\n", true},
      {"Host: [::1]:8545\r\n", true},
      {"Host: localhost:8545\r\nOrigin: chrome-extension://nkbihfbeogaeaoehlefnkodbefgpgknn\r\n", true},
      {"Host: 127.0.0.1\r\nOrigin: moz-extension://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\r\n", true},
      {"Host: 127.0.0.1\r\nOrigin: safari-web-extension://ABCDEF01-2345-6789-ABCD-EF0123456789\r\n", true},
      {"Host: 127.0.0.1\r\nOrigin: Chrome-Extension://abc\r\n", true},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the peer's list of requests grows over the loop.
    const auto upstream_before = s.peer->requests().size();
    // "Connection: close" makes the server end the connection after its answer, so the raw read
    // has a clear end.
    const std::string answer = test::raw_exchange(
        port, fmt::format("POST / HTTP/1.1\r\n{}Content-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          c.fields, body.size(), body));
    if (c.served) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << c.fields << answer;
      EXPECT_EQ(s.peer->requests().size(), upstream_before + 1) << c.fields;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << c.fields << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\nForbidden")) << c.fields << answer;
      EXPECT_EQ(s.peer->requests().size(), upstream_before) << c.fields;
    }
  }
}

// Methods that manage, debug or sign on the node never reach it, in any case of their
// name and inside batches; eth_accounts has no accounts; raw transactions and reads go on.
TEST(LightClientRpc, NodeManagementAndSigningMethodsNeverGoUpstream) {
  Server s;
  for (const char* method : {"admin_peers",
                             "debug_traceTransaction",
                             "personal_unlockAccount",
                             "engine_newPayloadV3",
                             "miner_start",
                             "txpool_content",
                             "clique_getSigners",
                             "les_serverInfo",
                             "anvil_setBalance",
                             "hardhat_impersonateAccount",
                             "evm_mine",
                             "ganache_snapshot",
                             "eth_sign",
                             "eth_signTransaction",
                             "eth_signTypedData",
                             "eth_signTypedData_v3",
                             "eth_signTypedData_v4",
                             "eth_sendTransaction",
                             "eth_sendUnsignedTransaction",
                             "eth_sendTransactionSync",
                             "ETH_SENDTRANSACTION",
                             "ETH_BLOCKNUMBER",
                             "Admin_Peers"}) {
    // The parameters are a mere placeholder, since the refusal depends on the name.
    // "ETH_BLOCKNUMBER" is refused although the server answers the normal spelling, so a name in
    // the wrong case is neither corrected nor passed on.
    const auto reply = s.call(method, ojson::array({ojson::object()}));
    EXPECT_EQ(reply["error"]["code"], -32601) << method << " " << reply.dump();
    // The message repeats the name exactly as it was sent, including its case.
    EXPECT_EQ(reply["error"]["message"], fmt::format("the method {} does not exist/is not available", method));
  }
  EXPECT_EQ(s.call("eth_accounts", ojson::array())["result"], ojson::array());
  EXPECT_TRUE(s.peer->requests().empty());

  const auto batch = test::post_rpc(s.runtime, s.url(),
                                    R"([{"jsonrpc":"2.0","id":1,"method":"eth_sendTransaction","params":[{}]},)"
                                    R"({"jsonrpc":"2.0","id":2,"method":"eth_blockNumber"},)"
                                    R"({"jsonrpc":"2.0","id":3,"method":"eth_sendRawTransaction","params":["0x02"]},)"
                                    R"({"jsonrpc":"2.0","id":4,"method":"eth_accounts"}])");
  ASSERT_TRUE(batch.is_array() && batch.size() == 4) << batch.dump();
  EXPECT_EQ(batch[0]["error"]["code"], -32601);
  EXPECT_EQ(batch[1]["result"], "0x14e8d38");
  EXPECT_EQ(batch[3]["result"], ojson::array());
  std::vector<std::string> upstream;
  for (const auto& seen : s.peer->requests()) upstream.push_back(seen.method);
  // Of the four entries just the raw transaction goes on: it is signed already and needs no key on
  // the node. What the peer says to it is not checked, which is why batch[2] has no expectation
  // above.
  EXPECT_EQ(upstream, std::vector<std::string>{"eth_sendRawTransaction"});
}

// A request body that stops short is not waited for past the body deadline: the
// connection closes unanswered and nothing goes upstream.
TEST(LightClientRpc, StalledBodiesAreNotWaitedFor) {
  web::ListenerOptions options;
  // A short deadline keeps the test quick; it is set on the listener through the options given to
  // Server.
  options.timeouts.body = std::chrono::milliseconds(300);
  Server s(std::nullopt, options);
  test::RawConnection stalled(s.server->local_endpoint().port());
  // The header promises 1000 bytes and 9 are sent, so the server is left waiting for the other 991
  // until the deadline passes.
  ASSERT_TRUE(stalled.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n[{\"id\":1,"));
  // Expects an empty string, not an empty optional: the connection was closed and not a single
  // byte came before that.
  EXPECT_EQ(stalled.read_until_close(), std::optional<std::string>(""));
  EXPECT_TRUE(s.peer->requests().empty());
  EXPECT_EQ(s.call("eth_blockNumber", ojson::array())["result"], "0x14e8d38");
}

// The checkpoint layer learns of new checkpoints from the text of log events. A caller can put
// that same text in a method name, so the test checks that a name cannot add an entry to the
// history.
TEST(LightClientRpc, CallerChosenMethodNamesNeverReachTheCheckpointHistory) {
  test::TempDir dir;
  Server s;
  auto history = std::make_shared<chain::CheckpointHistory>();
  auto layer = std::make_shared<chain::CheckpointLayer>(history, dir / "checkpoints.json", 5);
  layer->attach(s.runtime.executor());
  // The lambda holds the layer by shared pointer and stays registered until remove_layer below.
  // Use EXPECT rather than ASSERT in between, since an early return would leave it registered for
  // later tests.
  const auto id = log::add_layer([layer](const log::Event& event) { layer->on_event(event); });
  // The first name carries markup instead of a root. The second has 64 hex digits and so looks
  // just like a real root; checking the format alone would not keep it out.
  for (const std::string& method : {std::string("saved checkpoint to DB: 0x<img src=x onerror=alert(1)>"),
                                    "saved checkpoint to DB: 0x" + std::string(64, 'a')}) {
    EXPECT_EQ(s.call(method, ojson::array())["error"]["code"], -32601);
  }
  // The store's own event still lands, after anything the calls might have queued.
  const std::string root = "0x" + std::string(64, 'c');
  log::info(lc::kLogTarget, "saved checkpoint to DB: {}", root);
  chain::CheckpointList got;
  // The event reaches the history asynchronously, so the test polls: up to 400 tries with 5 ms
  // pauses, about two seconds. If nothing arrives, the list stays empty and the comparison at the
  // end fails.
  for (int tries = 0; tries < 400 && got.empty(); ++tries) {
    got = test::run(s.runtime, history->copy());
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  log::remove_layer(id);
  // Equality with a one-entry list proves both that the real event was recorded and that neither
  // method name was.
  EXPECT_EQ(got, chain::CheckpointList{root});
}

TEST(LightClientRpc, DeeplyNestedRequestsAreRefusedAndTheServerStaysUp) {
  Server s;
  // 80,000 nested arrays would exhaust the stack of a parser that recurses without a limit. The
  // loop puts them in the id, in the parameters and in a batch, so the limit must hold wherever
  // the nesting sits.
  const std::string nested = std::string(80'000, '[') + std::string(80'000, ']');
  for (const std::string& body :
       {R"({"jsonrpc":"2.0","id":)" + nested + R"(,"method":"eth_blockNumber"})",
        R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":)" + nested + "}", "[" + nested + "]"}) {
    const auto answer = test::post_rpc(s.runtime, s.url(), body);
    EXPECT_EQ(answer["error"]["code"], -32700) << answer.dump().substr(0, 200);
  }
  // At the cap a request is still read: 128 levels in all.
  const std::string at_cap = R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":)" + std::string(127, '[') +
                             std::string(127, ']') + "}";
  // The request object is level 1 and the 127 arrays inside it make 128. The odd parameters do no
  // harm, as eth_blockNumber needs none.
  EXPECT_EQ(test::post_rpc(s.runtime, s.url(), at_cap)["result"], "0x14e8d38");
  EXPECT_EQ(s.call("eth_blockNumber", ojson::array())["result"], "0x14e8d38");
}

// The texts stay as they were; the kind that name lookups classify rides in the error's data.
TEST(LightClientRpc, LagAndUpstreamFailuresCarryTheirTextsAndKinds) {
  const ojson behind = {{"kind", "not_synced"}, {"lag_seconds", 4000}};
  const ojson offline = {{"kind", "offline"}};
  {
    Server s;
    s.heads->lag(4000);
    const auto reply = s.call("eth_call", {{{"to", ExecutionFixturePeer::kContract}}, "latest"});
    // The text from the head source arrives unchanged, without the "verification failed: " prefix
    // that refused proofs get.
    EXPECT_EQ(reply["error"]["message"], "out of sync: 4000 seconds behind");
    EXPECT_EQ(reply["error"].value("data", ojson()), behind) << reply.dump();
    // The block parameter is left out here, and the read fails in the same way as one that names
    // "latest".
    const auto balance = s.call("eth_getBalance", ojson::array({ExecutionFixturePeer::kContract}));
    EXPECT_EQ(balance["error"]["message"], "out of sync: 4000 seconds behind");
    EXPECT_EQ(balance["error"].value("data", ojson()), behind) << balance.dump();
  }
  {
    // Nothing listens on the upstream port.
    boost::asio::io_context io;
    // Binds to port 0 to learn a free port number, then closes the socket. A connection to that
    // port is then refused at once instead of running into a timeout.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto closed = fmt::format("http://127.0.0.1:{}/execution", a.local_endpoint().port());
    a.close();
    Server s(closed);
    for (const auto& reply : {s.call("eth_getBalance", {ExecutionFixturePeer::kContract, "latest"}),
                              s.call("eth_call", {{{"to", ExecutionFixturePeer::kContract}}, "latest"})}) {
      const std::string message = reply["error"]["message"];
      EXPECT_NE(message.find("error sending request for url"), std::string::npos) << message;
      EXPECT_NE(message.find("Connection refused"), std::string::npos) << message;
      EXPECT_EQ(reply["error"].value("data", ojson()), offline) << reply.dump();
    }
  }
  {
    // The internal proxy's answer when every configured endpoint failed.
    rt::Runtime runtime(1);
    runtime.start();
    // Ignores the request and gives each one the same 502 answer.
    web::Service service = [](const web::RequestHeader&) {
      return web::answer_with(
          web::make_response(boost::beast::http::status::bad_gateway, "All configured execution RPCs failed"));
    };
    auto proxy =
        web::Listener::bind(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, service).value();
    // The listener is passed as a parameter and not captured. A coroutine keeps its parameters in
    // its own frame, while captures live in the lambda object, which is gone once this statement
    // ends although serve() is still running.
    rt::spawn_detached(runtime.executor(),
                       [](std::shared_ptr<web::Listener> l) -> Task<void> { co_await l->serve(); }(proxy));
    Server s(fmt::format("http://127.0.0.1:{}/execution", proxy->port()));
    const std::string message =
        s.call("eth_call", {{{"to", ExecutionFixturePeer::kContract}}, "latest"})["error"]["message"];
    // The status and the body both end up in the message, so the caller can see why the proxy gave
    // up.
    EXPECT_EQ(message, "HTTP error 502 with body: All configured execution RPCs failed");
    (void)proxy->stop();
  }
}

TEST(LightClientRpc, UpstreamRepliesOverTheCapFailWithTheLimit) {
  rt::Runtime runtime(1);
  runtime.start();
  // The body is one byte over the cap. It consists of spaces, which JSON permits as whitespace, so
  // the size is what has to be reported.
  web::Service service = [](const web::RequestHeader&) {
    return web::answer_with(
        web::make_response(boost::beast::http::status::ok, std::string(http::kMaxJsonReplyBytes + 1, ' ')));
  };
  auto huge = web::Listener::bind(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, service).value();
  rt::spawn_detached(runtime.executor(),
                     [](std::shared_ptr<web::Listener> l) -> Task<void> { co_await l->serve(); }(huge));
  // Declared after the runtime that serves the huge reply, so it is torn down before that runtime.
  Server s(fmt::format("http://127.0.0.1:{}/execution", huge->port()));
  const std::string message = s.call("eth_gasPrice", ojson::array())["error"]["message"];
  // 67108864 bytes is 64 MiB, the cap that the message must state.
  EXPECT_NE(message.find("response body is larger than 67108864 bytes"), std::string::npos) << message;
  (void)huge->stop();
}

TEST(LightClientRpc, TrieProofEdgeCases) {
  const ojson proof = fixture("proof.json");
  std::vector<eth::Bytes> nodes;
  for (const auto& n : proof["accountProof"]) nodes.push_back(eth::decode_hex(n.get<std::string>()).value());
  const auto root = eth::decode_hex_fixed<32>(ExecutionFixturePeer::block()["stateRoot"].get<std::string>()).value();
  // The state trie is keyed by the Keccak hash of the 20-byte address, not by the address itself.
  const auto key = crypto::keccak256(eth::ByteView(eth::parse_address(ExecutionFixturePeer::kContract).value()));
  // The result has two layers: the outer one says whether the proof holds, the inner optional
  // whether the key has a value. A failed proof and a proven absence are therefore different
  // answers.
  ASSERT_TRUE(lc::verify_trie_proof(root, key, nodes).value().has_value());
  // Cut short, or with a node past the key.
  auto shorter = nodes;
  shorter.pop_back();
  // With its last node gone the proof ends before the key is settled. That must be a failure and
  // not an absence, or cutting a proof short would make an existing account look missing.
  EXPECT_FALSE(lc::verify_trie_proof(root, key, shorter));
  auto longer = nodes;
  longer.push_back(nodes.back());
  EXPECT_FALSE(lc::verify_trie_proof(root, key, longer));
  // Another key on the same path is proven absent or refused, never given this value.
  auto other = key;
  // Flips the lowest bit of the last byte, so 63 of the 64 hex digits of the path stay equal and
  // the lookup follows the same nodes until the very end.
  other[31] ^= 1;
  auto absent = lc::verify_trie_proof(root, other, nodes);
  EXPECT_TRUE(!absent || !absent->has_value());
  // The empty trie holds nothing.
  EXPECT_FALSE(lc::verify_trie_proof(lc::kEmptyTrieRoot, key, {}).value().has_value());
}
