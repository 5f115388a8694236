// The site proxy on real peers: anvil with the real ENS contracts, the Kubo-wire test
// node (RPC API, MFS and subdomain gateway), and curl through the site router.
#include "web/ens_site_proxy.hpp"

#include "chain/helios_manager.hpp"
#include "chain/rpc_proxy.hpp"
#include "config/config.hpp"
#include "desktop/tray_state.hpp"
#include "eth/abi.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "ipfs/cache.hpp"
#include "light_client/client.hpp"
#include "light_client/rpc_server.hpp"
#include "names/ccip_read.hpp"
#include "platform/cid.hpp"
#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "support/ccip_gateway.hpp"
#include "support/chain_fixture_peers.hpp"
#include "support/dev_chain.hpp"
#include "support/kubo_test_node.hpp"
#include "support/mfs_seed.hpp"
#include "support/site_peers.hpp"
#include "support/temp_dir.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;
using namespace tarvion;
namespace bhttp = boost::beast::http;
namespace eabi = eth::abi;

namespace {

// Two lookup delays of a millisecond each, given to the proxy so that tests with failing lookups
// do not sit through real pauses.
const std::chrono::milliseconds kNoDelay[] = {1ms, 1ms};

// Sends requests straight into the proxy coroutine, without a listener. The proxy reads its peers
// from `state_`, so a test makes one fail by pointing a field such as the provider, the API URL or
// the gateway port at a closed port before the next request.
class SiteProxyTest : public test::SitePeersTest {
 protected:
  // `head` keeps the status and headers, and `body` collects the content whether it came whole or
  // as a stream. Content is to be read from `body`, because the stream in `head` has been used up
  // by then.
  struct Answer {
    unsigned status = 0;
    std::string body;
    web::Response head;
  };
  /// Runs one request through the proxy and reads a streamed body to its end.
  Answer request(std::string host, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                 bhttp::verb method = bhttp::verb::get, std::string body = {}) {
    web::Request request{method, target, 11};
    request.set(bhttp::field::host, host);
    // `insert` keeps repeated names as separate fields, so a test can send the same header twice.
    for (auto& [n, v] : headers) request.insert(n, v);
    request.body() = std::move(body);
    web::site_proxy::SiteProxyTimings timings;
    timings.lookup_delays = kNoDelay;
    // Bounds the time a request may wait for a light client restart, so that an unresolvable name
    // cannot hold a test for long.
    timings.recovery_wait = 200ms;
    // The state goes in by reference, which holds because `run` blocks until the coroutine has
    // ended. The request and the timings are parameters by value and live in the coroutine's own
    // frame.
    return run([](const web::site_proxy::SiteProxyState& state, web::Request r,
                  web::site_proxy::SiteProxyTimings t) -> Task<Answer> {
      Answer answer;
      answer.head = co_await web::site_proxy::proxy_request(state, std::move(r), t);
      answer.status = answer.head.result_int();
      answer.body = answer.head.body();
      // A response with a source has its content still to come; it is read in blocks of up to 4096
      // bytes and appended to what the response already held.
      if (answer.head.source) {
        std::vector<char> buffer(4096);
        while (true) {
          auto n = co_await answer.head.source->read_some(boost::asio::buffer(buffer));
          // A read error ends the loop just as the end of the stream does, so a broken stream
          // shows up as a short body and not as a failure of its own.
          if (!n || *n == 0) break;
          answer.body.append(buffer.data(), *n);
        }
      }
      co_return answer;
    }(state_, std::move(request), timings));
  }

  // Runs a coroutine on the runtime and blocks the test's thread until its result is there; an
  // exception thrown inside comes out of `get()`. Calling it from a runtime thread would block a
  // thread the coroutine may need.
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
};

// The headers of a page navigation. The tests rely on them for the HTML error pages and for the
// taking of snapshots.
const std::vector<std::pair<std::string, std::string>> kDocument = {{"Sec-Fetch-Dest", "document"},
                                                                    {"Accept", "text/html"}};
// The headers of a script's fetch, which gets text errors and takes no new snapshot.
const std::vector<std::pair<std::string, std::string>> kScript = {{"Sec-Fetch-Dest", "script"}, {"Accept", "*/*"}};

}  // namespace

