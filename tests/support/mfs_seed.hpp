#pragma once
// Helpers for tests of the site cache on the Kubo-wire test node: canned node replies,
// files/ls bodies, the arguments the node saw, and seeded snapshot directories.

#include "support/kubo_test_node.hpp"
#include "support/node_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarvion::test {

/// A reply the node gives in place of running `cmd` on `arg`, for every such call.
inline NodeFault canned(std::string cmd, std::string arg, std::string body, unsigned status = 200) {
  NodeFault fault;
  fault.cmd = std::move(cmd);
  fault.arg = std::move(arg);
  fault.status = status;
  fault.body = std::move(body);
  fault.content_type = "application/json";
  fault.count = 0;
  return fault;
}

/// A files/ls reply listing `names` in this order.
inline std::string listing(const std::vector<std::string>& names) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& name : names) entries.push_back({{"Name", name}, {"Type", 0}, {"Size", 0}, {"Hash", ""}});
  return nlohmann::json{{"Entries", entries}}.dump();
}

/// The `arg` values of the logged calls of one command, oldest first.
inline std::vector<std::string> call_args(const KuboTestNode& node, std::string_view cmd) {
  std::vector<std::string> out;
  for (const auto& call : node.calls(cmd)) {
    for (const auto& arg : call["args"]) out.push_back(arg.get<std::string>());
  }
  return out;
}

/// Puts a snapshot directory holding index.html = `content` at `path`; returns its CID.
inline std::string seed_snapshot(KuboTestNode& node, const std::string& path, const std::string& content) {
  const auto cid = node.add_directory({{"index.html", content}});
  node.mfs_cp("/ipfs/" + cid, path);
  return cid;
}

/// A fixture with a fresh test node, a node state on it and one on a closed port.
class SeededNodeTest : public ::testing::Test, public NodeStateRunner {
 protected:
  KuboTestNode node;
  ipfs::NodeApi state = state_for(node.base_url());
  ipfs::NodeApi unreachable = state_for(fmt::format("http://127.0.0.1:{}", closed_port()));

  std::string seed_snapshot(const std::string& path, const std::string& content) {
    return test::seed_snapshot(node, path, content);
  }
};

}  // namespace tarvion::test
