#pragma once
// Test helpers: scoped environment changes and fake programs.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvion::test {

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

}  // namespace tarvion::test
