/*
 * Detaches the calling thread into a new network namespace, falling back to a user namespace when
 * that is not permitted, and then raises the loopback interface, which starts out down. The first
 * step that fails ends the work and is returned as text.
 */
#include "support/net_namespace.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarvion::test {
namespace {

bool write_proc(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

std::string enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without root: a user namespace in which we are root, mapped to our own ids.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // The ids must be read before this call, since an unmapped user namespace reports the overflow
    // id instead.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Without privileges the kernel refuses a gid_map write until setgroups is denied, so this
    // comes first.
    write_proc("/proc/self/setgroups", "deny");
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map ids in the user namespace";
    }
  }
  // Opened after unshare so that the ioctls act on the new namespace's lo.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  } else {
    // Adds IFF_UP to the flags just read, keeping the others.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
  }
  ::close(fd);
  return error;
}

}  // namespace tarvion::test
