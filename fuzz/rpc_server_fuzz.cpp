// libFuzzer target for the light client's JSON-RPC request handler: any request body
// (single, batch, malformed) is answered. Properties: nothing crashes or hangs; the
// answer is empty (notifications only) or one JSON text. Reads that need the upstream
// go to a closed loopback port and fail at once.
#include "light_client/rpc_server.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

namespace {

namespace lc = tarvion::light_client;

class Heads final : public lc::HeadSource {
 public:
  tarvion::Result<lc::VerifiedHeads> verified_heads() const override { return lc::VerifiedHeads{}; }
  std::optional<std::uint64_t> chain_id() const override { return 1; }
};

struct Harness {
  tarvion::rt::Runtime runtime{1};
  std::shared_ptr<tarvion::http::Client> client;
  std::unique_ptr<lc::RpcHandler> handler;
  Harness() {
    runtime.start();
    client = std::make_shared<tarvion::http::Client>(runtime.executor());
    handler = std::make_unique<lc::RpcHandler>(std::make_shared<Heads>(), client, "http://127.0.0.1:9/");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();  // lives for the whole run
  std::string body(reinterpret_cast<const char*>(data), size);
  auto answer = boost::asio::co_spawn(harness->runtime.executor(), harness->handler->handle_body(std::move(body)),
                                      boost::asio::use_future)
                    .get();
  if (!answer.empty() && nlohmann::json::parse(answer, nullptr, false).is_discarded()) std::abort();
  return 0;
}
