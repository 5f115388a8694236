#pragma once
// CPU lists as taskset takes them, for benchmarks that give each side cores of its own.

#include "platform/runtime.hpp"

#include <sched.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace tarvion::bench {

/// "0-1,4" as a CPU set; an empty list is none (no pinning).
inline std::optional<cpu_set_t> cpu_list(const std::string& text) {
  if (text.empty()) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    const auto dash = part.find('-');
    const int from = std::atoi(part.substr(0, dash).c_str());
    const int to = dash == std::string::npos ? from : std::atoi(part.substr(dash + 1).c_str());
    for (int cpu = from; cpu <= to; ++cpu) CPU_SET(static_cast<std::size_t>(cpu), &set);
  }
  return set;
}

/// Starts `runtime` with its threads on the CPUs the environment variable lists (a
/// thread starts on the CPUs of the thread that makes it); the calling thread and the
/// rest of the process stay where they are. Unset or empty: unpinned.
inline void start_on_cpus(rt::Runtime& runtime, const char* variable) {
  const char* value = std::getenv(variable);
  const auto set = value ? cpu_list(value) : std::nullopt;
  cpu_set_t before;
  const bool pinned =
      set && ::sched_getaffinity(0, sizeof before, &before) == 0 && ::sched_setaffinity(0, sizeof *set, &*set) == 0;
  runtime.start();
  if (pinned) ::sched_setaffinity(0, sizeof before, &before);
}

}  // namespace tarvion::bench
