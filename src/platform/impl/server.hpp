#pragma once
// The templates of the server toolkit's connection loop (see platform/server.hpp): the
// deadlines, the streamed request body, the peer watch, the answer writers and the
// request loop itself. Included by the files that call serve_connection.

#include "platform/server.hpp"
#include "platform/socket_read.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
/// Builds a report from a Beast/Asio error of the connection.
Report connection_error(const boost::system::error_code& error);
/// Whether a read error is the peer's close: an EOF, or a TLS peer's EOF without
/// close_notify (which our TLS settings count as a normal close).
bool is_peer_close(const boost::system::error_code& error);
Response bad_request_answer(const boost::system::error_code& error);
/// The 400 answer to a body that could not be read, with the parser's error text.
Response unreadable_body_answer(const boost::system::error_code& error);
bool expects_continue(const RequestHeader& header);
/// Turns an exception escaping a handler into a 500 answer (and a log line).
Response handler_failure_answer(std::exception_ptr error);

/// The most a connection's read asks for at once.
inline constexpr std::size_t kReadRoom = 64 * 1024;

/// Feeds what `buffer` holds to `parser` and drops what it took; that it needs more
/// bytes is no error.
template <class Parser>
void put_buffered(Parser& parser, boost::beast::flat_buffer& buffer, boost::system::error_code& ec) {
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == beast_http::error::need_more) ec = {};
}

/// The lowest layer of a stream, the TCP socket.
template <class Stream>
auto& socket_of(Stream& stream) {
  return boost::beast::get_lowest_layer(stream);
}

/// Cancels the pending operations on a socket when a deadline passes, unless it was
/// destroyed first. Lives on the socket's executor (the connection's lane or strand), so its
/// timer handler never runs beside the connection's own code.
class ReadDeadline {
 public:
  template <class Socket>
  ReadDeadline(Socket& socket, std::chrono::steady_clock::duration limit)
      : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, &socket](const boost::system::error_code& ec) {
      if (ec || !state->armed) return;
      state->expired = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~ReadDeadline() { state_->armed = false; }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

/// One timer for a connection's whole life. Arming it for a later time than the wait
/// in progress only records the new deadline (that wait re-arms itself when it comes
/// due early), so a request normally costs no timer operation at all. Lives on the
/// socket's executor (the connection's lane or strand); disarm() it before anything that may
/// take longer than the last limit.
class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  template <class Socket>
  explicit ConnectionDeadline(Socket& socket) : state_(std::make_shared<State>(socket.get_executor())) {
    state_->cancel = [&socket] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    };
  }
  ~ConnectionDeadline() {
    state_->cancel = nullptr;
    state_->timer.cancel();
  }
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  /// The pending operations on the socket are cancelled once `limit` has passed.
  void arm(Clock::duration limit) {
    State& s = *state_;
    s.deadline = Clock::now() + limit;
    s.expired = false;
    if (!s.waiting || s.deadline < s.wakeup) start(state_);
  }
  void disarm() { state_->deadline = Clock::time_point::max(); }
  /// The last armed deadline passed and the socket's operations were cancelled.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point wakeup{};
    std::uint64_t generation = 0;
    bool waiting = false;
    bool expired = false;
    std::function<void()> cancel;
  };

  static void start(const std::shared_ptr<State>& state) {
    State& s = *state;
    s.waiting = true;
    s.wakeup = s.deadline;
    const std::uint64_t generation = ++s.generation;
    s.timer.expires_at(s.deadline);
    s.timer.async_wait([state, generation](const boost::system::error_code& ec) {
      State& now = *state;
      if (ec || !now.cancel || now.generation != generation) return;
      now.waiting = false;
      if (now.deadline == Clock::time_point::max()) return;
      if (Clock::now() < now.deadline) {
        start(state);
        return;
      }
      now.expired = true;
      now.cancel();
    });
  }

  std::shared_ptr<State> state_;
};

/// A handler's answer, or the exception that escaped it.
struct HandlerOutcome {
  Response response;
  std::exception_ptr failure;
};

