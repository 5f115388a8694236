// Lane reads that remember an emptied socket: nothing sent is lost or reordered whatever
// the timing of the peer's writes against the reads (a write that lands while no read is
// queued included), and a pending read ends on cancel, close, cancellation and shutdown.
#include "platform/socket_read.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

using namespace tarvion;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A connected pair: `ours` on the lane `executor`, reporting what is left to read after
// each read; `theirs` a blocking socket of the test.
struct Pair {
  explicit Pair(const rt::Executor& executor) : ours(executor), theirs(io) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    theirs.connect(acceptor.local_endpoint());
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    ours.assign(tcp::v4(), accepted.release());
    rt::report_unread(ours);
  }
  asio::io_context io;
  tcp::socket ours;
  tcp::socket theirs;
};

template <class T>
T within(std::future<T>& future, std::chrono::seconds limit = 20s) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no result in time";
    std::abort();  // the coroutine still refers to the test's objects
  }
  return future.get();
}

}  // namespace

TEST(SocketRead, OnlyTheLanesOwnExecutorCounts) {
  rt::Runtime runtime(2);
  runtime.start();
  const rt::Executor lane = runtime.connection_executor();
  EXPECT_FALSE(rt::runs_on_this_lane(lane));  // the test's thread runs no lane
  auto on_lane = asio::co_spawn(
      lane,
      [&]() -> Task<std::pair<bool, bool>> {
        co_return std::pair{rt::runs_on_this_lane(co_await asio::this_coro::executor),
                            rt::runs_on_this_lane(runtime.executor())};
      },
      asio::use_future);
  EXPECT_EQ(within(on_lane), (std::pair{true, false}));
}

TEST(SocketRead, EveryByteArrivesInOrderWhateverTheTiming) {
  rt::Runtime runtime(2);
  runtime.start();
  const rt::Executor lane = runtime.connection_executor();
  Pair pair(lane);

  // The reader sometimes pauses between reads, so pieces land while no read is queued
  // and the reactor sees their events first; its buffer sizes vary so some reads fill
  // it (the socket may hold more) and others do not (it is empty).
  auto received = asio::co_spawn(
      lane,
      [&]() -> Task<std::pair<std::string, error_code>> {
        std::mt19937 random(7);
        std::string got;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        char buffer[4096];
        while (true) {
          if (random() % 3 == 0) {
            pause.expires_after(std::chrono::microseconds(random() % 300));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          const std::size_t room = 1 + random() % sizeof buffer;
          auto [ec, n] = co_await rt::read_some(pair.ours, asio::buffer(buffer, room));
          if (ec) co_return std::pair{got, ec};
          got.append(buffer, n);
        }
      },
      asio::use_future);

  std::mt19937 random(11);
  std::string sent;
  for (int piece = 0; piece < 400; ++piece) {
    std::string text(1 + random() % 3000, '\0');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    asio::write(pair.theirs, asio::buffer(text));
    sent += text;
    if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
  }
  pair.theirs.shutdown(tcp::socket::shutdown_send);

  auto [got, ec] = within(received);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(SocketRead, APendingReadEndsOnCancelCloseAndCancellation) {
  rt::Runtime runtime(2);
  runtime.start();
  const rt::Executor lane = runtime.connection_executor();
  Pair pair(lane);
  char buffer[64];

  // cancel() and close() from the lane, as the connection's deadline and stop do.
  for (const bool close : {false, true}) {
    auto ended = asio::co_spawn(
        lane,
        [&]() -> Task<error_code> {
          asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
          soon.async_wait([&](error_code) {
            error_code ignored;
            if (close) {
              pair.ours.close(ignored);
            } else {
              pair.ours.cancel(ignored);
            }
          });
          auto [ec, n] = co_await rt::read_some(pair.ours, asio::buffer(buffer));
          co_return ec;
        },
        asio::use_future);
    EXPECT_EQ(within(ended), asio::error::operation_aborted) << (close ? "close" : "cancel");
  }

  // The awaiting coroutine's cancellation, as a departed peer cancels a handler's
  // upstream read.
  Pair second(lane);
  asio::cancellation_signal signal;
  auto cancelled = asio::co_spawn(
      lane,
      [&]() -> Task<error_code> {
        auto [ec, n] = co_await rt::read_some(second.ours, asio::buffer(buffer));
        co_return ec;
      },
      asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  std::this_thread::sleep_for(20ms);
  asio::post(lane, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(within(cancelled), asio::error::operation_aborted);

  // The peer's data still reads after all that.
  asio::write(second.theirs, asio::buffer(std::string("after")));
  auto read = asio::co_spawn(
      lane,
      [&]() -> Task<std::string> {
        auto [ec, n] = co_await rt::read_some(second.ours, asio::buffer(buffer));
        co_return ec ? ec.message() : std::string(buffer, n);
      },
      asio::use_future);
  EXPECT_EQ(within(read), "after");
}

TEST(SocketRead, AReadStillPendingWhenTheRuntimeGoesIsFreed) {
  // Under the sanitizers a leak of the read or of its coroutine fails the program.
  auto runtime = std::make_unique<rt::Runtime>(2);
  runtime->start();
  const rt::Executor lane = runtime->connection_executor();
  Pair pair(lane);
  std::promise<void> started;
  // The coroutine owns its socket, so both go with the runtime. What it uses comes in as
  // parameters, which its frame holds: a capture would live in the lambda, a temporary
  // gone before the coroutine first runs on the lane.
  asio::co_spawn(
      lane,
      [](tcp::socket socket, std::promise<void>* started_promise) -> Task<void> {
        char buffer[64];
        started_promise->set_value();
        co_await rt::read_some(socket, asio::buffer(buffer));
        ADD_FAILURE() << "the read completed";
      }(std::move(pair.ours), &started),
      asio::detached);
  started.get_future().wait();
  std::this_thread::sleep_for(20ms);
  runtime.reset();
}
