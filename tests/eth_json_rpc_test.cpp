// Reading JSON-RPC replies, on replies in the forms real nodes send.
#include "eth/abi.hpp"
#include "eth/json_rpc.hpp"
#include "eth_client/provider.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace eth = tarvion::eth;

namespace {

// The revert payload embedded in the node-form cases: an OffchainLookup encoded by the library
// itself and written as 0x-prefixed hex. Its one URL is what the round trip at the end of the
// error-reply test compares.
std::string offchain_lookup_hex() {
  eth::abi::OffchainLookup lookup;
  lookup.sender[19] = 0x42;
  lookup.urls = {"https://gateway.example/{sender}/{data}"};
  lookup.call_data = {1, 2, 3};
  lookup.callback_function = {0xaa, 0xbb, 0xcc, 0xdd};
  return eth::to_hex_data(eth::abi::encode_offchain_lookup(lookup));
}

// The request as its document would be dumped.
std::string request_document(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
  // nlohmann::json keeps object members sorted by key, so the dump reads id, jsonrpc, method,
  // params whatever order they are listed in here. The hand-written bodies must match that order
  // byte for byte.
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

}  // namespace

TEST(JsonRpc, RequestBody) {
  EXPECT_EQ(*eth::rpc_request_body("eth_chainId", nlohmann::json::array(), 7),
            R"({"id":7,"jsonrpc":"2.0","method":"eth_chainId","params":[]})");
  // nlohmann reads braces as an object when each element is a pair starting with a string, and as
  // an array otherwise. So {"0x01", "latest"} is an array, while the "to" and "data" pairs form an
  // object inside one. The rows also cover the smallest and largest 64-bit id, null params, and a
  // method name whose backslash, quotes and newline need escaping.
  const struct {
    std::string method;
    nlohmann::json params;
    std::uint64_t id;
  } cases[] = {
      {"eth_getBalance", {"0x01", "latest"}, 0},
      {"eth_call", {{{"to", "0x02"}, {"data", "0x"}}, "finalized"}, UINT64_MAX},
      {"we\\ird \"name\"\n\u00e9", nullptr, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*eth::rpc_request_body(c.method, c.params, c.id), request_document(c.id, c.method, c.params));
  }
  // Ordered params keep their members' order; only the envelope is fixed.
  const auto ordered = nlohmann::ordered_json::parse(R"([{"z":1,"a":{"y":2,"b":3}}])");
  // Sorting would put "a" before "z" and "b" before "y", so this text fails if the params pass
  // through a sorted document on the way.
  EXPECT_EQ(*eth::rpc_request_body("m", ordered, 1),
            R"({"id":1,"jsonrpc":"2.0","method":"m","params":[{"z":1,"a":{"y":2,"b":3}}]})");
  // Here the params arrive as finished JSON text and go into the envelope as they stand: [1], not
  // the quoted string "[1]".
  EXPECT_EQ(eth::rpc_request_body_around("eth_call", "[1]", 2),
            R"({"id":2,"jsonrpc":"2.0","method":"eth_call","params":[1]})");
  // A text that cannot be written is a failure, not an exception.
  for (const auto& written : {eth::rpc_request_body("a\xff", nlohmann::json::array(), 1),
                              eth::rpc_request_body("m", nlohmann::json::array({"\xc3"}), 1)}) {
    // Both texts are invalid UTF-8: 0xff never occurs in it, and 0xc3 opens a two-byte sequence
    // that the string ends before completing. One sits in the method and the other in the params,
    // so both places are checked.
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with("invalid JSON body: ")) << written.error().message();
    // Only the prefix and the mention of UTF-8 are pinned, which leaves the rest of the wording to
    // the JSON library.
    EXPECT_NE(written.error().message().find(" UTF-8 "), std::string::npos) << written.error().message();
  }
}

