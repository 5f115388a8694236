/*
 * Finds the per-user directories from environment variables, with the password database as the
 * last resort for the home directory. The paths are only composed: nothing here creates them or
 * checks that they exist.
 */
#include "platform/base_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarvion::base_dirs {

namespace {

std::optional<std::filesystem::path> password_entry_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // Doubles the buffer while it is too small, for example from 16384 to 32768; once it has
    // reached 1 MiB, a further ERANGE falls through to nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') return std::nullopt;
    // The path copies the text, which lies in buf and goes away on return.
    return std::filesystem::path(entry.pw_dir);
  }
}

std::optional<std::filesystem::path> xdg_or_home(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') {
    std::filesystem::path p(value);
    // A relative value is passed over as if unset, and the fallback applies.
    if (p.is_absolute()) return p;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  return password_entry_home();
}

std::optional<std::filesystem::path> cache_dir() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> config_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> data_dir() {
  if (!home_dir()) return std::nullopt;
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

}  // namespace tarvion::base_dirs
