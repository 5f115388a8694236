#pragma once
// Running a coroutine from a test body and waiting for its result.

#include "platform/runtime.hpp"
#include "platform/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace tarvion::test {

/// Runs `task` on `runtime` and waits for its result.
template <class T>
T run(rt::Runtime& runtime, Task<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

/// Runs `task` on a fresh runtime of `threads` threads and waits for its result; the
/// runtime ends with the call.
template <class T>
T run(Task<T> task, unsigned threads = 4) {
  rt::Runtime runtime(threads);
  runtime.start();
  return run(runtime, std::move(task));
}

}  // namespace tarvion::test
