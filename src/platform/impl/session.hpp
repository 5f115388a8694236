#pragma once
// A connection's request loop (serve_connection): read the head, pick the endpoint,
// read or stream the body, run the handler under the peer watch, write the answer, and
// the rules by which the connection stays open or ends.

#include "platform/impl/body_reading.hpp"
#include "platform/impl/connection.hpp"
#include "platform/impl/deadlines.hpp"
#include "platform/impl/peer_watch.hpp"
#include "platform/impl/streamed_writing.hpp"
#include "platform/report.hpp"
#include "platform/server.hpp"
#include "platform/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tarvion::web {

namespace detail {

/// Links a connection to the listener that accepted it, so stop() can end it. The
/// fields other than stop_requested are touched only on the connection's executor.
struct ConnectionControl {
  std::atomic<bool> stop_requested{false};
  bool idle = false;  // waiting for the next request
  bool alive = true;
  std::function<void()> cancel_read;
};

/// Whether a read error means the request itself is malformed (it is answered).
bool is_parse_error(const boost::system::error_code& error);
/// Whether a read error is the peer's close: an EOF, or a TLS peer's EOF without
/// close_notify (which our TLS settings count as a normal close).
bool is_peer_close(const boost::system::error_code& error);
Response bad_request_answer(const boost::system::error_code& error);
/// The 400 answer to a body that could not be read, with the parser's error text.
Response unreadable_body_answer(const boost::system::error_code& error);
bool expects_continue(const RequestHeader& header);
/// Turns an exception escaping a handler into a 500 answer (and a log line).
Response handler_failure_answer(std::exception_ptr error);

/// Feeds what `buffer` holds to `parser` and drops what it took; that it needs more
/// bytes is no error.
template <class Parser>
void put_buffered(Parser& parser, boost::beast::flat_buffer& buffer, boost::system::error_code& ec) {
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == beast_http::error::need_more) ec = {};
}

/// Where the request loop goes after one of its steps: nullopt, on with the request;
/// else the connection ends with this outcome.
using Ending = std::optional<Status>;

