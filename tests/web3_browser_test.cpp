// Headless Chromium against the HTTPS front end with the shipped web3 gateway and /rpc
// on anvil: a site's page calls /rpc across origins, and a contract's page is
// sandboxed away from the dashboard's storage and settings.
#include "web/http_server.hpp"

#include "eth/abi.hpp"
#include "eth_client/provider.hpp"
#include "platform/http_client.hpp"
#include "support/dev_chain.hpp"
#include "support/front_end.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace tarvion;
namespace bhttp = boost::beast::http;
namespace eabi = eth::abi;

namespace {

// The page reports through its title: "waiting" until the call settles, then JSON holding either
// the status and chain id or the error text. The JSON content type is not on the list a page may
// send across origins unasked, so the browser sends a preflight before the POST.
constexpr std::string_view kSitePage = R"(<title>waiting</title><script>
fetch('https://tarvion.localhost/rpc', {method: 'POST', headers: {'content-type': 'application/json'},
  body: JSON.stringify({jsonrpc: '2.0', id: 1, method: 'eth_chainId', params: []})})
  .then(async (r) => { document.title = JSON.stringify({status: r.status, chainId: (await r.json()).result}); })
  .catch((e) => { document.title = JSON.stringify({error: String(e)}); });
</script>)";

// Storage access and both posts are tried in turn, and the title is set last, so a changed title
// means every result is in. post() turns a rejected fetch, such as one with a refused preflight,
// into 'blocked'; a call that got through would give a number.
constexpr std::string_view kContractPage = R"(<title>waiting</title><script>
(async () => {
  const out = {origin: self.origin};
  try { localStorage.setItem('k', 'v'); out.storage = 'allowed'; } catch (e) { out.storage = e.name; }
  const post = (path) => fetch(path, {method: 'POST', headers: {'content-type': 'application/json'}, body: '{}'})
    .then((r) => r.status, () => 'blocked');
  out.config = await post('/api/config');
  out.rpc = await post('/rpc');
  document.title = JSON.stringify(out);
})();
</script>)";

}  // namespace

TEST(Web3Browser, SitePagesAndContractPages) {
  test::DevChain chain;
  const auto html = chain.place(test::test_contracts("Web3Sites.sol").at("HtmlSite"));
  // The page is served from contract storage, so it reaches the browser through the gateway and
  // gets the gateway's headers.
  chain.transact(html, "setPage(string)", {eabi::Value(std::string(kContractPage))});

  rt::Runtime runtime(2);
  runtime.start();
  web::FrontEndState state;
  state.rpc.http_client = std::make_shared<http::Client>(runtime.executor());
  state.rpc.rpc_url = chain.url();
  state.web3.provider = std::make_shared<eth::Provider>(state.rpc.http_client, chain.url());

  // The counters are atomic because handlers run on the runtime's threads while the test thread
  // reads them at the end.
  auto preflights = std::make_shared<std::atomic<int>>(0);
  auto saves = std::make_shared<std::atomic<int>>(0);
  auto handlers = web::shipped_route_handlers();
  // Counts, then hands over to the shipped handler, so the browser still sees the real preflight
  // answer.
  handlers.proxy_rpc_preflight = [preflights](const web::RpcRouteState& s, web::Request r) -> Task<web::Response> {
    ++*preflights;
    co_return co_await web::proxy_rpc_preflight(s, std::move(r));
  };
  // Stands in for the real save and would answer 200, so a request that slipped through shows up
  // in the count.
  handlers.save_config_handler = [saves](const web::DashboardApiState&, web::Request) -> Task<web::Response> {
    ++*saves;
    co_return web::make_response(bhttp::status::ok);
  };
  // Whatever name is asked for gets the site page, so no name has to be registered on the chain.
  handlers.ens_lookup = [](const web::site_proxy::SiteProxyState&, web::Request) -> Task<web::Response> {
    auto response = web::make_response(bhttp::status::ok, std::string(kSitePage));
    response.set(bhttp::field::content_type, "text/html");
    co_return response;
  };
  test::FrontEnd front(runtime.executor(), web::build_routers(state, handlers));
  const auto run =
      test::run_browser_script("web3_rpc.test.mjs", front, {{"TARVION_WEB3_SITE", eth::to_hex_data(html)}});
  EXPECT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
  // Both pages' calls were preflighted (the contract page's was refused); the settings
  // handler never ran.
  EXPECT_GE(preflights->load(), 2);
  EXPECT_EQ(saves->load(), 0);
}