// eth_call requests are written as text: the same bytes the document would dump.
TEST(JsonRpc, EthCallBodyIsTheDocumentsOwnText) {
  eth::CallRequest plain;
  // Setting the first and the last byte makes a reversed or shifted address visible in the text.
  plain.to[0] = 0xc0, plain.to[19] = 0x01;
  eth::CallRequest with_sender = plain;
  // The 0x00 and 0xff at the end check that each byte takes exactly two hex digits, with a zero
  // byte written as "00".
  with_sender.data = {0xdd, 0x47, 0x3f, 0xae, 0x00, 0xff};
  // The sender is optional and must hold a value before at(19) can write into it. The plain call
  // leaves it unset, so the loop covers a body with a sender and one without.
  with_sender.from = eth::Address{};
  with_sender.from->at(19) = 0xee;
  for (const auto& call : {plain, with_sender}) {
    // Two named tags and a block number take different forms in the params. With two calls and two
    // ids this makes twelve bodies.
    for (const auto& block :
         {eth::BlockTag::latest(), eth::BlockTag::of(eth::BlockTag::Kind::finalized), eth::BlockTag::at(0x1234abcd)}) {
      // UINT64_MAX has twenty decimal digits, and would come out as -1 if the id were printed as a
      // signed number.
      for (std::uint64_t id : {std::uint64_t{1}, UINT64_MAX}) {
        EXPECT_EQ(eth::eth_call_request_body(id, call, block),
                  request_document(id, "eth_call", eth::call_params(call, block)));
      }
    }
  }
}

