#pragma once
// The program's one multi-threaded async runtime and its synchronisation tools.
//
// Every service is a coroutine (Task<T>) on one io_context run by a pool of threads;
// accepted network connections each run on one of a set of single-threaded contexts
// ("lanes"), so that a request is read, handled and answered on one thread.
// The waiting primitives below are safe to use from any runtime thread; waiters that
// are cancelled (for example by a time-out race) leave no trace behind.

#include "platform/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarvion::rt {

using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

/// Whether `executor` (a strand of it included) belongs to the lane the calling thread
/// runs, so that its sockets' completions run on this thread alone.
bool runs_on_this_lane(const Executor& executor);

/// An io_context and the threads that run it, plus one single-threaded context per
/// thread for network connections (see connection_executor()).
class Runtime {
 public:
  /// `threads` 0 picks the number of cores (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  Executor executor() { return context_.get_executor(); }
  /// An executor for one accepted connection: the next, round robin, of as many
  /// single-threaded contexts (lanes) as the runtime has threads. A connection whose
  /// reads, writes, timers and handlers all stay on one thread needs no strand and never
  /// hands work to another thread. Its handlers may still use executor() and every
  /// tool here. The lanes' threads run from start() to stop(), beside the shared pool.
  Executor connection_executor();
  std::size_t lane_count() const { return lanes_.size(); }
  /// The runtime whose shared context or one of whose lanes is behind `executor` (a
  /// strand of it included), or nullptr.
  static Runtime* owning(const Executor& executor);

  /// The lane the calling thread runs; `runtime` is nullptr on every other thread.
  struct LaneId {
    Runtime* runtime = nullptr;
    std::size_t index = 0;
  };
  static LaneId current_lane();
  friend bool runs_on_this_lane(const Executor& executor);
  /// Calls `hook(index)` on each lane's own thread once that lane has stopped running,
  /// as long as `owner` is alive (for state kept per lane, such as idle connections).
  void at_lane_stop(std::weak_ptr<void> owner, std::function<void(std::size_t)> hook);

  /// Starts the worker threads; the context keeps running while idle.
  void start();
  void stop();
  void join();

 private:
  /// An io_context whose services can be shut down ahead of its destruction.
  struct Context : boost::asio::io_context {
    using boost::asio::execution_context::destroy;
    using boost::asio::execution_context::shutdown;
    using boost::asio::io_context::io_context;
  };
  struct Lane {
    Context context{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  };
  struct StopHook {
    std::weak_ptr<void> owner;
    std::function<void(std::size_t)> hook;
  };
  void run_lane(std::size_t index);

  Context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_lane_{0};
  std::mutex hooks_mutex_;
  std::vector<StopHook> stop_hooks_;
  std::vector<std::thread> threads_;
  unsigned thread_count_;
};

/// An executor for a connection that `acceptor_executor` accepted: one of its
/// runtime's connection executors, or a strand of it when no runtime owns it.
Executor connection_executor(const Executor& acceptor_executor);

/// Runs a task without anyone waiting for it; an escaping exception is logged.
void spawn_detached(Executor executor, Task<void> task);

Task<void> sleep_for(Duration duration);

/// True when `executor` runs its handlers one at a time as seen from the calling thread:
/// a strand, or the runtime lane this thread runs.
bool is_serialized(const Executor& executor);

/// `task` on a strand of the caller's executor, unless that one already runs its handlers
/// one at a time. Every race (`a || b`) goes through this: its branches run side by side,
/// and the winner cancels the loser from its own completion, which on a context with
/// several threads could meet the loser completing on another thread (and call a
/// cancellation handler that the loser is destroying).
template <class T>
Task<T> serialized(Task<T> task) {
  auto executor = co_await boost::asio::this_coro::executor;
  if (is_serialized(executor)) co_return co_await std::move(task);
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
                                           boost::asio::use_awaitable);
}

/// The task's result, or nullopt when `limit` passed first (the task is then cancelled).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto winner = co_await serialized(std::move(task) || sleep_for(limit));
  if (winner.index() == 0) co_return std::optional<T>(std::get<0>(std::move(winner)));
  co_return std::nullopt;
}
/// true when the task finished within `limit`.
Task<bool> with_timeout(Task<void> task, Duration limit);

namespace detail {

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

/// FIFO of parked coroutines. All calls but wait() expect the owner's mutex held.
class WaitList {
 public:
  struct Entry {
    explicit Entry(const Executor& ex) : signal(ex, 1) {}
    Signal signal;
    bool woken = false;
  };
  std::shared_ptr<Entry> park(const Executor& ex);
  /// Wakes the oldest waiter; false when there is none.
  bool wake_one();
  void wake_all();
  /// Removes a waiter that gave up; true when it was still parked.
  bool remove(const std::shared_ptr<Entry>& entry);
  bool empty() const { return entries_.empty(); }

