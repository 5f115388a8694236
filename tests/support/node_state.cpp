#include "support/node_state.hpp"

#include "platform/http_client.hpp"

#include <memory>

namespace tarvion::test {

NodeStateRunner::NodeStateRunner(unsigned threads) : runtime_(threads) { runtime_.start(); }

NodeStateRunner::~NodeStateRunner() {
  runtime_.stop();
  runtime_.join();
}

state::AppState NodeStateRunner::state_for(std::string api_url) {
  state::AppState state;
  state.http_client = std::make_shared<http::Client>(runtime_.executor());
  state.ipfs_api_url = std::move(api_url);
  return state;
}

}  // namespace tarvion::test
