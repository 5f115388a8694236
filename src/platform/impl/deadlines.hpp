#pragma once
// A served connection's deadlines: the one-off read deadline (a TLS handshake's) and
// the one timer a connection keeps for its whole life.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarvion::web::detail {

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

}  // namespace tarvion::web::detail
