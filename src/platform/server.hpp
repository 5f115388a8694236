#pragma once
// HTTP/1.1 server toolkit on Boost.Beast: a path router with per-method dispatch and
// shared state, the per-connection request loop (generic over the stream, so TLS
// streams are served by the same code), and a plain-TCP listener that can be stopped.
//
// What the connection loop does for every request, whatever the service:
//   - reads the header, asks the service for the endpoint, then reads the whole body
//     within the endpoint's limit (answering "100 Continue" when the client asks);
//   - a body over the limit is refused with 413 "Failed to buffer the request body:
//     length limit exceeded" and the connection is closed after a short drain, or,
//     when the endpoint asks for it, handed over empty and the connection closed after
//     the answer;
//   - the whole body must come within the body deadline from the end of the head, else
//     the connection is closed unanswered;
//   - an endpoint with a streamed body policy gets the body as a source instead, read
//     while the handler asks for it, with no limit; each read may wait as long as the
//     body deadline for the peer, else it fails;
//   - a malformed request (HTTP/2 and other versions than 1.0 and 1.1 included) is
//     answered 400 (431 for an oversized header block) and the connection is closed;
//   - every response gets a `date` header, its framing (Content-Length from the body)
//     and the connection's keep-alive state; a response to HEAD keeps its headers,
//     Content-Length included, and loses its body.
// Connections are independent coroutines: one that stalls (a peer that stops reading
// or never sends) holds nothing but itself.
// The connection loop's templates (serve_connection and what it is made of) are in
// platform/impl/server.hpp: include that where serve_connection is called.

#include "platform/body_source.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvion::web {

namespace beast_http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using RequestHeader = beast_http::request_header<>;

/// A request with its whole body, as a handler gets it.
struct Request : beast_http::request<beast_http::string_body> {
  using Message = beast_http::request<beast_http::string_body>;
  using Message::Message;
  Request() = default;
  Request(Message other) : Message(std::move(other)) {}  // NOLINT: implicit on purpose
  /// Set under BodyPolicy::OverLimit::mark when the body was over the limit or broken;
  /// the body is then empty.
  bool body_invalid = false;
  /// With body_invalid: beast_http::error::body_limit for a body over the limit, else
  /// the parse error of the broken body (see refused_body_answer).
  boost::system::error_code body_error;
  /// Set under a streamed BodyPolicy when the body had not all come with the head: the
  /// body, read from the connection as it is asked for (body() is then empty). Read it
  /// only from the handler's own task, and not after the handler has returned.
  std::shared_ptr<BodySource> body_source;
};

/// A handler's answer: the string body, or, with `static_body` not empty, bytes that
/// outlive every connection (the program's embedded files), written from where they are
/// without a copy; or, with `source` set, a streamed body the connection frames with
/// `source_length` as Content-Length when that is known, else chunked. A failing source
/// ends the connection before the last chunk.
struct Response : beast_http::response<beast_http::string_body> {
  using Message = beast_http::response<beast_http::string_body>;
  using Message::Message;
  Response() = default;
  Response(Message other) : Message(std::move(other)) {}  // NOLINT: implicit on purpose
  /// The bytes a whole-body answer carries: `static_body` when set, else the string body.
  std::string_view payload() const { return static_body.empty() ? std::string_view(body()) : static_body; }
  std::string_view static_body;
  std::shared_ptr<BodySource> source;
  std::optional<std::uint64_t> source_length;
};

/// Default limit of a whole-body read: 2 MiB.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
/// Limit of a request's header block: 64 KiB; larger ones get 431.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

/// How a request body is read before its handler runs.
struct BodyPolicy {
  enum class OverLimit {
    refuse,      ///< answer 413 and close
    empty_body,  ///< run the handler with an empty body, close after the answer
    mark,        ///< as empty_body, with Request::body_invalid set; a broken body too
  };
  std::size_t limit = kDefaultBodyLimit;
  OverLimit over_limit = OverLimit::refuse;
  /// The body is not read before the handler runs: it comes as Request::body_source,
  /// without a limit. A connection whose body was not read to its end closes after
  /// the answer.
  bool streamed = false;

