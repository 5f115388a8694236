// eth_call and eth_estimateGas of the light client's JSON-RPC server, run by our
// interpreter over proven state, against anvil's own answers at the same block: the
// real ENS registry, public resolver and off-chain resolver, a token, each precompile,
// deep recursion and out-of-gas. The server trusts anvil's latest header (a HeadSource
// of the test); everything else is the shipped path. Then a hostile upstream between
// the two: the call fails or fetches again, and never answers from unproven state. And
// the bounds of a call: its gas cap, its time budget, and the interpreter's own threads,
// which leave the servers that share the runtime answering while every one is busy.

#include "crypto/keccak.hpp"
#include "dns/dns_server.hpp"
#include "eth/abi.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "evm/precompiles.hpp"
#include "light_client/execution_proof.hpp"
#include "light_client/rpc_server.hpp"
#include "names/ens.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/server.hpp"
#include "support/anvil_heads.hpp"
#include "support/dev_chain.hpp"
#include "support/https_front_end.hpp"
#include "support/raw_http.hpp"
#include "support/rpc_call.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

using namespace tarvion;
namespace lc = tarvion::light_client;
using ojson = nlohmann::ordered_json;

namespace {

const char* const kRegistry = "0x00000000000c2e074ec69a0dfb2997ba6c7d2e1e";

/// Rewrites JSON-RPC traffic on its way to anvil and back.
using Tamper = std::function<void(const std::string& method, ojson& request, ojson& reply)>;

/// A named way to rewrite the upstream's traffic.
struct Attack {
  const char* what;
  Tamper tamper;
};

/// Every storage value of every eth_getProof answer set to 42.
void changed_storage_values(const std::string& method, ojson&, ojson& reply) {
  if (method != "eth_getProof:reply" || !reply.contains("result")) return;
  for (auto& s : reply["result"]["storageProof"]) s["value"] = "0x2a";
}

std::string hex_call(std::string_view signature, const std::vector<eth::abi::Value>& args = {}) {
  return eth::to_hex_data(*eth::abi::encode_call(signature, args));
}

struct World {
  test::DevChain chain;
  rt::Runtime runtime{2};
  std::shared_ptr<test::AnvilHeads> heads = std::make_shared<test::AnvilHeads>();
  std::shared_ptr<web::Listener> proxy;
  std::shared_ptr<lc::RpcServer> server;
  std::mutex tamper_mutex;
  Tamper tamper;
  std::vector<std::string> upstream_methods;
  std::size_t upstream_posts = 0;
  std::atomic<int> proof_delay_ms{0};  // each upstream exchange with proofs takes this long
  std::shared_ptr<http::Client> http;
  std::string proxy_url;
  eth::Address token{}, probe{}, resolver{}, offchain{};

  explicit World(lc::CallLimits limits = {}) {
    runtime.start();
    auto contracts = test::test_contracts("EvmProbe.sol");
    token = chain.place(contracts.at("Token"));
    probe = chain.place(contracts.at("Probe"));
    chain.transact(token, "mint(address,uint256)", {eth::abi::Value(test::dev_account()), eth::abi::Value(5000)});
    chain.transact(probe, "setCounter(uint256)", {eth::abi::Value(11)});
    resolver = chain.public_resolver();
    chain.set_ens_resolver("onchain.eth", resolver);
    const eth::Bytes record = {0xe3, 0x01, 0x01, 0x70, 0x12, 0x20, 1, 2, 3};
    chain.transact(resolver, "setContenthash(bytes32,bytes)",
                   {eth::abi::Value::fixed(eth::namehash("onchain.eth")), eth::abi::Value(record)});
    const std::vector<eth::abi::Type> types = {eth::abi::Type::string(),
                                               eth::abi::Type::array(eth::abi::Type::address())};
    const std::vector<eth::abi::Value> args = {
        eth::abi::Value("http://127.0.0.1:9/{sender}/{data}.json"),
        eth::abi::Value(eth::abi::Value::List{eth::abi::Value(test::dev_account())})};
    offchain = chain.deploy(test::offchain_resolver_artifact().creation, *eth::abi::encode_params(types, args));
    chain.set_ens_resolver("offchain.eth", offchain);
    for (int i = 0; i < 8; ++i) chain.rpc("evm_mine", ojson::array());
    heads->trust(chain.rpc("eth_getBlockByNumber", {"latest", false}));

    http = std::make_shared<http::Client>(runtime.executor());
    const std::string anvil = chain.url();
    web::Service service = [this, anvil](const web::RequestHeader&) -> web::Endpoint {
      return web::Endpoint{{}, [this, anvil](web::Request request) -> Task<web::Response> {
                             ojson body = ojson::parse(request.body(), nullptr, false);
                             const bool batch = body.is_array();
                             ojson requests = batch ? body : ojson::array({body});
                             bool proofs = false;
                             {
                               std::lock_guard lock(tamper_mutex);
                               ++upstream_posts;
                               for (const auto& r : requests) {
                                 upstream_methods.push_back(r.value("method", ""));
                                 proofs = proofs || r.value("method", "") == "eth_getProof";
                               }
                             }
                             if (proofs && proof_delay_ms.load() > 0) {
                               co_await rt::sleep_for(std::chrono::milliseconds(proof_delay_ms.load()));
                             }
                             ojson replies = ojson::array();
                             for (auto& r : requests) {
                               ojson reply;
                               Tamper t;
                               {
                                 std::lock_guard lock(tamper_mutex);
                                 t = tamper;
                               }
                               ojson sent = r;
                               if (t) t(r.value("method", ""), sent, reply);
                               if (reply.is_null()) {
                                 http::Request out;
                                 out.method = "POST";
                                 out.url = anvil;
                                 out.headers = {{"Content-Type", "application/json"}};
                                 out.body = sent.dump();
                                 auto answer = co_await http->send(std::move(out));
                                 reply = answer ? ojson::parse(answer->body, nullptr, false) : ojson();
                                 if (t) t(r.value("method", "") + ":reply", sent, reply);
                               }
                               if (!reply.is_null()) replies.push_back(std::move(reply));
                             }
                             const std::string text = batch ? replies.dump() : replies.at(0).dump();
                             web::Response response = web::make_response(boost::beast::http::status::ok, text);
                             response.set(boost::beast::http::field::content_type, "application/json");
                             co_return response;
                           }};
    };
    proxy = web::Listener::bind(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, service).value();
    rt::spawn_detached(runtime.executor(),
                       [](std::shared_ptr<web::Listener> l) -> Task<void> { co_await l->serve(); }(proxy));
    proxy_url = fmt::format("http://127.0.0.1:{}", proxy->port());
    server = another_server(limits);
  }
  /// One more light-client server over the same chain and upstream, with its own limits
  /// (the interpreter's threads are the process's: they share them).
  std::shared_ptr<lc::RpcServer> another_server(lc::CallLimits limits) {
    auto started = test::run(
        runtime,
        lc::start_verified_rpc_server(heads, http, proxy_url, {boost::asio::ip::make_address("127.0.0.1"), 0}, limits));
    EXPECT_TRUE(started) << started.error().alternate();
    return *started;
  }
  ~World() {
    (void)server->stop();
    test::run(runtime, server->stopped());
    (void)proxy->stop();
  }
  /// Mines a block and trusts it as the light client's new head.
  void next_block() {
    chain.rpc("evm_mine", ojson::array());
    heads->trust(chain.rpc("eth_getBlockByNumber", {"latest", false}));
  }
  /// Upstream exchanges so far (a batch counts once).
  std::size_t posts() {
    std::lock_guard lock(tamper_mutex);
    return upstream_posts;
  }
  void set_tamper(Tamper t) {
    std::lock_guard lock(tamper_mutex);
    tamper = std::move(t);
  }
  std::string block_number() { return eth::format_quantity(heads->verified_heads()->head.block_number); }
  std::string url() const { return url_of(*server); }
  static std::string url_of(const lc::RpcServer& s) {
    return fmt::format("http://127.0.0.1:{}", s.local_endpoint().port());
  }
  ojson ours(const std::string& method, const ojson& call) {
    return test::call_rpc(runtime, url(), method, ojson::array({call, "latest"}));
  }
  ojson theirs(const std::string& method, const ojson& call) {
    return ojson(test::json_rpc(chain.url(), method, nlohmann::json::array({nlohmann::json(call), block_number()})));
  }
};

/// Limits with the given gas cap and budget, the rest as shipped.
lc::CallLimits call_limits(std::uint64_t gas_cap, std::chrono::milliseconds budget) {
  lc::CallLimits limits;
  limits.gas_cap = gas_cap;
  limits.budget = budget;
  return limits;
}

struct Case {
  const char* what;
  ojson call;
};

TEST(VerifiedCall, AnswersAsAnvilDoes) {
  World w;
  const std::string dev = eth::to_hex_address(test::dev_account());
  const std::string token = eth::to_hex_address(w.token);
  const std::string probe = eth::to_hex_address(w.probe);
  const auto onchain = eth::abi::Value::fixed(eth::namehash("onchain.eth"));
  eth::Bytes dns_name = {7, 'o', 'f', 'f', 'c', 'h', 'a', 'i', 'n', 3, 'e', 't', 'h', 0};
  const std::vector<eth::abi::Value> node_arg = {eth::abi::Value::fixed(eth::namehash("offchain.eth"))};
  const eth::Bytes addr_query = *eth::abi::encode_call("addr(bytes32)", node_arg);
  eth::Bytes pattern(192);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 1);

