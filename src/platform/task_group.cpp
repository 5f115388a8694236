/*
 * Runs each spawned coroutine on its own strand and keeps a shared list of those that have not
 * ended. A task enters the list in spawn() and leaves it through a handler posted after it ends,
 * which also wakes wait_for(). Cancelling sets a flag for later spawns and posts a signal to the
 * strand of each listed task. The list, the flag and the condition variable sit in one state
 * object that the completion handlers co-own, so tasks may outlive the group.
 */
#include "platform/task_group.hpp"

#include "platform/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>

namespace tarvion::rt {

namespace asio = boost::asio;

struct TaskGroup::Member {
  Member(std::string task_name, Executor task_executor)
      : name(std::move(task_name)), strand(asio::make_strand(std::move(task_executor))) {}
  std::string name;
  // The task's own strand: the signal is emitted there, never beside the task's code.
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;
};

TaskGroup::TaskGroup(Executor executor) : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::emit_cancel(const std::shared_ptr<Member>& member) {
  // The posted handler owns the member, so the signal is still there when the strand gets to it,
  // even if the task has ended and left the list.
  asio::post(member->strand, [member] { member->signal.emit(asio::cancellation_type::terminal); });
}

void TaskGroup::spawn(std::string name, Task<void> task) {
  auto member = std::make_shared<Member>(std::move(name), executor_);
  bool start_cancelled = false;
  {
    // Listing the member and reading the flag under one lock means a concurrent cancel() either
    // copies this member or has set the flag seen here.
    std::lock_guard lock(state_->mutex);
    state_->members.push_back(member);
    start_cancelled = state_->cancelled;
  }
  auto ended = [state = state_, member](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted)
          log::error("tarvion", "Background task {} failed: {}", member->name, e.what());
      } catch (const std::exception& e) {
        log::error("tarvion", "Background task {} failed: {}", member->name, e.what());
      } catch (...) {
        log::error("tarvion", "Background task {} failed", member->name);
      }
    }
    // Dropped once the task's own strand has left it: the signal's slot still holds
    // the spawn's cancellation handler until then.
    asio::post(member->strand, [state, member] {
      {
        std::lock_guard lock(state->mutex);
        std::erase(state->members, member);
      }
      state->ended.notify_all();
    });
  };
  asio::co_spawn(member->strand, std::move(task), asio::bind_cancellation_slot(member->signal.slot(), ended));
  // Posted after co_spawn() has connected the slot; a signal emitted earlier would find no
  // handler.
  if (start_cancelled) emit_cancel(member);
}

void TaskGroup::cancel() {
  std::vector<std::shared_ptr<Member>> members;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    // A copy, so that posting to the strands happens without holding the mutex the ended tasks
    // need.
    members = state_->members;
  }
  for (const auto& member : members) emit_cancel(member);
}

bool TaskGroup::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool TaskGroup::wait_for(Duration limit) {
  std::unique_lock lock(state_->mutex);
  // An empty group returns true at once; on a timeout the result is the predicate's last value.
  return state_->ended.wait_for(lock, limit, [&] { return state_->members.empty(); });
}

std::vector<std::string> TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  names.reserve(state_->members.size());
  for (const auto& member : state_->members) names.push_back(member->name);
  return names;
}

Task<void> until_cancelled() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // An expiry that is never reached, so only a cancellation ends the wait.
  timer.expires_at(asio::steady_timer::time_point::max());
  try {
    // Already cancelled: the wait throws at once.
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
  }
  // Without the reset, the caller's next co_await would throw for the cancellation already
  // received.
  co_await asio::this_coro::reset_cancellation_state();
}

}  // namespace tarvion::rt
