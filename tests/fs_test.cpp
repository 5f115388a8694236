// Whole-file replacement under kill -9, and the clean-up of what a killed writer leaves.

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

using namespace tarvion;
using test::TempDir;

namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(TempFiles, NamesOfOurTemporaryFiles) {
  const struct {
    const char* name;
    bool ours;
  } cases[] = {
      {".config.json.tmp-0123abcd", true},
      {".checkpoints.json.tmp-0123456789abcdef", true},
      {".a.tmp-deadbeef", true},
      {".config.json.tmp-0123abc", false},  // 7 digits
      {".config.json.tmp-0123ABCD", false},
      {".config.json.tmp-0123abcg", false},
      {"config.json.tmp-0123abcd", false},
      {".tmp-0123abcd", false},
      {"..tmp-0123abcd", false},
      {".config.json", false},
      {".config.json.tmp-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::is_temp_file_name(c.name), c.ours) << c.name;
}

TEST(TempFiles, KilledSavesLeaveTheOldOrNewFileAndTheirLeftoversAreRemoved) {
  TempDir dir;
  const auto path = dir / "checkpoints.json";
  const std::string old_text(256 * 1024, 'o');
  const std::string new_text(256 * 1024, 'n');
  ASSERT_TRUE(fs::write_file_atomic(path, old_text));

  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)fs::write_file_atomic(path, i % 2 ? old_text : new_text);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = test::read_text(path);
    ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << ": a torn file of " << now.size();
  }

  // Unrelated files, a link and a directory that look like ours stay.
  test::write_text(dir / "notes.tmp-0123abcd", "x");
  test::write_text(dir / ".other", "x");
  std::filesystem::create_directory(dir / ".dir.tmp-0123abcd");
  test::write_text(dir.path().parent_path() / (dir.path().filename().string() + "-outside"), "keep");
  std::filesystem::create_symlink(dir.path().parent_path() / (dir.path().filename().string() + "-outside"),
                                  dir / ".link.tmp-0123abcd");
  test::write_text(dir / ".checkpoints.json.tmp-feedface", "left by hand");

  const auto before = names_in(dir.path());
  const auto leftovers = static_cast<std::size_t>(
      std::count_if(before.begin(), before.end(), [](const std::string& n) { return n.starts_with(".checkpoints.json.tmp-"); }));
  EXPECT_GE(leftovers, 1u);
  EXPECT_EQ(fs::remove_stale_temp_files(dir.path()), leftovers);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".dir.tmp-0123abcd", ".link.tmp-0123abcd", ".other",
                                                            "checkpoints.json", "notes.tmp-0123abcd"}));
  std::filesystem::remove(dir.path().parent_path() / (dir.path().filename().string() + "-outside"));
  EXPECT_EQ(fs::remove_stale_temp_files(dir / "missing"), 0u);
}

TEST(WriteAll, WritesEverythingThroughShortWritesAndReportsTheOsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'x');  // far more than a pipe holds at once
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  const auto written = fs::write_all(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), data.size());

  const auto refused = fs::write_all(-1, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), EBADF);
  EXPECT_TRUE(fs::write_all(-1, ""));  // nothing to write
}