TEST(JsonRpc, ResultsAndMalformedReplies) {
  EXPECT_EQ(*eth::decode_rpc_response(200, R"({"jsonrpc":"2.0","id":1,"result":"0x2a"})", 1), "0x2a");
  // A null result is a successful reply. It differs from a reply with no result member, which is
  // refused in the table below.
  EXPECT_TRUE(eth::decode_rpc_response(200, R"({"jsonrpc":"2.0","id":1,"result":null})", 1)->is_null());
  // A node may send the id back as a string: "5" matches request id 5. The result may be any JSON
  // value, here a number.
  EXPECT_EQ(*eth::decode_rpc_response(200, R"({"jsonrpc":"2.0","id":"5","result":1})", 5), 1);

  // Well-formed JSON with 100,000 arrays inside each other, far past the cap of 128 levels. The
  // table keeps only a pointer into this string, so it has to outlive the cases.
  const std::string deep_revert =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted","data":)" +
      std::string(100'000, '[') + std::string(100'000, ']') + "}}";
  struct Case {
    unsigned status;
    const char* body;
    // The outer text is what message() returns, and the inner one is the message of the last
    // layer, the cause. A null inner means that only the outer text is checked.
    const char* outer;
    const char* inner;
  };
  // The 502 row shows that a body quoted in an HTTP error is trimmed first: the leading spaces and
  // the final newline are gone from the expected text. An empty body still gives a message, with
  // nothing after the colon.
  const Case cases[] = {
      {200, R"({"jsonrpc":"2.0","id":2,"result":"0x1"})", "failed to decode JSON-RPC response",
       "reply id 2 does not match request id 1"},
      {200, "not json", "failed to decode JSON-RPC response", "body is not JSON: not json"},
      {200, "", "failed to decode JSON-RPC response", "body is not JSON: "},
      {200, "[]", "failed to decode JSON-RPC response", "reply is not a JSON object"},
      {200, R"({"jsonrpc":"2.0","id":1})", "failed to decode JSON-RPC response", "reply has neither result nor error"},
      {502, "  error sending request for url (http://127.0.0.1:1)\n",
       "HTTP error 502 Bad Gateway with body: error "
       "sending request for url (http://127.0.0.1:1)",
       nullptr},
      {404, "", "HTTP error 404 Not Found with body: ", nullptr},
      // A revert whose data nests past the cap is refused before it is read.
      {200, deep_revert.c_str(), "failed to decode JSON-RPC response", "reply is nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto r = eth::decode_rpc_response(c.status, c.body, 1);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.outer) << c.body;
    if (c.inner) {
      EXPECT_EQ(r.error().layers().back().message, c.inner) << c.body;
    }
    // RpcErrorDetail marks an error the node itself reported. A reply that could not be read must
    // not carry one, and that includes the deeply nested revert, although its body has an error
    // member.
    EXPECT_EQ(r.error().find<eth::RpcErrorDetail>(), nullptr);
  }
  // A result that is to become bytes must be a string with an even number of hex digits, so 5 and
  // "0x123" fail. A bare "0x" is valid and means no bytes.
  EXPECT_FALSE(eth::decode_data_result(nlohmann::json(5)));
  EXPECT_FALSE(eth::decode_data_result(nlohmann::json("0x123")));
  EXPECT_EQ(*eth::decode_data_result(nlohmann::json("0x")), eth::Bytes{});
}

// Error replies as anvil, geth, ganache and hardhat send them.
TEST(JsonRpc, ErrorRepliesAndTheirRevertData) {
  const std::string lookup = offchain_lookup_hex();
  struct Case {
    const char* name;
    unsigned status;
    // Revert data is expected from code 3, but also from -32000 and -32603 in the ganache and
    // hardhat forms, so the code alone does not decide. The plain "out of sync" error shares
    // -32000 and has none.
    std::string body;
    std::int64_t code;
    std::string message;
    // nullopt means that no revert data was found, while "0x" is a revert that carried zero bytes.
    // The two must stay apart.
    std::optional<std::string> revert;  // hex of the revert data found
  };
  // Where data is an object, it is searched through nested objects for the first hex string. In
  // the row with "z" and "a" that is "0x01" under z.y; sorted members would give "0x02" instead,
  // so the reply's own member order has to survive parsing. An error member that is a bare string
  // becomes the message, with code 0.
  const std::vector<Case> cases = {
      {"anvil", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted: custom error 0x556f1830","data":")" +
           lookup + R"("}})",
       3, "execution reverted: custom error 0x556f1830", lookup},
      {"geth", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted","data":")" + lookup + R"("}})", 3,
       "execution reverted", lookup},
      {"ganache", 200,
       R"({"id":1,"jsonrpc":"2.0","error":{"message":"VM Exception while processing transaction: revert","code":-32000,)"
       R"("data":{"hash":null,"programCounter":1234,"result":")" +
           lookup + R"(","reason":null,"message":"revert"}}})",
       -32000, "VM Exception while processing transaction: revert", lookup},
      {"hardhat", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Error: VM Exception while processing transaction: )"
       R"(reverted with an unrecognized custom error","data":{"message":"reverted","data":")" +
           lookup + R"("}}})",
       -32603, "Error: VM Exception while processing transaction: reverted with an unrecognized custom error", lookup},
      {"first hex string in member order", 200,
       R"({"id":1,"error":{"code":3,"message":"execution reverted","data":{"z":{"y":"0x01"},"a":"0x02"}}})", 3,
       "execution reverted", "0x01"},
      {"revert without data", 200, R"({"id":1,"error":{"code":3,"message":"execution reverted","data":"0x"}})", 3,
       "execution reverted", "0x"},
      {"revert only in the message", 200,
       R"({"id":1,"error":{"code":-32000,"message":"execution reverted: )" + lookup + R"("}})", -32000,
       "execution reverted: " + lookup, std::nullopt},
      {"data of an error that is no revert", 200,
       R"({"id":1,"error":{"code":-32602,"message":"invalid argument 0","data":"0xdead"}})", -32602,
       "invalid argument 0", std::nullopt},
      {"revert data that is not hex", 200,
       R"({"id":1,"error":{"code":3,"message":"execution reverted","data":"0xzz"}})", 3, "execution reverted",
       std::nullopt},
      {"odd hex digits", 200, R"({"id":1,"error":{"code":3,"message":"execution reverted","data":"0x123"}})", 3,
       "execution reverted", std::nullopt},
      {"light client behind", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"out of sync: 4000 seconds behind"}})", -32000,
       "out of sync: 4000 seconds behind", std::nullopt},
      {"rate limit with an error status", 429,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"rate limit exceeded"}})", -32005,
       "rate limit exceeded", std::nullopt},
      {"error with a null id", 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})",
       -32700, "parse error", std::nullopt},
      {"error member of another shape", 200, R"({"id":1,"error":"boom"})", 0, "boom", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each request has id 1. A reply with a null id or with status 429 still yields the node's own
    // error, rather than an id mismatch or an HTTP error.
    auto r = eth::decode_rpc_response(c.status, c.body, 1);
    ASSERT_FALSE(r) << c.name;
    const auto* detail = r.error().find<eth::RpcErrorDetail>();
    ASSERT_NE(detail, nullptr) << c.name;
    EXPECT_EQ(detail->code, c.code) << c.name;
    EXPECT_EQ(detail->message, c.message) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix check and whatever
    // follows the message is left open. The prefix takes at most 1024 characters of the message,
    // while detail->message above is compared whole.
    EXPECT_EQ(
        r.error().message().rfind(
            fmt::format("server returned an error response: error code {}: {}", c.code, c.message.substr(0, 1024)), 0),
        0u)
        << c.name << ": " << r.error().message();
    const auto revert = detail->revert_data();
    // Turning the bytes back into hex lets one comparison cover both whether data was found and
    // what it is, and makes a failure readable.
    EXPECT_EQ(revert ? std::optional(eth::to_hex_data(*revert)) : std::nullopt, c.revert) << c.name;
  }

  // The decoded revert data of each node form is the OffchainLookup that was sent.
  auto anvil = eth::decode_rpc_response(200, cases[0].body, 1);
  // The reply above is picked by position, so the first entry of the table must remain one that
  // carries the lookup as its data.
  auto decoded = eth::abi::decode_offchain_lookup(*anvil.error().find<eth::RpcErrorDetail>()->revert_data());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->urls.at(0), "https://gateway.example/{sender}/{data}");
}

