#pragma once
// A started runtime for tests of node calls: runs tasks to completion and builds the
// ipfs::NodeApi those calls take (a shared HTTP client on this runtime and an API base).

#include "ipfs/ipfs.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"
#include "support/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <utility>

namespace tarvion::test {

class NodeStateRunner {
 public:
  explicit NodeStateRunner(unsigned threads = 2);
  ~NodeStateRunner();
  NodeStateRunner(const NodeStateRunner&) = delete;
  NodeStateRunner& operator=(const NodeStateRunner&) = delete;

  /// Runs `task` on the runtime and waits for its result.
  template <class T>
  T run(Task<T> task) {
    return tarvion::test::run(runtime_, std::move(task));
  }

  /// A node whose `http_client` is a new client on this runtime and whose `api_url` is
  /// `api_url`.
  ipfs::NodeApi state_for(std::string api_url);

  rt::Executor executor() { return runtime_.executor(); }

 private:
  rt::Runtime runtime_;
};

}  // namespace tarvion::test