 private:
  std::deque<std::shared_ptr<Entry>> entries_;
};

/// Waits until the entry is woken. On cancellation `on_cancel()` runs under `mutex`
/// and the cancellation propagates.
template <class OnCancel>
Task<void> wait(std::mutex& mutex, std::shared_ptr<WaitList::Entry> entry, OnCancel on_cancel) {
  auto [ec] = co_await entry->signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) co_return;
  {
    std::lock_guard lock(mutex);
    if (entry->woken) co_return;
    on_cancel();
  }
  throw boost::system::system_error(ec);
}

boost::asio::thread_pool& blocking_pool();

}  // namespace detail

/// Fair (FIFO) async reader-writer semaphore.
class RwSemaphore {
 public:
  Task<void> lock_shared();
  void unlock_shared();
  Task<void> lock();
  void unlock();
  /// Writers that hold the semaphore or wait for it.
  std::size_t writers_wanting() const { return writers_wanting_.load(); }

 private:
  struct Waiter {
    bool exclusive;
    std::shared_ptr<detail::WaitList::Entry> entry;
  };
  Task<void> acquire(bool exclusive);
  void grant_locked();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
  std::atomic<std::size_t> writers_wanting_{0};
};

namespace detail {
/// A number no write to any RwLock has had before.
std::uint64_t next_write_version();
}  // namespace detail

/// A value behind an async reader-writer lock.
template <class T>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}

  class ReadGuard {
   public:
    explicit ReadGuard(RwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_) lock_->sem_.unlock_shared();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    RwLock* lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (!lock_) return;
      lock_->version_.store(detail::next_write_version());
      lock_->sem_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    RwLock* lock_;
  };

  Task<ReadGuard> read() {
    co_await sem_.lock_shared();
    co_return ReadGuard(this);
  }
  Task<WriteGuard> write() {
    co_await sem_.lock();
    co_return WriteGuard(this);
  }
  /// Copies the value out under the read lock.
  Task<T> copy() {
    auto guard = co_await read();
    co_return *guard;
  }
  Task<void> replace(T value) {
    auto guard = co_await write();
    *guard = std::move(value);
  }

  /// Changes with every write, and no two locks share one. A copy taken under the read
  /// lock while it was v is still current when this gives v again.
  std::uint64_t version() const { return version_.load(); }
  /// version(), or nullopt while a writer holds the lock or waits for it (a reader
  /// would then wait and see the write).
  std::optional<std::uint64_t> quiet_version() const {
    if (sem_.writers_wanting() > 0) return std::nullopt;
    return version_.load();
  }

 private:
  RwSemaphore sem_;
  T value_{};
  std::atomic<std::uint64_t> version_{detail::next_write_version()};
};

/// Wakes every coroutine waiting at the time of the call. Waiters remember the epoch
/// they last saw, so a notification between their check and their wait is not lost:
///   auto seen = n.epoch(); if (!ready()) co_await n.wait_past(seen);
class Notify {
 public:
  std::uint64_t epoch() const;
  void notify_waiters();
  Task<void> wait_past(std::uint64_t seen_epoch);

 private:
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  detail::WaitList waiters_;
};

/// Bounded multi-producer channel. It closes when the last Sender is gone or the
/// Receiver is dropped; values already sent are still received after the close.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  /// false when the receiving side is gone.
  Task<bool> send(T value) {
    auto ex = co_await boost::asio::this_coro::executor;
    while (true) {
      std::shared_ptr<detail::WaitList::Entry> entry;
      {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          receivers_.wake_one();
          co_return true;
        }
        entry = senders_waiting_.park(ex);
      }
      co_await detail::wait(mutex_, entry, [&] {
        if (!senders_waiting_.remove(entry)) senders_waiting_.wake_one();
      });
    }
  }

  /// nullopt once the channel is closed and empty.
  Task<std::optional<T>> receive() {
    auto ex = co_await boost::asio::this_coro::executor;
    while (true) {
      std::shared_ptr<detail::WaitList::Entry> entry;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T value = std::move(items_.front());
          items_.pop_front();
          senders_waiting_.wake_one();
          co_return std::optional<T>(std::move(value));
        }
        if (closed_ || receiver_gone_) co_return std::nullopt;
        entry = receivers_.park(ex);
      }
      co_await detail::wait(mutex_, entry, [&] {
        if (!receivers_.remove(entry)) receivers_.wake_one();
      });
    }
  }

  /// Closes the sending side: receivers get what is buffered, then nullopt.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    receivers_.wake_all();
  }
  /// The receiving side is gone: senders fail from now on.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    senders_waiting_.wake_all();
    receivers_.wake_all();
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  detail::WaitList receivers_;
  detail::WaitList senders_waiting_;
};

