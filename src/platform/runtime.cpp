/*
 * Builds the thread side of the async runtime and the waiting tools that coroutines use on it. A
 * Runtime registers itself in a process-wide list, so an executor can be traced back to the
 * runtime and lane behind it. start() launches shared workers and one thread per lane, stop()
 * makes their run loops return, and join() then waits for them. The semaphore, Notify and WaitList
 * share one pattern: state changes under a mutex, a parked entry is signalled, and the waiting
 * coroutine resumes on its own executor. At exit, the listed runtimes and pools are stopped
 * together and joined within a limit.
 */
#include "platform/runtime.hpp"

#include "platform/log.hpp"
#include "platform/thread_stop.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>

namespace tarvion::rt {

namespace {

// Never destroyed: a runtime left running while the process exits (the program's own
// is) may still accept a connection and look its executor up during exit.
std::mutex& runtimes_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::vector<Runtime*>& runtimes() {
  static auto* all = new std::vector<Runtime*>;
  return *all;
}

// Set by run_lane for as long as the lane's thread serves it, stop hooks included. Elsewhere the
// runtime pointer stays null, which reads as "no lane".
thread_local Runtime::LaneId this_thread_lane;

// The pools that stop_all_threads stops; never destroyed, like the pools themselves.
std::mutex& exit_pools_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::vector<boost::asio::thread_pool*>& exit_pools() {
  static auto* all = new std::vector<boost::asio::thread_pool*>;
  return *all;
}

}  // namespace

// hardware_concurrency() may return 0, and the max covers that too. The lanes are complete before
// the runtime is listed, because owning() walks them from other threads under the list's mutex
// alone.
Runtime::Runtime(unsigned threads)
    : thread_count_(threads ? threads : std::max(2u, std::thread::hardware_concurrency())) {
  for (unsigned i = 0; i < thread_count_; ++i) lanes_.push_back(std::make_unique<Lane>());
  std::lock_guard lock(runtimes_mutex());
  runtimes().push_back(this);
}

Runtime::~Runtime() {
  {
    // Leaves the list first, so owning() cannot reach contexts that are being torn down.
    std::lock_guard lock(runtimes_mutex());
    std::erase(runtimes(), this);
  }
  stop();
  join();
  // Work left in one context may own objects of another (a connection's timer on its
  // lane held by a task on the shared context, say): every context drops its work
  // before any of them is destroyed.
  for (auto& lane : lanes_) lane->context.shutdown();
  context_.shutdown();
  for (auto& lane : lanes_) lane->context.destroy();
  context_.destroy();
}

Executor Runtime::connection_executor() {
  // Relaxed order is enough because the counter guards no other data. With 4 lanes, calls 0 to 5
  // pick lanes 0, 1, 2, 3, 0, 1.
  const std::size_t index = next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
  return lanes_[index]->context.get_executor();
}

Runtime* Runtime::owning(const Executor& executor) {
  // The query yields the underlying context even through a strand, so comparing addresses as the
  // common base type identifies the owner.
  auto* context = &boost::asio::query(executor, boost::asio::execution::context);
  std::lock_guard lock(runtimes_mutex());
  for (Runtime* runtime : runtimes()) {
    if (static_cast<boost::asio::execution_context*>(&runtime->context_) == context) return runtime;
    for (const auto& lane : runtime->lanes_) {
      if (static_cast<boost::asio::execution_context*>(&lane->context) == context) return runtime;
    }
  }
  return nullptr;
}

Runtime::LaneId Runtime::current_lane() { return this_thread_lane; }

bool runs_on_this_lane(const Executor& executor) {
  const Runtime::LaneId lane = this_thread_lane;
  if (!lane.runtime) return false;
  auto* context = &boost::asio::query(executor, boost::asio::execution::context);
  return context == static_cast<boost::asio::execution_context*>(&lane.runtime->lanes_[lane.index]->context);
}

void Runtime::at_lane_stop(std::weak_ptr<void> owner, std::function<void(std::size_t)> hook) {
  std::lock_guard lock(hooks_mutex_);
  // Hooks of dead owners are dropped at each registration, so the list does not keep growing as
  // owners come and go.
  std::erase_if(stop_hooks_, [](const StopHook& h) { return h.owner.expired(); });
  stop_hooks_.push_back({std::move(owner), std::move(hook)});
}

void Runtime::run_lane(std::size_t index) {
  this_thread_lane = {this, index};
  // The lane's work guard keeps run() from returning when idle; stop() ends it.
  lanes_[index]->context.run();
  std::vector<StopHook> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    // The hooks run from a copy, without the mutex, so a hook may itself call at_lane_stop without
    // deadlocking.
    hooks = stop_hooks_;
  }
  for (auto& h : hooks) {
    // Holding the locked pointer keeps the owner alive until its hook returns.
    if (auto alive = h.owner.lock()) h.hook(index);
  }
  this_thread_lane = {};
}

