#include "platform/runtime.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using tarvion::Task;
namespace rt = tarvion::rt;

namespace {

using tarvion::test::run;

}  // namespace

TEST(RwLock, WritersExcludeReadersUnderContention) {
  auto result = run([]() -> Task<int> {
    auto lock = std::make_shared<rt::RwLock<std::pair<int, int>>>();
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> torn{0};
    auto done = std::make_shared<rt::Channel<int>>(64);
    constexpr int kTasks = 32;
    for (int t = 0; t < kTasks; ++t) {
      rt::spawn_detached(ex, [](auto shared, auto finished, std::atomic<int>* torn_reads, int id) -> Task<void> {
        for (int i = 0; i < 200; ++i) {
          if ((i + id) % 4 == 0) {
            auto w = co_await shared->write();
            w->first++;
            co_await rt::sleep_for(0ms);  // give others a chance to see a torn pair
            w->second++;
          } else {
            auto r = co_await shared->read();
            if (r->first != r->second) torn_reads->fetch_add(1);
          }
        }
        co_await finished->send(id);
      }(lock, done, &torn, t));
    }
    for (int t = 0; t < kTasks; ++t) co_await done->receive();
    auto final_value = co_await lock->copy();
    EXPECT_EQ(final_value.first, final_value.second);
    EXPECT_EQ(final_value.first, kTasks * 50);
    co_return torn.load();
  }());
  EXPECT_EQ(result, 0);
}

TEST(RwLock, CancelledWaiterLeavesNoTrace) {
  auto ok = run([]() -> Task<bool> {
    rt::RwLock<int> lock(1);
    {
      auto w = co_await lock.write();
      // A reader that gives up while the writer holds the lock.
      auto got = co_await rt::with_timeout(lock.copy(), 20ms);
      EXPECT_FALSE(got.has_value());
    }
    auto value = co_await rt::with_timeout(lock.copy(), 1s);
    co_return value == std::optional<int>(1);
  }());
  EXPECT_TRUE(ok);
}

// A copy taken under one version is reused only while nothing was written and no writer
// holds or waits for the lock; a writer that gives up waiting leaves the lock quiet again.
TEST(RwLock, QuietVersionMarksEveryWriteAndWaitingWriter) {
  auto ok = run([]() -> Task<bool> {
    rt::RwLock<int> lock(1), other(1);
    const auto start = lock.quiet_version();
    EXPECT_TRUE(start.has_value());
    EXPECT_NE(start, other.quiet_version());
    {
      auto r = co_await lock.read();
      EXPECT_EQ(lock.quiet_version(), start);
      // A writer that gives up while a reader holds the lock.
      EXPECT_FALSE(co_await rt::with_timeout(lock.replace(2), 20ms));
      EXPECT_EQ(lock.quiet_version(), start);
    }
    {
      auto w = co_await lock.write();
      EXPECT_FALSE(lock.quiet_version().has_value());
    }
    const auto after = lock.quiet_version();
    EXPECT_TRUE(after.has_value());
    co_return after != start&&* after == lock.version();
  }());
  EXPECT_TRUE(ok);
}