/// Sending end; copies share the channel, and the last one to go closes it.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> channel) : holder_(std::make_shared<Holder>(std::move(channel))) {}
  Task<bool> send(T value) const { return holder_->channel->send(std::move(value)); }

 private:
  struct Holder {
    explicit Holder(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
    ~Holder() { channel->close(); }
    std::shared_ptr<Channel<T>> channel;
  };
  std::shared_ptr<Holder> holder_;
};

/// Receiving end (one owner).
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (channel_) channel_->close_receiver();
  }
  Task<std::optional<T>> receive() { return channel_->receive(); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto channel = std::make_shared<Channel<T>>(capacity);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

/// Thread-safe queue from runtime tasks to the main thread.
template <class T>
class MainQueue {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
  }
  std::vector<T> drain() {
    std::lock_guard lock(mutex_);
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
};

/// Completes when the process receives SIGINT. The handler is in place when this returns,
/// before the task first runs: a Ctrl+C from then on is kept for it, never the signal's
/// default end of the process. Fails (system_error) if the handler cannot be installed.
Task<void> wait_for_ctrl_c(const Executor& executor);

namespace detail {

/// What a run on a pool hands back: the result, or nothing for a run that returns void.
template <class R>
using RunValue = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;

/// One run of `f` on a pool and the caller waiting for it. The caller is completed once:
/// by the run's end, or by its cancellation while the run still waits for a thread (the
/// run is then dropped). A cancellation that finds the run going calls `on_cancel` and
/// still waits for the end, so that whatever `f` refers to in the caller's frame
/// outlives it.
template <class R, class F, class Handler>
class PoolRun : public std::enable_shared_from_this<PoolRun<R, F, Handler>> {
 public:
  PoolRun(F f, std::function<void()> on_cancel, Handler handler)
      : f_(std::move(f)), on_cancel_(std::move(on_cancel)), handler_(std::move(handler)) {}

  void start(boost::asio::thread_pool& pool) {
    slot_ = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot_.is_connected()) {
      slot_.assign([self = this->shared_from_this()](boost::asio::cancellation_type) { self->cancel(); });
    }
    boost::asio::post(pool, [self = this->shared_from_this()] { self->run(); });
  }

 private:
  using Value = RunValue<R>;

  void run() {
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;  // the caller went away while this waited for a thread
      started_ = true;
    }
    std::exception_ptr error;
    Value value;
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        value.emplace();
      } else {
        value.emplace(f_());
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    complete(std::move(*handler), error, std::move(value));
  }

  // On the caller's executor, from its cancellation slot.
  void cancel() {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      if (started_) {
        if (cancel_called_) return;
        cancel_called_ = true;
      } else {
        handler.emplace(std::move(*handler_));
        handler_.reset();
      }
    }
    if (handler) {
      complete(std::move(*handler),
               std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted, "run_on")),
               Value());
    } else if (on_cancel_) {
      on_cancel_();
    }
  }

  // Resumes the caller on its own executor (never inline: the run's thread, or the
  // cancellation slot's handler that is still running, calls this).
  void complete(Handler handler, std::exception_ptr error, Value value) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [self = this->shared_from_this(), handler = std::move(handler), error,
                                 value = std::move(value)]() mutable {
      if (self->slot_.is_connected()) self->slot_.clear();
      std::move(handler)(error, std::move(value));
    });
  }

  F f_;
  std::function<void()> on_cancel_;
  std::mutex mutex_;
  std::optional<Handler> handler_;  // until the caller is completed
  bool started_ = false;
  bool cancel_called_ = false;
  boost::asio::cancellation_slot slot_;
};

}  // namespace detail

/// Runs `f` on one of `pool`'s threads and resumes the caller on its own executor with
/// the result (or the exception). The caller is suspended meanwhile and holds no thread;
/// work beyond the pool's threads waits its turn.
///
/// A caller that is cancelled (its peer gone, a time-out race lost) while `f` still
/// waits for a thread gets operation_aborted at once, and `f` never runs. One cancelled
/// while `f` runs has `on_cancel` called (on its own executor) to make `f` stop at its
/// next check, and resumes once `f` has returned. A cancellation never escapes the pool's
/// threads. (This is an operation of its own, not a coroutine spawned on the pool: a
/// spawned coroutine that never suspends throws a cancellation that arrives from another
/// thread out of its entry point, and so out of the pool thread.)
template <class F>
auto run_on(boost::asio::thread_pool& pool, F f, std::function<void()> on_cancel = {})
    -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Value = detail::RunValue<R>;
  auto value =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, Value)>(
          [&pool](auto handler, F fn, std::function<void()> stop) {
            using Run = detail::PoolRun<R, F, decltype(handler)>;
            std::make_shared<Run>(std::move(fn), std::move(stop), std::move(handler))->start(pool);
          },
          boost::asio::use_awaitable, std::move(f), std::move(on_cancel));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

/// Runs blocking work (disk, child processes) on the blocking pool (run_on).
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  return run_on(detail::blocking_pool(), std::move(f));
}

}  // namespace tarvion::rt
