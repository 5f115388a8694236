#pragma once
// File helpers: whole-file reads, atomic whole-file replacement and directory listings.

#include "platform/report.hpp"

#include <dirent.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::fs {

/// Reads a whole file; the report carries the OS error.
Result<std::string> read_file(const std::filesystem::path& path);

/// Writes all of `data` to `fd`, again after an interrupted or short write; the report
/// carries the OS error.
Status write_all(int fd, std::string_view data);

/// Replaces `path` with `data`: written to a temporary file in the same directory
/// (".NAME.tmp-HEX"), flushed, then renamed over the old file and the directory synced,
/// so readers see the old or the new file, never a part, and the rename survives a
/// power loss. `mode` is applied to the new file (the old file's mode is kept when
/// `keep_existing_mode` and the file exists).
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644,
                         bool keep_existing_mode = false);

/// Flushes a directory's entries (after a rename in it). Best effort: errors are ignored.
void sync_dir(const std::filesystem::path& dir);

/// Whether a file name has the form of our temporary files: ".NAME.tmp-" and 8 to 32
/// hex digits.
bool is_temp_file_name(std::string_view name);

/// Removes the temporary files a killed writer left in `dir` (regular files named as
/// is_temp_file_name says; links and subdirectories are left alone). Returns how many
/// were removed; a missing directory has none.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

/// Creates the directory and its missing parents (mode 0777 before the umask).
Status create_dir_all(const std::filesystem::path& path);

/// An open directory whose entry names are read once. Opening and reading fail apart, so
/// a caller can say which of the two went wrong; each report carries the OS error alone.
class DirListing {
 public:
  /// Opens `dir` (a link to a directory is followed, as opendir does).
  static Result<DirListing> open(const std::filesystem::path& dir);
  /// Opens the directory `dirfd` refers to (an O_PATH descriptor will do); `dirfd`
  /// stays open and the caller's.
  static Result<DirListing> open_at(int dirfd);

  DirListing(DirListing&& other) noexcept;
  DirListing& operator=(DirListing&& other) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  /// Every entry name but "." and "..", in the order the system gives them.
  Result<std::vector<std::string>> names();

 private:
  explicit DirListing(DIR* dir) : dir_(dir) {}
  DIR* dir_;
};

/// The entry names of `dir` (DirListing::open, then names()).
Result<std::vector<std::string>> list_dir(const std::filesystem::path& dir);

}  // namespace tarvion::fs
