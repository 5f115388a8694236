// The set-up for the site proxy and IPFS proxy benchmarks (bench/site_proxy_bench.sh,
// bench/ipfs_proxy_bench.sh drive it with h2load and curl):
//
//   content_proxy_bench site INFO_FILE GATEWAY_PORT [THREADS=2]
//       starts anvil with the real ENS contracts and the Kubo-wire test node (the site
//       cache), stores a small directory on the node and names its CID site.eth through
//       the public resolver, and serves the shipped routers on the HTTPS front end three
//       times, with the local gateway on GATEWAY_PORT (the script's nginx): "port" reads
//       the chain straight from anvil (measured), "capture_port" through $CAPTURE_URL (a
//       recording relay in front of anvil, to learn which eth_calls a request costs),
//       "fallback_port" from a closed port (the cached fallback).
//   content_proxy_bench ipfs INFO_FILE GATEWAY_PORT API_URL [THREADS=2]
//       serves the shipped routers once, the gateway proxy to GATEWAY_PORT and the
//       web-UI proxy to API_URL; no chain, no node.
//
// Every front end runs on one runtime of THREADS threads, as the daemon runs them all on
// one. It writes "key value" lines to INFO_FILE and runs until its standard input closes.
#include "cpu_sets.hpp"
#include "eth/abi.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"
#include "platform/runtime.hpp"
#include "platform/thread_stop.hpp"
#include "support/contenthash_record.hpp"
#include "support/dev_chain.hpp"
#include "support/front_end.hpp"
#include "support/kubo_test_node.hpp"
#include "web/ens_site_proxy.hpp"
#include "web/http_server.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

using namespace tarvion;
namespace eabi = eth::abi;

namespace {

// The clients as the daemon makes them, on `runtime`.
web::FrontEndState proxy_state(rt::Runtime& runtime, std::uint16_t gateway_port) {
  web::FrontEndState state;
  const auto client = std::make_shared<http::Client>(runtime.executor());
  state.rpc.http_client = client;
  state.site.node.http_client = client;
  state.site.gateway_http_client = std::make_shared<http::PooledClient>(runtime.executor());
  state.site.gateway_port = gateway_port;
  state.site.names.helios_synced->store(true);
  state.ipfs.gateway_port = gateway_port;
  state.ipfs.client = web::make_ipfs_proxy_client(runtime.executor());
  return state;
}

// The node's API base, for the site cache and the web-UI proxy.
void use_node(web::FrontEndState& state, const std::string& api_url) {
  state.site.node.api_url = api_url;
  state.ipfs.api_url = api_url;
}

// Chain reads as the daemon makes them: a plain-http endpoint over the pooled client.
web::FrontEndState reading_from(web::FrontEndState state, const std::string& url, rt::Executor executor) {
  const auto& client = state.site.node.http_client;
  auto plain = http::make_plain_http_client(*client, std::move(executor));
  state.site.names.provider = std::make_shared<eth::Provider>(client, url, std::move(plain));
  state.rpc.rpc_url = url;
  return state;
}

std::unique_ptr<test::FrontEnd> serve_state(rt::Runtime& runtime, const web::FrontEndState& state) {
  return std::make_unique<test::FrontEnd>(runtime.executor(), web::build_routers(state, web::shipped_route_handlers()));
}

void write_info(const std::string& info_file, const std::string& text) {
  std::ofstream(info_file + ".part") << text;
  std::rename((info_file + ".part").c_str(), info_file.c_str());
}

void wait_for_stdin_close() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int serve_site(const std::string& info_file, std::uint16_t gateway_port, unsigned threads) {
  test::DevChain chain;
  test::KuboTestNode node;
  // The node only keeps the snapshot (a copy by CID); the script's nginx serves the
  // content under the same label.
  const std::string root = node.add_directory({{"index.html", "<h1>site</h1>"}});
  const auto resolver = chain.public_resolver();
  chain.set_ens_resolver("site.eth", resolver);
  chain.transact(resolver, "setContenthash(bytes32,bytes)",
                 {eabi::Value::fixed(eth::namehash("site.eth")), eabi::Value(test::ipfs_contenthash_record(root))});

  rt::Runtime runtime{threads};
  bench::start_on_cpus(runtime, "SERVER_CPUS");
  auto base = proxy_state(runtime, gateway_port);
  use_node(base, node.base_url());
  auto measured = serve_state(runtime, reading_from(base, chain.url(), runtime.executor()));
  std::unique_ptr<test::FrontEnd> recorded;
  if (const char* capture = std::getenv("CAPTURE_URL")) {
    recorded = serve_state(runtime, reading_from(base, capture, runtime.executor()));
  }
  const auto closed = fmt::format("http://127.0.0.1:{}", test::closed_port());
  auto fallback = serve_state(runtime, reading_from(base, closed, runtime.executor()));

  write_info(info_file, fmt::format("port {}\ncapture_port {}\nfallback_port {}\nanvil {}\nnode {}\ncert_dir {}\n"
                                    "cid {}\nlabel {}\n",
                                    measured->port(), recorded ? recorded->port() : 0, fallback->port(), chain.url(),
                                    node.base_url(), measured->ca_pem().parent_path().string(), root,
                                    web::site_proxy::gateway_subdomain_label(root).value_or("")));
  wait_for_stdin_close();
  return 0;
}

int serve_ipfs(const std::string& info_file, std::uint16_t gateway_port, const std::string& api_url, unsigned threads) {
  rt::Runtime runtime{threads};
  bench::start_on_cpus(runtime, "SERVER_CPUS");
  auto state = proxy_state(runtime, gateway_port);
  use_node(state, api_url);
  auto front = serve_state(runtime, state);
  write_info(info_file, fmt::format("port {}\ncert_dir {}\n", front->port(), front->ca_pem().parent_path().string()));
  wait_for_stdin_close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every runtime thread stops before the libraries' teardown at exit.
  const tarvion::rt::StopThreadsAtExit stop_threads;
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "site" && argc >= 4) {
      return serve_site(argv[2], static_cast<std::uint16_t>(std::stoul(argv[3])),
                        argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 2);
    }
    if (mode == "ipfs" && argc >= 5) {
      return serve_ipfs(argv[2], static_cast<std::uint16_t>(std::stoul(argv[3])), argv[4],
                        argc > 5 ? static_cast<unsigned>(std::stoul(argv[5])) : 2);
    }
  } catch (const std::exception& e) {
    std::cerr << "content_proxy_bench: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: content_proxy_bench site INFO_FILE GATEWAY_PORT [THREADS]\n"
               "       content_proxy_bench ipfs INFO_FILE GATEWAY_PORT API_URL [THREADS]\n";
  return 2;
}