Executor connection_executor(const Executor& acceptor_executor) {
  if (Runtime* runtime = Runtime::owning(acceptor_executor)) return runtime->connection_executor();
  return boost::asio::make_strand(acceptor_executor);
}

void Runtime::start() {
  // A repeated call while the threads exist does nothing. With a thread count of 4, the first call
  // starts 8 threads: 4 on the shared context and one for each of the 4 lanes.
  if (!threads_.empty()) return;
  work_.emplace(context_.get_executor());
  for (unsigned i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { context_.run(); });
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    lanes_[i]->work.emplace(lanes_[i]->context.get_executor());
    threads_.emplace_back([this, i] { run_lane(i); });
  }
}

void Runtime::stop() {
  work_.reset();
  // Dropping the guard alone would let run() go on until all pending work is done; stop() makes it
  // return without waiting for that.
  context_.stop();
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->context.stop();
  }
}

void Runtime::join() {
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

void spawn_detached(Executor executor, Task<void> task) {
  boost::asio::co_spawn(std::move(executor), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      // A cancelled task ends this way in normal operation, so it is not logged.
      if (err.code() == boost::asio::error::operation_aborted) return;
      log::error("tarvion", "Background task failed: {}", err.what());
    } catch (const std::exception& err) {
      log::error("tarvion", "Background task failed: {}", err.what());
    } catch (...) {
      log::error("tarvion", "Background task failed");
    }
  });
}

Task<void> sleep_for(Duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

bool is_serialized(const Executor& executor) {
  // target() matches the exact stored type, so both strand forms are listed: one over a plain
  // io_context executor, and one over the type-erased Executor, which connection_executor's
  // fallback makes.
  if (executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr ||
      executor.target<boost::asio::strand<Executor>>() != nullptr) {
    return true;
  }
  return runs_on_this_lane(executor);
}

Task<bool> with_timeout(Task<void> task, Duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto winner = co_await serialized(std::move(task) || sleep_for(limit));
  // Index 0 is the task's branch and index 1 the timer's.
  co_return winner.index() == 0;
}

namespace detail {

std::shared_ptr<WaitList::Entry> WaitList::park(const Executor& ex) {
  auto entry = std::make_shared<Entry>(ex);
  entries_.push_back(entry);
  return entry;
}

bool WaitList::wake_one() {
  if (entries_.empty()) return false;
  auto entry = std::move(entries_.front());
  entries_.pop_front();
  // Set under the owner's mutex. If a cancellation races with this wake, wait() sees the flag and
  // returns normally, so the wake is not lost.
  entry->woken = true;
  // The channel buffers one message, so a signal sent after the waiter parked but before it starts
  // receiving is kept for it.
  entry->signal.try_send(boost::system::error_code{});
  return true;
}

void WaitList::wake_all() {
  while (wake_one()) {
  }
}

bool WaitList::remove(const std::shared_ptr<Entry>& entry) {
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::uint64_t next_write_version() {
  static std::atomic<std::uint64_t> last{0};
  // One counter serves the whole process, giving 1, 2, 3 and so on, so two locks cannot hold the
  // same version.
  return last.fetch_add(1) + 1;
}

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: blocking work may still run while the process exits (the daemon
  // ends with _exit); stop_all_threads stops it.
  static auto* pool = [] {
    // Up to 16 blocking jobs run at once; a 17th waits for a free thread.
    auto* made = new boost::asio::thread_pool(16);
    stop_at_exit(*made);
    return made;
  }();
  return *pool;
}

}  // namespace detail

Task<void> RwSemaphore::acquire(bool exclusive) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::WaitList::Entry> entry;
  {
    std::lock_guard lock(mutex_);
    // Newcomers take the fast path only when nobody is queued. With a reader inside and a writer
    // waiting, a new reader queues behind the writer instead of starving it.
    if (queue_.empty()) {
      if (exclusive && !writer_ && readers_ == 0) {
        writer_ = true;
        co_return;
      }
      if (!exclusive && !writer_) {
        ++readers_;
        co_return;
      }
    }
    entry = std::make_shared<detail::WaitList::Entry>(ex);
    queue_.push_back(Waiter{exclusive, entry});
  }
  co_await detail::wait(mutex_, entry, [&] {
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.entry == entry; });
    if (it != queue_.end()) queue_.erase(it);
    grant_locked();  // a writer at the head may have been holding readers back
  });
}

