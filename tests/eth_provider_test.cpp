// The JSON-RPC provider against a real anvil dev chain.
#include "crypto/keccak.hpp"
#include "eth/abi.hpp"
#include "eth_client/provider.hpp"
#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"
#include "platform/runtime.hpp"
#include "support/anvil.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace crypto = tarvion::crypto;
namespace eth = tarvion::eth;
namespace http = tarvion::http;
namespace rt = tarvion::rt;
using eth::abi::Type;
using eth::abi::Value;
using tarvion::Result;
using tarvion::Task;

namespace {

// Where the probe contract's code is placed.
const eth::Address kProbe = *eth::parse_address("0x00000000000000000000000000000000000c0de1");

// Every case runs over both transports of a plain-http endpoint: the shared libcurl
// client alone, and the pooled client beside it (as the daemon reads the chain).
class ProviderTest : public ::testing::TestWithParam<bool> {
 protected:
  // The order of steps matters: the clients take the runtime's executor, and the provider needs
  // the URL of a node that is already started. Each case gets a node of its own, so code placed by
  // one case is not seen by the next.
  void SetUp() override {
    runtime_.start();
    anvil_ = tarvion::test::Anvil::start();
    client_ = std::make_shared<http::Client>(runtime_.executor());
    // For the false parameter pooled_ stays null, and the provider is built with the shared client
    // alone.
    if (GetParam()) pooled_ = http::make_plain_http_client(*client_, runtime_.executor());
    provider_ = std::make_shared<eth::Provider>(client_, anvil_->url(), pooled_);
  }

  // Lets the test bodies stay synchronous: the coroutine runs on runtime_ and its result comes
  // back to the calling thread. It must be called from the test's thread, not from a task on that
  // runtime.
  template <class T>
  T run(Task<T> task) {
    return tarvion::test::run(runtime_, std::move(task));
  }

  // Writes the contract's runtime code straight to kProbe through the node's anvil_setCode, so no
  // deployment transaction is sent and no constructor runs. Cases that use probe_call on the
  // contract's functions must call this first.
  void deploy_probe() {
    // Static, so the Solidity source is compiled once per process and shared by the later cases.
    static const nlohmann::json compiled = tarvion::test::compile_test_contract("ProviderProbe.sol");
    const std::string code = "0x" + compiled.at("ProviderProbe").at("runtime").get<std::string>();
    auto r = run(provider_->request("anvil_setCode", {eth::to_hex_address(kProbe), code}));
    ASSERT_TRUE(r) << r.error().alternate();
  }

  // Builds a call to kProbe from a Solidity signature and matching values. An encoding failure is
  // a mistake in the test itself, so it is thrown, and gtest reports it as a failure of the case.
  eth::CallRequest probe_call(std::string_view signature, std::vector<Value> args = {}) {
    auto data = eth::abi::encode_call(signature, args);
    if (!data) throw std::runtime_error(data.error().message());
    return {kProbe, *data, std::nullopt};
  }

  // Members are destroyed in reverse order: the provider goes first, then the clients and the
  // node, and the runtime last, as the clients hold its executor. Keep the runtime declared first.
  rt::Runtime runtime_{2};
  std::unique_ptr<tarvion::test::Anvil> anvil_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<http::PooledClient> pooled_;
  std::shared_ptr<eth::Provider> provider_;
};

// Stands for arrays and tuples alike: below, the same helper builds a string[] and each
// (string,string) pair inside a list of pairs.
Value list(std::vector<Value> v) { return Value(Value::List(std::move(v))); }

}  // namespace

TEST_P(ProviderTest, ChainQueries) {
  EXPECT_EQ(*run(provider_->chain_id()), 31337u);
  auto block = run(provider_->block_number());
  ASSERT_TRUE(block) << block.error().alternate();
  auto gas = run(provider_->gas_price());
  ASSERT_TRUE(gas) << gas.error().alternate();
  EXPECT_GT(*gas, 0);
  // Asks for a single block ending at the latest, so the oldest block of the answer must be the
  // number read above. Nothing in this case sends a transaction between the two reads.
  auto history = run(provider_->fee_history(1, eth::BlockTag::latest(), {}));
  ASSERT_TRUE(history) << history.error().alternate();
  EXPECT_FALSE(history->base_fee_per_gas.empty());
  EXPECT_EQ(history->oldest_block, *block);
  auto version = run(provider_->request("web3_clientVersion", nlohmann::json::array()));
  ASSERT_TRUE(version && version->is_string());
  EXPECT_NE(version->get<std::string>().find("anvil"), std::string::npos);
}

