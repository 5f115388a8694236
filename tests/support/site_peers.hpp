#pragma once
// The peers a site request meets, as a test fixture: anvil with the real ENS contracts
// and the public resolver, the Kubo-wire test node for the site cache and the gateway,
// and the site proxy's state that reaches them.

#include "eth/abi.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "platform/cid.hpp"
#include "platform/http_client.hpp"
#include "platform/http_pool.hpp"
#include "platform/runtime.hpp"
#include "support/contenthash_record.hpp"
#include "support/dev_chain.hpp"
#include "support/kubo_test_node.hpp"
#include "web/ens_site_proxy.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvion::test {

class SitePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    state_.node.http_client = std::make_shared<http::Client>(runtime_.executor());
    state_.names.provider = std::make_shared<eth::Provider>(state_.node.http_client, chain_.url());
    state_.node.api_url = node_.base_url();
    state_.gateway_port = node_.gateway_port();
    state_.gateway_http_client = std::make_shared<http::PooledClient>(runtime_.executor());
    resolver_ = chain_.public_resolver();
  }

  /// A front end whose site router reads `state_` (the other groups left empty).
  web::FrontEndState front_state() const {
    web::FrontEndState front;
    front.site = state_;
    return front;
  }

  /// Gives `name` the public resolver and sets its contenthash record.
  void set_record(const std::string& name, const eth::Bytes& record) {
    chain_.set_ens_resolver(name, resolver_);
    chain_.transact(resolver_, "setContenthash(bytes32,bytes)",
                    {eth::abi::Value::fixed(eth::namehash(name)), eth::abi::Value(record)});
  }
  /// The IPFS contenthash record of a CID text, with the CID as version 0 when asked.
  static eth::Bytes ipfs_record(const std::string& cid_text, bool v0 = false) {
    return ipfs_contenthash_record(cid_text, v0);
  }

  rt::Runtime runtime_{3};
  DevChain chain_;
  KuboTestNode node_;
  web::site_proxy::SiteProxyState state_;
  eth::Address resolver_;
};

}  // namespace tarvion::test
