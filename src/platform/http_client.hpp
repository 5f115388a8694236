#pragma once
// The outbound HTTP client: libcurl's multi interface driven by the async runtime.
//
// Each Client owns a few curl multi handles (each with its own connection pool and
// DNS cache), each run on a strand of its own over the executor the client was built
// with. A request goes to the first multi with fewer than two transfers in progress,
// else to the least busy one: requests made one after the other share one pool, and
// concurrent ones spread over the runtime's threads. Requests may be sent from any
// thread and resume the awaiting coroutine on its own executor. No runtime thread
// ever blocks on network I/O.

#include "platform/http_message.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvion::http {

/// The cap on a JSON-RPC or beacon API reply body: 64 MiB.
inline constexpr std::size_t kMaxJsonReplyBytes = 64 * 1024 * 1024;

struct ClientOptions {
  /// Redirects followed per request; 0 returns a 3xx answer as it is.
  unsigned max_redirects = 10;
  /// Ask for and decode gzip, deflate, br and zstd bodies.
  bool decompress = true;
  /// Limit on a whole request (connect, send, answer); none: no limit at all.
  std::optional<std::chrono::milliseconds> timeout{};
  /// Refuse answers whose (decoded) body grows past this many bytes.
  std::optional<std::size_t> max_body_bytes{};
  /// When set, checked on every address before it is connected to, redirect hops
  /// included; a refused address fails the request.
  std::function<bool(const boost::asio::ip::address&)> allow_destination{};
};

/// Shared through std::shared_ptr; every member may be called from any thread.
class Client {
 public:
  explicit Client(rt::Executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends a request and reads the whole answer. Any status is a success here;
  /// transport failures are a report whose outer layer is "error sending request
  /// for url (scheme://host[:port])" with a TransportErrorDetail.
  Task<Result<Response>> send(Request request) const;
  Task<Result<Response>> get(std::string url) const;
  /// POST of `body` serialised, with Content-Type application/json.
  Task<Result<Response>> post_json(std::string url, const nlohmann::json& body,
                                   std::optional<std::size_t> max_body_bytes = std::nullopt) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvion::http
