#pragma once
// A group of long-running tasks that can be stopped together: each task runs on a
// strand of its own and carries a cancellation slot, so cancel() reaches whatever
// operation the task awaits at that moment (its accept, receive or sleep throws
// operation_aborted), and wait_for() lets a thread outside the runtime wait, for a
// bounded time, until every task has ended.

#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvion::rt {

class TaskGroup {
 public:
  explicit TaskGroup(Executor executor);
  /// Cancels what still runs; does not wait for it.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts `task` in the group on a strand of the group's executor. An exception that
  /// ends it is logged with `name` (a cancellation is not); after cancel() the task
  /// starts cancelled.
  void spawn(std::string name, Task<void> task);
  /// Asks every task of the group to stop (terminal cancellation), now and for tasks
  /// spawned later.
  void cancel();
  bool cancelled() const;
  /// Blocks the calling thread until every task has ended or `limit` has passed; true
  /// when none runs. Never call it from a thread of the runtime the tasks run on.
  bool wait_for(Duration limit);
  /// The names of the tasks still running, in start order.
  std::vector<std::string> running() const;

 private:
  struct Member;
  struct State {
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::shared_ptr<Member>> members;
    bool cancelled = false;
  };
  static void emit_cancel(const std::shared_ptr<Member>& member);

  Executor executor_;
  std::shared_ptr<State> state_;
};

/// Completes when the calling task is cancelled (as a member of a stopped group), with
/// its cancellation state reset, so that it can then run its own stop steps.
Task<void> until_cancelled();

}  // namespace tarvion::rt
