#pragma once
// Test helpers: temporary directories, scoped environment changes, fake programs.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvion::test {

/// A fresh directory under the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Sets (a value) or unsets (nullopt) environment variables; restores them when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

/// Writes an executable shell script ("#!/bin/sh" and `body`) at `path`.
void write_script(const std::filesystem::path& path, std::string_view body);

/// Writes `bytes` to `path`, replacing it.
void write_text(const std::filesystem::path& path, std::string_view bytes);
std::string read_text(const std::filesystem::path& path);

}  // namespace tarvion::test