/// One connection's request loop and the state its steps share: the stream, the read
/// buffer (the watch's, so a read ahead fills it), the deadline and the answers' header
/// buffer. Lives in the connection's coroutine, whose cancellation slot is the watch's.
template <class Stream, class Watch>
class Session {
 public:
  Session(Stream& stream, const Service& service, ConnectionControl* control, ConnectionTimeouts timeouts, Watch& watch)
      : stream_(stream),
        service_(service),
        control_(control),
        timeouts_(timeouts),
        watch_(watch),
        buffer_(watch.buffer()),
        deadline_(socket_of(stream)) {
    if (control_) control_->cancel_read = [&stream] { socket_of(stream).cancel(); };
  }
  ~Session() {
    if (control_) {
      control_->alive = false;
      control_->cancel_read = nullptr;
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Reads a request, runs its handler, writes the answer, and goes on while the
  /// connection stays open (see serve_connection).
  Task<Status> run() {
    for (bool first = true;; first = false) {
      if (control_) control_->idle = true;
      if (stopping()) break;
      Parser parser;
      if (auto end = co_await read_head(parser, first)) co_return std::move(*end);
      Exchange exchange = start_exchange(parser);
      const Endpoint endpoint = service_(parser.get());
      if (endpoint.body.streamed && !parser.is_done()) {
        if (auto end = co_await serve_streamed(parser, endpoint, exchange)) co_return std::move(*end);
        continue;
      }
      if (!parser.is_done()) {
        if (auto end = co_await read_body(parser, endpoint, exchange)) co_return std::move(*end);
      }
      Request request = take_request(parser, endpoint, exchange);
      // The handler's work (its upstream transfers) is cancelled when the peer goes away
      // before the answer; bytes already waiting belong to a next request.
      std::optional<HandlerOutcome> outcome;
      if (buffer_.size() > 0) {
        outcome = co_await run_handler(endpoint, std::move(request));
      } else {
        outcome = co_await watch_.run(endpoint, std::move(request), exchange.keep_alive);
        if (!outcome) co_return fail("the peer went away before the answer");
      }
      Response response = take_answer(std::move(*outcome), exchange);
      auto written =
          co_await write_answer(stream_, response, exchange.head_request, exchange.version, exchange.keep_alive, wire_);
      if (!written) co_return fail(std::move(written).error());
      if (!*written) {
        co_await close_connection(stream_, exchange.over_limit);
        co_return Status{};
      }
    }
    co_await close_connection(stream_, false);
    co_return Status{};
  }

 private:
  using Parser = beast_http::request_parser<beast_http::string_body>;
  static constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

  /// What one request's answer depends on besides the handler's response.
  struct Exchange {
    unsigned version = 11;  // the parser takes HTTP/1.0 and 1.1 only
    bool head_request = false;
    bool keep_alive = false;
    bool over_limit = false;                // the body was over the endpoint's limit
    boost::system::error_code broken_body;  // a malformed body the endpoint takes marked
  };

  bool stopping() const { return control_ && control_->stop_requested.load(); }

  static Exchange start_exchange(const Parser& parser) {
    const RequestHeader& header = parser.get();
    Exchange exchange;
    exchange.version = header.version();
    exchange.head_request = header.method() == beast_http::verb::head;
    exchange.keep_alive = parser.keep_alive();
    return exchange;
  }

  /// Reads a request head into `parser` within the head deadline (the idle one until a
  /// kept-alive connection's next request starts). An ending when none came whole (see
  /// end_without_head).
  Task<Ending> read_head(Parser& parser, bool first) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    // The head has `timeouts.head` from the start of the connection or from the first
    // byte of a later request; a kept-alive connection waits `timeouts.idle` for that.
    bool started = first || buffer_.size() > 0;
    deadline_.arm(started ? timeouts_.head : timeouts_.idle);
    boost::system::error_code read_ec;
    while (true) {
      // What is buffered (a pipelined request, what the last read brought) is parsed
      // first, in place: a read would find it there and still queue its completion.
      if (buffer_.size() > 0) {
        put_buffered(parser, buffer_, read_ec);
        if (read_ec || parser.is_header_done()) break;
      }
      boost::system::error_code ec;
      if (watch_.has_read()) {
        ec = co_await watch_.next_read();
      } else {
        auto [some_ec, n] =
            co_await stream_.async_read_some(buffer_.prepare(boost::beast::read_size(buffer_, kReadRoom)), kToken);
        if (!some_ec) buffer_.commit(n);
        ec = some_ec;
      }
      if (is_peer_close(ec)) {
        // A head cut short is malformed; none at all is the peer's normal close.
        ec = {};
        if (parser.got_some()) {
          parser.put_eof(ec);
        } else {
          ec = beast_http::error::end_of_stream;
        }
      }
      if (ec) {
        read_ec = ec;
        break;
      }
      if (!started) {
        started = true;
        if (!parser.is_header_done()) deadline_.arm(timeouts_.head);
      }
    }
    const bool timed_out = read_ec && deadline_.expired();
    deadline_.disarm();
    if (control_) control_->idle = false;
    if (!read_ec) co_return std::nullopt;
    co_return co_await end_without_head(read_ec, timed_out, started);
  }

  /// How the connection ends when no whole request head came: quietly when the peer
  /// closed or stayed silent between requests, or on a stop; after a 400 (431) answer
  /// for a malformed head; with an error for a late head or a failed read.
  Task<Status> end_without_head(boost::system::error_code error, bool timed_out, bool started) {
    if (timed_out) {
      co_await close_connection(stream_, false);
      if (!started) co_return Status{};
      co_return fail("the request head did not arrive in time");
    }
    if (error == beast_http::error::end_of_stream) co_return Status{};
    if (error == boost::asio::error::operation_aborted && stopping()) co_return Status{};
    if (is_parse_error(error)) {
      Response answer = bad_request_answer(error);
      co_await write_last_answer(answer, false, 11);
      co_await close_connection(stream_, false);
    }
    co_return fail(connection_error(error));
  }

  /// Runs the handler of a request whose body it reads as it comes (BodyPolicy::
  /// streamed) and writes its answer. The connection stays only when the handler read
  /// the body to its end.
  Task<Ending> serve_streamed(Parser& parser, const Endpoint& endpoint, const Exchange& exchange) {
    if (expects_continue(parser.get())) {
      if (auto sent = co_await send_continue(exchange.version); !sent) co_return std::move(sent);
    }
    auto source = std::make_shared<StreamedRequestBody<Stream>>(stream_, buffer_, parser, deadline_, timeouts_.body);
    Request request;
    static_cast<RequestHeader&>(request) = parser.get().base();
    request.body_source = source;
    HandlerOutcome outcome = co_await run_handler(endpoint, std::move(request));
    const bool body_read = source->finished();
    source->close();
    Response response = std::move(outcome.response);
    if (outcome.failure) response = handler_failure_answer(outcome.failure);
    // Unread body bytes cannot be told from the next request: the connection ends.
    const bool keep_alive = exchange.keep_alive && body_read && !outcome.failure && !stopping();
    auto written = co_await write_answer(stream_, response, exchange.head_request, exchange.version, keep_alive);
    if (!written) co_return fail(std::move(written).error());
    if (!*written) {
      co_await close_connection(stream_, !body_read);
      co_return Status{};
    }
    co_return std::nullopt;
  }

  /// Reads the rest of a whole body, from the end of the head within the body deadline.
  /// A body over the endpoint's limit, or a malformed one it takes marked, is noted in
  /// `exchange` for take_request. An ending instead for a body refused (413, then a
  /// short drain), late or malformed (400), a failed read and a stop.
  Task<Ending> read_body(Parser& parser, const Endpoint& endpoint, Exchange& exchange) {
    const BodyPolicy& policy = endpoint.body;
    if (const auto length = parser.content_length(); length && *length > policy.limit) {
      exchange.over_limit = true;
      co_return co_await refuse_body(policy, exchange);
    }
    deadline_.arm(timeouts_.body);
    if (expects_continue(parser.get())) {
      if (auto sent = co_await send_continue(exchange.version); !sent) co_return std::move(sent);
    }
    parser.body_limit(policy.limit);
    // A body that came with the head is parsed here: a read would find it buffered and
    // still queue its completion behind the other connections' work.
    parser.eager(true);
    boost::system::error_code ec;
    if (buffer_.size() > 0) put_buffered(parser, buffer_, ec);
    if (!ec && !parser.is_done()) {
      auto [read_ec, n] = co_await beast_http::async_read(stream_, buffer_, parser, kToken);
      ec = read_ec;
    }
    const bool late = ec && deadline_.expired();
    deadline_.disarm();
    if (late) {
      co_await close_connection(stream_, false);
      co_return fail("the request body did not arrive in time");
    }
    if (ec == beast_http::error::body_limit) {
      exchange.over_limit = true;
    } else if (ec == boost::asio::error::operation_aborted && stopping()) {
      co_return Status{};
    } else if (ec && is_parse_error(ec) && policy.over_limit == BodyPolicy::OverLimit::mark) {
      exchange.broken_body = ec;
    } else if (ec) {
      if (is_parse_error(ec)) {
        Response answer = unreadable_body_answer(ec);
        co_await write_last_answer(answer, false, exchange.version);
        co_await close_connection(stream_, false);
      }
      co_return fail(connection_error(ec));
    }
    co_return co_await refuse_body(policy, exchange);
  }

  /// Under OverLimit::refuse, a body over the limit ends the connection after a 413 and
  /// a short drain; nullopt otherwise.
  Task<Ending> refuse_body(const BodyPolicy& policy, const Exchange& exchange) {
    if (!exchange.over_limit || policy.over_limit != BodyPolicy::OverLimit::refuse) co_return std::nullopt;
    Response answer = payload_too_large();
    if (auto ec = co_await write_last_answer(answer, exchange.head_request, exchange.version)) {
      co_return fail(connection_error(ec));
    }
    co_await close_connection(stream_, true);
    co_return Status{};
  }

  /// Answers "100 Continue" to a client that waits for it before it sends the body.
  Task<Status> send_continue(unsigned version) {
    beast_http::response<beast_http::empty_body> go_on{beast_http::status::continue_, version};
    auto [ec, n] = co_await beast_http::async_write(stream_, go_on, kToken);
    if (ec) co_return fail(connection_error(ec));
    co_return Status{};
  }

  /// Writes an answer after which the connection closes; the write's error.
  Task<boost::system::error_code> write_last_answer(Response& answer, bool head_request, unsigned version) {
    finalize_response(answer, head_request, version, false);
    auto [ec, n] = co_await beast_http::async_write(stream_, answer, kToken);
    co_return ec;
  }

  /// The request with its body. One over the limit or malformed is handed over empty
  /// (marked when the endpoint asks for that), and the connection ends after the answer.
  static Request take_request(Parser& parser, const Endpoint& endpoint, Exchange& exchange) {
    Request request = parser.release();
    if (exchange.over_limit || exchange.broken_body) {
      request.body().clear();
      if (endpoint.body.over_limit == BodyPolicy::OverLimit::mark) {
        request.body_invalid = true;
        request.body_error =
            exchange.over_limit ? boost::system::error_code(beast_http::error::body_limit) : exchange.broken_body;
      }
      exchange.keep_alive = false;
    }
    return request;
  }

  /// The handler's answer, or a 500 for the exception that escaped it (which ends the
  /// connection); a stop ends the connection after the answer.
  Response take_answer(HandlerOutcome&& outcome, Exchange& exchange) const {
    Response response = std::move(outcome.response);
    if (outcome.failure) {
      response = handler_failure_answer(outcome.failure);
      exchange.keep_alive = false;
    }
    if (stopping()) exchange.keep_alive = false;
    return response;
  }

  Stream& stream_;
  const Service& service_;
  ConnectionControl* control_;
  ConnectionTimeouts timeouts_;
  Watch& watch_;
  boost::beast::flat_buffer& buffer_;
  std::string wire_;  // the answers' header text, kept from one answer to the next
  ConnectionDeadline deadline_;
};

/// The request loop of serve_connection, in a coroutine whose cancellation slot is the
/// watch's.
template <class Stream, class Watch>
Task<Status> serve_requests(Stream& stream, const Service& service, ConnectionControl* control,
                            ConnectionTimeouts timeouts, Watch& watch) {
  Session<Stream, Watch> session(stream, service, control, timeouts, watch);
  co_return co_await session.run();
}

}  // namespace detail

template <class Stream>
Task<Status> serve_connection(Stream& stream, const Service& service, detail::ConnectionControl* control,
                              ConnectionTimeouts timeouts) {
  detail::PeerWatch watch(detail::socket_of(stream), std::is_same_v<Stream, tcp::socket>);
  co_return co_await boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor, detail::serve_requests(stream, service, control, timeouts, watch),
      boost::asio::bind_cancellation_slot(watch.slot(), boost::asio::use_awaitable));
}

}  // namespace tarvion::web
