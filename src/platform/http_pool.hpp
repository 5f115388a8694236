#pragma once
// The pooled HTTP/1.1 client for plain-http upstreams on loopback (the IPFS node's
// gateway and API), on Boost.Beast: kept-alive connections per host and port, one
// request at a time on each, redirects never followed. Answers come whole (send) or
// streamed (open): the header first, then the body piece by piece as the reader asks
// for it, so at most one read buffer of the reader's size is held per transfer.
// https and every upstream that needs TLS stay on http::Client (libcurl).
//
// Failures carry the texts and the TransportErrorDetail of http::Client (both from
// http_message): the outer layer "error sending request for url (scheme://host[:port])",
// the OS text beneath; a request's method and fields pass the same check_request_fields.

#include "platform/body_source.hpp"
#include "platform/http_client.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvion::http {

struct PooledClientOptions {
  /// Limit on connecting, on sending the request and on each wait for answer bytes;
  /// none: no limit at all.
  std::optional<std::chrono::milliseconds> timeout{};
  /// send(): refuse answers whose body grows past this many bytes.
  std::optional<std::size_t> max_body_bytes{};
  /// When set, checked on every address before it is connected to.
  std::function<bool(const boost::asio::ip::address&)> allow_destination{};
  /// Idle connections kept per upstream (host and port; every *.localhost name on one
  /// port is one upstream, since they all reach the same loopback address).
  std::size_t max_idle_per_host = 32;
  /// Idle connections kept in all; past it the one idle longest is closed first.
  /// Callers on the runtime's connection lanes keep their connections on their own lane,
  /// each lane within its share of both limits (the lanes together within the limits).
  std::size_t max_idle_total = 64;
};

/// The body of a streamed answer. Reading it to its end gives the connection back to
/// the pool; dropping it earlier closes the connection (the transfer is cancelled).
/// One reader at a time.
class ResponseBody : public web::BodySource {
 public:
  struct Impl;
  explicit ResponseBody(std::unique_ptr<Impl> impl);
  ~ResponseBody() override;
  /// The next body bytes into `into`; 0 at the end. A failure (the upstream broke off,
  /// a malformed body, a time-out) is a transport report.
  Task<Result<std::size_t>> read_some(boost::asio::mutable_buffer into) override;
  std::optional<std::size_t> read_ready(boost::asio::mutable_buffer into) override;
  /// The rest of the body, refused past `limit` bytes (TransportError::body_too_large).
  Task<Result<std::string>> read_all(std::optional<std::size_t> limit);

 private:
  std::unique_ptr<Impl> impl_;
};

struct StreamedResponse {
  unsigned status = 0;
  /// Every header field of the answer, in order, repeated names kept.
  Headers headers;
  /// The upstream's Content-Length; none for a chunked or close-delimited body.
  std::optional<std::uint64_t> content_length;
  std::shared_ptr<ResponseBody> body;

  std::optional<std::string> header(std::string_view name) const { return header_value(headers, name); }
};

/// Shared through std::shared_ptr; every member may be called from any thread.
class PooledClient {
 public:
  explicit PooledClient(rt::Executor executor, PooledClientOptions options = {});
  ~PooledClient();
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  /// Sends the request (http URLs only; multipart is not supported) and returns once
  /// the answer's header has arrived. The URL's path and query are sent as written.
  /// A kept-alive connection that turns out closed before any answer byte is replaced
  /// by a fresh one once. Content-Length and Transfer-Encoding of the request's
  /// headers are replaced by the body's own framing.
  Task<Result<StreamedResponse>> open(Request request) const;
  /// As open(), with the body taken from `body` while it is sent: Content-Length
  /// `body_length` when known, else chunked; `request.body` is ignored. Always on a
  /// fresh connection (a streamed body cannot be sent twice). A failing `body` fails
  /// the request with its own report beneath the transport context.
  Task<Result<StreamedResponse>> open(Request request, std::shared_ptr<web::BodySource> body,
                                      std::optional<std::uint64_t> body_length) const;
  /// open() and the whole body (within the smaller of the options' and the request's
  /// max_body_bytes). Without a time-out the request is written from `request` itself
  /// (nothing copied), so it must stay alive until the task has finished: await the
  /// task where it is made.
  Task<Result<Response>> send(const Request& request) const;

  const PooledClientOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// Whether `url` names a plain-http upstream (the pooled client's kind).
bool is_plain_http(std::string_view url);

/// The pooled client for a shared client's plain-http upstreams, with the shared
/// client's time-out, body cap and destination check.
std::shared_ptr<PooledClient> make_plain_http_client(const Client& client, rt::Executor executor);

/// Sends `request` through `plain` when that is set and the URL is plain http, else
/// through `shared`. A redirect answer from `plain` is asked again through `shared`
/// when that follows redirects, so both answer alike. `last`: the request is not needed
/// afterwards and may be moved from.
Task<Result<Response>> send_plain_or_shared(const PooledClient* plain, const Client& shared, Request& request,
                                            bool last);

}  // namespace tarvion::http
