#pragma once
// CPU lists as taskset takes them, for benchmarks that give each side cores of its own.

#include "platform/runtime.hpp"

#include <sched.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

/// The CPUs the process may run on (its affinity: taskset, a cgroup's cpuset), in order.
inline std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &set)) cpus.push_back(cpu);
  }
  return cpus;
}

/// `count` of the allowed CPUs from the `from`-th on (0-based) as a list ("2,3"); empty
/// when fewer are allowed.
inline std::string allowed_cpu_list(std::size_t from, std::size_t count) {
  const auto cpus = allowed_cpus();
  if (from + count > cpus.size()) return {};
  std::string list;
  for (std::size_t i = from; i < from + count; ++i) list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
  return list;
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