TEST_P(ProviderTest, KeccakAgreesWithTheNode) {
  std::string data;
  // The step of 13 is odd, so the bytes run through all 256 values before repeating, and high
  // bytes are hashed as well as ASCII ones.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 13 + 1);
  // Keccak-256 absorbs 136 bytes at a time. Lengths 135, 136 and 137 lie on both sides of that
  // edge, 272 is exactly two blocks, and 0 is padding alone.
  for (std::size_t len : {0u, 1u, 3u, 135u, 136u, 137u, 272u, 300u, 1000u}) {
    const std::string_view input(data.data(), len);
    auto r = run(provider_->request("web3_sha3", {eth::to_hex_data(eth::as_bytes(input))}));
    ASSERT_TRUE(r) << r.error().alternate();
    EXPECT_EQ(r->get<std::string>(), eth::to_hex_data(crypto::keccak256(input))) << len;
  }
}

TEST_P(ProviderTest, ContractCallsAgreeWithSolidity) {
  deploy_probe();
  auto answer = run(provider_->call_decoded(probe_call("answer()"), {Type::uint()}));
  ASSERT_TRUE(answer) << answer.error().alternate();
  EXPECT_EQ(answer->at(0).as_uint(), 42);

  // Solidity's own encoding of request()'s arguments is ours.
  const std::vector<Value> args = {list({"docs", "", "a b"}), list({list({"q", "1"}), list({"", "x"})})};
  // The parameters are parsed as one tuple type, and its components give the list of types that
  // encode_params takes.
  const auto arg_types = eth::abi::parse_type("(string[],(string,string)[])")->components;
  auto echoed = run(provider_->call_decoded(probe_call("echo(string[],(string,string)[])", args), {Type::bytes()}));
  ASSERT_TRUE(echoed) << echoed.error().alternate();
  EXPECT_EQ(echoed->at(0).as_bytes(), *eth::abi::encode_params(arg_types, args));

  // And we read Solidity's encoding of (uint16, string, (string,string)[]).
  auto response = run(provider_->call_decoded(probe_call("request(string[],(string,string)[])", args),
                                              eth::abi::parse_type("(uint16,string,(string,string)[])")->components));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_EQ(response->at(0).as_uint(), 200);
  EXPECT_EQ(response->at(1).as_string(), "segments:docs");
  // The contract puts its own content-type pair first, then the caller's pairs in their order. The
  // pair with an empty name must survive too.
  const std::vector<Value> headers = {list({"content-type", "text/plain"}), list({"q", "1"}), list({"", "x"})};
  EXPECT_EQ(response->at(2).as_list(), headers);

  // An address without code returns no data: a decode failure flagged as an empty return.
  eth::CallRequest nowhere{
      *eth::parse_address("0x000000000000000000000000000000000000dEaD"), {0x01, 0xff, 0xc9, 0xa7}, {}};
  auto empty = run(provider_->call_decoded(nowhere, {Type::boolean()}));
  ASSERT_FALSE(empty);
  ASSERT_NE(empty.error().find<eth::abi::DecodeErrorDetail>(), nullptr);
  EXPECT_TRUE(empty.error().find<eth::abi::DecodeErrorDetail>()->empty_return);
  // The same call without decoding succeeds with zero bytes, so the failure above comes from the
  // decoding and not from the node.
  EXPECT_EQ(*run(provider_->call(nowhere)), eth::Bytes{});
}

