#pragma once
// A private view of system directories for tests that run the real set-up as root: in a
// new mount namespace each directory gets a writable overlay whose changes live in a
// scratch directory and vanish with the test process.

#include <string>
#include <vector>

namespace tarvion::test {

/// Moves the calling thread (and every thread and child it starts later) into a new
/// mount namespace with an overlay over each of `dirs` (e.g. "/etc", "/usr/local"). Call
/// it before any thread starts, e.g. from a namespace-scope initializer. Needs root.
/// Returns "" on success, else why it failed.
std::string enter_private_system_overlay(const std::vector<std::string>& dirs);

}  // namespace tarvion::test
