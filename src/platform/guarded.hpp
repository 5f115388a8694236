#pragma once
// A value shared between threads behind a blocking reader-writer lock.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace tarvion::guarded {

/// A value behind a reader-writer lock held only to copy or swap it: readers get a
/// copy, a write hands the old value back so that it is released outside the lock.
/// Safe from any thread.
template <class T>
class Value {
 public:
  Value() = default;
  explicit Value(T value) : value_(std::move(value)) {}

  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  /// Stores `value` and hands back the old one.
  [[nodiscard]] T exchange(T value) {
    std::unique_lock lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  /// Stores `value`; the old one is released after the lock is given up.
  void set(T value) { T old = exchange(std::move(value)); }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

/// An optional value, empty until first set.
template <class T>
using Slot = Value<std::optional<T>>;

}  // namespace tarvion::guarded