  const std::vector<Case> cases = {
      {"registry resolver", {{"to", kRegistry}, {"data", hex_call("resolver(bytes32)", {onchain})}}},
      {"contenthash", {{"to", eth::to_hex_address(w.resolver)}, {"data", hex_call("contenthash(bytes32)", {onchain})}}},
      {"supportsInterface",
       {{"to", eth::to_hex_address(w.resolver)},
        {"data", "0x01ffc9a79061b92300000000000000000000000000000000000000000000000000000000"}}},
      {"off-chain lookup revert",
       {{"to", eth::to_hex_address(w.offchain)},
        {"data", hex_call("resolve(bytes,bytes)", {eth::abi::Value(dns_name), eth::abi::Value(addr_query)})}}},
      {"token balance",
       {{"to", token}, {"data", hex_call("balanceOf(address)", {eth::abi::Value(test::dev_account())})}}},
      {"token transfer",
       {{"from", dev},
        {"to", token},
        {"data", hex_call("transfer(address,uint256)", {eth::abi::Value(w.probe), eth::abi::Value(300)})}}},
      {"token transfer too much",
       {{"from", dev},
        {"to", token},
        {"data", hex_call("transfer(address,uint256)", {eth::abi::Value(w.probe), eth::abi::Value(999999)})}}},
      {"each precompile", {{"to", probe}, {"data", hex_call("precompiles(bytes)", {eth::abi::Value(pattern)})}}},
      {"recursion", {{"to", probe}, {"data", hex_call("recurse(uint256)", {eth::abi::Value(60)})}}},
      {"recursion past the depth limit",
       {{"to", probe}, {"data", hex_call("recurse(uint256)", {eth::abi::Value(1100)})}}},
      {"revert reason", {{"to", probe}, {"data", hex_call("fail(string)", {eth::abi::Value("no such name")})}}},
      {"custom error", {{"to", probe}, {"data", hex_call("failCustom()")}}},
      {"block context", {{"to", probe}, {"data", hex_call("blockInfo()")}}},
      {"older block hash", {{"to", probe}, {"data", hex_call("olderHash(uint256)", {eth::abi::Value(6)})}}},
      {"plain transfer", {{"from", dev}, {"to", probe}, {"value", "0x0"}}},
  };
  for (const auto& c : cases) {
    const ojson mine = w.ours("eth_call", c.call);
    const ojson anvil = w.theirs("eth_call", c.call);
    if (anvil.contains("result")) {
      EXPECT_EQ(mine.value("result", ojson()), anvil["result"]) << c.what << ": " << mine.dump();
    } else {
      ASSERT_TRUE(mine.contains("error")) << c.what << ": " << mine.dump();
      EXPECT_EQ(mine["error"]["code"], anvil["error"]["code"]) << c.what << ": " << mine.dump() << " " << anvil.dump();
      EXPECT_EQ(mine["error"].value("data", ojson()), anvil["error"].value("data", ojson())) << c.what;
      if (mine["error"].value("data", std::string()).starts_with("0x08c379a0")) {
        EXPECT_EQ(mine["error"]["message"], anvil["error"]["message"]) << c.what;
      }
    }
    const ojson mine_gas = w.ours("eth_estimateGas", c.call);
    const ojson anvil_gas = w.theirs("eth_estimateGas", c.call);
    if (anvil_gas.contains("result")) {
      EXPECT_EQ(mine_gas.value("result", ojson()), anvil_gas["result"]) << c.what << ": " << mine_gas.dump();
    } else {
      EXPECT_TRUE(mine_gas.contains("error")) << c.what << ": " << mine_gas.dump();
    }
  }

  // Halts other than a revert carry their own text.
  const ojson burn = w.ours("eth_call", {{"to", probe}, {"data", hex_call("burn()")}, {"gas", "0x100000"}});
  EXPECT_EQ(burn["error"]["code"], -32000) << burn.dump();
  EXPECT_EQ(burn["error"]["message"], "out of gas") << burn.dump();
  const ojson invalid = w.ours("eth_call", {{"to", probe}, {"data", "0x"}});
  EXPECT_EQ(invalid["error"]["code"], 3) << invalid.dump();
}