TEST(JsonRpc, LongErrorDataIsCutInTheMessageButKeptInTheDetail) {
  const std::string data = "0x" + std::string(10000, 'a');
  auto r = eth::decode_rpc_response(
      200, R"({"id":1,"error":{"code":3,"message":"execution reverted","data":")" + data + R"("}})", 1);
  ASSERT_FALSE(r);
  // The data alone is 10,002 characters long, so a message under 1200 must have been cut. The
  // exact place of the cut is left open.
  EXPECT_LT(r.error().message().size(), 1200u);
  // 10,000 hex digits are 5,000 bytes: the detail holds the data in full, whatever the message
  // shows.
  EXPECT_EQ(r.error().find<eth::RpcErrorDetail>()->revert_data()->size(), 5000u);
}

// The eth_call reply reader gives what the long way (the whole reply read, then its
// result) gives, result or error text, for the usual replies it reads in place and for
// every near miss it hands over.
TEST(JsonRpc, DataReplyAgreesWithTheWholeReplyRead) {
  // 65,536 digits, or 32 KiB once decoded, so the agreement is also checked on a large result.
  const std::string big = "0x" + std::string(64 * 1024, 'a');
  const std::string big_reply = R"({"jsonrpc":"2.0","id":1,"result":")" + big + "\"}";
  struct Case {
    unsigned status;
    std::string body;
    bool succeeds;
  };
  const Case cases[] = {
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0x2a"})", true},
      {200, " {\r\n\t\"result\" : \"0x\" , \"id\" : 1 , \"jsonrpc\" : \"2.0\" }\n", true},
      {200, big_reply, true},
      {200, R"({"jsonrpc":"2.0","id":"1","result":"0xAbCd"})", true},
      {200, R"({"jsonrpc":"2.0","id":null,"result":"0x00"})", true},
      {200, R"({"result":"0x00"})", true},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0x2a","extra":[1,{"a":null}]})", true},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0x\u0030\u0030"})", true},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0x01","result":"0x02"})", true},
      // Failures, in the long way's words.
      {200, R"({"jsonrpc":"2.0","id":2,"result":"0x2a"})", false},
      {200, R"({"jsonrpc":"2.0","id":"01","result":"0x2a"})", false},
      {200, R"({"jsonrpc":"2.0","id":01,"result":"0x2a"})", false},
      {200, R"({"jsonrpc":"2.0","id":1.0,"result":"0x2a"})", false},
      {200, R"({"jsonrpc":"2.0","id":-1,"result":"0x2a"})", false},
      {200, R"({"jsonrpc":"2.0","id":18446744073709551617,"result":"0x2a"})", false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0x123"})", false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"2a"})", false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0xzz"})", false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":null})", false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":42})", false},
      {200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x\xc3\xa9\"}", false},
      {200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x\x01\"}", false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0x2a",})", false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0x2a"} x)", false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"0x2a")", false},
      {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted","data":"0x08c379a0"}})", false},
      {200, R"({"jsonrpc":"2.0","id":1})", false},
      {200, "", false},
      {500, R"({"jsonrpc":"2.0","id":1,"result":"0x2a"})", true},
      {502, "Bad Gateway", false},
  };
  for (const auto& c : cases) {
    // The trace is cut to 100 characters because one of the bodies is more than 64 KiB long.
    SCOPED_TRACE(c.body.substr(0, 100));
    const auto fast = eth::decode_data_reply(c.status, c.body, 1);
    const auto whole = eth::decode_rpc_response(c.status, c.body, 1);
    // The two steps are chained by hand: an error from reading the whole reply is passed on
    // unchanged, and only a good reply goes on to have its result decoded.
    const auto slow = whole ? eth::decode_data_result(*whole) : tl::unexpected(whole.error());
    ASSERT_EQ(fast.has_value(), c.succeeds) << (fast ? "" : fast.error().alternate());
    ASSERT_EQ(slow.has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(*fast, *slow);
    } else {
      EXPECT_EQ(fast.error().alternate(), slow.error().alternate());
      // Equal text is not enough. Callers find revert data through RpcErrorDetail, so both ways
      // must also agree on whether one is attached.
      const bool fast_rpc_error = fast.error().find<eth::RpcErrorDetail>() != nullptr;
      EXPECT_EQ(fast_rpc_error, slow.error().find<eth::RpcErrorDetail>() != nullptr);
    }
  }
}

