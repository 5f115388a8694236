#pragma once
// A temporary directory removed at the end of the test.

#include <filesystem>
#include <string>

namespace tarvion::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Writes a whole file (test set-up).
void write_text(const std::filesystem::path& path, const std::string& text);
/// Reads a whole file; "" when missing.
std::string read_text(const std::filesystem::path& path);

}  // namespace tarvion::test