TEST(Notify, NoWakeUpIsLostUnderStress) {
  auto woken = run([]() -> Task<int> {
    auto notify = std::make_shared<rt::Notify>();
    auto ex = co_await boost::asio::this_coro::executor;
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<rt::Channel<int>>(1024);
    constexpr int kWaiters = 200;
    for (int i = 0; i < kWaiters; ++i) {
      rt::spawn_detached(ex, [](auto n, auto c, auto finished) -> Task<void> {
        // Check-then-wait with the epoch: a notify between the two is not lost.
        auto seen = n->epoch();
        if (c->load() == 0) co_await n->wait_past(seen);
        co_await finished->send(1);
      }(notify, counter, done));
    }
    co_await rt::sleep_for(1ms);
    counter->store(1);
    notify->notify_waiters();
    int n = 0;
    for (int i = 0; i < kWaiters; ++i) {
      auto got = co_await rt::with_timeout(done->receive(), 5s);
      if (got && *got) ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(woken, 200);
}

TEST(Channel, ValuesSentBeforeCloseAreDelivered) {
  auto seen = run([]() -> Task<std::vector<std::optional<int>>> {
    auto [tx, rx] = rt::make_channel<int>(1);
    {
      auto sender = std::move(tx);
      EXPECT_TRUE(co_await sender.send(7));
    }  // last sender gone: closed
    std::vector<std::optional<int>> out;
    out.push_back(co_await rx.receive());
    out.push_back(co_await rx.receive());
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(Channel, SendBlocksWhenFullAndFailsWhenReceiverIsGone) {
  auto r = run([]() -> Task<std::pair<std::optional<bool>, bool>> {
    auto [tx, rx] = rt::make_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    auto blocked = co_await rt::with_timeout(tx.send(2), 30ms);
    { auto gone = std::move(rx); }
    const bool after_drop = co_await tx.send(3);
    co_return std::pair{blocked, after_drop};
  }());
  EXPECT_FALSE(r.first.has_value());
  EXPECT_FALSE(r.second);
}

TEST(Runtime, RunBlockingResumesWithResultAndException) {
  auto r = run([]() -> Task<int> {
    int v = co_await rt::run_blocking([] { return 41 + 1; });
    try {
      co_await rt::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
      v += 1;
    }
    co_return v;
  }());
  EXPECT_EQ(r, 43);
}

// The handler is in place once the call returns: a Ctrl+C that comes before the task
// first runs (the daemon's start-up goes on meanwhile) is kept for it, never the signal's
// default end of the process.
TEST(Runtime, CtrlCIsCaughtFromTheCallOn) {
  boost::asio::io_context io;
  auto ctrl_c = rt::wait_for_ctrl_c(io.get_executor());
  ASSERT_EQ(std::raise(SIGINT), 0);
  auto ended = boost::asio::co_spawn(io, std::move(ctrl_c), boost::asio::use_future);
  io.run_for(10s);
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  ended.get();
}

// A run whose caller is cancelled: one still waiting for a thread never runs and its
// caller hears operation_aborted at once; one going on is asked to stop (on_cancel) and
// its caller resumes only once it has returned, with its result.
TEST(Runtime, RunOnCancelledWhileQueuedOrRunning) {
  boost::asio::thread_pool pool(1);
  rt::Runtime runtime(2);
  runtime.start();
  std::atomic<bool> stop{false};
  std::atomic<bool> queued_ran{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> started{false};
  const auto spawn_cancellable = [&](auto task, boost::asio::cancellation_signal& signal) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task),
                                 boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  };
  boost::asio::cancellation_signal running_signal;
  auto running = spawn_cancellable(
      [&]() -> Task<int> {
        co_return co_await rt::run_on(
            pool,
            [&] {
              started = true;
              while (!stop.load()) std::this_thread::sleep_for(1ms);
              std::this_thread::sleep_for(50ms);  // the caller must wait for this
              returned = true;
              return 7;
            },
            [&] { stop = true; });
      }(),
      running_signal);
  while (!started.load()) std::this_thread::sleep_for(1ms);  // the pool's one thread is taken
  boost::asio::cancellation_signal queued_signal;
  auto queued = spawn_cancellable(
      [&]() -> Task<bool> {
        try {
          co_await rt::run_on(pool, [&] { queued_ran = true; });
        } catch (const boost::system::system_error& e) {
          co_return e.code() == boost::asio::error::operation_aborted;
        }
        co_return false;
      }(),
      queued_signal);
  std::this_thread::sleep_for(50ms);
  const auto cancel_on_runtime = [&](boost::asio::cancellation_signal& signal) {
    boost::asio::post(runtime.executor(), [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
  };
  cancel_on_runtime(queued_signal);
  ASSERT_EQ(queued.wait_for(2s), std::future_status::ready) << "the queued caller waited for a thread";
  EXPECT_TRUE(queued.get());
  EXPECT_FALSE(stop.load()) << "cancelling the queued run touched the running one";
  cancel_on_runtime(running_signal);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get(), 7);
  EXPECT_TRUE(returned.load());
  pool.join();
  EXPECT_FALSE(queued_ran.load()) << "a dropped run still ran";
}

// Cancellations that race runs which never suspend, from the runtime's other threads:
// none of them escapes a pool thread (which would end the process), and every caller
// resumes.
TEST(Runtime, RunOnCancellationRacesNeverEndTheProcess) {
  boost::asio::thread_pool pool(4);
  auto outcomes = run(
      [&]() -> Task<std::pair<int, int>> {
        int finished = 0;
        int timed_out = 0;
        for (int i = 0; i < 2000; ++i) {
          const auto spin = std::chrono::microseconds(i % 7 * 40);
          auto done = co_await rt::with_timeout(rt::run_on(pool,
                                                           [spin] {
                                                             const auto end = std::chrono::steady_clock::now() + spin;
                                                             while (std::chrono::steady_clock::now() < end) {
                                                             }
                                                             return 1;
                                                           }),
                                                std::chrono::microseconds(i % 5 * 50));
          ++(done ? finished : timed_out);
        }
        co_return std::pair{finished, timed_out};
      }(),
      4);
  EXPECT_EQ(outcomes.first + outcomes.second, 2000);
  EXPECT_GT(outcomes.second, 0) << "no run was cancelled: the race was not tried";
}
