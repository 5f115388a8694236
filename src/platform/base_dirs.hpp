#pragma once
// Base-directory lookup for the current process (home, cache, configuration, data).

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

/// $XDG_DATA_HOME when it is an absolute path, else ".local/share" under home_dir();
/// nullopt when there is no home directory, whatever $XDG_DATA_HOME holds.
std::optional<std::filesystem::path> data_dir();

}  // namespace tarvion::base_dirs
