#pragma once
// Ending a process with no runtime thread left: a program's main that returns (or calls
// exit()) runs the libraries' teardown (OpenSSL's, libcurl's, ...), and a runtime thread
// still accepting a connection then would use what that teardown frees.

#include <boost/asio/thread_pool.hpp>

#include <chrono>

namespace tarvion::rt {

/// Marks `pool`, one that is never destroyed (a pool for run_on), to be stopped by
/// stop_all_threads; the blocking pool is marked already.
void stop_at_exit(boost::asio::thread_pool& pool);

/// Stops every runtime still alive and every pool marked by stop_at_exit, and joins
/// their threads. A thread leaves once its current handler or job returns; after
/// `limit` the threads still busy are left as they are and the result is false: the
/// process must then end without the teardown (_exit). Call it from a thread of none of
/// them once nothing needs them any more (the end of main); they run nothing afterwards.
bool stop_all_threads(std::chrono::steady_clock::duration limit);

/// At the end of its scope (the end of a program's main), stop_all_threads with a limit
/// of 10 s; when a thread is still busy then, the process ends at once with status 1.
class StopThreadsAtExit {
 public:
  StopThreadsAtExit() = default;
  ~StopThreadsAtExit();
  StopThreadsAtExit(const StopThreadsAtExit&) = delete;
  StopThreadsAtExit& operator=(const StopThreadsAtExit&) = delete;
};

}  // namespace tarvion::rt