  /// For handlers that never look at the body: none of it is read or held. The handler
  /// runs as soon as the head is in (with an empty body), and a request that carried a
  /// body has its connection closed after the answer.
  static constexpr BodyPolicy ignored() { return BodyPolicy{0, OverLimit::empty_body}; }
};

/// How long a connection may keep us waiting for a request head.
struct ConnectionTimeouts {
  /// From the connection's start (or the first byte of a later request) to the end of
  /// the request head; then the connection is closed without an answer.
  std::chrono::steady_clock::duration head = std::chrono::seconds(30);
  /// An open keep-alive connection with no new request after this is closed.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(75);
  /// From the end of the request head to the end of its body (a 100 Continue included);
  /// then the connection is closed without an answer and no handler runs. A streamed
  /// body has no end to wait for: each of its reads may wait this long instead.
  std::chrono::steady_clock::duration body = std::chrono::seconds(60);
};

/// The handler a service picked for a request from its header.
struct Endpoint {
  BodyPolicy body;
  std::function<Task<Response>(Request)> handle;
};

/// A connection's request service: picks the endpoint from the request header. Called
/// from any runtime thread at once, so it must not mutate shared data without a lock.
using Service = std::function<Endpoint(const RequestHeader&)>;

/// A response with the given status and body and no other header.
Response make_response(beast_http::status status, std::string body = {});
/// An endpoint that answers `response` whatever the request; the body is not needed
/// (it is handed over empty when over the default limit).
Endpoint answer_with(Response response);
/// Whether a Host value names this machine by a loopback name: 127.0.0.1, localhost
/// (ASCII case-insensitively) or [::1], with or without a port.
bool is_loopback_host(std::string_view host);
/// Whether an Origin value is a browser extension's own: chrome-extension://,
/// moz-extension:// or safari-web-extension:// (the scheme in any case) and a non-empty
/// name of letters, digits, '-' and '.'. Every page origin (http, https, null, ipfs,
/// web3, isolated-app, ...) is not.
bool is_extension_origin(std::string_view origin);
/// The service of a server for local programs only (a JSON-RPC server on loopback): a
/// request whose Host is missing, repeated or not a loopback name, or that carries an
/// Origin other than a browser extension's, gets 403 "Forbidden" before any of its body
/// is read, and `service` is not asked.
Service local_programs_only(Service service);

namespace detail {

/// Route patterns and their per-method entries. Patterns: a literal path ("/api/about")
/// or a catch-all "/prefix/*name" matching every path that starts with "/prefix/" and
/// has at least one more character. Literals win over catch-alls, longer catch-all
/// prefixes over shorter ones.
class RouteTable {
 public:
  struct Match {
    enum class Kind { handler, method_not_allowed, not_found } kind = Kind::not_found;
    std::size_t handler = 0;
    BodyPolicy body;
    std::string_view allow;  // for method_not_allowed; valid while the table lives
  };

  /// `method` nullopt: every method. Throws std::invalid_argument on a malformed
  /// pattern or a method registered twice for one pattern.
  void add(std::string_view pattern, std::optional<beast_http::verb> method, std::size_t handler, BodyPolicy body);
  /// Methods Beast does not know (verb::unknown) match `any` routes only.
  Match match(std::string_view target, beast_http::verb method) const;

 private:
  struct MethodEntry {
    std::optional<beast_http::verb> method;
    std::size_t handler;
    BodyPolicy body;
  };
  struct PathEntry {
    std::string pattern;  // literal path, or the prefix of a catch-all (ends with '/')
    bool catch_all = false;
    std::vector<MethodEntry> methods;
    std::string allow;
  };
  std::vector<PathEntry> literals_;
  std::vector<PathEntry> catch_alls_;  // longest prefix first
};

Task<Response> respond(Response response);
Response method_not_allowed(std::string_view allow);

}  // namespace detail

/// State for routers that need none.
struct NoState {};

