#pragma once
// Noticing a peer that went away: the hang-up probe, the wait a streamed answer races
// its producer against, and the watch that cancels a handler whose peer has gone.

#include "platform/impl/connection.hpp"
#include "platform/runtime.hpp"
#include "platform/server.hpp"
#include "platform/socket_read.hpp"
#include "platform/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/system/error_code.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarvion::web::detail {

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

}  // namespace tarvion::web::detail