TEST_F(SiteProxyTest, ServesSiteAndSnapshotsIt) {
  // The same content is published under two names whose records encode its CID differently, so
  // both sites must show the same page.
  const std::string root =
      node_.add_directory({{"index.html", "<h1>hi</h1>"}, {"app.js", "js();"}, {"guide/index.html", "guide"}});
  set_record("site.eth", ipfs_record(root));
  set_record("old.eth", ipfs_record(root, true));
  log::Capture capture;

  // The mixed case, the ".localhost" suffix and the port must all be gone before the name is used:
  // the cache paths checked below are under plain "site.eth".
  auto page = request("Site.ETH.localhost:443", "/", kDocument);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "<h1>hi</h1>");
  EXPECT_EQ(node_.mfs_read("/tarvion-cache/site.eth/contenthash"),
            fmt::format(R"({{"contenthash":{{"protocol":"ipfs","target":"{}"}},"resolution":"onchain"}})", root));
  auto entries = node_.mfs_ls("/tarvion-cache/site.eth");
  // The site's directory also holds the record file and the access directory, so entries that do
  // not parse as snapshot names are dropped before counting.
  std::erase_if(entries, [](const std::string& e) { return !ipfs::parse_snapshot_name(e); });
  ASSERT_EQ(entries.size(), 1u);
  // The snapshot has the same hash as the published root, which shows that it is the complete
  // directory and not just the page requested.
  EXPECT_EQ(node_.mfs_stat("/tarvion-cache/site.eth/" + entries[0])["Hash"], root);
  EXPECT_TRUE(node_.mfs_read("/tarvion-cache/site.eth/snapshot-access/" + entries[0] + ".json"));

  // A script's fetch on a site with 21 snapshots: served, no new snapshot, one listing
  // and one stat (of the newest) before the gateway, the query kept as sent.
  for (int old_second = 1; old_second <= 20; ++old_second) {
    // The names 1 to 20 are timestamps far older than the snapshot just taken, so `entries[0]`
    // stays the newest of the 21.
    node_.mfs_cp("/ipfs/" + root, fmt::format("/tarvion-cache/site.eth/{}", old_second));
  }
  // The counts below are meant for the next request alone.
  node_.clear_log();
  auto script = request("site.eth", "/app.js?v=1", kScript);
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.body, "js();");
  EXPECT_EQ(node_.calls("files/ls").size(), 1u);
  EXPECT_EQ(test::call_args(node_, "files/stat"), std::vector<std::string>{"/tarvion-cache/site.eth/" + entries[0]});
  EXPECT_EQ(node_.calls("files/cp").size(), 0u);
  EXPECT_EQ(node_.calls("files/write").size(), 1u);  // the metadata only
  const auto gateway = node_.calls("gateway");
  ASSERT_EQ(gateway.size(), 1u);
  // The CID travels in the host name, as a subdomain gateway expects, and not in the path.
  EXPECT_EQ(gateway[0]["host"], fmt::format("{}.ipfs.localhost:{}", root, node_.gateway_port()));

  // A slash-less directory: the gateway's 301 comes back path-absolute on the site host.
  auto dir = request("site.eth", "/guide?x", kDocument);
  EXPECT_EQ(dir.status, 301u);
  EXPECT_EQ(dir.head[bhttp::field::location], "/guide/?x");

  // A CIDv0 record reaches the subdomain gateway as version 1.
  auto old = request("old.eth", "/", kDocument);
  EXPECT_EQ(old.status, 200u);
  EXPECT_EQ(old.body, "<h1>hi</h1>");

  // Gateway 404: a page for a document, the gateway's own answer for a script.
  auto missing = request("site.eth", "/nope", kDocument);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_NE(missing.body.find("Page not found"), std::string::npos);
  // The document's page quotes the gateway's reason, so the cause is not lost when its answer is
  // replaced.
  EXPECT_NE(missing.body.find("no link named"), std::string::npos);
  EXPECT_EQ(missing.head[bhttp::field::cache_control], "no-store");
  auto missing_script = request("site.eth", "/nope", kScript);
  EXPECT_EQ(missing_script.status, 404u);
  EXPECT_NE(missing_script.body.find("failed to resolve"), std::string::npos);
  // An absent header reads as an empty string. The proxy's own error page says "no-store", so its
  // absence here shows that the gateway's answer was passed on.
  EXPECT_EQ(missing_script.head[bhttp::field::cache_control], "");
  // The capture began before the first request, so this covers the cache steps of the whole test.
  EXPECT_FALSE(capture.contains("failed for"));
}