/// Path router with per-method routes and one shared state handed to every handler.
/// Built once, then immutable and shared (std::shared_ptr<const Router>) by all
/// connections; handlers run concurrently on any runtime thread.
///
/// A GET route also answers HEAD (unless the path has a HEAD route of its own); an
/// `any` route takes every method, including ones outside the standard set. A path
/// that matches a route without the request's method gets 405 with an empty body and
/// an `allow` header listing the route's methods in registration order, comma
/// separated, HEAD right after GET ("GET,HEAD,POST"). A path with no route gets 404
/// with an empty body. Paths are matched as they stand in the request line.
template <class State = NoState>
class Router {
 public:
  /// A handler gets the router's state and the request with its whole body. The router
  /// keeps its handlers for its whole life, so a coroutine lambda may use its captures.
  using Handler = std::function<Task<Response>(const State&, Request)>;

  explicit Router(State state = State{}) : state_(std::move(state)) {}

  /// Registers `handler` for `method` on `pattern` (see RouteTable for patterns).
  Router& route(std::string_view pattern, beast_http::verb method, Handler handler, BodyPolicy body = {}) {
    table_.add(pattern, method, handlers_.size(), body);
    handlers_.push_back(std::move(handler));
    return *this;
  }
  Router& any(std::string_view pattern, Handler handler, BodyPolicy body = {}) {
    table_.add(pattern, std::nullopt, handlers_.size(), body);
    handlers_.push_back(std::move(handler));
    return *this;
  }
  Router& get(std::string_view pattern, Handler handler, BodyPolicy body = {}) {
    return route(pattern, beast_http::verb::get, std::move(handler), body);
  }
  Router& post(std::string_view pattern, Handler handler, BodyPolicy body = {}) {
    return route(pattern, beast_http::verb::post, std::move(handler), body);
  }
  Router& options(std::string_view pattern, Handler handler, BodyPolicy body = {}) {
    return route(pattern, beast_http::verb::options, std::move(handler), body);
  }

  const State& state() const { return state_; }

  /// The endpoint for a request header. The returned endpoint refers to this router,
  /// which must outlive it.
  Endpoint resolve(const RequestHeader& header) const {
    auto match = table_.match(header.target(), header.method());
    switch (match.kind) {
      case detail::RouteTable::Match::Kind::handler:
        return Endpoint{match.body, [this, index = match.handler](Request request) {
                          return handlers_[index](state_, std::move(request));
                        }};
      case detail::RouteTable::Match::Kind::method_not_allowed:
        return answer_with(detail::method_not_allowed(match.allow));
      case detail::RouteTable::Match::Kind::not_found: break;
    }
    return answer_with(make_response(beast_http::status::not_found));
  }

  /// Routes a request whose body is already complete (the body policy still applies:
  /// an oversized body gets 413 or is emptied). Connection framing (date, HEAD body
  /// removal, Content-Length) is left to the connection loop.
  Task<Response> handle(Request request) const;

 private:
  detail::RouteTable table_;
  std::vector<Handler> handlers_;
  State state_;
};

/// A service that routes every request through `router`.
template <class State>
Service make_service(std::shared_ptr<const Router<State>> router) {
  return [router = std::move(router)](const RequestHeader& header) { return router->resolve(header); };
}

/// The answer to a body over its limit: 413, plain text.
Response payload_too_large();
/// The answer the connection gives a body it could not take (Request::body_error): 413
/// for one over the limit, else 400 "Failed to buffer the request body: " and the cause.
Response refused_body_answer(const boost::system::error_code& error);

template <class State>
Task<Response> Router<State>::handle(Request request) const {
  Endpoint endpoint = resolve(request);
  if (!endpoint.body.streamed && request.body().size() > endpoint.body.limit) {
    if (endpoint.body.over_limit == BodyPolicy::OverLimit::refuse) co_return payload_too_large();
    request.body().clear();
    if (endpoint.body.over_limit == BodyPolicy::OverLimit::mark) {
      request.body_invalid = true;
      request.body_error = beast_http::error::body_limit;
    }
  }
  co_return co_await endpoint.handle(std::move(request));
}

/// The `date` header value for now (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date_now();

