#pragma once
// The stop flag of long computations: a flag another thread may raise (the interpreter's
// wall-clock budget) that the loops of the pairings, the multi-scalar products, modexp and
// blake2f read between their steps. Once it is raised they return early, with a result
// that means nothing: the caller reads the flag after the call and discards the result.

#include <atomic>

namespace tarvion::crypto {

class Stop {
 public:
  constexpr Stop() = default;
  /// A null flag never stops.
  explicit constexpr Stop(const std::atomic<bool>* flag) : flag_(flag) {}

  bool raised() const { return flag_ != nullptr && flag_->load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>* flag_ = nullptr;
};

}  // namespace tarvion::crypto
