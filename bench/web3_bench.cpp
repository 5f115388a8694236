// The set-up for the web3 gateway and /rpc benchmarks (bench/web3_bench.sh,
// bench/rpc_endpoint_bench.sh drive it with h2load and curl):
//
//   web3_bench serve INFO_FILE [PAGE_BYTES=16384] [HTML_BYTES=1048576]
//
// starts anvil with the real ENS contracts, places an ERC-5219 site whose request()
// answers 200 with a PAGE_BYTES text body, names it page.eth through the public
// resolver, places an html() page of HTML_BYTES, and serves the shipped routers on the
// HTTPS front end twice: once reading the chain straight from anvil (measured), once
// through $CAPTURE_URL (a recording relay the script puts in front of anvil, to learn
// which eth_calls a page costs). It writes "key value" lines to INFO_FILE and runs until
// its standard input closes.
#include "cpu_sets.hpp"
#include "crypto/keccak.hpp"
#include "eth/abi.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "names/ens.hpp"
#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"
#include "platform/thread_stop.hpp"
#include "support/dev_chain.hpp"
#include "support/front_end.hpp"
#include "web/http_server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace tarvion;
namespace eabi = eth::abi;

namespace {

using test::encode;
using test::word_of;

eth::Hash32 number_word(std::uint64_t n) {
  eth::Hash32 word{};
  for (unsigned i = 0; i < 8; ++i) word[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return word;
}

/// `slot` + `n` as 256-bit big-endian numbers.
eth::Hash32 plus(eth::Hash32 slot, std::uint64_t n) {
  unsigned carry = 0;
  for (std::size_t i = 32; i-- > 0;) {
    const unsigned sum = slot[i] + static_cast<unsigned>(i >= 24 ? (n >> (8 * (31 - i))) & 0xFF : 0) + carry;
    slot[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return slot;
}

/// A page of `size` bytes of printable text.
std::string page_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += "<p>The quick brown fox jumps over the lazy dog.</p>\n";
  text.resize(size);
  return text;
}

// Chain reads and /rpc as the daemon makes them: a plain-http endpoint over the pooled
// client.
web::FrontEndState reading_from(const std::shared_ptr<http::Client>& client, const std::string& url,
                                rt::Executor executor) {
  web::FrontEndState state;
  state.rpc.http_client = client;
  state.rpc.rpc_http_client = http::make_plain_http_client(*client, executor);
  state.rpc.rpc_url = url;
  state.web3.provider = std::make_shared<eth::Provider>(client, url, state.rpc.rpc_http_client);
  state.web3.helios_synced->store(true);
  return state;
}

int serve(const std::string& info_file, std::size_t page_bytes, std::size_t html_bytes) {
  test::DevChain chain;
  const auto contracts = test::test_contracts("Web3Sites.sol");
  // Each raw site returns the code of its holder account as its answer to any call but
  // resolveMode(), so the answers are placed as code, at any size.
  const eth::Address page_holder{0xBE, 0x01};
  const auto page = chain.place(contracts.at("RawSite"));
  chain.transact(page, "setUp(bytes32,address)", {eabi::Value::fixed(word_of("5219")), eabi::Value(page_holder)});
  chain.set_code(page_holder, eth::to_hex(encode(
                                  {eabi::Type::uint(), eabi::Type::string(),
                                   eabi::Type::array(eabi::Type::tuple({eabi::Type::string(), eabi::Type::string()}))},
                                  {eabi::Value(std::uint64_t{200}), eabi::Value(page_text(page_bytes)),
                                   eabi::Value(eabi::Value::List{eabi::Value(eabi::Value::List{
                                       eabi::Value("Content-Type"), eabi::Value("text/html; charset=utf-8")})})})));
  // The html() page is a long string in HtmlSite's third slot: its length word there,
  // its bytes from keccak256(slot) on, written word by word from several threads.
  const auto html = chain.place(contracts.at("HtmlSite"));
  const std::string html_page = page_text(html_bytes);
  chain.set_storage(html, number_word(2), number_word(2 * html_bytes + 1));
  const eth::Bytes slot_key(number_word(2).begin(), number_word(2).end());
  const eth::Hash32 data_slot = crypto::keccak256(slot_key);
  const std::size_t words = (html_bytes + 31) / 32;
  std::vector<std::thread> writers;
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      try {
        for (std::size_t i; (i = next++) < words;) {
          eth::Hash32 word{};
          const auto chunk = std::string_view(html_page).substr(32 * i, 32);
          std::copy(chunk.begin(), chunk.end(), word.begin());
          chain.set_storage(html, plus(data_slot, i), word);
        }
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        failure = std::current_exception();
      }
    });
  }
  for (auto& w : writers) w.join();
  if (failure) std::rethrow_exception(failure);
  const auto resolver = chain.public_resolver();
  chain.set_ens_resolver("page.eth", resolver);
  chain.transact(resolver, "setAddr(bytes32,address)",
                 {eabi::Value::fixed(eth::namehash("page.eth")), eabi::Value(page)});

  // One runtime for the front ends and their chain reads, as in the daemon: a page's
  // eth_calls run on the thread that serves its connection.
  rt::Runtime runtime{2};
  bench::start_on_cpus(runtime, "SERVER_CPUS");
  auto client = std::make_shared<http::Client>(runtime.executor());
  const auto handlers = web::shipped_route_handlers();
  const web::FrontEndState measured_state = reading_from(client, chain.url(), runtime.executor());
  test::FrontEnd measured(runtime.executor(), web::build_routers(measured_state, handlers));
  const char* capture = std::getenv("CAPTURE_URL");
  std::optional<web::FrontEndState> recorded_state;
  std::unique_ptr<test::FrontEnd> recorded;
  if (capture) {
    recorded_state = reading_from(client, capture, runtime.executor());
    recorded = std::make_unique<test::FrontEnd>(runtime.executor(), web::build_routers(*recorded_state, handlers));
  }

  {
    std::ofstream info(info_file + ".part");
    info << "port " << measured.port() << "\n"
         << "capture_port " << (recorded ? recorded->port() : 0) << "\n"
         << "anvil " << chain.url() << "\n"
         << "cert_dir " << measured.ca_pem().parent_path().string() << "\n"
         << "page " << eth::to_hex_data(page) << "\n"
         << "html " << eth::to_hex_data(html) << "\n";
  }
  std::rename((info_file + ".part").c_str(), info_file.c_str());
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every runtime thread stops before the libraries' teardown at exit.
  const tarvion::rt::StopThreadsAtExit stop_threads;
  if (argc < 3 || std::string(argv[1]) != "serve") {
    std::cerr << "usage: web3_bench serve INFO_FILE [PAGE_BYTES] [HTML_BYTES]\n";
    return 2;
  }
  try {
    return serve(argv[2], argc > 3 ? std::stoul(argv[3]) : 16384, argc > 4 ? std::stoul(argv[4]) : 1048576);
  } catch (const std::exception& e) {
    std::cerr << "web3_bench: " << e.what() << "\n";
    return 1;
  }
}
