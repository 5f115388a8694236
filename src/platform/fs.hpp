#pragma once
// File helpers: whole-file reads and atomic whole-file replacement.

#include "platform/report.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvion::fs {

/// Reads a whole file; the report carries the OS error.
Result<std::string> read_file(const std::filesystem::path& path);

/// Replaces `path` with `data`: written to a temporary file in the same directory,
/// flushed, then renamed over the old file, so readers see the old or the new file,
/// never a part. `mode` is applied to the new file (the old file's mode is kept when
/// `keep_existing_mode` and the file exists).
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644,
                         bool keep_existing_mode = false);

/// Creates the directory and its missing parents (mode 0777 before the umask).
Status create_dir_all(const std::filesystem::path& path);

}  // namespace tarvion::fs
