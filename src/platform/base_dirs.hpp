#pragma once
// Base-directory lookup for the current process (home, cache, configuration).

#include <filesystem>
#include <optional>

namespace tarvion::base_dirs {

/// $HOME when set and not empty, else the home directory of the current user's
/// password-database entry; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

/// $XDG_CACHE_HOME when it is an absolute path, else ".cache" under home_dir().
std::optional<std::filesystem::path> cache_dir();

/// $XDG_CONFIG_HOME when it is an absolute path, else ".config" under home_dir().
std::optional<std::filesystem::path> config_dir();

}  // namespace tarvion::base_dirs
