/*
 * Reads a file into a string and replaces one through a temporary sibling, directly on POSIX
 * calls. Replacement runs create, mode, write, fsync, close, rename in that order, so a failure
 * before the rename leaves the old file untouched. Errors carry the errno of the call that failed,
 * taken before cleanup can change it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarvion::files {

namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Report::from_errno(errno));
    }
    // A short write is no error: the loop goes on with the unwritten rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Report::from_errno(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(Report::from_errno(code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::filesystem::path dir = path.parent_path();
  std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Report::from_errno(errno));

  // Taking the code by value keeps the first error, since close and unlink may overwrite errno.
  auto abandon = [&](int code) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(Report::from_errno(code));
  };
  // mkostemp creates the file as 0600; fchmod, unlike a creation mode, ignores the umask.
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(fd) != 0) return abandon(errno);
  // The descriptor is given up even when close fails, so abandon, which closes it, can't be used
  // from here on.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return fail(Report::from_errno(code));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return fail(Report::from_errno(code));
  }
  return {};
}

}  // namespace tarvion::files