// Hands the semaphore to waiters from the head of the queue; the caller holds mutex_. Ownership is
// recorded here on the waiter's behalf, so a woken coroutine already holds it and checks nothing
// again. With the semaphore free and the queue reader, reader, writer, reader, the first two
// readers enter and the loop stops at the writer, which gets its turn when both have left.
void RwSemaphore::grant_locked() {
  while (!queue_.empty()) {
    auto& head = queue_.front();
    if (head.exclusive) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
    } else {
      if (writer_) return;
      ++readers_;
    }
    head.entry->woken = true;
    head.entry->signal.try_send(boost::system::error_code{});
    const bool was_exclusive = head.exclusive;
    queue_.pop_front();
    if (was_exclusive) return;
  }
}

Task<void> RwSemaphore::lock_shared() { return acquire(false); }
Task<void> RwSemaphore::lock() {
  // Counted before the wait begins, so quiet_version() also notices a writer that is still queued.
  // A failed acquire takes the count back.
  writers_wanting_.fetch_add(1);
  try {
    co_await acquire(true);
  } catch (...) {
    writers_wanting_.fetch_sub(1);
    throw;
  }
}

void RwSemaphore::unlock_shared() {
  std::lock_guard lock(mutex_);
  --readers_;
  grant_locked();
}

void RwSemaphore::unlock() {
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    grant_locked();
  }
  // Lowered only after the release. WriteGuard stores its new version before calling unlock(), so
  // a reader of the count that no longer sees this writer finds the new version in place.
  writers_wanting_.fetch_sub(1);
}

std::uint64_t Notify::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  // The epoch moves under the same mutex that wait_past checks and parks under, so a waiter either
  // sees the new epoch or is already parked and gets woken.
  ++epoch_;
  waiters_.wake_all();
}

Task<void> Notify::wait_past(std::uint64_t seen_epoch) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (true) {
    std::shared_ptr<detail::WaitList::Entry> entry;
    {
      std::lock_guard lock(mutex_);
      // With seen_epoch 3 and the epoch already at 4, this returns without parking. After a wake
      // the loop comes back here to confirm it.
      if (epoch_ > seen_epoch) co_return;
      entry = waiters_.park(ex);
    }
    co_await detail::wait(mutex_, entry, [&] { waiters_.remove(entry); });
  }
}

void stop_at_exit(boost::asio::thread_pool& pool) {
  std::lock_guard lock(exit_pools_mutex());
  exit_pools().push_back(&pool);
}

bool stop_all_threads(Duration limit) {
  // Copies: a runtime's thread may look the list up (Runtime::owning) until it stops.
  std::vector<Runtime*> all_runtimes;
  {
    std::lock_guard lock(runtimes_mutex());
    all_runtimes = runtimes();
  }
  std::vector<boost::asio::thread_pool*> pools;
  {
    std::lock_guard lock(exit_pools_mutex());
    pools = exit_pools();
  }
  // Everything is told to stop before anything is joined, so the threads wind down side by side
  // within the one limit.
  for (Runtime* runtime : all_runtimes) runtime->stop();
  for (auto* pool : pools) pool->stop();
  // A thread that never leaves its handler would hang a join on this thread, so the
  // joins run on one of their own, waited for up to the limit.
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  // The lists and the promise are captured by value because a detached joiner outlives this call.
  std::thread joiner([all_runtimes, pools, joined] {
    for (Runtime* runtime : all_runtimes) runtime->join();
    for (auto* pool : pools) pool->join();
    joined->set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    joiner.detach();
    return false;
  }
  joiner.join();
  return true;
}

StopThreadsAtExit::~StopThreadsAtExit() {
  if (stop_all_threads(std::chrono::seconds(10))) return;
  log::error("tarvion", "Runtime threads still busy at exit; ending without teardown");
  log::flush();
  // _Exit runs no static destructors or atexit handlers and need not flush stdio, so buffered
  // output is written out by hand first.
  std::fflush(nullptr);
  std::_Exit(1);
}

namespace {

// The coroutine's frame owns the signal set, which keeps the handler registered for as long as the
// task exists. An error from adding SIGINT is thrown here, so it reaches whoever awaits the task,
// not the caller of wait_for_ctrl_c.
Task<void> wait_for_signal(std::unique_ptr<boost::asio::signal_set> signals, boost::system::error_code added) {
  if (added) throw boost::system::system_error(added, "cannot catch SIGINT");
  co_await signals->async_wait(boost::asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself, so the signal set exists (and SIGINT is caught) on return.
Task<void> wait_for_ctrl_c(const Executor& executor) {
  auto signals = std::make_unique<boost::asio::signal_set>(executor);
  boost::system::error_code added;
  signals->add(SIGINT, added);
  return wait_for_signal(std::move(signals), added);
}

}  // namespace tarvion::rt