TEST_F(SiteProxyTest, LookupOutcomesAndBodies) {
  // This name has a resolver but no record, while "none.eth" below has neither. Both end in 404,
  // with different texts.
  chain_.set_ens_resolver("empty.eth", resolver_);
  // The codec is a varint: 0xe4 0x01 gives 0x64 + 1 * 128 = 0xe4, the number the error must name.
  set_record("swarm.eth", eth::Bytes{0xe4, 0x01, 0x01, 0xfa, 0x01, 0x1b, 0x20});
  // 0xe3 0x01 decodes to 0xe3, the IPFS codec, so this record passes the codec check and fails on
  // its payload, which is no CID.
  set_record("garbage.eth", eth::Bytes{0xe3, 0x01, 0xff});
  struct Case {
    std::string host;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"none.eth", 404, "No contenthash record\n"},
      {"empty.eth", 404, "Detail: Resolver returned no contenthash for this name."},
      {"swarm.eth", 502, "Detail: Unsupported contenthash codec 0xe4."},
      {"garbage.eth", 502, "Detail: Contenthash record is malformed: payload is not valid CID data"},
  };
  for (const auto& c : cases) {
    auto answer = request(c.host, "/a", kScript);
    EXPECT_EQ(answer.status, c.status) << c.host;
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
    // The script headers select the text form, whose host and path lines can be compared directly.
    EXPECT_NE(answer.body.find("Host: " + c.host + "\nPath: /a"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(node_.calls("gateway").size(), 0u);

  // A marked body is refused after the lookup and the snapshot step, before the gateway.
  const std::string root = node_.add_file("posted");
  set_record("post.eth", ipfs_record(root));
  // Built by hand because the helper above has no way to set `body_invalid`.
  web::Request marked{bhttp::verb::post, "/", 11};
  marked.set(bhttp::field::host, "post.eth");
  marked.body_invalid = true;
  // The braces fill the timings in order: first the recovery wait, then the lookup delays.
  auto refused =
      run(web::site_proxy::proxy_request(state_, std::move(marked), {std::chrono::milliseconds(1), kNoDelay}));
  EXPECT_EQ(refused.result_int(), 400u);
  EXPECT_EQ(refused.body(), "Invalid request body");
  EXPECT_EQ(refused[bhttp::field::content_type], "");
  // The record in the cache shows that the lookup had finished before the body was refused.
  EXPECT_TRUE(node_.mfs_read("/tarvion-cache/post.eth/contenthash"));
  EXPECT_EQ(node_.calls("gateway").size(), 0u);
}

TEST_F(SiteProxyTest, GatewayDownAndCachedFallback) {
  const std::string root = node_.add_directory({{"index.html", "cached"}});
  set_record("site.eth", ipfs_record(root));
  // Fills the site cache. Without this request the fallback below would have no target to serve.
  ASSERT_EQ(request("site.eth", "/", kDocument).status, 200u);

  // The chain port closed: the stored target is served, nothing rewritten.
  state_.names.provider =
      std::make_shared<eth::Provider>(state_.node.http_client, fmt::format("http://127.0.0.1:{}", test::closed_port()));
  log::Capture capture;
  node_.clear_log();
  auto fallback = request("site.eth", "/", kDocument);
  EXPECT_EQ(fallback.status, 200u);
  EXPECT_EQ(fallback.body, "cached");
  EXPECT_TRUE(capture.contains("while ENS backend was unavailable, using cached target " + root));
  EXPECT_EQ(node_.calls("files/cp").size(), 0u);
  EXPECT_EQ(node_.calls("files/write").size(), 1u);  // the access record of the navigation

  // Nothing cached, light client off: the page at once, with the chain's error.
  auto uncached = request("other.eth", "/", kScript);
  EXPECT_EQ(uncached.status, 502u);
  EXPECT_NE(uncached.body.find("Detail: Failed to resolve contenthash via ENS backend: "), std::string::npos);
  EXPECT_NE(uncached.body.find("Connection refused"), std::string::npos) << uncached.body;

  // The node's API down too: the cache-failure page; the gateway down: content load failed.
  state_.node.api_url = fmt::format("http://127.0.0.1:{}", test::closed_port());
  auto both = request("site.eth", "/", kScript);
  EXPECT_EQ(both.status, 502u);
  EXPECT_NE(both.body.find(". Cached fallback also failed: "), std::string::npos) << both.body;
  // The node's API and the chain are put back before the gateway is closed, so the next failure
  // can come from the gateway alone.
  state_.node.api_url = node_.base_url();
  state_.names.provider = std::make_shared<eth::Provider>(state_.node.http_client, chain_.url());
  state_.gateway_port = test::closed_port();
  auto down = request("site.eth", "/", kScript);
  EXPECT_EQ(down.status, 502u);
  EXPECT_NE(down.body.find("Detail: IPFS gateway request failed: error sending request for url (http://"),
            std::string::npos)
      << down.body;
}

TEST_F(SiteProxyTest, LightClientWithoutATrustedCheckpointGivesTheCachedSiteOrTheUnavailablePage) {
  const std::string root = node_.add_directory({{"index.html", "cached"}});
  set_record("site.eth", ipfs_record(root));
  ASSERT_EQ(request("site.eth", "/", kDocument).status, 200u);

  // The chain reads go to a real light client whose sources answer nothing: its built-in
  // checkpoint is not served and none of its sources agree, so it serves no verified head.
  test::BeaconFixturePeer beacon(runtime_.executor());
  test::ExecutionFixturePeer execution(runtime_.executor());
  test::TempDir data_dir;
  light_client::Options o;
  o.consensus_url = beacon.url();
  o.execution_url = execution.url();
  o.data_dir = data_dir.path();
  // The one checkpoint source is a closed port, which is where the "0 of 1 sources answered" below
  // comes from.
  o.consensus_endpoints = {fmt::format("http://127.0.0.1:{}", test::closed_port())};
  // Pins the clock to the time of the recorded beacon data, so the result does not depend on the
  // day the test is run.
  o.now_unix = [now = test::BeaconFixturePeer::fixture_now()] { return now; };
  auto client = light_client::build(runtime_.executor(), o);
  ASSERT_TRUE(client) << client.error().alternate();
  auto server = run(light_client::start_rpc_server(*client, {boost::asio::ip::make_address("127.0.0.1"), 0}));
  ASSERT_TRUE(server) << server.error().alternate();
  const std::string why = "no trusted checkpoint: 0 of 1 sources answered";
  const auto heads = light_client::served_client(*client)->heads;
  // Turns the state of the heads into text: "verified" if there are any, else the reason for
  // refusing them. The same reason is later looked for in the error page.
  const auto refusal = [&heads]() -> std::string {
    auto h = heads->verified_heads();
    return h ? "verified" : h.error().message();
  };
  // Polls for up to 10 seconds (500 times 20 ms), because the client asks its sources in the
  // background and reports this reason after they have failed.
  for (int i = 0; i < 500 && refusal() != why; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(refusal(), why);
  // From here the name lookups go to the light client's own RPC server, on the port the system
  // picked for it.
  state_.names.provider = std::make_shared<eth::Provider>(
      state_.node.http_client, fmt::format("http://127.0.0.1:{}", (*server)->local_endpoint().port()));

  log::Capture capture;
  auto fallback = request("site.eth", "/", kDocument);
  EXPECT_EQ(fallback.status, 200u);
  EXPECT_EQ(fallback.body, "cached");
  EXPECT_TRUE(capture.contains("while ENS backend was unavailable, using cached target " + root));
  auto uncached = request("other.eth", "/", kScript);
  EXPECT_EQ(uncached.status, 502u);
  // The client's reason must survive the whole path: RPC error, failed lookup, error page.
  EXPECT_NE(uncached.body.find(why), std::string::npos) << uncached.body;

  // The server goes first and is waited for, so that no RPC call is still running when the client
  // behind it shuts down.
  ASSERT_TRUE((*server)->stop());
  run((*server)->stopped());
  run((*client)->shutdown());
}

TEST_F(SiteProxyTest, SiteRouterThroughCurl) {
  const std::string root = node_.add_directory({{"index.html", "through the router"}});
  set_record("curl.eth", ipfs_record(root));
  const auto routers = web::build_routers(front_state(), web::shipped_route_handlers());
  // Port 0 lets the system choose a free port, which is read back through `listener->port()`.
  auto bound = web::Listener::bind(runtime_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0},
                                   web::make_service(routers.site));
  ASSERT_TRUE(bound);
  auto listener = *bound;
  // The listener is a parameter, not a capture: the lambda is gone at the end of this statement
  // while its coroutine runs on, and the parameter in the coroutine's frame keeps the listener
  // alive.
  rt::spawn_detached(runtime_.executor(),
                     [](std::shared_ptr<web::Listener> l) -> Task<void> { (void)co_await l->serve(); }(listener));
  const std::string url = fmt::format("http://curl.eth:{}/", listener->port());
  // Makes curl connect to the loopback address for this name, so the request carries the site's
  // Host header without any DNS lookup.
  const std::string resolve = fmt::format("curl.eth:{}:127.0.0.1", listener->port());
  const auto curl = [&](std::vector<std::string> extra) {
    process::Command command{"curl", {"-s", "-S", "--max-time", "20", "--resolve", resolve}, {}, {}, {}};
    command.args.insert(command.args.end(), extra.begin(), extra.end());
    command.args.push_back(url);
    return *process::run(command);
  };
  // The headers are written to standard error and the body to standard output, so each can be
  // checked apart from the other.
  auto page = curl({"-H", "Origin: https://tarvion.localhost", "-D", "/dev/stderr"});
  EXPECT_EQ(page.stdout_text, "through the router");
  EXPECT_NE(page.stderr_text.find("Access-Control-Allow-Origin: https://tarvion.localhost"), std::string::npos)
      << page.stderr_text;
  // The same host under http is another origin and must not be granted access.
  auto foreign = curl({"-H", "Origin: http://tarvion.localhost", "-D", "/dev/stderr"});
  EXPECT_EQ(foreign.stderr_text.find("Access-Control-Allow-Origin"), std::string::npos);

  // A body over 2 MiB: 400 "Invalid request body" from the handler, not the toolkit's 413.
  const auto big = std::filesystem::temp_directory_path() / fmt::format("site-proxy-body-{}", ::getpid());
  { std::ofstream(big) << std::string(2 * 1024 * 1024 + 1, 'b'); }
  // The file has 2 * 1024 * 1024 + 1 = 2097153 bytes, one over the limit. `-w` prints the status
  // after the body, so one comparison covers both.
  auto over = curl({"--data-binary", "@" + big.string(), "-w", " %{http_code}"});
  // Removed before the check, so the file does not stay behind if the comparison fails.
  std::filesystem::remove(big);
  EXPECT_EQ(over.stdout_text, "Invalid request body 400");
  (void)listener->stop();
}

TEST_F(SiteProxyTest, IpnsAndOffchainRecords) {
  const std::string root = node_.add_directory({{"index.html", "named"}, {"docs/index.html", "docs"}});
  // A libp2p-key CID as the IPNS name; the node resolves it to the directory.
  const std::string name = "bafzbeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
  node_.set_ipns(name, "/ipfs/" + root);
  // An IPNS record: 0xe5 0x01 is the varint of 0xe5 (0x65 + 128), and the name's binary CID
  // follows it.
  eth::Bytes ipns = {0xe5, 0x01};
  const auto key = cid::parse(name)->to_bytes();
  ipns.insert(ipns.end(), key.begin(), key.end());
  set_record("named.eth", ipns);

  auto page = request("named.eth", "/", kDocument);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "named");
  // The cache keeps the IPNS name and not the directory it points to at the moment, so a later
  // change of the name is not hidden by the stored record.
  EXPECT_EQ(node_.mfs_read("/tarvion-cache/named.eth/contenthash"),
            fmt::format(R"({{"contenthash":{{"protocol":"ipns","target":"{}"}},"resolution":"onchain"}})", name));
  const auto gateway = node_.calls("gateway");
  ASSERT_EQ(gateway.size(), 1u);
  // An IPNS name goes to the gateway in the path, unlike the IPFS sites, whose CID is in the host.
  EXPECT_EQ(gateway[0]["path"], "/ipns/" + name + "/");
  // The gateway's redirect names the /ipns/ path; the site host sees it without.
  auto dir = request("named.eth", "/docs", kDocument);
  EXPECT_EQ(dir.status, 301u);
  EXPECT_EQ(dir.head[bhttp::field::location], "/docs/");

  // The real off-chain resolver: the record comes signed from its gateway.
  const eth::Bytes record = ipfs_record(root);
  // Plays the off-chain gateway: reads the resolver's call, answers with the record and signs the
  // answer. `record` is captured by reference and is declared first, so it outlives the gateway.
  test::CcipGateway ccip([&record](const test::GatewayHit& hit) -> test::GatewayReply {
    const auto body = nlohmann::json::parse(hit.body);
    const auto data = *eth::decode_hex(body.at("data").get<std::string>());
    const auto sender = *eth::parse_address(body.at("sender").get<std::string>());
    // The call data is a four-byte selector followed by two byte strings, which is why decoding
    // starts at offset 4.
    const std::vector<eabi::Type> types = {eabi::Type::bytes(), eabi::Type::bytes()};
    const std::vector<eabi::Type> answer_types = {eabi::Type::bytes()};
    (void)*eabi::decode_params(types, eth::ByteView(data).subspan(4));
    const std::vector<eabi::Value> answer = {eabi::Value(record)};
    const auto result = *eabi::encode_params(answer_types, answer);
    // An hour ahead, so the signed answer cannot expire while the test runs.
    const auto expires = static_cast<std::uint64_t>(std::time(nullptr) + 3600);
    // The signature covers the sender, the call data, the result and the expiry. It is made with
    // the key of the account that the resolver is deployed with as its signer.
    const auto signed_answer = test::sign_offchain_answer(sender, data, result, expires, test::dev_account_key());
    nlohmann::json reply;
    reply["data"] = eth::to_hex_data(signed_answer);
    return {200, reply.dump()};
  });
  names::OffchainGatewayPolicy policy;
  // The test's gateway runs on this machine, so the policy has to permit local destinations.
  policy.allow_local_destinations = true;
  state_.names.offchain_http_client = names::make_offchain_gateway_client(runtime_.executor(), policy);
  // The constructor takes the gateway's URL and the list of accepted signers. The encoded
  // arguments are handed to the deployment together with the creation code.
  const std::vector<eabi::Type> types = {eabi::Type::string(), eabi::Type::array(eabi::Type::address())};
  const std::vector<eabi::Value> args = {eabi::Value(ccip.url("/signed")),
                                         eabi::Value(eabi::Value::List{eabi::Value(test::dev_account())})};
  chain_.set_ens_resolver(
      "offchain.eth", chain_.deploy(test::offchain_resolver_artifact().creation, *eabi::encode_params(types, args)));
  auto offchain = request("offchain.eth", "/", kDocument);
  EXPECT_EQ(offchain.status, 200u);
  EXPECT_EQ(offchain.body, "named");
  // One visit to the gateway shows that the record came from there and that a single answer was
  // enough.
  EXPECT_EQ(ccip.hits().size(), 1u);
  EXPECT_EQ(node_.mfs_read("/tarvion-cache/offchain.eth/contenthash"),
            fmt::format(R"({{"contenthash":{{"protocol":"ipfs","target":"{}"}},"resolution":"ccip-read"}})", root));
}

TEST_F(SiteProxyTest, HostileHostsWriteNothing) {
  // The site name becomes a path segment below "/tarvion-cache/", so ".." in it could lead to
  // another directory. The other cases are an empty host, non-ASCII letters, an overlong name,
  // percent-encoded dots and a control byte.
  const std::string cases[] = {
      "",
      "\xc3\xa9t\xc3\xa9.eth",
      std::string(8192, 'a') + ".eth",
      "/..",
      "../../x.eth",
      "a/../../b.eth",
      "x.eth/../../../etc",
      "%2e%2e.eth",
      "\x01.eth",
  };
  node_.clear_log();
  for (const auto& host : cases) {
    auto answer = request(host, "/", kDocument);
    // Any error status will do; what matters is the absence of writes, checked after the loop.
    EXPECT_GE(answer.status, 400u) << host;
  }
  // The commands that change the node's files, and the gateway. Reads are not counted here.
  for (const char* cmd : {"files/write", "files/cp", "files/mkdir", "files/rm", "gateway"}) {
    EXPECT_EQ(node_.calls(cmd).size(), 0u) << cmd;
  }
}

// The real light client on the fixture peers gives the sync and restart signals; the
// name lookups go to an upstream that answers as a light client 7200 seconds behind
// (the lag in the error's data) until released, then passes every call on to anvil.
TEST_F(SiteProxyTest, RecoveryWaitOnTheLightClientRestart) {
  using chain::HeliosRuntime;
  test::BeaconFixturePeer beacon(runtime_.executor());
  test::ExecutionFixturePeer execution(runtime_.executor());
  test::TempDir data_dir;
  config::AppConfig config;
  config.consensus_rpcs = {beacon.url()};
  config.execution_rpcs = {execution.url()};
  // The light client reaches the fixture peers through this internal proxy, whose port is given to
  // the runtime below.
  auto proxy_port =
      run(chain::run_internal_proxy(std::make_shared<config::ConfigLock>(config), state_.node.http_client));
  ASSERT_TRUE(proxy_port) << proxy_port.error().alternate();
  chain::LightClientFactories factories;
  // Replaces the checkpoint and the clock with the fixture's, since the recorded data would not
  // match today's time, and leaves the other options as the runtime set them. Restarts go through
  // this factory too.
  factories.build = [](rt::Executor executor, light_client::Options options) {
    options.checkpoint = test::BeaconFixturePeer::bootstrap_root();
    options.now_unix = [now = test::BeaconFixturePeer::fixture_now()] { return now; };
    return light_client::build(std::move(executor), std::move(options));
  };
  // A restart reads the trust settings before it builds the new client. While `hold_restart` is
  // set, that read waits, so a restart cannot end before the request has looked at it, however
  // slow the cache reads before that are.
  std::atomic<bool> hold_restart{false};
  const chain::TrustSettingsFn trust = [&]() -> Task<chain::TrustSettings> {
    while (hold_restart.load()) co_await rt::sleep_for(5ms);
    co_return chain::TrustSettings{};
  };
  // A port nobody listens on, so the light client's RPC server can bind it.
  const boost::asio::ip::tcp::endpoint rpc_addr(boost::asio::ip::make_address("127.0.0.1"), test::closed_port());
  auto made = run(HeliosRuntime::create(data_dir.path(), rpc_addr, *proxy_port, factories, trust));
  ASSERT_TRUE(made) << made.error().alternate();
  auto helios = *made;
  // Two results are nested: the outer one fails after 60 seconds, the inner one if the sync itself
  // failed. Both are checked.
  auto first_sync = run(rt::with_timeout(helios->current_client()->wait_synced(), 60s));
  ASSERT_TRUE(first_sync && *first_sync);
  // The test begins in the synced state, so that the restart it watches is brought on by the
  // reported lag and not by a first sync still going on.
  helios->mark_synced();
  state_.names.helios_synced->store(true);
  state_.helios_runtime = helios;
  // Gives the name lookups the means to ask this runtime for a restart; without it the lag would
  // merely be reported.
  state_.names.request_light_client_restart = chain::restart_request(helios, std::make_shared<desktop::TrayState>());

  std::atomic<bool> released{false};
  web::Router<> router;
  router.post("/", [&](const web::NoState&, web::Request request) -> Task<web::Response> {
    web::Response answer{bhttp::status::ok, 11};
    answer.set(bhttp::field::content_type, "application/json");
    // The switch between the two behaviours is read per call, so a request already waiting sees
    // the change at its next lookup.
    if (!released.load()) {
      const auto call = nlohmann::json::parse(request.body());
      // The id is copied from the call, as JSON-RPC matches answers to calls by it. The lag of
      // 7200 seconds (two hours) stands in the message and again as a number in the data.
      answer.body() = nlohmann::json{{"jsonrpc", "2.0"},
                                     {"id", call.at("id")},
                                     {"error",
                                      {{"code", -32000},
                                       {"message", "out of sync: 7200 seconds behind"},
                                       {"data", {{"kind", "not_synced"}, {"lag_seconds", 7200}}}}}}
                          .dump();
      co_return answer;
    }
    http::Request pass_on;
    pass_on.method = "POST";
    pass_on.url = chain_.url();
    pass_on.headers.emplace_back("Content-Type", "application/json");
    pass_on.body = request.body();
    // The call's body goes on unchanged and the chain's answer comes back as it is. A failed send
    // gives an empty body, which the provider cannot take for a valid result.
    auto passed = co_await state_.node.http_client->send(std::move(pass_on));
    answer.body() = passed ? passed->body : std::string();
    co_return answer;
  });
  auto bound = web::Listener::bind(runtime_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0},
                                   web::make_service(std::make_shared<const web::Router<>>(std::move(router))));
  ASSERT_TRUE(bound);
  auto lagging = *bound;
  rt::spawn_detached(runtime_.executor(),
                     [](std::shared_ptr<web::Listener> l) -> Task<void> { (void)co_await l->serve(); }(lagging));
  state_.names.provider =
      std::make_shared<eth::Provider>(state_.node.http_client, fmt::format("http://127.0.0.1:{}", lagging->port()));
  const std::string root = node_.add_directory({{"index.html", "after the restart"}});
  // The record is on the chain from the start; the lagging upstream is what keeps it from being
  // found.
  set_record("late.eth", ipfs_record(root));
  // Sends a fresh request for the same site, with the recovery wait as the one thing that differs
  // between the two stages.
  const auto proxy = [&](std::chrono::milliseconds wait) {
    web::Request request{bhttp::verb::get, "/", 11};
    request.set(bhttp::field::host, "late.eth");
    return run(web::site_proxy::proxy_request(state_, std::move(request), {wait, kNoDelay}));
  };
  // Waits up to 30 seconds (3000 times 10 ms) for the restart to be over and the client synced
  // again, then reports whether both hold.
  const auto restarted = [&] {
    for (int i = 0; i < 3000 && (helios->restart_in_progress.load() || !helios->synced.load()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return !helios->restart_in_progress.load() && helios->synced.load();
  };

  // The lag asks for a restart; the wait runs out while the restart is held: the page with the
  // lookup error.
  {
    // A capture of its own, so that the messages of this stage are not taken for those of the
    // next.
    log::Capture capture;
    hold_restart = true;
    auto page = proxy(1ms);
    // Lets the held restart continue; otherwise `restarted()` below would run into its time limit.
    hold_restart = false;
    EXPECT_EQ(page.result_int(), 502u);
    EXPECT_NE(page.body().find("Failed to resolve contenthash via ENS backend: "), std::string::npos) << page.body();
    EXPECT_NE(page.body().find("7200 seconds behind"), std::string::npos) << page.body();
    EXPECT_EQ(page.body().find("Retry after"), std::string::npos);
    // The wait of 1 ms is logged in whole seconds and so appears as "0s".
    EXPECT_TRUE(capture.contains("with no cached record; waiting up to 0s for Helios restart"));
    EXPECT_TRUE(capture.contains("Helios did not recover within 0s for late.eth"));
    // A failed lookup must leave no record, or the next stage would be served from the cache and
    // not wait at all.
    EXPECT_FALSE(node_.mfs_read("/tarvion-cache/late.eth/contenthash"));
  }
  // The first restart has to be over before the second stage, so that the next request triggers
  // one of its own.
  ASSERT_TRUE(restarted());

  // The chain catches up while the request waits: the restart ends the wait, the retry serves.
  log::Capture capture;
  hold_restart = true;
  std::thread release([&] {
    // The log line shows that the request has begun to wait. The loop gives up after 30 seconds
    // (6000 times 5 ms), so a missing message cannot block the test for good.
    for (int i = 0; i < 6000 && !capture.contains("late.eth with no cached record; waiting up to"); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    // The upstream is released before the restart. In the other order the restart could end first
    // and the retry would get the lagging answer again.
    released = true;
    hold_restart = false;
  });
  auto page = proxy(30s);
  // Joined before any assertion can leave the test, because destroying a running `std::thread`
  // ends the whole process.
  release.join();
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_TRUE(capture.contains("Helios recovered for late.eth; retrying ENS contenthash lookup"));
  // The retry's result is stored like that of an ordinary lookup.
  EXPECT_TRUE(node_.mfs_read("/tarvion-cache/late.eth/contenthash"));
  ASSERT_TRUE(restarted());

  (void)lagging->stop();
  // The handle may be empty, so it is checked first. The server is stopped and waited for before
  // the client it serves is shut down.
  if (auto server = helios->rpc_handle.copy()) {
    ASSERT_TRUE(server->stop());
    run(server->stopped());
  }
  run(helios->current_client()->shutdown());
}

TEST_F(SiteProxyTest, HostileCachedTargetsAreNeverSent) {
  // The chain is unreachable, so the site cache decides; what it holds is not trusted.
  state_.names.provider =
      std::make_shared<eth::Provider>(state_.node.http_client, fmt::format("http://127.0.0.1:{}", test::closed_port()));
  // The names hold a path leading to the node's API and a space. The last case would move the
  // host: put before ".ipfs.localhost", it makes a URL whose host is "bafy.evil.localhost:1" and
  // whose path is the rest.
  const std::pair<std::string, std::string> cases[] = {
      {"ipns", "name/../../api/v0/shutdown"},
      {"ipns", "k51 name"},
      {"ipfs", "not-a-cid"},
      {"ipfs", "bafy.evil.localhost:1/x"},
  };
  for (const auto& [protocol, target] : cases) {
    node_.mfs_mkdir("/tarvion-cache/hostile.eth");
    // Written straight into the node, in the same JSON form the proxy stores, so the proxy reads
    // it as a record of its own.
    node_.mfs_write(
        "/tarvion-cache/hostile.eth/contenthash",
        nlohmann::json{{"contenthash", {{"protocol", protocol}, {"target", target}}}, {"resolution", "onchain"}}
            .dump());
    // Drops the setup calls and those of the previous case, so the gateway count belongs to this
    // request.
    node_.clear_log();
    auto answer = request("hostile.eth", "/", kScript);
    EXPECT_EQ(answer.status, 502u) << target;
    // The words "content target" show that the target itself was refused, as opposed to a gateway
    // that failed to answer.
    EXPECT_NE(answer.body.find("Detail: IPFS gateway request failed: content target"), std::string::npos)
        << answer.body;
    EXPECT_EQ(node_.calls("gateway").size(), 0u) << target;
  }
}
