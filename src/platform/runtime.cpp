#include "platform/runtime.hpp"

#include "platform/log.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <exception>

namespace tarvion::rt {

Runtime::Runtime(unsigned threads)
    : thread_count_(threads ? threads : std::max(2u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  if (!threads_.empty()) return;
  work_.emplace(context_.get_executor());
  for (unsigned i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { context_.run(); });
}

void Runtime::stop() {
  work_.reset();
  context_.stop();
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

Task<bool> with_timeout(Task<void> task, Duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(task) || sleep_for(limit));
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
  entry->woken = true;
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

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: blocking work may still run while the process exits.
  static auto* pool = new boost::asio::thread_pool(16);
  return *pool;
}

}  // namespace detail

Task<void> RwSemaphore::acquire(bool exclusive) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::WaitList::Entry> entry;
  {
    std::lock_guard lock(mutex_);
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
Task<void> RwSemaphore::lock() { return acquire(true); }

void RwSemaphore::unlock_shared() {
  std::lock_guard lock(mutex_);
  --readers_;
  grant_locked();
}

void RwSemaphore::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_locked();
}

std::uint64_t Notify::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  ++epoch_;
  waiters_.wake_all();
}

Task<void> Notify::wait_past(std::uint64_t seen_epoch) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (true) {
    std::shared_ptr<detail::WaitList::Entry> entry;
    {
      std::lock_guard lock(mutex_);
      if (epoch_ > seen_epoch) co_return;
      entry = waiters_.park(ex);
    }
    co_await detail::wait(mutex_, entry, [&] { waiters_.remove(entry); });
  }
}

Task<void> wait_for_ctrl_c() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace tarvion::rt
