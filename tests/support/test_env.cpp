/*
 * Changes environment variables while remembering their first values, and writes runnable shell
 * scripts for use as fake programs.
 */
#include "support/test_env.hpp"

#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace tarvion::test {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  // Only the first change of a name saves the old value: setting A to 1 and then to 2 still
  // restores what A held before both.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
  return *this;
}

void write_script(const std::filesystem::path& path, std::string_view body) {
  write_text(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace tarvion::test
