// Whole-file replacement under kill -9, and the clean-up of what a killed writer leaves.

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

using namespace tarvion;
using test::TempDir;

namespace {

// Sorted because a directory iterator gives entries in no set order, and the test compares the
// result with a literal list.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A name counts as ours when it has a leading dot, a non-empty base name, ".tmp-" and then
// lower-case hex digits: eight and sixteen pass, seven do not. In "..tmp-0123abcd" nothing stands
// between the dot and ".tmp-", so it is refused.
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
  // Both texts have the same length and a single repeated letter, so a mixture shows up in the
  // comparison even when the size is right.
  const std::string old_text(256 * 1024, 'o');
  const std::string new_text(256 * 1024, 'n');
  // The file must exist before the first kill, or a child killed before its first replacement
  // would leave nothing to read.
  ASSERT_TRUE(fs::write_file_atomic(path, old_text));

  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed, so it never runs the parent's checks or the test
      // framework's exit path. It starts with the new text, so the first completed save changes
      // the file.
      for (int i = 0;; ++i) (void)fs::write_file_atomic(path, i % 2 ? old_text : new_text);
    }
    // The delay runs from 200 to 3199 microseconds, which spreads the kills over different stages
    // of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure no writer is still running when the file is read, and
    // leaves no zombie behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = test::read_text(path);
    ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << ": a torn file of " << now.size();
  }

  // Unrelated files, a link and a directory that look like ours stay.
  test::write_text(dir / "notes.tmp-0123abcd", "x");
  test::write_text(dir / ".other", "x");
  std::filesystem::create_directory(dir / ".dir.tmp-0123abcd");
  // The link's target lies beside the temporary directory, so it does not appear in the listings
  // and has to be removed separately below.
  test::write_text(dir.path().parent_path() / (dir.path().filename().string() + "-outside"), "keep");
  std::filesystem::create_symlink(dir.path().parent_path() / (dir.path().filename().string() + "-outside"),
                                  dir / ".link.tmp-0123abcd");
  // One leftover is made by hand so that there is something to remove even if no kill happened to
  // interrupt a save.
  test::write_text(dir / ".checkpoints.json.tmp-feedface", "left by hand");

  const auto before = names_in(dir.path());
  // How many leftovers the kills produce depends on timing, so the expected number is counted
  // here. The prefix excludes the directory and the link, whose names have the temporary form but
  // which must stay.
  const auto leftovers = static_cast<std::size_t>(std::count_if(
      before.begin(), before.end(), [](const std::string& n) { return n.starts_with(".checkpoints.json.tmp-"); }));
  EXPECT_GE(leftovers, 1u);
  EXPECT_EQ(fs::remove_stale_temp_files(dir.path()), leftovers);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".dir.tmp-0123abcd", ".link.tmp-0123abcd", ".other",
                                                            "checkpoints.json", "notes.tmp-0123abcd"}));
  std::filesystem::remove(dir.path().parent_path() / (dir.path().filename().string() + "-outside"));
  // A directory that does not exist counts as nothing removed.
  EXPECT_EQ(fs::remove_stale_temp_files(dir / "missing"), 0u);
}

TEST(WriteAll, WritesEverythingThroughShortWritesAndReportsTheOsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'x');  // far more than a pipe holds at once
  std::string received;
  // The reader has to run alongside the write: without it the pipe would fill up and write_all
  // would block for good.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  const auto written = fs::write_all(fds[1], data);
  ::close(fds[1]);
  // The write end is closed before this join because the reader's loop ends only when read reports
  // end of file.
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), data.size());

  const auto refused = fs::write_all(-1, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), EBADF);
  EXPECT_TRUE(fs::write_all(-1, ""));  // nothing to write
}

// A listing names every entry but "." and ".." (files, directories, links, hidden names,
// bytes that are not UTF-8), by path or by a descriptor that stays the caller's; opening
// and reading fail apart, each with the OS error.
TEST(DirListing, NamesEveryEntryByPathOrDescriptor) {
  TempDir dir;
  test::write_text(dir / "a.txt", "a");
  test::write_text(dir / ".hidden", "h");
  test::write_text(dir / "caf\xC3\xA9", "c");
  // The byte 0xFF cannot occur in valid UTF-8, so this name must come back as raw bytes.
  test::write_text(dir / "raw\xFF", "r");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink("missing-target", dir / "link");
  std::filesystem::create_directory(dir / "empty");
  // In byte order, as std::string compares characters as unsigned values.
  const std::vector<std::string> expected{".hidden", "a.txt", "caf\xC3\xA9", "empty", "link", "raw\xFF", "sub"};

  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  auto by_path = fs::list_dir(dir.path());
  ASSERT_TRUE(by_path);
  EXPECT_EQ(sorted(*by_path), expected);
  EXPECT_EQ(fs::list_dir(dir / "empty"), std::vector<std::string>{});

  // An O_PATH descriptor cannot itself be used to read entries, so open_at has to obtain a
  // readable one from it.
  const int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    auto listing = fs::DirListing::open_at(fd);
    ASSERT_TRUE(listing);
    auto names = listing->names();
    ASSERT_TRUE(names);
    EXPECT_EQ(sorted(*names), expected);
    EXPECT_EQ(listing->names(), std::vector<std::string>{});  // read once
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open after the listing closed
  ::close(fd);

  // Opening follows the link, so the dangling one gives ENOENT here although it is listed by name
  // above.
  const struct {
    std::filesystem::path path;
    int os_error;
  } refused[] = {{dir / "missing", ENOENT}, {dir / "a.txt", ENOTDIR}, {dir / "link", ENOENT}};
  for (const auto& c : refused) {
    const auto listed = fs::list_dir(c.path);
    ASSERT_FALSE(listed) << c.path;
    EXPECT_EQ(listed.error().os_error(), c.os_error) << c.path;
    EXPECT_EQ(listed.error().layers().size(), 1u) << c.path;  // the callers add their own context
  }
  const auto bad_fd = fs::DirListing::open_at(-1);
  ASSERT_FALSE(bad_fd);
  EXPECT_EQ(bad_fd.error().os_error(), EBADF);
}