/// Completes a handler's response for the wire: version, `date` unless set, framing,
/// HEAD body removal, keep-alive. Returns whether the connection stays open.
bool finalize_response(Response& response, bool head_request, unsigned version, bool keep_alive);

/// Whether an accept failure is transient (descriptor or memory exhaustion, an aborted
/// connection): a listener pauses briefly and accepts again instead of ending.
bool is_transient_accept_error(const boost::system::error_code& error);

namespace detail {
struct ConnectionControl;
}  // namespace detail

/// Serves HTTP/1.1 on an established stream (a TCP socket, a TLS stream over one)
/// until the peer closes, a response ends the connection, or a listener stops it.
/// Returns success for a normal end (the peer closed between requests, a response
/// with "connection: close", a refused oversized body); an error report for a
/// malformed request (after answering it), an I/O or TLS failure, or a peer that went
/// away in the middle of a message. Requests are served one at a time; the only timers
/// are those of `timeouts` (a late request head or body is an error, an idle keep-alive
/// connection a normal end). The stream's socket stays open; the caller closes it by
/// destroying the stream. Handlers run inside the connection's own coroutine; the
/// caller's cancellation does not reach them.
template <class Stream>
Task<Status> serve_connection(Stream& stream, const Service& service, detail::ConnectionControl* control = nullptr,
                              ConnectionTimeouts timeouts = {});

/// Options of a plain-TCP listener.
struct ListenerOptions {
  /// Decides from the peer address whether a connection is served; a refused one is
  /// closed before anything is read or written. Empty: every peer is served.
  std::function<bool(const tcp::endpoint&)> admit_peer;
  ConnectionTimeouts timeouts;
};

/// A plain-TCP HTTP/1.1 listener: bind() takes the address (port 0: the system picks
/// one, see local_endpoint()), serve() runs the accept loop, stop() ends it. Each
/// accepted connection is its own coroutine on rt::connection_executor(). Thread-safe.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  /// Binds and listens; the OS error when the address cannot be taken.
  static Result<std::shared_ptr<Listener>> bind(rt::Executor executor, const tcp::endpoint& endpoint, Service service,
                                                ListenerOptions options = {});
  ~Listener();

  const tcp::endpoint& local_endpoint() const { return local_endpoint_; }
  std::uint16_t port() const { return local_endpoint_.port(); }

  /// Accepts until stop() (then success) or a permanent accept failure ("Failed to
  /// accept connection" over the OS error). Transient failures (see
  /// is_transient_accept_error) are logged and retried after a short pause.
  /// Call it once.
  Task<Status> serve();

  /// Stops accepting and closes the listening socket, so the address can be bound
  /// again at once; idle connections close now, requests in progress are answered
  /// (with "connection: close") and their connections closed. Fails with "server
  /// already stopped" when called again.
  Status stop();

  /// Completes once stop() was called, the accept loop has ended and every connection
  /// is closed.
  Task<void> stopped();

 private:
  Listener(rt::Executor executor, boost::asio::strand<rt::Executor> strand, tcp::acceptor acceptor, Service service,
           ListenerOptions options);
  Task<Status> accept_loop();
  void close_acceptor();
  static Task<void> run_connection(std::shared_ptr<Listener> self, tcp::socket socket,
                                   std::shared_ptr<detail::ConnectionControl> control);
  bool finished_locked() const;
  /// Runs `update` under the lock, then wakes stopped() waiters when all has ended.
  template <class F>
  void update_and_notify(F update);

  rt::Executor executor_;
  boost::asio::strand<rt::Executor> strand_;
  tcp::acceptor acceptor_;  // touched only on strand_
  tcp::endpoint local_endpoint_;
  Service service_;
  ListenerOptions options_;

  mutable std::mutex mutex_;
  bool stop_called_ = false;
  bool acceptor_closed_ = false;
  bool accepting_ = false;
  struct Live {
    std::shared_ptr<detail::ConnectionControl> control;
    boost::asio::any_io_executor executor;
  };
  std::list<Live> connections_;
  rt::Notify finished_;
};

}  // namespace tarvion::web