inline Task<HandlerOutcome> run_handler(const Endpoint& endpoint, Request request) {
  HandlerOutcome outcome;
  try {
    outcome.response = co_await endpoint.handle(std::move(request));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

/// The body of a request under a streamed policy, read from the connection piece by
/// piece. Lives in the connection's loop; close() makes later reads fail. read_ready()
/// also takes what the connection has received already, by one read that does not wait,
/// so a reader gathers several TLS records into one piece without a completion each.
template <class Stream>
class StreamedRequestBody final : public BodySource {
 public:
  /// Each read that waits for the peer has `wait_limit` on `deadline`, the connection's.
  StreamedRequestBody(Stream& stream, boost::beast::flat_buffer& buffer,
                      beast_http::request_parser<beast_http::string_body>& parser, ConnectionDeadline& deadline,
                      std::chrono::steady_clock::duration wait_limit)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), deadline_(&deadline), wait_limit_(wait_limit) {}

  Task<Result<std::size_t>> read_some(boost::asio::mutable_buffer into) override {
    while (pending_.size() == taken_) {
      if (failed_) {
        Report cause = timed_out_ ? Report("no body bytes came in time") : connection_error(error_);
        co_return fail(std::move(cause).context("request body broke off"));
      }
      if (!parser_) co_return fail("request body is no longer readable");
      if (parser_->is_done()) co_return std::size_t{0};
      make_room();
      deadline_->arm(wait_limit_);
      auto [ec, n] = co_await beast_http::async_read_some(*stream_, *buffer_, *parser_,
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      timed_out_ = ec && deadline_->expired();
      deadline_->disarm();
      take_parsed();
      if (ec) {
        failed_ = true;
        error_ = ec;
      }
    }
    co_return *read_ready(into);
  }

  std::optional<std::size_t> read_ready(boost::asio::mutable_buffer into) override {
    if (pending_.size() == taken_) {
      if (failed_ || !parser_) return std::nullopt;
      if (parser_->is_done()) return 0;
      if (!read_now()) return std::nullopt;
    }
    const std::size_t n = std::min(into.size(), pending_.size() - taken_);
    std::memcpy(into.data(), pending_.data() + taken_, n);
    taken_ += n;
    return n;
  }

  /// The whole body has been read.
  bool finished() const { return !failed_ && parser_ && parser_->is_done() && pending_.size() == taken_; }
  void close() {
    parser_ = nullptr;
    if (made_non_blocking_) {
      boost::system::error_code ignored;
      socket_of(*stream_).non_blocking(false, ignored);
      made_non_blocking_ = false;
    }
  }

 private:
  // Beast sizes each read by the buffer's spare room (at least 512 bytes): left at the
  // size the head needed, a large body would come in 512-byte pieces.
  void make_room() {
    if (buffer_->capacity() < kReadRoom) buffer_->reserve(kReadRoom);
  }

  /// The parsed body bytes become the pending ones; the two strings trade their storage,
  /// so neither is allocated again.
  void take_parsed() {
    pending_.swap(parser_->get().body());
    parser_->get().body().clear();
    taken_ = 0;
  }

  /// Body bytes without waiting: parsed from what the buffer holds, else from one read
  /// the socket can serve at once. Whether some came; a failure is kept for read_some.
  bool read_now() {
    boost::system::error_code ec;
    for (bool read = false;;) {
      while (buffer_->size() > 0 && !parser_->is_done()) {
        const std::size_t used = parser_->put(buffer_->data(), ec);
        buffer_->consume(used);
        if (ec == beast_http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) break;
        if (used == 0) break;
      }
      if (!parser_->get().body().empty()) {
        take_parsed();
        return true;
      }
      if (ec || read || parser_->is_done()) break;
      if constexpr (!requires { stream_->read_some(buffer_->prepare(0), ec); }) {
        return false;  // a stream that cannot be read without waiting
      } else {
        auto& socket = socket_of(*stream_);
        if (!socket.non_blocking()) {
          socket.non_blocking(true, ec);
          if (ec) return false;
          made_non_blocking_ = true;
        }
        make_room();
        const std::size_t n = stream_->read_some(buffer_->prepare(buffer_->capacity() - buffer_->size()), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return false;
        if (ec) break;
        buffer_->commit(n);
      }
      read = true;
    }
    if (ec) {
      failed_ = true;
      error_ = ec == boost::asio::error::eof ? beast_http::error::partial_message : ec;
    }
    return false;
  }

  Stream* stream_;
  boost::beast::flat_buffer* buffer_;
  beast_http::request_parser<beast_http::string_body>* parser_;
  ConnectionDeadline* deadline_;
  std::chrono::steady_clock::duration wait_limit_;
  bool timed_out_ = false;
  std::string pending_;
  std::size_t taken_ = 0;
  bool failed_ = false;
  boost::system::error_code error_;
  bool made_non_blocking_ = false;
};

/// Whether the peer has ended its sending side or the socket has failed, whatever
/// bytes are still waiting to be read.
inline bool peer_has_hung_up(int fd) {
  pollfd probe{fd, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

/// Completes when the peer has gone (its end closed or reset) while a handler runs or
/// a streamed answer waits for its next piece. Bytes waiting unread (a pipelined
/// request, a TLS close alert ahead of the FIN) keep the socket readable, so from then
/// on the hang-up is looked for every 200 ms. Waits until cancelled while the peer stays.
template <class Socket>
Task<void> watch_peer_gone(Socket& socket) {
  constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] = co_await socket.async_wait(Socket::wait_read, kToken);
  if (!ec) {
    char byte = 0;
    const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EINTR)) co_return;
    boost::asio::steady_timer tick(socket.get_executor());
    while (true) {
      if (peer_has_hung_up(socket.native_handle())) co_return;
      tick.expires_after(std::chrono::milliseconds(200));
      auto [tick_ec] = co_await tick.async_wait(kToken);
      if (tick_ec) break;
    }
  } else if (ec != boost::asio::error::operation_aborted) {
    co_return;
  }
  // Cancelled because the handler answered: starting another wait would throw.
  auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
  if (cancel_state.cancelled() != boost::asio::cancellation_type::none) co_return;
  boost::asio::steady_timer forever(socket.get_executor(), std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

/// Runs a connection's handlers one at a time, each cancelled when the peer goes away
/// (its end closed or reset) before it answers. Bytes waiting unread (a pipelined
/// request, a TLS close alert ahead of the FIN) keep the socket readable, so from then
/// on the hang-up is looked for every 200 ms. Lives on the connection's lane or strand,
/// and keeps the connection's read buffer.
///
/// A handler runs inside the coroutine that called run(), and that coroutine must have
/// been spawned with slot() as its cancellation slot: a departed peer cancels the
/// operation the handler waits for.
///
/// On a plain connection that stays open the watch is the next request's read, started
/// before the handler: its end of stream or failure is the peer leaving, its bytes go
/// to the buffer, and next_read() hands its outcome to the request loop. That costs no
/// system call of its own. Otherwise (TLS, or a connection that closes after this
/// answer) it is a readiness wait, put in place once the handler has paused, so one
/// that answers at once costs no system call; a wait still in place when the handler
/// answers stays there, and the connection's next read completes both.
template <class Socket>
class PeerWatch {
 public:
  /// `read_ahead`: the socket is the stream itself, so the watch may read it.
  PeerWatch(Socket& socket, bool read_ahead) : state_(std::make_shared<State>(socket.get_executor())) {
    state_->socket = &socket;
    state_->read_ahead = read_ahead;
    state_->on_lane = rt::runs_on_this_lane(socket.get_executor());
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      if (read_ahead && state_->on_lane) rt::report_unread(socket);
    }
  }
  boost::asio::cancellation_slot slot() { return state_->signal.slot(); }
  boost::beast::flat_buffer& buffer() { return state_->buffer; }
  ~PeerWatch() {
    state_->alive = false;
    if (state_->ticking) state_->tick.cancel();
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  /// The handler's outcome; nullopt when the peer went away first (the handler was
  /// cancelled and has ended). `staying`: the connection reads another request after
  /// this answer unless the answer ends it.
  Task<std::optional<HandlerOutcome>> run(const Endpoint& endpoint, Request request, bool staying) {
    State& s = *state_;
    ++s.generation;
    s.running = true;
    s.gone = false;
    if (s.read_ahead && staying && !s.reading) {
      start_read(state_);
    } else if (!s.reading && !s.waiting && !s.start_queued) {
      // Runs once this coroutine has paused or finished.
      s.start_queued = true;
      s.post_to.execute([state = state_] {
        State& now = *state;
        now.start_queued = false;
        if (now.alive && now.running && !now.waiting) start_wait(state);
      });
    }
    HandlerOutcome outcome = co_await run_handler(endpoint, std::move(request));
    s.running = false;
    if (s.ticking) s.tick.cancel();
    if (s.gone) co_return std::nullopt;
    co_return outcome;
  }

  /// Whether a read started by run() has an outcome still to be taken by next_read().
  bool has_read() const { return state_->reading || state_->read_error; }

  /// Waits for the read started by run() to end and gives its error; its bytes are in
  /// the buffer by then. The connection's deadline and stop cancel it as they cancel
  /// any read.
  Task<boost::system::error_code> next_read() {
    State& s = *state_;
    if (s.reading) {
      // Captures nothing that needs destroying: g++ 12 may destroy a co_await
      // expression's temporaries twice.
      State* state = &s;
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [state](boost::asio::detail::awaitable_handler<boost::asio::any_io_executor> handler) {
            state->waiter.emplace(std::move(handler));
          },
          boost::asio::use_awaitable);
    }
    const boost::system::error_code ec = s.read_error;
    s.read_error = {};
    co_return ec;
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex)
        : executor(ex),
          post_to(boost::asio::prefer(boost::asio::require(ex, boost::asio::execution::blocking.never),
                                      boost::asio::execution::relationship.fork)),
          tick(ex) {}
    Socket* socket = nullptr;               // valid while alive
    boost::asio::any_io_executor executor;  // the handlers' own
    // The same, ready for posting: a strand's executor made so per request would cost
    // an allocation for each property.
    boost::asio::any_io_executor post_to;
    bool read_ahead = false;
    bool on_lane = false;  // the socket belongs to this thread's lane
    bool alive = true;
    bool running = false;       // a handler is in progress
    bool waiting = false;       // a wait on the socket is in place
    bool start_queued = false;  // a wait is to be put in place
    bool reading = false;       // a read into the buffer is in place
    bool ticking = false;
    bool gone = false;
    std::uint64_t generation = 0;
    boost::system::error_code read_error;  // how the last read ended, until taken
    boost::beast::flat_buffer buffer;
    // The request loop, waiting in next_read(): the coroutine's own resumption, kept as
    // it is (a type-erased handler would allocate each time).
    std::optional<boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>> waiter;
    boost::asio::cancellation_signal signal;
    boost::asio::steady_timer tick;
  };

  static void peer_gone(State& s) {
    s.gone = true;
    s.signal.emit(boost::asio::cancellation_type::terminal);
  }

  /// The read's completion handler. One destroyed uncalled (its context shut down)
  /// drops the waiting request loop, which would otherwise keep the state, and with it
  /// itself, alive.
  class ReadDone {
   public:
    explicit ReadDone(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ReadDone(ReadDone&&) = default;
    ReadDone& operator=(ReadDone&&) = default;
    ~ReadDone() {
      if (!state_) return;
      auto waiter = std::move(state_->waiter);
      state_->waiter.reset();
    }
    using executor_type = boost::asio::any_io_executor;
    executor_type get_executor() const { return state_->executor; }
    void operator()(const boost::system::error_code& ec, std::size_t n) {
      const std::shared_ptr<State> state = std::move(state_);
      read_ended(state, ec, n);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static void start_read(const std::shared_ptr<State>& state) {
    State& s = *state;
    s.reading = true;
    const auto space = s.buffer.prepare(boost::beast::read_size(s.buffer, kReadRoom));
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      // The request's read has just emptied the socket: on the lane's own socket this
      // read waits for the reactor's event without a try of its own.
      if (s.on_lane) return rt::start_read_some(*s.socket, space, ReadDone(state));
    }
    s.socket->async_read_some(space, ReadDone(state));
  }

  static void read_ended(const std::shared_ptr<State>& state, const boost::system::error_code& ec, std::size_t n) {
    State& s = *state;
    s.reading = false;
    if (ec) {
      s.read_error = ec;
    } else {
      s.buffer.commit(n);
    }
    if (s.alive && s.running) {
      if (ec && ec != boost::asio::error::operation_aborted) {
        peer_gone(s);
      } else if (!ec) {
        poll_hang_up(state, s.generation);
      }
    }
    if (s.waiter) {
      // This runs on the connection's own executor: the loop resumes here and now.
      auto waiter = std::move(*s.waiter);
      s.waiter.reset();
      std::move(waiter)();
    }
  }

  static void start_wait(const std::shared_ptr<State>& state) {
    State& s = *state;
    s.waiting = true;
    s.socket->async_wait(
        Socket::wait_read,
        boost::asio::bind_executor(s.executor, [state](const boost::system::error_code& ec) { readable(state, ec); }));
  }

  static void readable(const std::shared_ptr<State>& state, const boost::system::error_code& ec) {
    State& s = *state;
    s.waiting = false;
    if (!s.alive || !s.running) return;  // left from an earlier request
    if (ec) {
      if (ec != boost::asio::error::operation_aborted) peer_gone(s);
      return;
    }
    char byte = 0;
    const auto peeked = ::recv(s.socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      peer_gone(s);
    } else if (peeked < 0) {
      start_wait(state);  // the bytes that woke it were a request's, read since
    } else {
      poll_hang_up(state, s.generation);
    }
  }

  static void poll_hang_up(const std::shared_ptr<State>& state, std::uint64_t generation) {
    State& s = *state;
    if (peer_has_hung_up(s.socket->native_handle())) {
      peer_gone(s);
      return;
    }
    s.ticking = true;
    s.tick.expires_after(std::chrono::milliseconds(200));
    s.tick.async_wait([state, generation](const boost::system::error_code& ec) {
      State& now = *state;
      now.ticking = false;
      if (ec || !now.alive || !now.running || now.generation != generation) return;
      poll_hang_up(state, generation);
    });
  }

  std::shared_ptr<State> state_;
};

/// Reads and drops what the peer still sends (up to a cap, for a short while), so a
/// peer still sending a refused body reads our answer instead of a reset. Reads the
/// TCP layer: after a TLS close the bytes are dropped unread either way.
template <class Stream>
Task<void> drain_input(Stream& stream) {
  constexpr std::size_t kDrainCap = 4 * kDefaultBodyLimit;
  std::vector<char> scratch(64 * 1024);
  std::size_t total = 0;
  while (total < kDrainCap) {
    auto [ec, n] = co_await socket_of(stream).async_read_some(boost::asio::buffer(scratch),
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

/// Ends our side of the connection: TLS close_notify when the stream has TLS, then
/// the TCP send side; optionally drains what the peer still sends.
template <class Stream>
Task<void> close_connection(Stream& stream, bool drain) {
  using namespace std::chrono_literals;
  if constexpr (requires { stream.async_shutdown(boost::asio::use_awaitable); }) {
    co_await rt::with_timeout(
        [](Stream& s) -> Task<void> {
          co_await s.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
        }(stream),
        1s);
  }
  boost::system::error_code ignored;
  socket_of(stream).shutdown(tcp::socket::shutdown_send, ignored);
  if (drain) co_await rt::with_timeout(drain_input(stream), 2s);
}

/// Sets the header of a streamed response for the wire (version, date, keep-alive,
/// Content-Length from source_length or chunked framing); returns whether the
/// connection stays open. `bodiless`: HEAD, 1xx, 204, 304.
bool prepare_streamed_header(Response& response, bool bodiless, bool head_request, unsigned version, bool keep_alive);

/// The wire form of a response's header: status line, fields and the blank line.
class HeadText {
 public:
  explicit HeadText(const beast_http::response_header<>& header)
      : writer_(header, header.version(), header.result_int()), size_(boost::asio::buffer_size(writer_.get())) {}
  std::size_t size() const { return size_; }
  void copy_to(char* out) const { boost::asio::buffer_copy(boost::asio::buffer(out, size_), writer_.get()); }

 private:
  beast_http::fields::writer writer_;
  std::size_t size_;
};

/// Puts the wire form of a whole-body answer's header in `out` (replacing what it held):
/// the header finalize_response would give it, byte for byte. A response without
/// framing, date or connection fields of its own keeps its fields: the ones the wire
/// needs go to `out` only. Returns whether the connection stays open.
bool whole_answer_head(std::string& out, Response& response, bool head_request, unsigned version, bool keep_alive);

/// Writes one contiguous buffer. A TLS stream makes a record, and a send, of each write
/// (copying a sequence of buffers into at most 8 KiB first), so a header and a short body
/// in one buffer leave in one record and one send.
template <class Stream>
Task<boost::system::error_code> write_flat(Stream& stream, const char* data, std::size_t size) {
  auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::const_buffer(data, size),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

/// Writes a response whose body comes from its source, piece by piece through one
/// buffer: the header goes out with the first piece when that has come with it, each
/// piece in one write with its chunk framing. A source failure, or a source giving more or fewer bytes than its
/// stated length, fails before the body's end is written.
template <class Stream>
Task<Result<bool>> write_streamed(Stream& stream, Response& response, bool head_request, unsigned version,
                                  bool keep_alive) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunkLine = 18;  // up to 16 hex digits and CRLF
  constexpr std::string_view kLastChunk = "0\r\n\r\n";
  std::shared_ptr<BodySource> source = std::move(response.source);
  const auto length = response.source_length;
  const unsigned code = response.result_int();
  const bool bodiless = head_request || code < 200 || code == 204 || code == 304;
  keep_alive = prepare_streamed_header(response, bodiless, head_request, version, keep_alive);
  const bool chunked = !bodiless && response.chunked();
  const HeadText head(response.base());
  if (bodiless) {
    auto wire = std::make_unique_for_overwrite<char[]>(head.size());
    head.copy_to(wire.get());
    if (auto ec = co_await write_flat(stream, wire.get(), head.size())) co_return fail(connection_error(ec));
    co_return keep_alive;
  }
  // A short body of known length gets a buffer of its size; the buffer is not cleared.
  // Its front holds the header (until the first piece is out) and the chunk line, its
  // back the chunk's CRLF or the last chunk.
  const std::size_t room = length ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, kChunk)) : kChunk;
  const std::size_t front = head.size() + (chunked ? kChunkLine : 0);
  auto wire = std::make_unique_for_overwrite<char[]>(front + room + kLastChunk.size());
  char* const data = wire.get() + front;
  bool head_sent = false;
  std::uint64_t sent = 0;
  while (true) {
    std::optional<std::size_t> ready = source->read_ready(boost::asio::buffer(data, room));
    Result<std::size_t> got = ready.value_or(0);
    if (!ready && !head_sent) {
      // The header does not wait for a piece that has not arrived.
      char* const at = data - head.size();
      head.copy_to(at);
      if (auto ec = co_await write_flat(stream, at, head.size())) co_return fail(connection_error(ec));
      head_sent = true;
    }
    if (!ready) {
      // A stalled producer would otherwise keep a departed peer's exchange open until
      // its next piece arrives.
      using namespace boost::asio::experimental::awaitable_operators;
      auto raced = co_await rt::serialized(source->read_some(boost::asio::buffer(data, room)) ||
                                           watch_peer_gone(socket_of(stream)));
      if (raced.index() == 1) co_return fail("the peer went away during the answer");
      got = std::get<0>(std::move(raced));
    }
    if (!got) co_return fail(std::move(got).error().context("Streamed response body broke off"));
    if (*got == 0) break;
    if (length && sent + *got > *length) co_return fail("Streamed response body is longer than its length");
    char* begin = data;
    char* end = data + *got;
    if (chunked) {
      char line[kChunkLine];
      const int line_size = std::snprintf(line, sizeof line, "%zx\r\n", *got);
      begin -= line_size;
      std::memcpy(begin, line, static_cast<std::size_t>(line_size));
      std::memcpy(end, "\r\n", 2);
      end += 2;
    }
    if (!head_sent) {
      begin -= head.size();
      head.copy_to(begin);
      head_sent = true;
    }
    if (auto ec = co_await write_flat(stream, begin, static_cast<std::size_t>(end - begin))) {
      co_return fail(connection_error(ec));
    }
    sent += *got;
  }
  if (length && sent != *length) co_return fail("Streamed response body ended before its length");
  // What is still to go: the header of an empty body, the last chunk.
  char* begin = data;
  char* end = data;
  if (chunked) {
    std::memcpy(end, kLastChunk.data(), kLastChunk.size());
    end += kLastChunk.size();
  }
  if (!head_sent) {
    begin -= head.size();
    head.copy_to(begin);
  }
  if (begin != end) {
    if (auto ec = co_await write_flat(stream, begin, static_cast<std::size_t>(end - begin))) {
      co_return fail(connection_error(ec));
    }
  }
  co_return keep_alive;
}

/// Writes a handler's answer, streamed or whole; whether the connection stays open.
/// After a streamed body broke off the connection is closed here. `wire` is the
/// connection's buffer for the header (and a short body on a TLS stream), kept from one
/// answer to the next.
template <class Stream>
Task<Result<bool>> write_answer(Stream& stream, Response& response, bool head_request, unsigned version,
                                bool keep_alive, std::string& wire) {
  if (response.source) {
    auto streamed = co_await write_streamed(stream, response, head_request, version, keep_alive);
    if (!streamed) {
      co_await close_connection(stream, false);
      co_return fail(std::move(streamed).error());
    }
    co_return *streamed;
  }
  keep_alive = whole_answer_head(wire, response, head_request, version, keep_alive);
  const std::string_view body = response.payload();
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // An answer the socket takes at once is written without waiting (one gathered
    // send, no completion to queue); the rest, if any, once the socket is writable.
    boost::system::error_code ec;
    if (!stream.non_blocking()) stream.non_blocking(true, ec);
    const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(wire), boost::asio::buffer(body)};
    std::size_t sent = 0;
    if (!ec) sent = stream.write_some(pieces, ec);
    if (!ec && sent == wire.size() + body.size()) co_return keep_alive;
    if (ec && ec != boost::asio::error::would_block) co_return fail(connection_error(ec));
    boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>> rest(pieces);
    rest.consume(sent);
    auto [rest_ec, n] =
        co_await boost::asio::async_write(stream, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (rest_ec) co_return fail(connection_error(rest_ec));
    co_return keep_alive;
  }
  // A header and body that fit in what the connection keeps of its buffer leave in one
  // record. A longer answer is written from where it lies: the stream copies the header
  // and the body's first bytes into its first record (up to 8 KiB) and encrypts the rest
  // of the body in place, so no answer grows the buffer.
  constexpr std::size_t kKept = 8 * 1024;  // what the connection keeps of the buffer
  boost::system::error_code write_ec;
  if (wire.size() + body.size() <= kKept) {
    wire.append(body);
    write_ec = co_await write_flat(stream, wire.data(), wire.size());
  } else {
    const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(wire), boost::asio::buffer(body)};
    auto [ec, n] = co_await boost::asio::async_write(stream, pieces, boost::asio::as_tuple(boost::asio::use_awaitable));
    write_ec = ec;
  }
  if (wire.capacity() > kKept) std::string().swap(wire);
  if (write_ec) co_return fail(connection_error(write_ec));
  co_return keep_alive;
}

/// write_answer with a buffer of its own.
template <class Stream>
Task<Result<bool>> write_answer(Stream& stream, Response& response, bool head_request, unsigned version,
                                bool keep_alive) {
  std::string wire;
  co_return co_await write_answer(stream, response, head_request, version, keep_alive, wire);
}

}  // namespace detail

namespace detail {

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