TEST(VerifiedCall, RoundTripsAndTheProvenStateCache) {
  World w;
  const ojson call = {
      {"to", eth::to_hex_address(w.resolver)},
      {"data", hex_call("contenthash(bytes32)", {eth::abi::Value::fixed(eth::namehash("onchain.eth"))})}};
  const std::size_t before = w.upstream_posts;
  const ojson first = w.ours("eth_call", call);
  ASSERT_TRUE(first.contains("result")) << first.dump();
  // The access list, then one batch of proofs when the hint is right.
  EXPECT_LE(w.upstream_posts - before, 2u);
  const std::size_t after_first = w.upstream_posts;
  EXPECT_EQ(w.ours("eth_call", call), first);
  EXPECT_EQ(w.upstream_posts, after_first) << "a repeated call fetches nothing";
}

// The upstream's own eth_call answer rides with the access-list hint only to pick the
// accounts proven next (the resolver the registry names, for the lookup's next call):
// a lying answer changes no result, and a bad proof of a picked account is refused.
TEST(VerifiedCall, TheUpstreamsAnswerOnlyPicksWhatIsProvenNext) {
  const auto node = eth::abi::Value::fixed(eth::namehash("onchain.eth"));
  const ojson registry = {{"to", kRegistry}, {"data", hex_call("resolver(bytes32)", {node})}};
  const ojson supports = {{"to", ""},
                          {"data", "0x01ffc9a79061b92300000000000000000000000000000000000000000000000000000000"}};
  {
    World w;
    const ojson found = w.ours("eth_call", registry);
    EXPECT_EQ(found["result"], w.theirs("eth_call", registry)["result"]) << found.dump();
    ojson next = supports;
    next["to"] = eth::to_hex_address(w.resolver);
    const std::size_t before = w.posts();
    EXPECT_EQ(w.ours("eth_call", next)["result"], w.theirs("eth_call", next)["result"]);
    EXPECT_EQ(w.posts(), before) << "the resolver was proven with the registry's call";
  }
  struct Lie {
    const char* what;
    bool refused;  // else both answers are anvil's
    Tamper tamper;
  };
  const std::vector<Lie> attacks = {
      {"an answer naming another contract", false,
       [](const std::string& method, ojson&, ojson& reply) {
         if (method == "eth_call:reply") reply["result"] = "0x000000000000000000000000" + std::string(40, 'e');
       }},
      {"a bad proof of the picked resolver", true,
       [](const std::string& method, ojson& request, ojson& reply) {
         if (method != "eth_getProof:reply" || !reply.contains("result") || request["params"][0] == kRegistry ||
             request["params"][0] == "0x0000000000000000000000000000000000000000") {
           return;
         }
         std::string node_hex = reply["result"]["accountProof"].back().get<std::string>();
         node_hex[12] = node_hex[12] == '0' ? '1' : '0';
         reply["result"]["accountProof"].back() = node_hex;
       }},
  };
  for (const auto& a : attacks) {
    World w;
    w.set_tamper(a.tamper);
    ojson next = supports;
    next["to"] = eth::to_hex_address(w.resolver);
    for (const auto* call : {&registry, static_cast<const ojson*>(&next)}) {
      const ojson mine = w.ours("eth_call", *call);
      if (a.refused) {
        ASSERT_TRUE(mine.contains("error")) << a.what << ": " << mine.dump();
        EXPECT_NE(mine["error"]["message"].get<std::string>().find("verification failed"), std::string::npos)
            << a.what << ": " << mine.dump();
      } else {
        EXPECT_EQ(mine["result"], w.theirs("eth_call", *call)["result"]) << a.what << ": " << mine.dump();
      }
    }
  }
}

// A name's lookup, as resolution makes it: the registry's resolver(node), then that
// resolver's supportsInterface (the wildcard probe) and contenthash(node). With the
// lookup's lookahead the resolver's slots are proven before its calls come, so a cold
// lookup takes as many exchanges as the three plain eth_calls of an unverified road.
// The lookahead's hints are the upstream's word: a lie in any of them changes no answer
// and costs at most one exchange more than the same lie costs without the lookahead.
TEST(VerifiedCall, ALookupsNextCallsAreProvenAhead) {
  const auto node = eth::abi::Value::fixed(eth::namehash("site.eth"));
  struct Outcome {
    std::vector<ojson> answers;
    std::vector<ojson> truth;
    std::size_t exchanges = 0;
  };
  const auto lookup = [&](bool ahead, const Tamper& tamper) {
    lc::CallLimits limits;
    if (ahead) limits.lookahead = names::lookup_calls_after;
    World w(limits);
    // A CIDv1 record (38 bytes): stored past its slot, as a site's is.
    w.chain.set_ens_resolver("site.eth", w.resolver);
    eth::Bytes record = {0xe3, 0x01, 0x01, 0x70, 0x12, 0x20};
    record.resize(38, 0x5a);
    w.chain.transact(w.resolver, "setContenthash(bytes32,bytes)", {node, eth::abi::Value(record)});
    w.next_block();
    w.set_tamper(tamper);
    const std::string resolver = eth::to_hex_address(w.resolver);
    const std::vector<ojson> calls = {
        {{"to", kRegistry}, {"data", hex_call("resolver(bytes32)", {node})}},
        {{"to", resolver}, {"data", "0x01ffc9a79061b92300000000000000000000000000000000000000000000000000000000"}},
        {{"to", resolver}, {"data", hex_call("contenthash(bytes32)", {node})}},
    };
    Outcome out;
    const std::size_t before = w.posts();
    for (const auto& call : calls) out.answers.push_back(w.ours("eth_call", call));
    out.exchanges = w.posts() - before;
    for (const auto& call : calls) out.truth.push_back(w.theirs("eth_call", call));
    return out;
  };

  const Outcome honest = lookup(true, {});
  for (std::size_t i = 0; i < honest.answers.size(); ++i)
    EXPECT_EQ(honest.answers[i]["result"], honest.truth[i]["result"]) << honest.answers[i].dump();
  EXPECT_LE(honest.exchanges, 3u);
  EXPECT_LT(honest.exchanges, lookup(false, {}).exchanges);

  struct Lie {
    const char* what;
    bool refused;  // else every answer is anvil's
    Tamper tamper;
  };
  const std::vector<Lie> lies = {
      {"the registry's answer names another resolver", false,
       [](const std::string& method, ojson& request, ojson& reply) {
         if (method == "eth_call:reply" && request["params"][0]["to"] == kRegistry)
           reply["result"] = "0x000000000000000000000000" + std::string(40, 'e');
       }},
      {"the access lists name other slots", false,
       [](const std::string& method, ojson&, ojson& reply) {
         if (method != "eth_createAccessList:reply" || !reply.contains("result")) return;
         reply["result"]["accessList"] =
             ojson::array({{{"address", kRegistry}, {"storageKeys", ojson::array({"0x" + std::string(64, '7')})}}});
       }},
      {"the resolver's proofs are tampered", true,
       [](const std::string& method, ojson& request, ojson& reply) {
         if (method != "eth_getProof:reply" || !reply.contains("result") || request["params"][0] == kRegistry ||
             request["params"][0] == "0x0000000000000000000000000000000000000000") {
           return;
         }
         for (auto& s : reply["result"]["storageProof"]) s["value"] = "0x2a";
         std::string node_hex = reply["result"]["accountProof"].back().get<std::string>();
         node_hex[12] = node_hex[12] == '0' ? '1' : '0';
         reply["result"]["accountProof"].back() = node_hex;
       }},
  };
  for (const auto& lie : lies) {
    const Outcome with = lookup(true, lie.tamper);
    const Outcome without = lookup(false, lie.tamper);
    for (const auto* out : {&with, &without}) {
      for (std::size_t i = 0; i < out->answers.size(); ++i) {
        const ojson& mine = out->answers[i];
        if (lie.refused) {
          if (!mine.contains("error")) {
            EXPECT_EQ(mine["result"], out->truth[i]["result"]) << lie.what << ": " << mine.dump();
          } else {
            EXPECT_NE(mine["error"]["message"].get<std::string>().find("verification failed"), std::string::npos)
                << lie.what << ": " << mine.dump();
          }
        } else {
          EXPECT_EQ(mine["result"], out->truth[i]["result"]) << lie.what << ": " << mine.dump();
        }
      }
    }
    if (lie.refused) {
      EXPECT_TRUE(with.answers[0].contains("error")) << lie.what;
    }
    EXPECT_LE(with.exchanges, without.exchanges + 1) << lie.what;
  }
}

