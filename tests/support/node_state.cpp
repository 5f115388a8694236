/*
 * Starts the runtime on construction, and stops and then joins it on destruction; each state_for
 * call makes a separate HTTP client on that runtime's executor.
 */
#include "support/node_state.hpp"

#include "platform/http_client.hpp"

#include <memory>

namespace tarvion::test {

NodeStateRunner::NodeStateRunner(unsigned threads) : runtime_(threads) { runtime_.start(); }

NodeStateRunner::~NodeStateRunner() {
  runtime_.stop();
  runtime_.join();
}

ipfs::NodeApi NodeStateRunner::state_for(std::string api_url) {
  return ipfs::NodeApi{std::make_shared<http::Client>(runtime_.executor()), std::move(api_url)};
}

}  // namespace tarvion::test