// All 40 calls are started before the first result is awaited, so they overlap on one provider.
// Each must still get its own answer.
TEST_P(ProviderTest, ConcurrentCallsFromManyTasks) {
  deploy_probe();
  std::vector<std::future<Result<std::vector<Value>>>> pending;
  for (int i = 0; i < 40; ++i) {
    pending.push_back(boost::asio::co_spawn(
        runtime_.executor(), provider_->call_decoded(probe_call("answer()"), {Type::uint()}), boost::asio::use_future));
  }
  for (auto& f : pending) {
    // get() blocks this thread until that call ends and may be called only once per future.
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().alternate();
    EXPECT_EQ(r->at(0).as_uint(), 42);
  }
}

TEST_P(ProviderTest, RevertsCarryTheNodesErrorAndItsRevertData) {
  deploy_probe();
  const eth::Bytes inner = {0xde, 0xad, 0xbe, 0xef};
  // lookup(bytes) reverts with an OffchainLookup that carries the bytes it was given, so inner
  // must come back unchanged as call_data below.
  auto reverted = run(provider_->call(probe_call("lookup(bytes)", {Value(inner)})));
  ASSERT_FALSE(reverted);
  const auto* detail = reverted.error().find<eth::RpcErrorDetail>();
  ASSERT_NE(detail, nullptr) << reverted.error().alternate();
  EXPECT_EQ(detail->code, 3);
  EXPECT_NE(detail->message.find("revert"), std::string::npos);
  // rfind with position 0 is a starts-with test. Only the prefix is fixed here, as the rest of the
  // text is the node's.
  EXPECT_EQ(reverted.error().message().rfind("server returned an error response: error code 3: ", 0), 0u);
  auto revert = detail->revert_data();
  ASSERT_TRUE(revert);
  auto lookup = eth::abi::decode_offchain_lookup(*revert);
  ASSERT_TRUE(lookup) << lookup.error().alternate();
  EXPECT_EQ(lookup->sender, kProbe);
  EXPECT_EQ(lookup->urls,
            (std::vector<std::string>{"https://gateway.example/{sender}/{data}.json", "https://other.example/"}));
  EXPECT_EQ(lookup->call_data, inner);
  EXPECT_EQ(lookup->callback_function, eth::abi::selector("callback(bytes,bytes)"));
  EXPECT_EQ(lookup->extra_data, (eth::Bytes{0x01, 0x02}));

  // A revert with a reason string is a node error too, but no OffchainLookup.
  auto failed = run(provider_->call(probe_call("fail()")));
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().find<eth::RpcErrorDetail>(), nullptr);
  EXPECT_TRUE(failed.error().chain_contains_ci("plain failure")) << failed.error().alternate();
  auto reason = failed.error().find<eth::RpcErrorDetail>()->revert_data();
  ASSERT_TRUE(reason);
  // Revert data opens with a four-byte selector. This one belongs to the revert with a reason
  // string, so the OffchainLookup decoder must refuse the data.
  EXPECT_EQ(eth::to_hex(eth::ByteView(*reason).first(4)), "08c379a0");
  EXPECT_FALSE(eth::abi::decode_offchain_lookup(*reason));

  // A method the node does not have.
  auto unknown = run(provider_->request("eth_noSuchMethod", nlohmann::json::array()));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find<eth::RpcErrorDetail>(), nullptr);
}

TEST_P(ProviderTest, TransportFailuresPassTheClientsTextsThrough) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Closing the acceptor leaves nothing listening there,
  // so the connection below is refused.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  // The path and query are there to be left out: the error's message must name only scheme, host
  // and port.
  eth::Provider offline(client_, "http://127.0.0.1:" + std::to_string(port) + "/some/path?key=secret", pooled_);
  auto r = run(offline.chain_id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error sending request for url (http://127.0.0.1:" + std::to_string(port) + ")");
  EXPECT_TRUE(r.error().chain_contains_ci("connection refused")) << r.error().alternate();
  // No RpcErrorDetail means that no node answered, which is how a caller tells a transport failure
  // from an error the node returned.
  EXPECT_EQ(r.error().find<eth::RpcErrorDetail>(), nullptr);
  EXPECT_FALSE(r.error().chain_contains_ci("secret"));
}

// Bool() gives false, then true, and each case is named after the transport it uses.
INSTANTIATE_TEST_SUITE_P(Transports, ProviderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& case_info) {
                           return std::string(case_info.param ? "PooledClient" : "SharedClient");
                         });
