/*
 * Adds a log layer on construction and removes it on destruction, turning each event into one
 * string in a shared vector. One mutex guards that vector, because events may come from other
 * threads while a test counts or copies lines, and a condition variable wakes wait_for after each
 * new line.
 */
#pragma once
// Every log event of the process while it lives, as "LEVEL target: message" lines.

#include "platform/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tarvion::test {

class LogCapture {
 public:
  LogCapture() {
    // The callback holds `this`, so the object must stay at one address until the layer is
    // removed.
    id_ = log::add_layer([this](const log::Event& event) {
      std::lock_guard lock(mutex_);
      lines_.push_back(fmt::format("{} {}: {}", log::level_name(event.level), event.target, event.message));
      changed_.notify_all();
    });
  }
  ~LogCapture() { log::remove_layer(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Lines containing `needle`.
  std::size_t count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    return count_locked(needle);
  }
  /// Waits until `times` lines contain `needle`.
  bool wait_for(const std::string& needle, std::size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (count_locked(needle) < times) {
      // A line can arrive just as the deadline passes, so the count is taken once more after a
      // timeout.
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return count_locked(needle) >= times;
    }
    return true;
  }
  /// Every line so far, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

 private:
  // The caller must hold mutex_, which cannot be locked twice by one thread. A line counts once
  // however often `needle` occurs in it.
  std::size_t count_locked(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t id_ = 0;
};

}  // namespace tarvion::test
