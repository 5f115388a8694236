#pragma once
// Whole-file reads and crash-safe whole-file writes.

#include "platform/report.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvion::files {

/// The whole file as bytes. Errors are the OS error alone (callers add their context).
Result<std::string> read_file(const std::filesystem::path& path);

/// Replaces `path` with `bytes`: written to a new temporary file in the same directory
/// with exactly `mode`, flushed to disk, then renamed over `path`, so a reader sees the
/// old or the new content, never a mix. The directory must exist. A link at `path` is
/// replaced, not followed. Errors are the OS error alone; the temporary file is removed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace tarvion::files
