// The test programs' entry: Google Test's, then the runtimes' threads stopped before the
// process exits, so that no fixture's server (kept for the life of the program, as the
// daemon keeps its own) runs while exit() tears OpenSSL and the other libraries down.
#include "platform/thread_stop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (!tarvion::rt::stop_all_threads(std::chrono::seconds(20))) {
    std::fprintf(stderr, "runtime threads still busy 20 s after the last test; ending without teardown\n");
    std::fflush(nullptr);
    std::_Exit(status == 0 ? 1 : status);
  }
  return status;
}
