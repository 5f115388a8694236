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

/// Header fields in the order they came; names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// The value of the first field named `name` (case-insensitive).
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

/// One part of a multipart/form-data body. A part without a content type is sent
/// without a Content-Type field, whatever its file name.
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename{};
  std::optional<std::string> content_type{};
  std::string data{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  /// Sent as is; give a Content-Type header with it (none is added).
  std::string body{};
  /// When not empty, the body is multipart/form-data built from these parts and
  /// `body` is ignored.
  std::vector<MultipartPart> multipart{};
  /// Refuse an answer whose (decoded) body grows past this many bytes; the smaller of
  /// this and the client's max_body_bytes applies.
  std::optional<std::size_t> max_body_bytes{};
};

/// The cap on a JSON-RPC or beacon API reply body: 64 MiB.
inline constexpr std::size_t kMaxJsonReplyBytes = 64 * 1024 * 1024;

struct Response {
  unsigned status = 0;
  /// The final answer's header fields (those of followed redirects are dropped).
  /// When the body was decoded, Content-Encoding and Content-Length are removed.
  Headers headers;
  std::string body;
  /// The URL of the final answer, after followed redirects.
  std::string effective_url;

  std::optional<std::string> header(std::string_view name) const { return header_value(headers, name); }
};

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

/// What failed, for callers that act on the kind of transport failure.
enum class TransportError {
  connect,             // connect, send or receive failed (the OS text is beneath)
  dns,                 // name resolution failed
  timeout,             // the client's time-out passed
  destination_refused, // allow_destination refused every address
  body_too_large,      // max_body_bytes passed
  too_many_redirects,
  cancelled,
  other,  // TLS, protocol, bad URL, ...
};

/// Attached to the outer layer of every send() failure.
struct TransportErrorDetail final : ReportDetail {
  TransportErrorDetail(TransportError k, bool started) : kind(k), response_started(started) {}
  TransportError kind;
  /// The answer's status line had arrived when the failure happened (the body
  /// could not be read).
  bool response_started;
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

/// scheme://host[:port] of a URL, for logs and messages (no user part, path or query).
std::string redact_url(std::string_view url);

}  // namespace tarvion::http
