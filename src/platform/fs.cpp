/*
 * Wraps POSIX file calls so that failures come back as reports holding errno. An atomic write goes
 * through a temporary file whose name is_temp_file_name recognises, which lets
 * remove_stale_temp_files clear what an interrupted writer left; the name format and that check
 * must change together. Directory reading goes through DirListing, which owns one DIR stream and
 * gives its names once; list_dir opens and reads in one step.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace tarvion::fs {

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(Report::from_errno(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may set errno itself.
      int err = errno;
      ::close(fd);
      return tl::unexpected(Report::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_all(int fd, std::string_view data) {
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Report::from_errno(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Puts the new content in place by rename, after the data is on disk. Each failure up to and
// including the rename removes the temporary file and leaves the old one as it was.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                         bool keep_existing_mode) {
  if (keep_existing_mode) {
    struct stat st {};
    // stat follows a link, so the mode kept is the target's, though the rename later replaces the
    // link itself. If stat fails, the `mode` argument stands.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  auto dir = path.parent_path();
  std::random_device rd;
  auto tmp =
      (dir.empty() ? std::filesystem::path(".") : dir) / fmt::format(".{}.tmp-{:08x}", path.filename().string(), rd());
  // O_EXCL makes a name collision fail with EEXIST instead of overwriting another writer's file.
  // The file starts as 0600, so content meant to be private is not readable by others before
  // fchmod.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(Report::from_errno(errno));
  auto fail_with = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(Report::from_errno(err));
  };
  if (auto written = write_all(fd, data); !written) return fail_with(*written.error().os_error());
  if (::fchmod(fd, mode) != 0) return fail_with(errno);
  // Flushed before the rename; otherwise a crash could leave the new name pointing at incomplete
  // data.
  if (::fsync(fd) != 0) return fail_with(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(Report::from_errno(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(Report::from_errno(err));
  }
  // The rename has already taken effect, so a failed directory sync is not reported.
  sync_dir(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool is_temp_file_name(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  if (name.size() < 2 || name.front() != '.') return false;
  const auto at = name.rfind(kMarker);
  // The marker must leave at least one character of NAME after the leading dot: ".a.tmp-0123abcd"
  // has it at 2 and passes, "..tmp-0123abcd" at 1 and fails.
  if (at == std::string_view::npos || at < 2) return false;
  const auto suffix = name.substr(at + kMarker.size());
  if (suffix.size() < 8 || suffix.size() > 32) return false;
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir) {
  auto names = list_dir(dir);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const auto& name : *names) {
    if (!is_temp_file_name(name)) continue;
    const auto path = dir / name;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a regular file is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  if (removed > 0) sync_dir(dir);
  return removed;
}

Status create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return tl::unexpected(Report::from_errno(ec.value()));
  return {};
}

Result<DirListing> DirListing::open(const std::filesystem::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return tl::unexpected(Report::from_errno(errno));
  return DirListing(listing);
}

Result<DirListing> DirListing::open_at(int dirfd) {
  // Opening "." gives a descriptor with its own read position, so reading the listing does not
  // move the caller's.
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(Report::from_errno(errno));
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(Report::from_errno(err));
  }
  return DirListing(listing);
}

DirListing::DirListing(DirListing&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirListing::~DirListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

// Reads the stream to its end and closes it, so a second call, or one on a moved-from listing,
// returns an empty list. After a read error the stream stays open until the destructor or a move
// assignment closes it.
Result<std::vector<std::string>> DirListing::names() {
  std::vector<std::string> out;
  if (dir_ == nullptr) return out;
  while (true) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return tl::unexpected(Report::from_errno(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir_);
  dir_ = nullptr;
  return out;
}

Result<std::vector<std::string>> list_dir(const std::filesystem::path& dir) {
  TRY(auto listing, DirListing::open(dir));
  return listing.names();
}

}  // namespace tarvion::fs