// A new block re-proves what the last one held in one exchange: the slots the account's
// proof carried before ride along with the access-list hint, and code whose hash the
// proof confirms is not fetched again. Changed values and changed code are seen.
TEST(VerifiedCall, ANewBlockReprovesTheLastKeysInOneExchange) {
  World w;
  const ojson counter = {{"to", eth::to_hex_address(w.probe)}, {"data", hex_call("counter()")}};
  const ojson contenthash = {
      {"to", eth::to_hex_address(w.resolver)},
      {"data", hex_call("contenthash(bytes32)", {eth::abi::Value::fixed(eth::namehash("onchain.eth"))})}};
  for (const auto* call : {&counter, &contenthash}) {
    ASSERT_EQ(w.ours("eth_call", *call)["result"], w.theirs("eth_call", *call)["result"]);
  }

  w.chain.transact(w.probe, "setCounter(uint256)", {eth::abi::Value(12)});
  w.next_block();
  const std::size_t methods_before = w.upstream_methods.size();
  for (const auto* call : {&counter, &contenthash}) {
    const std::size_t before = w.posts();
    const ojson mine = w.ours("eth_call", *call);
    EXPECT_EQ(mine["result"], w.theirs("eth_call", *call)["result"]) << mine.dump();
    EXPECT_EQ(w.posts() - before, 1u) << mine.dump();
  }
  for (std::size_t i = methods_before; i < w.upstream_methods.size(); ++i)
    EXPECT_NE(w.upstream_methods[i], "eth_getCode");

  // New code under the same account: its hash is proven anew, so the old code is not run.
  w.chain.set_code(w.probe, "602a60005260206000f3");  // returns 42 to any call
  w.next_block();
  const ojson changed = w.ours("eth_call", counter);
  EXPECT_EQ(changed["result"], w.theirs("eth_call", counter)["result"]) << changed.dump();
  EXPECT_EQ(changed.value("result", std::string()), "0x" + std::string(62, '0') + "2a") << changed.dump();
}

// The shortcuts of a new block take nothing on trust: a carried slot, an account that
// claims code the client keeps, or a proof beside the hint that does not match the new
// state root is refused, and the next honest answer is still right.
TEST(VerifiedCall, ShortcutsOfANewBlockRefuseTamperedProofs) {
  const std::vector<Attack> attacks = {
      {"a carried slot's value changed", changed_storage_values},
      {"an account claiming the code of another contract the client keeps",
       [](const std::string& method, ojson&, ojson& reply) {
         if (method != "eth_getProof:reply" || !reply.contains("result")) return;
         reply["result"]["codeHash"] = "TOKEN_CODE_HASH";
       }},
      {"the proofs of the block before",
       [](const std::string& method, ojson& request, ojson&) {
         if (method == "eth_getProof") request["params"][2] = eth::format_quantity(1);
       }},
  };
  for (const auto& a : attacks) {
    World w;
    const ojson counter = {{"to", eth::to_hex_address(w.probe)}, {"data", hex_call("counter()")}};
    const ojson balance = {{"to", eth::to_hex_address(w.token)},
                           {"data", hex_call("balanceOf(address)", {eth::abi::Value(test::dev_account())})}};
    ASSERT_TRUE(w.ours("eth_call", counter).contains("result"));
    ASSERT_TRUE(w.ours("eth_call", balance).contains("result"));  // the token's code is kept too
    const std::string token_code_hash =
        test::json_rpc(w.chain.url(), "eth_getProof",
                       {eth::to_hex_address(w.token), nlohmann::json::array(), "latest"})["result"]["codeHash"];
    w.chain.transact(w.probe, "setCounter(uint256)", {eth::abi::Value(13)});
    w.next_block();
    Tamper tamper = a.tamper;
    w.set_tamper([tamper, token_code_hash](const std::string& method, ojson& request, ojson& reply) {
      tamper(method, request, reply);
      if (reply.is_object() && reply.contains("result") && reply["result"].is_object() &&
          reply["result"].value("codeHash", "") == "TOKEN_CODE_HASH") {
        reply["result"]["codeHash"] = token_code_hash;
      }
    });
    const ojson refused = w.ours("eth_call", counter);
    ASSERT_TRUE(refused.contains("error")) << a.what << ": " << refused.dump();
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("verification failed"), std::string::npos)
        << a.what << ": " << refused.dump();
    w.set_tamper(nullptr);
    EXPECT_EQ(w.ours("eth_call", counter)["result"], w.theirs("eth_call", counter)["result"]) << a.what;
  }
}

