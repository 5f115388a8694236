// Running outside programs: what a child inherits from us.

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace tarvion;

// A listening socket opened without close-on-exec, as libraries sometimes do.
class InheritableListener {
 public:
  InheritableListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initializer, so the kernel picks a free one and parallel runs
    // do not collide.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
  }
  ~InheritableListener() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(Process, ChildrenGetOnlyTheStandardStreams) {
  // Has to outlive both children: it guarantees that this process holds at least one descriptor
  // above 2 that exec would pass on.
  InheritableListener listener;
  // ls lists the descriptors of the shell that started it.
  const std::string probe = "ls /proc/$$/fd";
  // The shell expands $$ to its own process id, so the descriptor that ls opens to read the
  // directory does not appear in the list.
  process::Command run_command;
  run_command.program = "/bin/sh";
  run_command.args = {"-c", probe};
  auto out = process::run(run_command);
  ASSERT_TRUE(out) << out.error().message();
  // A leaked listener would add a line with its number.
  EXPECT_EQ(out->stdout_text, "0\n1\n2\n");

  // A started child (a daemon) likewise, with its output discarded.
  test::TempDir dir;
  process::Command spawn_command;
  spawn_command.program = "/bin/sh";
  // The redirection replaces the shell's descriptor 1 and adds none, so the expected list stays
  // the same.
  spawn_command.args = {"-c", "exec >" + (dir / "fds").string() + "; " + probe};
  auto child = process::spawn(spawn_command);
  ASSERT_TRUE(child) << child.error().message();
  // The file is complete only once the child has ended.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(test::read_text(dir / "fds"), "0\n1\n2\n");
}

TEST(Process, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The soft limit is set to 64 below, and the hard one must lie clearly above that for a raise to
  // be visible.
  if (saved.rlim_max < 128) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
  rlimit low = saved;
  // Lowers the soft limit alone; an unprivileged process could not raise the hard one again.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = process::raise_descriptor_limit();
  // The result is read and the old limit restored before the first assertion, since a failed
  // ASSERT would return and leave the process at 64 descriptors.
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(saved.rlim_max));
}

}  // namespace
