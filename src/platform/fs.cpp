#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <random>
#include <system_error>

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

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                         bool keep_existing_mode) {
  if (keep_existing_mode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  auto dir = path.parent_path();
  std::random_device rd;
  auto tmp = (dir.empty() ? std::filesystem::path(".") : dir) /
             fmt::format(".{}.tmp-{:08x}", path.filename().string(), rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(Report::from_errno(errno));
  auto fail_with = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(Report::from_errno(err));
  };
  if (auto written = write_all(fd, data); !written) return fail_with(*written.error().os_error());
  if (::fchmod(fd, mode) != 0) return fail_with(errno);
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
  if (at == std::string_view::npos || at < 2) return false;
  const auto suffix = name.substr(at + kMarker.size());
  if (suffix.size() < 8 || suffix.size() > 32) return false;
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_temp_file_name(name)) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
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

}  // namespace tarvion::fs