TEST(VerifiedCall, HostileUpstreamNeverYieldsUnprovenState) {
  World w;
  const std::string probe = eth::to_hex_address(w.probe);
  const ojson call = {{"to", probe}, {"data", hex_call("counter()")}};
  const ojson truth = w.theirs("eth_call", call);
  ASSERT_TRUE(truth.contains("result"));

  // A lying access list only costs a round trip.
  w.set_tamper([](const std::string& method, ojson&, ojson& reply) {
    if (method == "eth_createAccessList") {
      reply = {{"jsonrpc", "2.0"},
               {"id", 0},
               {"result",
                {{"accessList", ojson::array({{{"address", kRegistry}, {"storageKeys", ojson::array()}}})},
                 {"gasUsed", "0x1"}}}};
    }
  });
  EXPECT_EQ(w.ours("eth_call", call)["result"], truth["result"]);
  // (The id of the replaced reply is wrong too: the hint is simply dropped.)

  const std::vector<Attack> attacks = {
      {"a proof node with one byte changed",
       [](const std::string& method, ojson&, ojson& reply) {
         if (method != "eth_getProof:reply" || !reply.contains("result")) return;
         std::string node = reply["result"]["accountProof"][0].get<std::string>();
         node[10] = node[10] == '0' ? '1' : '0';
         reply["result"]["accountProof"][0] = node;
       }},
      {"a storage value changed", changed_storage_values},
      {"a proof for another block",
       [](const std::string& method, ojson& request, ojson&) {
         if (method == "eth_getProof") request["params"][2] = "0x1";
       }},
      {"a missing account",
       [](const std::string& method, ojson&, ojson& reply) {
         if (method == "eth_getProof:reply") reply = {{"jsonrpc", "2.0"}, {"id", 999999}, {"result", nullptr}};
       }},
      {"code that is not the account's",
       [](const std::string& method, ojson&, ojson& reply) {
         if (method == "eth_getCode:reply" && reply.contains("result") && reply["result"] != "0x")
           reply["result"] = "0x6001600055";
       }},
  };
  for (const auto& a : attacks) {
    World fresh;  // nothing proven yet
    fresh.set_tamper(a.tamper);
    const ojson reply =
        fresh.ours("eth_call", {{"to", eth::to_hex_address(fresh.probe)}, {"data", hex_call("counter()")}});
    ASSERT_TRUE(reply.contains("error")) << a.what << ": " << reply.dump();
    EXPECT_NE(reply["error"]["message"].get<std::string>().find("verification failed"), std::string::npos)
        << a.what << ": " << reply.dump();
  }
  // A reply nested past the readers' cap is refused before it is copied.
  World deep;
  deep.set_tamper([](const std::string& method, ojson&, ojson& reply) {
    if (method != "eth_getProof:reply") return;
    ojson nested = ojson::array();
    for (int i = 0; i < 200; ++i) nested = ojson::array({std::move(nested)});
    reply["result"] = std::move(nested);
  });
  const ojson refused =
      deep.ours("eth_call", {{"to", eth::to_hex_address(deep.probe)}, {"data", hex_call("counter()")}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("nested deeper than 128 levels"), std::string::npos)
      << refused.dump();
}

// The execution endpoint's hints withheld: anvil would run a looping call itself for
// eth_createAccessList and eth_call, with all the gas a raised cap lets through.
void withhold_hints(World& w) {
  w.set_tamper([](const std::string& method, ojson& request, ojson& reply) {
    if (method == "eth_createAccessList" || method == "eth_call") {
      reply = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", -32000}, {"message", "withheld"}}}};
    }
  });
}

/// The mark of the daemon's own calls.
http::Headers own_mark() { return {{std::string(lc::kOwnCallHeader), lc::own_call_token()}}; }

// A creation call whose init code jumps back to its start for ever.
const ojson kLoopingCall = {{"data", "0x5b600056"}, {"gas", "0x7fffffffffffffff"}};

TEST(VerifiedCall, GasIsCappedAtFiftyMillion) {
  // The shipped cap; a budget that no run at the cap reaches, even under the sanitizers on
  // a busy machine (the estimate runs the loop a few times), so that only the gas ends it.
  lc::CallLimits limits;
  limits.budget = std::chrono::seconds(120);
  limits.batch_budget = std::chrono::seconds(240);
  World w(limits);
  // Init code that reverts with the gas it has left: GAS, MSTORE at 0, REVERT 32 bytes.
  const auto gas_left = [&](const ojson& gas) -> std::uint64_t {
    ojson call = {{"data", "0x5a60005260206000fd"}};
    if (!gas.is_null()) call["gas"] = gas;
    const ojson reply = w.ours("eth_call", call);
    const std::string data = reply.contains("error") ? reply["error"].value("data", std::string()) : std::string();
    EXPECT_EQ(data.size(), 66u) << reply.dump();
    return data.size() == 66 ? std::stoull(data.substr(50), nullptr, 16) : 0;
  };
  const std::uint64_t at_cap = gas_left(nullptr);  // none given: the cap
  EXPECT_LT(at_cap, 50'000'000u);
  EXPECT_GT(at_cap, 49'900'000u);  // less only the intrinsic gas and the GAS opcode
  struct GasCase {
    const char* what;
    const char* gas;
    std::uint64_t left;
  };
  const GasCase cases[] = {
      {"2^63-1", "0x7fffffffffffffff", at_cap},
      {"2^64-1", "0xffffffffffffffff", at_cap},
      {"60,000,000", "0x3938700", at_cap},
      {"the cap itself", "0x2faf080", at_cap},
      {"1,000,000 (below the cap, kept)", "0xf4240", at_cap - 49'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(gas_left(c.gas), c.left) << c.what;

  // The loop given 2^63-1 gas runs out of it at the cap (the estimate's search starts at
  // the cap, too); at the shipped 5 s budget that takes well under a second in a release
  // build.
  for (const char* method : {"eth_call", "eth_estimateGas"}) {
    const ojson error = w.ours(method, kLoopingCall).value("error", ojson::object());
    EXPECT_EQ(error.value("code", 0), -32000) << method << ": " << error.dump();
    EXPECT_EQ(error.value("message", ""), "out of gas") << method << ": " << error.dump();
  }
}

// A creation call that counts `rounds` down to zero, then stops (26 gas a round).
ojson counting_call(std::uint32_t rounds) {
  // PUSH4 rounds; JUMPDEST; PUSH1 1; SWAP1; SUB; DUP1; PUSH1 5; JUMPI; STOP
  return {{"data", fmt::format("0x63{:08x}5b600190038060055700", rounds)}, {"gas", "0x7fffffffffffffff"}};
}

TEST(VerifiedCall, ACallEndsAtItsTimeBudget) {
  using namespace std::chrono_literals;
  // The cap raised far past what a run could use in the budget, so that only the budget ends a loop.
  const lc::CallLimits limits = call_limits(std::uint64_t{1} << 62, 1s);
  World w(limits);
  withhold_hints(w);
  // A counting call that takes an eighth of the budget or more as one run (measured:
  // machines differ); the estimate's search runs it some twenty times.
  (void)w.ours("eth_call", counting_call(1));  // the state it reads, proven first
  std::uint32_t rounds = 100'000;
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    const ojson once = w.ours("eth_call", counting_call(rounds));
    ASSERT_EQ(once.value("result", ojson()), "0x") << rounds << " rounds: " << once.dump();
    if (std::chrono::steady_clock::now() - start >= limits.budget / 8) break;
    rounds *= 2;
  }
  struct BudgetCase {
    const char* what;
    const char* method;
    ojson call;
  };
  const BudgetCase cases[] = {
      {"a looping call", "eth_call", kLoopingCall},
      {"a looping call's estimate", "eth_estimateGas", kLoopingCall},
      {"an estimate whose search outlasts the budget", "eth_estimateGas", counting_call(rounds)},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const ojson reply = w.ours(c.method, c.call);
    const auto took = std::chrono::steady_clock::now() - start;
    const ojson error = reply.value("error", ojson::object());
    EXPECT_EQ(error.value("code", 0), -32000) << c.what << ": " << reply.dump();
    EXPECT_EQ(error.value("message", ""), "execution timed out after 1 s") << c.what << ": " << reply.dump();
    EXPECT_GE(took, limits.budget) << c.what;
    EXPECT_LT(took, limits.budget + 2s) << c.what;
  }
}

// A creation call whose init code lays 1,374 copies of the generators' pair out in memory
// and calls the BN254 pairing (0x08) on them for ever, reverting if one call fails.
// BN254's generators of G1 and G2, one pair of the pairing check's input.
eth::Bytes generators_pair() {
  return *eth::decode_hex(
      "0x0000000000000000000000000000000000000000000000000000000000000001"
      "0000000000000000000000000000000000000000000000000000000000000002"
      "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
      "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
      "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
      "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa");
}

ojson pairing_loop_call() {
  constexpr std::size_t kPairs = 1374;
  constexpr std::size_t kPair = 192;
  constexpr std::size_t kInput = kPairs * kPair;
  const eth::Bytes pair = generators_pair();
  eth::Bytes code;
  auto op = [&](std::initializer_list<std::uint8_t> bytes) { code.insert(code.end(), bytes); };
  auto push3 = [&](std::size_t v) {
    op({0x62, static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  };
  auto put2 = [&](std::size_t at, std::size_t v) {
    code[at] = static_cast<std::uint8_t>(v >> 8);
    code[at + 1] = static_cast<std::uint8_t>(v);
  };
  // CODECOPY(0, pair's offset, 192), then MCOPY doubling to 1,024 pairs, then 350 more.
  push3(kPair);
  op({0x61, 0, 0});
  const std::size_t pair_offset_at = code.size() - 2;
  op({0x60, 0x00, 0x39});
  for (std::size_t have = 1; have * 2 <= 1024; have *= 2) {
    push3(have * kPair);
    op({0x60, 0x00});
    push3(have * kPair);
    op({0x5e});
  }
  push3((kPairs - 1024) * kPair);
  op({0x60, 0x00});
  push3(1024 * kPair);
  op({0x5e});
  // loop: STATICCALL(GAS, 0x08, 0, input, input, 32); ISZERO; JUMPI(fail); JUMP(loop).
  const std::size_t loop = code.size();
  op({0x5b, 0x60, 0x20});
  push3(kInput);
  push3(kInput);
  op({0x60, 0x00, 0x60, 0x08, 0x5a, 0xfa, 0x15, 0x61, 0, 0});
  const std::size_t fail_at = code.size() - 2;
  op({0x57, 0x61, 0, 0});
  put2(code.size() - 2, loop);
  op({0x56});
  // fail: REVERT(0, 0).
  put2(fail_at, code.size());
  op({0x5b, 0x60, 0x00, 0x80, 0xfd});
  put2(pair_offset_at, code.size());
  code.insert(code.end(), pair.begin(), pair.end());
  return {{"data", eth::to_hex_data(code)}, {"gas", "0x7fffffffffffffff"}};
}

// A call that spends its time in one precompile ends at its budget too: the 1,374-pair
// pairing reads the stop flag inside its loops, so a call that makes such pairings one after
// another (the cap raised past what the budget lets run) times out well within one pairing
// of its 5 s, where a pairing that ran to its end would overrun by half a pairing on average.
// The pairing is timed here, beside the call, so that the bound grows with the machine's
// load as the call's own time does.
TEST(VerifiedCall, ACallInALongPrecompileEndsAtItsTimeBudget) {
  using namespace std::chrono_literals;
  const lc::CallLimits limits = call_limits(std::uint64_t{1} << 62, 5s);
  World w(limits);
  withhold_hints(w);
  (void)w.ours("eth_call", counting_call(1));  // the state it reads, proven first
  const auto start = std::chrono::steady_clock::now();
  const ojson reply = w.ours("eth_call", pairing_loop_call());
  const auto took = std::chrono::steady_clock::now() - start;
  const ojson error = reply.value("error", ojson::object());
  EXPECT_EQ(error.value("message", ""), "execution timed out after 5 s") << reply.dump().substr(0, 400);
  EXPECT_GE(took, limits.budget);
  eth::Bytes input;
  const eth::Bytes pair = generators_pair();
  for (int i = 0; i < 1374; ++i) input.insert(input.end(), pair.begin(), pair.end());
  eth::Address pairing{};
  pairing[19] = 0x08;
  const auto pairing_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(evm::run_precompile(pairing, input, std::int64_t{1} << 40, evm::Revision::osaka).ok);
  const auto one_pairing = std::chrono::steady_clock::now() - pairing_start;
  EXPECT_LT(took - limits.budget, std::max<std::chrono::steady_clock::duration>(200ms, one_pairing / 2))
      << "one pairing took " << std::chrono::duration_cast<std::chrono::milliseconds>(one_pairing).count() << " ms";
}

TEST(VerifiedCall, LoopingCallsLeaveTheServersOfTheRuntimeAnswering) {
  using namespace std::chrono_literals;
  World w(call_limits(std::uint64_t{1} << 62, 5s));
  withhold_hints(w);
  // The HTTPS front end and the DNS responder on the light client's runtime, as in the daemon.
  web::FrontEndState state;
  test::HttpsFrontEnd front(state, w.runtime.executor());
  auto dns_socket = dns::bind_dns_socket(w.runtime.executor(), 0);
  ASSERT_TRUE(dns_socket) << dns_socket.error().alternate();
  const std::string dns_port = std::to_string(dns_socket->local_endpoint().port());
  rt::spawn_detached(w.runtime.executor(), [](boost::asio::ip::udp::socket s) -> Task<void> {
    (void)co_await dns::serve_dns(std::move(s));
  }(std::move(*dns_socket)));

  rt::Runtime clients(2);
  clients.start();
  constexpr std::size_t kLoops = 16;
  std::vector<ojson> replies(kLoops);
  std::vector<std::thread> loops;
  for (std::size_t i = 0; i < kLoops; ++i) {
    loops.emplace_back([&, i] {
      replies[i] = test::call_rpc(clients, w.url(), "eth_call", {kLoopingCall, "latest"}, own_mark());
    });
  }
  const std::size_t slots = std::min<std::size_t>(kLoops, lc::call_slots());
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (lc::calls_running() < slots && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lc::calls_running(), slots) << "the looping calls never took every interpreter thread";

  // Each answer comes while every interpreter thread still loops.
  const test::CurlAnswer health = front.curl("GET", "tarvion.localhost", "/health");
  EXPECT_EQ(health.status, 200u) << health.error;
  EXPECT_EQ(lc::calls_running(), slots) << "/health answered only once a call had ended";
  auto dig = process::run(process::Command{
      "dig", {"@127.0.0.1", "-p", dns_port, "+short", "+tries=1", "+time=3", "app.eth", "A"}, {}, {}, {}});
  EXPECT_EQ(dig ? dig->stdout_text : dig.error().alternate(), "127.0.0.1\n");
  EXPECT_EQ(lc::calls_running(), slots) << "DNS answered only once a call had ended";
  const ojson number = test::call_rpc(clients, w.url(), "eth_blockNumber");
  EXPECT_EQ(number.value("result", ojson()), w.block_number()) << number.dump();
  EXPECT_EQ(lc::calls_running(), slots) << "eth_blockNumber answered only once a call had ended";

  for (auto& t : loops) t.join();
  for (const auto& r : replies) {
    EXPECT_EQ(r.value("error", ojson::object()).value("message", ""), "execution timed out after 5 s") << r.dump();
  }
  EXPECT_EQ(lc::calls_running(), 0u);
}

// A caller that goes away at a random moment (before its run, during a run, while its
// proofs are fetched), at the light client's server or through /rpc in front of it: its
// run stops at its next check instead of at the budget, nothing ends the process, and
// both servers go on answering.
TEST(VerifiedCall, DroppedCallsStopTheirRunsAndTheServersGoOn) {
  using namespace std::chrono_literals;
  World w(call_limits(std::uint64_t{1} << 62, 5s));
  withhold_hints(w);
  w.proof_delay_ms = 100;
  web::FrontEndState state;
  state.rpc.http_client = w.http;
  state.rpc.rpc_url = w.url();
  test::HttpsFrontEnd front(state, w.runtime.executor());
  const std::string body =
      ojson{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "eth_call"}, {"params", {kLoopingCall, "latest"}}}.dump();
  const std::uint16_t port = w.server->local_endpoint().port();
  std::mt19937 random(51);
  std::uniform_int_distribution<int> moment_ms(0, 300);
  for (int i = 0; i < 100; ++i) {
    const int moment = moment_ms(random);
    if (i % 2 == 0) {
      test::RawConnection c(port);
      c.send(
          fmt::format("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: {}\r\n\r\n{}",
                      body.size(), body));
      std::this_thread::sleep_for(std::chrono::milliseconds(moment));
    } else {
      (void)front.curl(
          "POST", "tarvion.localhost", "/rpc",
          {"-H", "Content-Type: application/json", "--max-time", fmt::format("{:.3f}", (moment + 1) / 1e3)}, &body);
    }
  }
  // The last callers left well within their 5 s: their runs end at once all the same.
  const auto give_up = std::chrono::steady_clock::now() + 1500ms;
  while (lc::calls_running() > 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lc::calls_running(), 0u) << "a dropped caller's run went on";

  w.proof_delay_ms = 0;
  const ojson counter = {{"to", eth::to_hex_address(w.probe)}, {"data", hex_call("counter()")}};
  const ojson direct = w.ours("eth_call", counter);
  EXPECT_EQ(direct.value("result", ojson()), eth::to_hex_data(eth::to_word(11))) << direct.dump();
  const std::string quick =
      ojson{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "eth_call"}, {"params", {counter, "latest"}}}.dump();
  const test::CurlAnswer through =
      front.curl("POST", "tarvion.localhost", "/rpc", {"-H", "Content-Type: application/json"}, &quick);
  EXPECT_EQ(through.status, 200u) << through.error;
  EXPECT_EQ(ojson::parse(through.body, nullptr, false).value("result", ojson()), direct.value("result", ojson()))
      << through.body;
  EXPECT_EQ(front.curl("GET", "tarvion.localhost", "/health").status, 200u);
}

// Every interpreter thread held by the daemon's own long calls (a 10 s budget each), a
// call of a server with a 1 s budget waits for a thread: it answers at its budget (its run
// is dropped), the daemon's own and one from outside alike, and the long calls keep
// their threads.
TEST(VerifiedCall, AQueuedCallAnswersAtItsBudget) {
  using namespace std::chrono_literals;
  World w(call_limits(std::uint64_t{1} << 62, 10s));
  withhold_hints(w);
  auto quick = w.another_server(call_limits(std::uint64_t{1} << 62, 1s));
  rt::Runtime clients(2);
  clients.start();
  const std::size_t slots = lc::call_slots();
  std::vector<std::thread> loops;
  for (std::size_t i = 0; i < slots; ++i) {
    loops.emplace_back([&] {
      (void)test::call_rpc(clients, w.url(), "eth_call", {kLoopingCall, "latest"}, own_mark());
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (lc::calls_running() < slots && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lc::calls_running(), slots) << "the long calls never took every interpreter thread";

  for (const bool own : {true, false}) {
    const auto start = std::chrono::steady_clock::now();
    const ojson reply = test::call_rpc(clients, World::url_of(*quick), "eth_call", {kLoopingCall, "latest"},
                                       own ? own_mark() : http::Headers{});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.value("error", ojson::object()).value("message", ""), "execution timed out after 1 s")
        << (own ? "own: " : "outside: ") << reply.dump();
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1500ms) << (own ? "own" : "outside") << " call answered past its budget";
    EXPECT_EQ(lc::calls_running(), slots);
  }
  for (auto& t : loops) t.join();
  (void)quick->stop();
  test::run(w.runtime, quick->stopped());
}

// A batch's entries share one budget: past it, the call going on ends and the entries
// after it are not started.
TEST(VerifiedCall, ABatchHasOneBudget) {
  using namespace std::chrono_literals;
  lc::CallLimits limits = call_limits(std::uint64_t{1} << 62, 1s);
  limits.batch_budget = 2s;
  World w(limits);
  withhold_hints(w);
  ojson batch = ojson::array();
  for (int id = 1; id <= 4; ++id) {
    batch.push_back({{"jsonrpc", "2.0"}, {"id", id}, {"method", "eth_call"}, {"params", {kLoopingCall, "latest"}}});
  }
  batch.push_back({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "eth_blockNumber"}});
  const auto start = std::chrono::steady_clock::now();
  const ojson replies = test::post_rpc(w.runtime, w.url(), batch.dump());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2500ms);
  ASSERT_TRUE(replies.is_array() && replies.size() == 5) << replies.dump();
  const char* const expected[] = {"execution timed out after 1 s", "batch timed out after 2 s",
                                  "batch timed out after 2 s", "batch timed out after 2 s",
                                  "batch timed out after 2 s"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(replies[i]["error"].value("message", ""), expected[i]) << i << ": " << replies[i].dump();
  }
}

/// How long the daemon's own work takes: the lookup of a site's contenthash record (on a
/// new block, so its proofs are fetched), a quick verified call of its own, /health.
struct Usual {
  std::chrono::steady_clock::duration lookup, call, health;
};
Usual usual(World& w, const test::HttpsFrontEnd& front, rt::Runtime& clients) {
  const auto timed = [](auto f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
  };
  w.next_block();
  names::ResolutionState names;
  names.provider = std::make_shared<eth::Provider>(w.http, w.url(), nullptr, own_mark());
  Usual out;
  out.lookup = timed([&] {
    auto record = test::run(w.runtime, names::resolve_ens_contenthash_record_once(names, "onchain.eth"));
    EXPECT_TRUE(record) << record.error().alternate();
  });
  out.call = timed([&] {
    const ojson reply =
        test::call_rpc(clients, w.url(), "eth_call",
                       {{{"to", eth::to_hex_address(w.probe)}, {"data", hex_call("counter()")}}, "latest"}, own_mark());
    EXPECT_EQ(reply.value("result", ojson()), eth::to_hex_data(eth::to_word(11))) << reply.dump();
  });
  out.health = timed([&] { EXPECT_EQ(front.curl("GET", "tarvion.localhost", "/health").status, 200u); });
  return out;
}

// 32 connections of looping batches from outside (half at the light client's server,
// half through /rpc) hold at most their share of the interpreter's threads: meanwhile
// the daemon's own lookup of a site's contenthash, a quick verified call of its own and
// /health answer within their usual time.
TEST(VerifiedCall, PageCallsLeaveTheDaemonsOwnLookupsAnswering) {
  using namespace std::chrono_literals;
  World w(call_limits(std::uint64_t{1} << 62, 5s));
  withhold_hints(w);
  web::FrontEndState state;
  state.rpc.http_client = w.http;
  state.rpc.rpc_url = w.url();
  test::HttpsFrontEnd front(state, w.runtime.executor());
  ojson batch = ojson::array();
  for (int id = 1; id <= 6; ++id) {
    batch.push_back({{"jsonrpc", "2.0"}, {"id", id}, {"method", "eth_call"}, {"params", {kLoopingCall, "latest"}}});
  }
  const std::string body = batch.dump();
  rt::Runtime clients(2);
  clients.start();
  const Usual before = usual(w, front, clients);
  constexpr int kConnections = 32;
  std::vector<std::chrono::steady_clock::duration> took(kConnections);
  std::vector<std::thread> pages;
  for (int i = 0; i < kConnections; ++i) {
    pages.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      if (i % 2 == 0) {
        (void)test::post_rpc(clients, w.url(), body);
      } else {
        (void)front.curl("POST", "tarvion.localhost", "/rpc", {"-H", "Content-Type: application/json"}, &body);
      }
      took[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now() - start;
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (lc::calls_running() < lc::outside_call_slots() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(lc::calls_running(), lc::outside_call_slots()) << "the page calls never took their share";

  // One that waited for the page calls would wait for a page call's budget (5 s); half of
  // it is the margin, which a loaded machine's slower answers stay well within.
  const Usual during = usual(w, front, clients);
  constexpr auto kMargin = 2500ms;
  EXPECT_LT(during.lookup, before.lookup + kMargin) << "the site's record lookup waited for the page calls";
  EXPECT_LT(during.call, before.call + kMargin) << "a quick call of the daemon's own waited for the page calls";
  EXPECT_LT(during.health, before.health + kMargin);
  EXPECT_LE(lc::calls_running(), lc::outside_call_slots());

  for (auto& t : pages) t.join();
  // Each batch ends within its one budget (10 s) whatever its six entries, plus the time
  // its request waited in front of the server (the forward from /rpc included).
  std::chrono::steady_clock::duration slowest{};
  for (const auto& t : took) slowest = std::max(slowest, t);
  EXPECT_LT(slowest, 13s);
  using ms = std::chrono::milliseconds;
  std::printf(
      "usual (ms): lookup %lld, call %lld, /health %lld; under 32 looping batches: %lld, %lld, %lld; "
      "slowest batch %lld\n",
      static_cast<long long>(std::chrono::duration_cast<ms>(before.lookup).count()),
      static_cast<long long>(std::chrono::duration_cast<ms>(before.call).count()),
      static_cast<long long>(std::chrono::duration_cast<ms>(before.health).count()),
      static_cast<long long>(std::chrono::duration_cast<ms>(during.lookup).count()),
      static_cast<long long>(std::chrono::duration_cast<ms>(during.call).count()),
      static_cast<long long>(std::chrono::duration_cast<ms>(during.health).count()),
      static_cast<long long>(std::chrono::duration_cast<ms>(slowest).count()));
}

// Only the standard reads and raw transactions go on, with the light client on: anvil's
// own ways to send from its unlocked accounts are refused at the light client's server
// and at /rpc in front of it, and never reach anvil.
TEST(VerifiedCall, OnlyStandardMethodsReachTheNode) {
  World w;
  web::FrontEndState state;
  state.rpc.http_client = w.http;
  state.rpc.rpc_url = w.url();
  test::HttpsFrontEnd front(state, w.runtime.executor());
  const std::string sender = eth::to_hex_address(test::dev_account());
  const std::string stranger = "0x00000000000000000000000000000000000000aa";
  const ojson transfer = {{"from", sender}, {"to", stranger}, {"value", "0x1"}};
  for (const char* method : {"eth_sendUnsignedTransaction", "eth_sendTransactionSync", "eth_sendTransaction",
                             "anvil_setBalance", "eth_subscribe", "ETH_CALL"}) {
    const ojson request = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}, {"params", {transfer}}};
    const ojson direct = test::post_rpc(w.runtime, w.url(), request.dump());
    const std::string text = request.dump();
    const test::CurlAnswer through =
        front.curl("POST", "tarvion.localhost", "/rpc", {"-H", "Content-Type: application/json"}, &text);
    for (const ojson& reply : {direct, ojson::parse(through.body, nullptr, false)}) {
      EXPECT_EQ(reply["error"].value("code", 0), -32601) << method << ": " << reply.dump();
      EXPECT_EQ(reply["error"].value("message", ""),
                fmt::format("the method {} does not exist/is not available", method));
    }
  }
  {
    std::lock_guard lock(w.tamper_mutex);
    EXPECT_TRUE(w.upstream_methods.empty()) << w.upstream_methods.front();
  }
  EXPECT_EQ(test::json_rpc(w.chain.url(), "eth_getBalance", {stranger, "latest"})["result"], "0x0");
}

TEST(VerifiedCall, OnlyVerifiedBlocksAreExecuted) {
  World w;
  const ojson reply =
      test::call_rpc(w.runtime, fmt::format("http://127.0.0.1:{}", w.server->local_endpoint().port()), "eth_call",
                     ojson::array({{{"to", eth::to_hex_address(w.probe)}, {"data", hex_call("counter()")}}, "0x2"}));
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_NE(reply["error"]["message"].get<std::string>().find("is not verified by the light client"),
            std::string::npos);
}

}  // namespace