// The line between what a local surface answers itself and what goes on to the node: an
// allow-list of the standard reads and raw transactions, by exact name. Everything else
// is refused, the development nodes' own ways to send from their unlocked accounts among
// them.
TEST(JsonRpc, LocalSurfacesPassOnlyStandardReadsAndRawTransactions) {
  // The near misses rule out looser matching. A prefix test would pass eth_sendRawTransactionSync,
  // ignoring case would pass Eth_Call, and trimming would pass "eth_call " with its trailing
  // space.
  for (const char* refused : {"admin_addPeer",
                              "debug_setHead",
                              "personal_sign",
                              "engine_forkchoiceUpdatedV3",
                              "miner_setEtherbase",
                              "txpool_status",
                              "clique_propose",
                              "les_addBalance",
                              "anvil_impersonateAccount",
                              "hardhat_mine",
                              "evm_snapshot",
                              "ganache_revert",
                              "eth_sign",
                              "eth_signTransaction",
                              "eth_signTypedData",
                              "eth_signTypedData_v4",
                              "eth_sendTransaction",
                              "eth_sendUnsignedTransaction",
                              "eth_sendTransactionSync",
                              "eth_sendRawTransactionSync",
                              "eth_subscribe",
                              "eth_accountsX",
                              "Eth_Call",
                              "ETH_SENDRAWTRANSACTION",
                              "eth_call ",
                              "otterscan_getApiLevel",
                              "trace_call",
                              "erigon_getHeaderByNumber",
                              "eth_",
                              ""}) {
    // An empty return means that the request goes on to the node. A value is the local reply, and
    // its refused flag says whether it is an error object or a result.
    const auto answer = eth::local_answer(refused);
    ASSERT_TRUE(answer) << refused;
    EXPECT_TRUE(answer->refused) << refused;
    // -32601 is the JSON-RPC code for an unknown method. The name is repeated exactly as it was
    // given, so the empty name leaves two spaces in a row. The doubled braces are fmt's escape for
    // single ones.
    EXPECT_EQ(answer->value.dump(),
              fmt::format(R"({{"code":-32601,"message":"the method {} does not exist/is not available"}})", refused));
  }
  // eth_accounts is the one name here that is answered locally without being refused: the caller
  // gets an empty list, and the node is not asked for its accounts.
  const auto accounts = eth::local_answer("eth_accounts");
  ASSERT_TRUE(accounts);
  EXPECT_FALSE(accounts->refused);
  EXPECT_EQ(accounts->value.dump(), "[]");
  // Walking the allow-list itself means that a new entry is checked too: one outside the three
  // namespaces, or a second eth_send method, fails here.
  for (const auto passed : eth::kPassedMethods) {
    EXPECT_FALSE(eth::local_answer(passed)) << passed;
    const bool standard = passed.starts_with("eth_") || passed.starts_with("net_") || passed.starts_with("web3_");
    EXPECT_TRUE(standard) << passed;
    EXPECT_FALSE(passed.starts_with("eth_send") && passed != "eth_sendRawTransaction") << passed;
  }
  // The loop above would also pass on an empty or shortened list, so these names are pinned
  // separately as ones that must reach the node.
  for (const char* passed : {"eth_sendRawTransaction", "eth_call", "eth_getBalance", "eth_chainId", "net_version",
                             "web3_clientVersion", "eth_getLogs", "eth_newFilter", "eth_getFilterChanges"}) {
    EXPECT_FALSE(eth::local_answer(passed)) << passed;
  }
}
