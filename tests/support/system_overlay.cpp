/*
 * Gives the process its own mount namespace, builds a numbered scratch tree with an upper and a
 * work directory for each target, and mounts an overlay over each target in turn. The first step
 * that fails ends the set-up with its errno text, and overlays already made stay in place.
 */
#include "support/system_overlay.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tarvion::test {
namespace {

std::vector<std::string>& mounted() {
  static std::vector<std::string> dirs;
  return dirs;
}
std::string& scratch() {
  static std::string dir;
  return dir;
}

void undo_overlays() {
  for (const auto& d : mounted()) ::umount2(d.c_str(), MNT_DETACH);
  std::error_code ec;
  if (!scratch().empty()) std::filesystem::remove_all(scratch(), ec);
}

}  // namespace

std::string enter_private_system_overlay(const std::vector<std::string>& dirs) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Mounts under a shared root would propagate back to the host's namespace, so the whole tree is
  // made private first.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  std::string templ = (std::filesystem::temp_directory_path() / "tarvion-overlay-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  scratch() = templ;
  std::atexit(undo_overlays);
  int n = 0;
  for (const auto& dir : dirs) {
    const auto base = std::filesystem::path(templ) / std::to_string(n++);
    std::error_code ec;
    // Overlayfs needs upperdir and workdir on one filesystem, hence the common base: the first
    // directory uses 0/upper and 0/work.
    std::filesystem::create_directories(base / "upper", ec);
    std::filesystem::create_directories(base / "work", ec);
    const std::string options =
        "lowerdir=" + dir + ",upperdir=" + (base / "upper").string() + ",workdir=" + (base / "work").string();
    if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) {
      return "overlay on " + dir + ": " + std::strerror(errno);
    }
    mounted().push_back(dir);
  }
  return "";
}

}  // namespace tarvion::test
